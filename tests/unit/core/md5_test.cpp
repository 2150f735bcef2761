/*
 * Checks the MD5 class against known digests, against OpenSSL, and against itself with the input
 * cut in different ways. Data goes in through Update, or through UpdateFromStream for streams, and
 * FinalHex returns the digest in upper-case hex. FinalHex also wipes the object, so Init is needed
 * before it is used again.
 */
#include "core/TMd5.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "support/digest.h"

namespace {

std::string Md5Of(std::string_view data) {
  TMd5 md5;
  md5.Update(data.data(), static_cast<uint32_t>(data.size()));
  return md5.FinalHex();
}

using cvtest::OpenSslMd5;

TEST(Md5, Rfc1321TestSuiteInUpperCase) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "D41D8CD98F00B204E9800998ECF8427E"},
      {"a", "0CC175B9C0F1B6A831C399E269772661"},
      {"abc", "900150983CD24FB0D6963F7D28E17F72"},
      {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
      {"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "D174AB98D277D9F5A5611C2C9F419D9F"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57EDF4A22BE3C955AC49DA2E2107B67A"},
  };
  for (const auto& [input, digest] : cases) EXPECT_EQ(Md5Of(input), digest) << '"' << input << '"';
}

// Random data of lengths around every block and buffer boundary, fed in one
// piece and in odd pieces, against OpenSSL.
TEST(Md5, EqualsOpenSslForManyLengthsAndPiecings) {
  // The fixed seed gives the same data on every run, so a failure can be repeated.
  std::mt19937 rng(20240601);
  // MD5 works on blocks of 64 bytes and appends one padding byte and an 8-byte length. 55 bytes
  // still fit into one block (55 + 1 + 8 = 64), while 56 need a second; 119 and 120 are the same
  // edge one block later.
  const size_t lengths[] = {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129,
                            1000, 8191, 8192, 8193, 65536, (3u << 20) + 17};
  const size_t pieces[] = {1, 3, 7, 13, 61, 64, 67, 509, 4099};
  for (size_t len : lengths) {
    std::vector<uint8_t> data(len);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    const std::string expected = OpenSslMd5(data);

    TMd5 whole;
    whole.Update(data.data(), static_cast<uint32_t>(len));
    EXPECT_EQ(whole.FinalHex(), expected) << "length " << len;

    TMd5 split;
    size_t pos = 0;
    for (size_t i = 0; pos < len; ++i) {
      // The piece sizes are used in turn, so pieces start at changing offsets within a block; the
      // last one is shortened to what is left.
      const size_t n = std::min(pieces[i % std::size(pieces)], len - pos);
      split.Update(data.data() + pos, static_cast<uint32_t>(n));
      pos += n;
    }
    // An empty update with a null pointer must not change the digest.
    split.Update(nullptr, 0);
    EXPECT_EQ(split.FinalHex(), expected) << "length " << len << " in pieces";
  }
}

// A stream of the IStream read shape that records the sizes asked for.
struct FakeStream {
  explicit FakeStream(std::string d) : data(std::move(d)) {}
  std::string data;
  size_t pos = 0;
  uint32_t max_read = UINT32_MAX;  // a short read returns at most this many
  std::vector<uint32_t> asked;
  // A short read returns 0 like a full one, so the caller learns the real number of bytes only
  // from *read.
  int32_t Read(void* pv, uint32_t cb, uint32_t* read) {
    asked.push_back(cb);
    const size_t n = std::min<size_t>({cb, max_read, data.size() - pos});
    std::memcpy(pv, data.data() + pos, n);
    pos += n;
    *read = static_cast<uint32_t>(n);
    return 0;
  }
};

TEST(Md5, StreamIsReadInPiecesOf8192) {
  struct Case {
    uint32_t count;
    std::vector<uint32_t> reads;
  };
  // 20000 is twice 8192 plus 3616, and a count of 0 makes no read at all.
  const Case cases[] = {{0, {}}, {8192, {8192}}, {8193, {8192, 1}}, {20000, {8192, 8192, 3616}}};
  std::string data(30000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  for (const auto& c : cases) {
    FakeStream stream{data};
    TMd5 md5;
    md5.UpdateFromStream(&stream, c.count);
    EXPECT_EQ(stream.asked, c.reads) << c.count;
    EXPECT_EQ(md5.FinalHex(), Md5Of(std::string_view(data).substr(0, c.count))) << c.count;
  }
  // A short read hashes only what was read.
  FakeStream shortreads{data};
  shortreads.max_read = 100;
  TMd5 md5;
  md5.UpdateFromStream(&shortreads, 8193);
  // The count of 8193 is asked for as 8192 and then 1. The first read delivers 100 bytes and the
  // second 1, so 101 bytes are hashed.
  EXPECT_EQ(md5.FinalHex(), Md5Of(std::string_view(data).substr(0, 101)));
}

TEST(Md5, FinalHexWipesTheObjectUntilInit) {
  TMd5 md5;
  md5.Update("abc", 3);
  EXPECT_EQ(md5.FinalHex(), "900150983CD24FB0D6963F7D28E17F72");
  EXPECT_NE(md5.FinalHex(), "D41D8CD98F00B204E9800998ECF8427E");  // no chaining values left
  md5.Init();
  EXPECT_EQ(md5.FinalHex(), "D41D8CD98F00B204E9800998ECF8427E");
}

// Counts act modulo 32, so 33 rotates by 1. Shifting a 32-bit value by 32 is undefined in C++,
// which makes 0 and 32 the cases to watch.
TEST(Md5, RotateLeftIsDefinedForEveryCount) {
  EXPECT_EQ(rotate_left(0x80000001u, 0), 0x80000001u);
  EXPECT_EQ(rotate_left(0x80000001u, 32), 0x80000001u);
  EXPECT_EQ(rotate_left(0x80000001u, 1), 0x00000003u);
  EXPECT_EQ(rotate_left(0x80000001u, 33), 0x00000003u);
  EXPECT_EQ(rotate_left(0x12345678u, 4), 0x23456781u);
  // Rotating left by 31 is rotating right by 1; the lowest bit is 0 here, so the value is simply
  // halved.
  EXPECT_EQ(rotate_left(0x12345678u, 31), 0x091A2B3Cu);
}

}  // namespace
