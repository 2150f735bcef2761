/*
 * Picks the data folder from environment variables, treating an empty one like an unset one, and
 * builds private folder chains one level at a time.
 */
#include "platform/common/paths.h"

#include <sys/stat.h>

#include <cerrno>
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
  // Every folder made on the way is private, not only the last one.
  std::filesystem::path made;
  for (const auto& part : dir) {
    made /= part;
    if (std::filesystem::is_directory(made, ec)) continue;
    // EEXIST means that another process made the folder since the test above, or that something
    // other than a directory has the name; only the first case passes.
    if (::mkdir(made.c_str(), 0700) == 0) {
      ::chmod(made.c_str(), 0700);  // whatever the umask left of it
    } else if (errno != EEXIST || !std::filesystem::is_directory(made, ec)) {
      return false;
    }
  }
  return true;
}

}  // namespace cvplatform
