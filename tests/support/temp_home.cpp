/*
 * Creates a uniquely named folder and points two environment variables into it, noting for each
 * whether it was set, so that the destructor can restore or unset it.
 */
#include "support/temp_home.h"

#include <cstdlib>
#include <stdexcept>

namespace cvtest {

TempHome::TempHome() {
  std::string templ = (std::filesystem::temp_directory_path() / "cvlink-test-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so the string holds the real path afterwards.
  if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = templ;
  if (const char* h = std::getenv("CVLINK_HOME")) had_home_ = true, old_home_ = h;
  if (const char* m = std::getenv("CVLINK_MACHINE_REGISTRY")) had_machine_ = true, old_machine_ = m;
  ::setenv("CVLINK_HOME", (dir_ / "home").c_str(), 1);
  ::setenv("CVLINK_MACHINE_REGISTRY", machine_hive().c_str(), 1);
}

TempHome::~TempHome() {
  if (had_home_) ::setenv("CVLINK_HOME", old_home_.c_str(), 1); else ::unsetenv("CVLINK_HOME");
  if (had_machine_) ::setenv("CVLINK_MACHINE_REGISTRY", old_machine_.c_str(), 1);
  else ::unsetenv("CVLINK_MACHINE_REGISTRY");
  // With an error code, a failed removal does not throw out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

}  // namespace cvtest
