/*
 * Swaps one environment variable for a new folder's path and puts the old state back at the end.
 */
#include "support/temp_runtime_dir.h"

#include <cstdlib>
#include <stdexcept>

namespace cvtest {

TempRuntimeDir::TempRuntimeDir() {
  std::string templ = (std::filesystem::temp_directory_path() / "cvlink-run-XXXXXX").string();
  if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = templ;
  if (const char* r = std::getenv("XDG_RUNTIME_DIR")) had_ = true, old_ = r;
  ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
}

TempRuntimeDir::~TempRuntimeDir() {
  // The flag tells a variable that was set but empty from one that was not set.
  if (had_) {
    ::setenv("XDG_RUNTIME_DIR", old_.c_str(), 1);
  } else {
    ::unsetenv("XDG_RUNTIME_DIR");
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

}  // namespace cvtest
