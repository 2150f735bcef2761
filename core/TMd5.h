// MD5 message digests (RFC 1321) as 32 upper-case hexadecimal digits; used to
// notice attachments that changed since they were last sent. One object serves
// one digest and belongs to one thread.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <string>

// value rotated left by count bits (count taken mod 32; 0 and 32 leave it).
constexpr uint32_t rotate_left(uint32_t value, uint32_t count) { return std::rotl(value, static_cast<int>(count % 32)); }

class TMd5 {
 public:
  // Ready for a digest.
  TMd5() { Init(); }
  ~TMd5() { Clear(); }
  TMd5(const TMd5&) = delete;
  TMd5& operator=(const TMd5&) = delete;

  // Starts a new digest.
  void Init();
  // Wipes counts, buffer and chaining values.
  void Clear();
  // Hashes length bytes at data.
  void Update(const void* data, uint32_t length);
  // Hashes up to count bytes read from the stream's current position, in
  // pieces of 8192 bytes through one local buffer. Stream is any object with
  // the IStream read shape: HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead).
  // Result codes are not examined: a short read hashes fewer bytes.
  template <class Stream>
  void UpdateFromStream(Stream* stream, uint32_t count);
  // Pads and finishes the digest, wipes the object (a further digest needs
  // Init) and returns the digest as 32 upper-case hexadecimal digits.
  std::string FinalHex();

 private:
  // Compresses Buffer into State, then empties and zero-fills Buffer.
  void Transform();

  uint32_t CountHigh = 0;   // high half of the number of bits hashed
  uint32_t CountLow = 0;    // low half of the number of bits hashed
  int32_t BufferLength = 0; // bytes waiting in Buffer (0 .. 63)
  std::array<uint32_t, 4> State{};
  std::array<uint8_t, 64> Buffer{};
};

template <class Stream>
void TMd5::UpdateFromStream(Stream* stream, uint32_t count) {
  constexpr uint32_t kPiece = 8192;
  std::array<uint8_t, kPiece> piece;
  auto read_and_hash = [&](uint32_t n) {
    uint32_t got = 0;
    stream->Read(piece.data(), n, &got);
    Update(piece.data(), got < n ? got : n);
  };
  for (uint32_t i = 0; i < count / kPiece; ++i) read_and_hash(kPiece);
  if (count % kPiece != 0) read_and_hash(count % kPiece);
}
