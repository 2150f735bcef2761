/*
 * Computes an MD5 digest from data that may arrive in pieces of any length. Update counts the
 * bits, completes a block left waiting in Buffer, compresses whole blocks directly from the input
 * and keeps the remainder for the next call. FinalHex adds the padding and the bit count,
 * compresses what is left and writes State out as text. Init has to come before the first Update
 * of each digest, since FinalHex leaves the chaining values at zero.
 */
#include "core/TMd5.h"

#include <cstring>

namespace {

// Copying through memcpy allows p to have any alignment, which matters because blocks are read
// directly from the caller's memory.
inline uint32_t LoadLe32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}

inline void StoreLe32(uint8_t* p, uint32_t v) {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  std::memcpy(p, &v, 4);
}

// One step of a round: a = b + ((a + f + x + t) <<< s). The auxiliary
// functions of RFC 1321 are written in forms with fewer dependent operations:
// F(b,c,d) = d ^ (b & (c ^ d)), and G(b,c,d) = (d & b) | (~d & c) as a sum of
// its two disjoint halves, so both halves are computed in parallel.
#define MD5_F(a, b, c, d, x, s, t)          \
  a += ((d) ^ ((b) & ((c) ^ (d)))) + (x) + (t); \
  a = rotate_left(a, s) + (b)
// Each bit of d selects b when set and c when clear, so the two halves never share a set bit and
// adding them cannot carry.
#define MD5_G(a, b, c, d, x, s, t)          \
  a += (~(d) & (c)) + (x) + (t);            \
  a += (d) & (b);                           \
  a = rotate_left(a, s) + (b)
#define MD5_H(a, b, c, d, x, s, t)          \
  a += ((b) ^ (c) ^ (d)) + (x) + (t);       \
  a = rotate_left(a, s) + (b)
#define MD5_I(a, b, c, d, x, s, t)          \
  a += ((c) ^ ((b) | ~(d))) + (x) + (t);    \
  a = rotate_left(a, s) + (b)

// The RFC 1321 compression of blocks consecutive 64-byte blocks into state.
void CompressBlocks(std::array<uint32_t, 4>& state, const uint8_t* data, size_t blocks) {
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (; blocks > 0; --blocks, data += 64) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = LoadLe32(data + 4 * i);
    // The values from before this block are kept, because they are added back after the 64 steps.
    const uint32_t aa = a, bb = b, cc = c, dd = d;

    // The four names shift by one place per step instead of the values being moved, so each step
    // updates the next variable in the order a, d, c, b.
    MD5_F(a, b, c, d, x[0], 7, 0xd76aa478);
    MD5_F(d, a, b, c, x[1], 12, 0xe8c7b756);
    MD5_F(c, d, a, b, x[2], 17, 0x242070db);
    MD5_F(b, c, d, a, x[3], 22, 0xc1bdceee);
    MD5_F(a, b, c, d, x[4], 7, 0xf57c0faf);
    MD5_F(d, a, b, c, x[5], 12, 0x4787c62a);
    MD5_F(c, d, a, b, x[6], 17, 0xa8304613);
    MD5_F(b, c, d, a, x[7], 22, 0xfd469501);
    MD5_F(a, b, c, d, x[8], 7, 0x698098d8);
    MD5_F(d, a, b, c, x[9], 12, 0x8b44f7af);
    MD5_F(c, d, a, b, x[10], 17, 0xffff5bb1);
    MD5_F(b, c, d, a, x[11], 22, 0x895cd7be);
    MD5_F(a, b, c, d, x[12], 7, 0x6b901122);
    MD5_F(d, a, b, c, x[13], 12, 0xfd987193);
    MD5_F(c, d, a, b, x[14], 17, 0xa679438e);
    MD5_F(b, c, d, a, x[15], 22, 0x49b40821);

    // The second round takes word (5i + 1) mod 16 at step i, which gives 1, 6, 11, 0 and so on.
    MD5_G(a, b, c, d, x[1], 5, 0xf61e2562);
    MD5_G(d, a, b, c, x[6], 9, 0xc040b340);
    MD5_G(c, d, a, b, x[11], 14, 0x265e5a51);
    MD5_G(b, c, d, a, x[0], 20, 0xe9b6c7aa);
    MD5_G(a, b, c, d, x[5], 5, 0xd62f105d);
    MD5_G(d, a, b, c, x[10], 9, 0x02441453);
    MD5_G(c, d, a, b, x[15], 14, 0xd8a1e681);
    MD5_G(b, c, d, a, x[4], 20, 0xe7d3fbc8);
    MD5_G(a, b, c, d, x[9], 5, 0x21e1cde6);
    MD5_G(d, a, b, c, x[14], 9, 0xc33707d6);
    MD5_G(c, d, a, b, x[3], 14, 0xf4d50d87);
    MD5_G(b, c, d, a, x[8], 20, 0x455a14ed);
    MD5_G(a, b, c, d, x[13], 5, 0xa9e3e905);
    MD5_G(d, a, b, c, x[2], 9, 0xfcefa3f8);
    MD5_G(c, d, a, b, x[7], 14, 0x676f02d9);
    MD5_G(b, c, d, a, x[12], 20, 0x8d2a4c8a);

    // The third round takes word (3i + 5) mod 16: 5, 8, 11, 14 and so on.
    MD5_H(a, b, c, d, x[5], 4, 0xfffa3942);
    MD5_H(d, a, b, c, x[8], 11, 0x8771f681);
    MD5_H(c, d, a, b, x[11], 16, 0x6d9d6122);
    MD5_H(b, c, d, a, x[14], 23, 0xfde5380c);
    MD5_H(a, b, c, d, x[1], 4, 0xa4beea44);
    MD5_H(d, a, b, c, x[4], 11, 0x4bdecfa9);
    MD5_H(c, d, a, b, x[7], 16, 0xf6bb4b60);
    MD5_H(b, c, d, a, x[10], 23, 0xbebfbc70);
    MD5_H(a, b, c, d, x[13], 4, 0x289b7ec6);
    MD5_H(d, a, b, c, x[0], 11, 0xeaa127fa);
    MD5_H(c, d, a, b, x[3], 16, 0xd4ef3085);
    MD5_H(b, c, d, a, x[6], 23, 0x04881d05);
    MD5_H(a, b, c, d, x[9], 4, 0xd9d4d039);
    MD5_H(d, a, b, c, x[12], 11, 0xe6db99e5);
    MD5_H(c, d, a, b, x[15], 16, 0x1fa27cf8);
    MD5_H(b, c, d, a, x[2], 23, 0xc4ac5665);

    // The fourth round takes word 7i mod 16: 0, 7, 14, 5 and so on.
    MD5_I(a, b, c, d, x[0], 6, 0xf4292244);
    MD5_I(d, a, b, c, x[7], 10, 0x432aff97);
    MD5_I(c, d, a, b, x[14], 15, 0xab9423a7);
    MD5_I(b, c, d, a, x[5], 21, 0xfc93a039);
    MD5_I(a, b, c, d, x[12], 6, 0x655b59c3);
    MD5_I(d, a, b, c, x[3], 10, 0x8f0ccc92);
    MD5_I(c, d, a, b, x[10], 15, 0xffeff47d);
    MD5_I(b, c, d, a, x[1], 21, 0x85845dd1);
    MD5_I(a, b, c, d, x[8], 6, 0x6fa87e4f);
    MD5_I(d, a, b, c, x[15], 10, 0xfe2ce6e0);
    MD5_I(c, d, a, b, x[6], 15, 0xa3014314);
    MD5_I(b, c, d, a, x[13], 21, 0x4e0811a1);
    MD5_I(a, b, c, d, x[4], 6, 0xf7537e82);
    MD5_I(d, a, b, c, x[11], 10, 0xbd3af235);
    MD5_I(c, d, a, b, x[2], 15, 0x2ad7d2bb);
    MD5_I(b, c, d, a, x[9], 21, 0xeb86d391);

    a += aa;
    b += bb;
    c += cc;
    d += dd;
  }
  state = {a, b, c, d};
}

