// TOleStream: a TStream over a COM IStream (an attachment's data stream), so
// that code written for TStream (the HTTP client's request body) reads it.
#pragma once

#include "platform/com/com.h"
#include "platform/common/streams.h"
#include "platform/mapi/mapix.h"

class TOleStream final : public TStream {
 public:
  // Takes a reference of its own to stream.
  explicit TOleStream(IStream* stream) : stream_(ComPtr<IStream>::Share(stream)) {}

  // A failed call reads, writes or moves nothing: 0 bytes, or -1 for Seek.
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  bool SetSize(int64_t size) override;

 private:
  ComPtr<IStream> stream_;
};
