/*
 * Implements the seek-based size query and the in-memory stream, whose one position is shared by
 * reads and writes.
 */
#include "platform/common/streams.h"

#include <algorithm>
#include <cstring>

int64_t TStream::Size() {
  int64_t pos = Seek(0, TSeekOrigin::Current);
  int64_t end = Seek(0, TSeekOrigin::End);
  Seek(pos, TSeekOrigin::Beginning);
  return end;
}

int64_t TMemoryStream::Read(void* buffer, int64_t count) {
  int64_t size = Size();
  if (count <= 0 || pos_ >= size) return 0;
  int64_t n = std::min(count, size - pos_);
  std::memcpy(buffer, data_.data() + pos_, static_cast<size_t>(n));
  pos_ += n;
  return n;
}

int64_t TMemoryStream::Write(const void* buffer, int64_t count) {
  if (count <= 0) return 0;
  auto n = static_cast<size_t>(count);
  auto pos = static_cast<size_t>(pos_);
  if (pos == data_.size()) {
    data_.append(static_cast<const char*>(buffer), n);
  } else {
    // Writing past the end grows the string first: with 4 bytes held and the position at 6,
    // writing 3 gives 9 bytes, of which bytes 4 and 5 are zero.
    if (pos + n > data_.size()) data_.resize(pos + n);
    std::memcpy(data_.data() + pos, buffer, n);
  }
  pos_ += count;
  return count;
}

int64_t TMemoryStream::Seek(int64_t offset, TSeekOrigin origin) {
  int64_t base = origin == TSeekOrigin::Beginning ? 0 : origin == TSeekOrigin::Current ? pos_ : Size();
  // Offsets from the end are normally negative: -2 on 10 bytes gives position 8.
  int64_t target = base + offset;
  if (target < 0) return -1;
  // A position past the end is allowed; a later write fills the gap with zeros.
  pos_ = target;
  return pos_;
}

bool TMemoryStream::SetSize(int64_t size) {
  if (size < 0) return false;
  data_.resize(static_cast<size_t>(size));
  // Memory is given back only after a large cut, for example to 40 bytes with a capacity of 100,
  // so small cuts don't reallocate.
  if (static_cast<size_t>(size) < data_.capacity() / 2) data_.shrink_to_fit();
  return true;
}