#undef MD5_F
#undef MD5_G
#undef MD5_H
#undef MD5_I

}  // namespace

void TMd5::Init() {
  Clear();
  State = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
}

void TMd5::Clear() {
  CountHigh = CountLow = 0;
  BufferLength = 0;
  State = {};
  // A volatile wipe: the context may have held data worth not leaving behind.
  volatile uint8_t* p = Buffer.data();
  for (size_t i = 0; i < Buffer.size(); ++i) p[i] = 0;
}

// Needs a full Buffer, as all 64 bytes are compressed whatever BufferLength says.
void TMd5::Transform() {
  CompressBlocks(State, Buffer.data(), 1);
  BufferLength = 0;
  Buffer.fill(0);
}

void TMd5::Update(const void* data, uint32_t length) {
  const uint32_t bits = length << 3;
  // The length in bits can need 35 bits, so its top three go straight to the high half: 0x20000001
  // bytes add 1 to CountHigh and 8 to CountLow.
  CountHigh += length >> 29;
  CountLow += bits;
  // A sum smaller than what was added means the low half wrapped round, so one is carried.
  if (CountLow < bits) ++CountHigh;
  if (length == 0) return;

  const auto* in = static_cast<const uint8_t*>(data);
  size_t left = length;
  // Waiting bytes must be compressed before any new block. With 36 bytes waiting and 100 coming
  // in, 28 fill the buffer, 64 are compressed directly and 8 are kept.
  if (BufferLength > 0) {
    const size_t room = 64 - static_cast<size_t>(BufferLength);
    if (left < room) {
      std::memcpy(Buffer.data() + BufferLength, in, left);
      BufferLength += static_cast<int32_t>(left);
      return;
    }
    std::memcpy(Buffer.data() + BufferLength, in, room);
    Transform();
    in += room;
    left -= room;
  }
  // Whole blocks are compressed straight from the caller's memory.
  if (left >= 64) {
    CompressBlocks(State, in, left / 64);
    in += left / 64 * 64;
    left %= 64;
  }
  if (left > 0) {
    std::memcpy(Buffer.data(), in, left);
    BufferLength = static_cast<int32_t>(left);
  }
}

std::string TMd5::FinalHex() {
  // There is room for this byte because Update leaves at most 63 bytes waiting.
  Buffer[BufferLength] = 0x80;
  std::memset(Buffer.data() + BufferLength + 1, 0, 63 - static_cast<size_t>(BufferLength));
  // The bit count needs bytes 56 to 63. With 55 bytes waiting the padding byte lands on 55 and one
  // block is enough; with 56 it would lie in the count's place, so this block is compressed and a
  // zeroed one carries the count.
  if (BufferLength >= 56) Transform();
  StoreLe32(Buffer.data() + 56, CountLow);
  StoreLe32(Buffer.data() + 60, CountHigh);
  Transform();

  uint8_t digest[16];
  for (int i = 0; i < 4; ++i) StoreLe32(digest + 4 * i, State[i]);
  // The digest has been copied out by now, so the wipe does not touch it.
  Clear();

  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out(32, '0');
  for (int i = 0; i < 16; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0x0F];
  }
  return out;
}
