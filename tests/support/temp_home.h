// A private, empty data home for one test: $CVLINK_HOME and the machine hive
// point into a fresh temporary folder that is removed afterwards.
#pragma once

#include <filesystem>
#include <string>

namespace cvtest {

class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path machine_hive() const { return dir_ / "machine.db"; }

 private:
  std::filesystem::path dir_;
  std::string old_home_, old_machine_;
  bool had_home_ = false, had_machine_ = false;
};

}  // namespace cvtest
