// Numbers on the items' text interface do not follow the process's locale:
// under a German locale (decimal comma) the wrappers still read "12.5" as
// twelve and a half and write integers without separators.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <locale>
#include <memory>
#include <string>

#include "core/items/ItemProperties.h"
#include "core/items/TLibOlTask.h"
#include "support/memory_message.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

// The C library keeps the locale search path of LOCPATH in memory it never
// frees; that is not ours to report.
struct LocaleLibraryAllocations {
#if defined(__SANITIZE_ADDRESS__)
  LocaleLibraryAllocations() { __lsan_disable(); }
  ~LocaleLibraryAllocations() { __lsan_enable(); }
#else
  LocaleLibraryAllocations() {}
  ~LocaleLibraryAllocations() {}
#endif
};

// Compiles the German locale into a private folder and makes it the
// process's C and C++ locale for the test; skips when the system cannot.
class GermanLocale : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string dir = (home_.dir() / "locale").string();
    std::filesystem::create_directories(dir);
    const std::string command = "localedef -i de_DE -f UTF-8 '" + dir + "/de_DE.UTF-8' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) GTEST_SKIP() << "localedef cannot build de_DE.UTF-8";
    locpath_ = std::make_unique<cvtest::ScopedEnv>("LOCPATH", dir.c_str());
    LocaleLibraryAllocations ignored;
    old_c_ = std::setlocale(LC_ALL, nullptr);
    if (!std::setlocale(LC_ALL, "de_DE.UTF-8")) GTEST_SKIP() << "de_DE.UTF-8 does not load";
    old_cpp_ = std::locale::global(std::locale("de_DE.UTF-8"));
    active_ = true;
  }
  void TearDown() override {
    if (!active_) return;
    LocaleLibraryAllocations ignored;
    std::locale::global(old_cpp_);
    std::setlocale(LC_ALL, old_c_.c_str());
  }

 private:
  cvtest::TempHome home_;
  std::unique_ptr<cvtest::ScopedEnv> locpath_;
  std::string old_c_;
  std::locale old_cpp_;
  bool active_ = false;
};

TEST_F(GermanLocale, NumbersAreReadAndWrittenTheSameWay) {
  ASSERT_EQ(std::strtod("12,5", nullptr), 12.5);  // the locale is in force
  EXPECT_EQ(ParseItemDouble("12.5"), 12.5);
  EXPECT_EQ(ParseItemDouble("1e2"), 100.0);
  EXPECT_EQ(ParseItemDouble("12,5"), std::nullopt);
  EXPECT_EQ(ParseItemInt32("-1234567"), -1234567);
  EXPECT_EQ(ParseItemInt32("1.234"), std::nullopt);

  auto m = cvtest::MemoryMessage::Create();
  TLibOlTask task;
  task.Attach(m.get());
  std::string text;
  task.SetPercentComplete("12.5");
  task.GetPercentComplete(text);
  EXPECT_EQ(text, "12");
  task.SetPercentComplete("29");
  task.GetPercentComplete(text);
  EXPECT_EQ(text, "29");
  task.SetPriority("3");
  task.GetPriority(text);
  EXPECT_EQ(text, "3");
  task.SetStartDate("1705276800000");
  task.GetStartDate(text);
  EXPECT_EQ(text, "1705276800000");
}

}  // namespace
