/*
 * Forwards TStream calls to the COM stream in stream_, splitting 64-bit counts into pieces that
 * fit a ULONG and turning each HRESULT into a byte total, -1 or false. No position is kept here,
 * so every transfer starts where the COM stream stands.
 */
#include "platform/mapi/olestream.h"

#include <algorithm>

namespace {
// IStream moves at most a ULONG per call.
constexpr int64_t kMaxPiece = 0x7FFFFFFF;
}  // namespace

int64_t TOleStream::Read(void* buffer, int64_t count) {
  int64_t total = 0;
  auto* out = static_cast<char*>(buffer);
  while (total < count) {
    // 5,000,000,000 bytes go as two pieces of 2,147,483,647 and one of 705,032,706.
    ULONG want = static_cast<ULONG>(std::min(count - total, kMaxPiece));
    ULONG got = 0;
    if (FAILED(stream_->Read(out + total, want, &got)) || got == 0) break;
    total += got;
    // A short piece counts as the end of the data, which saves a further call.
    if (got < want) break;
  }
  return total;
}

int64_t TOleStream::Write(const void* buffer, int64_t count) {
  int64_t total = 0;
  const auto* in = static_cast<const char*>(buffer);
  while (total < count) {
    ULONG want = static_cast<ULONG>(std::min(count - total, kMaxPiece));
    ULONG put = 0;
    // A short write is continued with the rest; stopping at zero progress prevents an endless
    // loop.
    if (FAILED(stream_->Write(in + total, want, &put)) || put == 0) break;
    total += put;
  }
  return total;
}

int64_t TOleStream::Seek(int64_t offset, TSeekOrigin origin) {
  LARGE_INTEGER move;
  move.QuadPart = offset;
  DWORD how = origin == TSeekOrigin::Beginning ? STREAM_SEEK_SET
              : origin == TSeekOrigin::Current ? STREAM_SEEK_CUR
                                               : STREAM_SEEK_END;
  ULARGE_INTEGER pos;
  if (FAILED(stream_->Seek(move, how, &pos))) return -1;
  return static_cast<int64_t>(pos.QuadPart);
}

bool TOleStream::SetSize(int64_t size) {
  if (size < 0) return false;
  ULARGE_INTEGER n;
  n.QuadPart = static_cast<uint64_t>(size);
  return SUCCEEDED(stream_->SetSize(n));
}
