// The settings key cannot be opened on a worker thread: the error box goes to
// the user-interface thread through a queued call, the worker's cycle ends,
// and the box, the terminate request and exit code 1 follow there.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include "core/TRegs.h"
#include "extension/TOutlookExt.h"
#include "fake_application.h"
#include "qt_app.h"

namespace {

// Says on standard error what the add-in asks of it, and on which thread.
class ReportingApplication final : public cvtest::FakeApplication {
 public:
  void Terminate() override { std::fprintf(stderr, "terminate request\n"); }
  void MessageBox(const std::string& text, const std::string&, cvplatform::ui::MessageKind) override {
    std::fprintf(stderr, "box on the %s thread: %s\n", cvplatform::ui::OnGuiThread() ? "gui" : "worker",
                 text.c_str());
  }
};

TEST(SettingsFailureDeathTest, AWorkersFailureIsShownOnTheGuiThreadAndEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        cvtest::QtApp();
        ReportingApplication app;
        std::thread worker([] {
          try {
            SettingsFailure(kRegOpenFailedText);
            std::fprintf(stderr, "the worker went on\n");
          } catch (const std::runtime_error& e) {
            std::fprintf(stderr, "the worker's cycle ended: %s\n", e.what());
          }
          try {
            SettingsFailure(kRegOpenFailedText);  // a second failure posts no second box
          } catch (const std::runtime_error&) {
          }
        });
        worker.join();
        std::fprintf(stderr, "the worker has ended\n");
        for (;;) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
      },
      ::testing::ExitedWithCode(1),
      "the worker's cycle ended: Sorry, cant open the registry[^\n]*\nthe worker has ended\n"
      "box on the gui thread: Sorry, cant open the registry[^\n]*\nterminate request\n$");
}

}  // namespace
