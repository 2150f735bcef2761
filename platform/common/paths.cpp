#include "platform/common/paths.h"

#include <sys/stat.h>

#include <cstdlib>
#include <system_error>

namespace cvplatform {

std::filesystem::path DataHome() {
  if (const char* home = std::getenv("CVLINK_HOME"); home && *home) return home;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg)
    return std::filesystem::path(xdg) / "cvlink";
  const char* user_home = std::getenv("HOME");
  return std::filesystem::path(user_home && *user_home ? user_home : "/tmp") / ".local/share/cvlink";
}

bool EnsurePrivateDir(const std::filesystem::path& dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return true;
  if (std::filesystem::exists(dir, ec)) return false;
  std::filesystem::create_directories(dir, ec);
  if (ec || !std::filesystem::is_directory(dir, ec)) return false;
  ::chmod(dir.c_str(), 0700);
  return true;
}

}  // namespace cvplatform
