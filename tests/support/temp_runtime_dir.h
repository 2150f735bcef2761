// A private, empty $XDG_RUNTIME_DIR for one test, so that window sockets of
// parallel tests never meet. Removed afterwards.
#pragma once

#include <filesystem>
#include <string>

namespace cvtest {

class TempRuntimeDir {
 public:
  TempRuntimeDir();
  ~TempRuntimeDir();
  TempRuntimeDir(const TempRuntimeDir&) = delete;
  TempRuntimeDir& operator=(const TempRuntimeDir&) = delete;
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
  std::string old_;
  bool had_ = false;
};

}  // namespace cvtest
