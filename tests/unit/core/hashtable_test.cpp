/*
 * Tests a hash table with integer keys that chains entries in buckets and owns its values. Counted
 * values keep track of how many are alive, which tells a value freed by the table from one handed
 * back by Remove. The iteration order shows how keys are spread over buckets and chains. Unusual
 * sizes, negative keys and one very long chain cover the limits.
 */
#include "core/THashTable.h"

#include <gtest/gtest.h>

#include <climits>
#include <vector>

namespace {

// A value that counts how many of its kind are alive.
struct Counted : TLink {
  explicit Counted(int id) : id(id) { ++alive; }
  ~Counted() override { --alive; }
  int id;
  // The count is shared by all tests in this program, so those that check it set it to 0 first.
  static inline int alive = 0;
};

std::unique_ptr<TLink> V(int id) { return std::make_unique<Counted>(id); }
int IdOf(const TLink* v) { return v ? static_cast<const Counted*>(v)->id : -1; }

std::vector<int32_t> KeysInIterationOrder(THashTable& t) {
  std::vector<int32_t> keys;
  for (THashEntry* e = t.First(); e; e = t.Next()) keys.push_back(e->Key);
  return keys;
}

TEST(HashTable, DuplicateKeysFindTheNewestAndRemoveUncoversTheOlder) {
  THashTable t(7);
  t.Add(5, V(1));
  t.Add(5, V(2));
  EXPECT_EQ(IdOf(t.Find(5)), 2);
  EXPECT_EQ(t.Count(), 2);
  auto removed = t.Remove(5);
  EXPECT_EQ(IdOf(removed.get()), 2);  // handed back, still alive
  EXPECT_EQ(IdOf(t.Find(5)), 1);
  EXPECT_EQ(t.Count(), 1);
  EXPECT_FALSE(t.Remove(6));
  EXPECT_EQ(t.Count(), 1);
  EXPECT_EQ(t.Find(6), nullptr);
}

TEST(HashTable, IteratesBucketsInOrderAndChainsNewestFirst) {
  THashTable t(7);
  t.Add(4, V(0));
  t.Add(3, V(0));
  t.Add(10, V(0));
  t.Add(17, V(0));
  t.Add(0, V(0));
  // With 7 buckets the keys 3, 10 and 17 all fall into bucket 3, where the newest comes first; 0
  // and 4 have buckets of their own.
  EXPECT_EQ(KeysInIterationOrder(t), (std::vector<int32_t>{0, 17, 10, 3, 4}));
  EXPECT_EQ(t.Next(), nullptr);  // past the end stays there

  THashTable empty(7);
  EXPECT_EQ(empty.First(), nullptr);
  EXPECT_EQ(empty.Next(), nullptr);
}

TEST(HashTable, FreesItsValuesButNotRemovedOnes) {
  Counted::alive = 0;
  std::unique_ptr<TLink> kept;
  {
    THashTable t(3);
    for (int i = 0; i < 10; ++i) t.Add(i, V(i));
    kept = t.Remove(4);
    // Remove passes ownership on without freeing: nine values are in the table and one is in kept.
    EXPECT_EQ(Counted::alive, 10);
    t.Clear(5);  // new size; everything freed
    EXPECT_EQ(Counted::alive, 1);
    EXPECT_EQ(t.Count(), 0);
    EXPECT_EQ(t.First(), nullptr);
    t.Add(12, V(12));
    t.Clear(-1);  // keeps the size
    t.Add(1, V(1));
    t.Add(6, V(6));
    EXPECT_EQ(KeysInIterationOrder(t), (std::vector<int32_t>{6, 1}));  // both in bucket 1 of 5
  }
  EXPECT_EQ(Counted::alive, 1);
  EXPECT_EQ(IdOf(kept.get()), 4);
}

// A table sized by an empty answer has 0 buckets; it still takes, finds and
// iterates entries.
TEST(HashTable, ZeroBucketsStillWork) {
  for (int32_t size : {0, -3}) {
    THashTable t(size);
    EXPECT_EQ(t.Find(1), nullptr);
    EXPECT_EQ(t.First(), nullptr);
    t.Add(1, V(1));
    t.Add(2, V(2));
    EXPECT_EQ(IdOf(t.Find(1)), 1);
    EXPECT_EQ(KeysInIterationOrder(t), (std::vector<int32_t>{2, 1}));
    EXPECT_TRUE(t.Remove(2));
  }
  THashTable t(4);
  t.Clear(0);
  t.Add(9, V(9));
  EXPECT_EQ(IdOf(t.Find(9)), 9);
}

TEST(HashTable, NegativeKeysMapIntoRange) {
  THashTable t(7);
  // INT32_MIN has no positive counterpart in 32 bits, so negating it cannot bring it into range.
  // -7 is an exact multiple of the bucket count and -8 lies just beyond it.
  const int32_t keys[] = {-1, -7, -8, INT32_MIN, INT32_MAX, 0};
  for (int32_t k : keys) t.Add(k, V(k == INT32_MIN ? 99 : k));
  for (int32_t k : keys) EXPECT_EQ(IdOf(t.Find(k)), k == INT32_MIN ? 99 : k) << k;
  EXPECT_EQ(KeysInIterationOrder(t).size(), std::size(keys));
  EXPECT_TRUE(t.Remove(INT32_MIN));
  EXPECT_EQ(t.Find(INT32_MIN), nullptr);
}

// Freeing one very long chain must not recurse once per entry.
TEST(HashTable, VeryLongChainIsFreedWithoutDeepRecursion) {
  Counted::alive = 0;
  {
    THashTable t(1);
    // A single bucket puts all entries into one chain. If each entry freed its successor from its
    // own destructor, a million nested calls could exhaust the stack.
    for (int i = 0; i < 1'000'000; ++i) t.Add(i, V(i));
    EXPECT_EQ(t.Count(), 1'000'000);
  }
  EXPECT_EQ(Counted::alive, 0);
}

}  // namespace
