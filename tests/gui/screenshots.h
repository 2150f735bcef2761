// The folder where GUI tests save their screenshots: screenshots/ in the build
// folder, made when missing.
#pragma once

#include <filesystem>

namespace cvtest {

inline std::filesystem::path Shots() {
  std::filesystem::path shots = std::filesystem::path(CVLINK_BINARY_DIR) / "screenshots";
  std::filesystem::create_directories(shots);
  return shots;
}

}  // namespace cvtest
