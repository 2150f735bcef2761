#include "platform/ipc/ipc.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/temp_runtime_dir.h"

using namespace std::chrono_literals;
using cvplatform::ipc::Target;
using cvplatform::ipc::Window;
using cvplatform::ipc::WM_COPYDATA;

namespace {

constexpr char kCaption[] = " Test Window";

TEST(Ipc, MessageArrivesWholeAndTheSocketIsPrivate) {
  cvtest::TempRuntimeDir run;
  auto window = Window::Create(kCaption);
  ASSERT_TRUE(window);
  auto path = cvplatform::ipc::WindowSocketPath(kCaption);
  ASSERT_TRUE(path);
  EXPECT_EQ(path->parent_path(), run.dir() / "cvlink");
  struct stat st {};
  ASSERT_EQ(::stat(path->parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);

  auto target = Target::Find(kCaption);
  ASSERT_TRUE(target);
  const char payload[] = "hello\0tail";
  ASSERT_TRUE(target->Send(WM_COPYDATA, 7, payload, sizeof payload));
  auto m = window->Receive(1000ms);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->msg, WM_COPYDATA);
  EXPECT_EQ(m->dwData, 7u);
  EXPECT_EQ(m->data, std::string(payload, sizeof payload));
}

TEST(Ipc, NoWindowNoTargetAndAGoneWindowSwallowsMessages) {
  cvtest::TempRuntimeDir run;
  EXPECT_FALSE(Target::Find(kCaption));
  auto window = Window::Create(kCaption);
  ASSERT_TRUE(window);
  // A second window cannot take a caption that a live window holds.
  EXPECT_FALSE(Window::Create(kCaption));
  auto target = Target::Find(kCaption);
  ASSERT_TRUE(target);
  window.reset();
  // The receiver is gone: the send fails quietly (no SIGPIPE, no wait).
  EXPECT_FALSE(target->Send(WM_COPYDATA, 0, "x", 1));
  // A socket left behind does not block a new window.
  EXPECT_TRUE(Window::Create(kCaption));
}

TEST(Ipc, OversizedAndMalformedMessagesAreRefused) {
  cvtest::TempRuntimeDir run;
  auto window = Window::Create(kCaption);
  auto target = Target::Find(kCaption);
  ASSERT_TRUE(window && target);
  std::string big(cvplatform::ipc::kMaxPayload + 1, 'x');
  EXPECT_FALSE(target->Send(WM_COPYDATA, 0, big.data(), static_cast<uint32_t>(big.size())));
  EXPECT_FALSE(window->Receive(50ms));
}

TEST(IpcConcurrency, AReceiverThatStopsReadingNeverBlocksTheSender) {
  cvtest::TempRuntimeDir run;
  auto window = Window::Create(kCaption);
  auto target = Target::Find(kCaption);
  ASSERT_TRUE(window && target);
  target->SetSendBound(20ms);
  // Fill the receiver's queue; the sends that do not fit are dropped after
  // the bound, later ones without waiting.
  std::atomic<int> dropped{0};
  std::thread sender([&] {
    std::string line(200, 'a');
    for (int i = 0; i < 3000; ++i) {
      if (!target->Send(WM_COPYDATA, 0, line.data(), static_cast<uint32_t>(line.size()))) ++dropped;
    }
  });
  sender.join();
  EXPECT_GT(dropped.load(), 0);
  // Once the receiver reads again, messages get through again.
  while (window->Receive(0ms)) {
  }
  EXPECT_TRUE(target->Send(WM_COPYDATA, 0, "again", 5));
  auto m = window->Receive(1000ms);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, "again");
}

}  // namespace

namespace {

TEST(Ipc, ForeignSocketsAndOpenFoldersAreRefused) {
  cvtest::TempRuntimeDir run;
  auto window = Window::Create(kCaption);
  ASSERT_TRUE(window);
  auto path = cvplatform::ipc::WindowSocketPath(kCaption);
  ASSERT_TRUE(path);
  if (::geteuid() == 0) {
    // A socket of another user is no window of ours.
    ASSERT_EQ(::chown(path->c_str(), 65534, 65534), 0);
    EXPECT_FALSE(Target::Find(kCaption));
    ASSERT_EQ(::chown(path->c_str(), 0, 0), 0);
    EXPECT_TRUE(Target::Find(kCaption));
  }
  // A folder that others may enter is not used.
  ASSERT_EQ(::chmod(path->parent_path().c_str(), 0755), 0);
  EXPECT_FALSE(cvplatform::ipc::WindowSocketPath(kCaption));
  EXPECT_FALSE(Target::Find(kCaption));
  ASSERT_EQ(::chmod(path->parent_path().c_str(), 0700), 0);
}

}  // namespace
