// Where cvlink keeps its per-user data on this platform.
#pragma once

#include <filesystem>

namespace cvplatform {

// $CVLINK_HOME, else $XDG_DATA_HOME/cvlink, else ~/.local/share/cvlink.
std::filesystem::path DataHome();

// Creates dir and every missing folder above it, each with mode 0700 (folders
// that exist stay as they are); false when it cannot be created or is not a
// directory.
bool EnsurePrivateDir(const std::filesystem::path& dir);

}  // namespace cvplatform
