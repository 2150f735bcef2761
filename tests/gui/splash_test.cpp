/*
 * Checks which picture the splash form shows for a date, and that a worker thread can drive the
 * splash while the test's own thread acts as the GUI thread. In the second test the worker asks
 * for the splash and waits; the main thread pumps events until the window is visible, then wakes
 * the worker to hide it.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QThread>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "extension/Unit_Splash.h"
#include "qt_app.h"

namespace {

TEST(Splash, TheEasterPictureFrom21To31March) {
  cvtest::QtApp();
  struct Case {
    int month, day;
    bool easter;
  } cases[] = {{3, 20, false}, {3, 21, true}, {3, 31, true}, {4, 1, false}, {12, 25, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.month) + "/" + std::to_string(c.day));
    TForm_Splash form;
    form.ApplyDate(QDate(2026, c.month, c.day));
    // isVisibleTo() tells whether the picture would appear if the form were shown, so the form can
    // stay hidden.
    EXPECT_EQ(form.Image_easter->isVisibleTo(&form), c.easter);
    EXPECT_EQ(form.Image1->isVisibleTo(&form), !c.easter);
    EXPECT_FALSE(form.Image1->pixmap().isNull());
    EXPECT_FALSE(form.Image_easter->pixmap().isNull());
  }
}

TEST(SplashConcurrency, AWorkerShowsAndHidesItThroughTheGuiThread) {
  cvtest::QtApp();
  std::atomic<bool> seen{false}, hidden{false};
  std::mutex mu;
  std::condition_variable seen_cv;
  std::thread worker([&] {
    auto splash = MakeSplashScreen();
    splash->Show("3.8.9");
    // Hidden only once the GUI thread has shown it (bounded, for a stuck GUI).
    std::unique_lock lock(mu);
    seen_cv.wait_for(lock, std::chrono::seconds(5), [&] { return seen.load(); });
    splash->Hide();
    hidden = true;
  });
  // The window is made on this thread while the worker waits.
  QElapsedTimer t;
  t.start();
  while (!seen && t.elapsed() < 5000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    if (SplashForm && SplashForm->isVisible()) {
      EXPECT_EQ(SplashForm->Label_Version->text(), "3.8.9");
      EXPECT_EQ(SplashForm->thread(), QCoreApplication::instance()->thread());
      std::lock_guard lock(mu);
      // Set under the mutex, so the change cannot slip between the worker's check and its sleep
      // and lose the wake-up.
      seen = true;
      seen_cv.notify_all();
    }
  }
  while (!hidden && t.elapsed() < 10000) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  worker.join();
  for (int i = 0; i < 20 && SplashForm; ++i) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    // Outside a running event loop processEvents() leaves deleteLater() requests pending, so they
    // are delivered explicitly.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  EXPECT_TRUE(seen);
  EXPECT_TRUE(SplashForm.isNull());
}

}  // namespace
