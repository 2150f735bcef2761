/*
 * Tests the state that workers share: echo lists, alert list, entry queue, guarded request record
 * and critical sections. The single-threaded tests fix the rules of each container. The
 * concurrency tests then run threads against each other and look for entries lost or taken twice,
 * records mixed from two updates, and a lock given to a second thread. The last test ends a child
 * process while a thread still uses the shared objects.
 */
#include "core/Unit_GLOBALVARIABLE.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

namespace {

// A key added again in another case raises the write count instead of making a second entry.
// Remove drops the key with its whole count, so the next Add starts at 1 again.
TEST(Globals, EchoListHoldsOneKeyPerObjectCountingItsWritesAndIgnoresCase) {
  TBypassList list;
  list.Add("00AB01");
  list.Add("00ab01");
  list.Add("0000FF");
  EXPECT_EQ(list.Count(), 2u);
  EXPECT_TRUE(list.Contains("00Ab01"));
  EXPECT_EQ(list.Writes("00aB01"), 2u);
  EXPECT_EQ(list.Writes("0000FF"), 1u);
  EXPECT_TRUE(list.Remove("00AB01"));
  EXPECT_FALSE(list.Remove("00AB01"));
  EXPECT_FALSE(list.Contains("00AB01"));
  EXPECT_EQ(list.Writes("00AB01"), 0u);
  list.Add("00AB01");
  EXPECT_EQ(list.Writes("00AB01"), 1u);
  list.Clear();
  EXPECT_TRUE(list.Empty());
}

// Take returns the latest stamp and removes the key whatever its count: two writes need one Take.
// An unknown key gives nullopt, which differs from the empty text of a write without a stamp.
TEST(Globals, EchoListKeepsTheStampOfTheLatestWriteUntilTaken) {
  TBypassList list;
  list.Add("00AB01", "0100:FF");
  list.Add("00ab01", "0200:FF");
  list.Add("0000FF");
  EXPECT_EQ(list.Writes("00AB01"), 2u);
  EXPECT_EQ(list.Take("00aB01"), "0200:FF");
  EXPECT_FALSE(list.Contains("00AB01"));
  EXPECT_EQ(list.Take("00AB01"), std::nullopt);
  EXPECT_EQ(list.Take("0000ff"), "") << "a write without a stamp";
  EXPECT_TRUE(list.Empty());
}

TEST(Globals, AlertListDropsLinesWhileItDoesNotExist) {
  TAlertList alerts;
  EXPECT_FALSE(alerts.Add("before start-up"));
  alerts.Create();
  EXPECT_TRUE(alerts.Add("refused: a"));
  EXPECT_TRUE(alerts.Add("refused: b"));
  EXPECT_EQ(alerts.Lines(), (std::vector<std::string>{"refused: a", "refused: b"}));
  // Free empties the list as well as closing it, so the two lines are gone afterwards.
  alerts.Free();
  EXPECT_FALSE(alerts.Add("after shut-down"));
  EXPECT_TRUE(alerts.Lines().empty());
}

TEST(Globals, QueueHandsOutEntriesInOrderOnce) {
  TEntryIdQueue queue;
  // The length is passed because the entry begins with a zero byte; read as a C string it would be
  // empty.
  const TEntryId binary("\x00\x01\xff\x00", 4);
  queue.Add(binary);
  queue.Add("second");
  EXPECT_EQ(queue.Count(), 2u);
  EXPECT_EQ(queue.TakeAll(), (std::vector<TEntryId>{binary, "second"}));
  EXPECT_TRUE(queue.Empty());
  EXPECT_TRUE(queue.TakeAll().empty());
}

// Four producers and two takers: every entry reaches exactly one taker.
TEST(GlobalsConcurrency, QueueEntryIsTakenByExactlyOneTaker) {
  TEntryIdQueue queue;
  constexpr int kProducers = 4, kEach = 2000, kTotal = kProducers * kEach;
  std::atomic<int> taken_count{0};
  auto taker = [&] {
    std::vector<TEntryId> mine;
    // Both takers add to the same counter, so each stops once all 8000 entries are out, however
    // few it took itself.
    while (taken_count < kTotal) {
      auto batch = queue.TakeAll();
      taken_count += static_cast<int>(batch.size());
      mine.insert(mine.end(), batch.begin(), batch.end());
      if (batch.empty()) std::this_thread::yield();
    }
    return mine;
  };
  auto t1 = std::async(std::launch::async, taker);
  auto t2 = std::async(std::launch::async, taker);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([&queue, p] {
      // Producer p writes the numbers from p * 2000 to p * 2000 + 1999. All 8000 texts differ, so
      // two equal neighbours after sorting mean that an entry was taken twice.
      for (int i = 0; i < kEach; ++i) queue.Add(std::to_string(p * kEach + i));
    });
  for (auto& t : producers) t.join();
  auto all = t1.get();
  auto second = t2.get();
  all.insert(all.end(), second.begin(), second.end());
  ASSERT_EQ(all.size(), static_cast<size_t>(kTotal));
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
}

// The settings dialog rewrites the request record while workers copy it:
// every copy is one whole record, never half of an old and half of a new one.
TEST(GlobalsConcurrency, SharedRecordIsCopiedWhole) {
  TSharedValue<TURLInfo> info;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 5000; ++i)
      info.Update([i](TURLInfo& r) {
        // Both fields get the same number within one Update, which lets the reader recognise a
        // mixed record.
        r.UserName = "user" + std::to_string(i);
        r.Password = "pass" + std::to_string(i);
      });
    done = true;
  });
  int torn = 0;
  while (!done) {
    TURLInfo copy = info.Get();
    // substr(4) takes off "user" or "pass" and leaves the number. A copy made before the first
    // update has both fields empty and counts as whole.
    if (copy.UserName.empty() != copy.Password.empty() ||
        (!copy.UserName.empty() && copy.UserName.substr(4) != copy.Password.substr(4)))
      ++torn;
  }
  writer.join();
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(info.Get().Password, "pass4999");
}

TEST(GlobalsConcurrency, CriticalSectionsAreReentrantForTheirOwner) {
  TLockGuard outer(ItemSyncLock);
  TLockGuard inner(ItemSyncLock);  // the same thread again
  TLockGuard folder(FolderSyncLock);
  // Another thread has to ask, because try_lock on this one would succeed for its owner.
  bool other_got_it = std::async(std::launch::async, [] {
                        bool got = ItemSyncLock.try_lock();
                        if (got) ItemSyncLock.unlock();
                        return got;
                      }).get();
  EXPECT_FALSE(other_got_it);
}

// A thread that is never waited for may still use the shared state while the
// process ends: nothing of it is destroyed under the thread's feet.
TEST(GlobalsDeathTest, ProcessEndsCleanlyWhileAThreadStillUsesTheSharedState) {
  // EXPECT_EXIT runs the block in a child process. There std::exit destroys static objects while
  // the detached thread still loops, so a shared object destroyed at that point could crash the
  // child or change its exit code.
  EXPECT_EXIT(
      {
        std::thread([] {
          for (;;) {
            TLockGuard lock(ItemSyncLock);
            bypass_messages.Add("00AB");
            MessageChangeQueue.Add("entry");
            UserName.Set(std::string(100, 'u'));
            bypass_messages.Remove("00AB");
            MessageChangeQueue.TakeAll();
          }
        }).detach();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
