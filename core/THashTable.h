// A chained hash table keyed by 32-bit integers (server object ids) that owns
// its values: a fixed number of buckets chosen by the caller, head insertion,
// no duplicate check (a lookup sees the newest entry of a key), and one
// iteration cursor kept inside the table. A table belongs to one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

// Base of the table's entries and of every value stored in a table. The table
// never uses a value's own Next.
class TLink {
 public:
  TLink() = default;
  TLink(const TLink&) = delete;
  TLink& operator=(const TLink&) = delete;
  virtual ~TLink() = default;

  TLink* Next = nullptr;
};

// One entry of a chain; freeing the entry frees its value.
class THashEntry : public TLink {
 public:
  THashEntry(int32_t key, std::unique_ptr<TLink> value) : Key(key), Value(std::move(value)) {}

  int32_t Key;
  std::unique_ptr<TLink> Value;

  THashEntry* NextEntry() const { return static_cast<THashEntry*>(Next); }
};

class THashTable {
 public:
  explicit THashTable(int32_t bucket_count);
  ~THashTable();
  THashTable(const THashTable&) = delete;
  THashTable& operator=(const THashTable&) = delete;

  // Frees every entry (and so every value) and empties the table; a count of 0
  // or more becomes the new bucket count, a negative one keeps the current.
  void Clear(int32_t new_bucket_count);
  // Puts a new entry at the head of the key's chain; the table owns value.
  void Add(int32_t key, std::unique_ptr<TLink> value);
  // Unlinks the newest entry with key and hands its value back to the caller;
  // nullptr when there is none.
  [[nodiscard]] std::unique_ptr<TLink> Remove(int32_t key);
  // The value of the newest entry with key, or nullptr.
  TLink* Find(int32_t key) const;
  // Moves the cursor to the first entry (bucket 0 first, each chain from its
  // newest entry) and returns it; nullptr when the table is empty.
  THashEntry* First();
  // Moves the cursor on and returns the entry there; nullptr at the end (and
  // when the cursor stands on no entry). Adding or removing entries during an
  // iteration is not supported.
  THashEntry* Next();

  int32_t Count() const { return Count_; }

 private:
  size_t BucketOf(int32_t key) const;
  void SkipEmptyBuckets();

  int32_t Count_ = 0;
  int32_t IterBucket = 0;
  THashEntry* IterEntry = nullptr;
  std::vector<THashEntry*> Buckets;  // chain heads, owned
};

// Frees every entry of the chain starting at head (each with its value),
// without recursion, so chains of any length are safe.
void free_chain(THashEntry* head);
