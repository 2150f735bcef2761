// Byte streams with 64-bit sizes and positions: the abstract TStream that the
// HTTP client reads request bodies from, and TMemoryStream, which holds an
// answer body in memory. Other stream kinds (a message store's attachment
// stream, a file) derive from TStream and so feed the same code.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

enum class TSeekOrigin { Beginning, Current, End };

class TStream {
 public:
  virtual ~TStream() = default;
  // Reads up to count bytes at the position and advances it; the number of
  // bytes read, 0 at the end or on failure.
  virtual int64_t Read(void* buffer, int64_t count) = 0;
  // Writes count bytes at the position and advances it; the number written.
  virtual int64_t Write(const void* buffer, int64_t count) = 0;
  // Moves the position; the new position, or -1 when the move is refused.
  virtual int64_t Seek(int64_t offset, TSeekOrigin origin) = 0;

  int64_t Position() { return Seek(0, TSeekOrigin::Current); }
  void SetPosition(int64_t pos) { Seek(pos, TSeekOrigin::Beginning); }
  // The size, found by seeking to the end; the position is kept.
  virtual int64_t Size();
  // Cuts the stream (or extends it with zeros) to size bytes; the position
  // stays where it is. False when the stream cannot change its size.
  virtual bool SetSize(int64_t) { return false; }
};

class TMemoryStream final : public TStream {
 public:
  TMemoryStream() = default;
  explicit TMemoryStream(std::string data) : data_(std::move(data)) {}

  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t Size() override { return static_cast<int64_t>(data_.size()); }
  bool SetSize(int64_t size) override;

  // The whole content, independent of the position.
  std::string_view Memory() const { return data_; }
  const std::string& Data() const { return data_; }
  void Clear() {
    data_.clear();
    pos_ = 0;
  }
  // Room for this many bytes without growing again.
  void Reserve(int64_t size) {
    if (size > 0) data_.reserve(static_cast<size_t>(size));
  }

 private:
  std::string data_;
  int64_t pos_ = 0;
};
