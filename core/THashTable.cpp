/*
 * Keeps entries in singly linked chains, one per bucket, and picks the chain by the key's
 * remainder. Adding, finding and removing touch just that chain, while First and Next share a
 * cursor that runs through the chains in bucket order. Clear resets chains and cursor alike, and
 * both the constructor and the destructor go through it.
 */
#include "core/THashTable.h"

#include <algorithm>
#include <utility>

void free_chain(THashEntry* head) {
  while (head) {
    THashEntry* next = head->NextEntry();
    delete head;
    head = next;
  }
}

THashTable::THashTable(int32_t bucket_count) { Clear(std::max(bucket_count, 0)); }

THashTable::~THashTable() { Clear(-1); }

void THashTable::Clear(int32_t new_bucket_count) {
  for (THashEntry*& head : Buckets) free_chain(std::exchange(head, nullptr));
  // A table sized by another table's count may be asked for 0 buckets; it
  // still has to take entries, so it gets one bucket.
  if (new_bucket_count >= 0) Buckets.assign(std::max<size_t>(static_cast<size_t>(new_bucket_count), 1), nullptr);
  Count_ = 0;
  IterBucket = 0;
  IterEntry = nullptr;
}

size_t THashTable::BucketOf(int32_t key) const {
  // The remainder of the signed division, moved into range for negative keys.
  const int64_t n = static_cast<int64_t>(Buckets.size());
  // With 8 buckets, key -3 gives -3, then 5, then 5; key 11 gives 3, then 11, then 3.
  return static_cast<size_t>(((static_cast<int64_t>(key) % n) + n) % n);
}

void THashTable::Add(int32_t key, std::unique_ptr<TLink> value) {
  THashEntry*& head = Buckets[BucketOf(key)];
  auto* entry = new THashEntry(key, std::move(value));
  entry->Next = head;
  head = entry;
  ++Count_;
}

std::unique_ptr<TLink> THashTable::Remove(int32_t key) {
  THashEntry*& head = Buckets[BucketOf(key)];
  for (THashEntry *entry = head, *prev = nullptr; entry; prev = entry, entry = entry->NextEntry()) {
    if (entry->Key != key) continue;
    if (prev)
      prev->Next = entry->Next;
    else
      head = entry->NextEntry();
    // The value is moved out first, because deleting the entry would free it.
    std::unique_ptr<TLink> value = std::move(entry->Value);
    delete entry;
    --Count_;
    return value;
  }
  return nullptr;
}

TLink* THashTable::Find(int32_t key) const {
  for (THashEntry* e = Buckets[BucketOf(key)]; e; e = e->NextEntry())
    if (e->Key == key) return e->Value.get();
  return nullptr;
}

// Does nothing while the cursor is on an entry; after the last bucket IterEntry stays null, which
// ends the iteration.
void THashTable::SkipEmptyBuckets() {
  while (!IterEntry && static_cast<size_t>(++IterBucket) < Buckets.size()) IterEntry = Buckets[IterBucket];
}

THashEntry* THashTable::First() {
  IterBucket = 0;
  IterEntry = Buckets[0];
  SkipEmptyBuckets();
  return IterEntry;
}

THashEntry* THashTable::Next() {
  if (!IterEntry) return nullptr;
  IterEntry = IterEntry->NextEntry();
  SkipEmptyBuckets();
  return IterEntry;
}
