// Text and buffer helpers of the MAPI utility library.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/mapi/Unit_Mapi.h"

namespace {

// Each byte becomes two uppercase digits without separators, so 0x0A keeps its leading zero. A
// zero length gives empty text, even with a null pointer.
TEST(MapiHelpers, BinaryToHexText) {
  EXPECT_EQ(binary_to_hex_text(0, nullptr), "");
  std::vector<BYTE> bytes{0x00, 0x0A, 0xFF, 0xC0, 0x91};
  EXPECT_EQ(binary_to_hex_text(static_cast<ULONG>(bytes.size()), bytes.data()), "000AFFC091");
  EXPECT_EQ(binary_to_hex_text(0, bytes.data()), "");
}

TEST(MapiHelpers, MvStringToText) {
  struct Case {
    std::vector<std::string> values;
    std::string text;
  } cases[] = {
      {{}, ""},
      {{"a", "b"}, "a; b"},
      {{""}, ""},
      {{"Work"}, "Work"},
      {{"  Work ", "Home"}, "Work ; Home"},  // only the ends of the whole text are trimmed
  };
  for (const Case& c : cases) {
    // Borrows the strings' own buffers, so c.values must stay unchanged while the array is in use.
    std::vector<LPSTR> ptrs;
    for (const std::string& v : c.values) ptrs.push_back(const_cast<LPSTR>(v.c_str()));
    SLPSTRArray array{static_cast<ULONG>(ptrs.size()), ptrs.data()};
    EXPECT_EQ(mv_string_to_text(array), c.text) << ::testing::PrintToString(c.values);
  }
}

TEST(MapiHelpers, IsValidEmail) {
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {
      {"a@b.cd", true},       {"a@bc.d", false},   {"a@.bcd", false},  {"a@abc.de.", false},
      {"a@cde", false},       {"a@b.c", false},    {"a@b@c.de", false}, {"a..b@abc.de", false},
      {"a b@abc.de", false},  {"@abc.de", true},   {"abc.de", false},   {"john_doe-1@mail.example.org", true},
      {"a@ab..cd", false},    {"", false},         {"a@b.cd ", false},  {"ä@abc.de", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_valid_email(c.text), c.valid) << c.text;
}

// Writing starts at count, not at the buffer's end, so the 0xEE filler is overwritten. UCHAR takes
// two bytes (41 00), UBYTE keeps the low byte of 0x1FF, and ULONG adds four, lowest first: 2 + 1 +
// 4 = 7.
TEST(MapiHelpers, AppendToBuffer) {
  std::vector<BYTE> buffer(2, 0xEE);
  ULONG count = 0;
  append_to_buffer(count, buffer, "UCHAR", 0x41);
  EXPECT_EQ(count, 2u);
  append_to_buffer(count, buffer, "UBYTE", 0x1FF);
  append_to_buffer(count, buffer, "ULONG", 0x12345678);
  EXPECT_EQ(count, 7u);
  EXPECT_EQ(buffer, (std::vector<BYTE>{0x41, 0x00, 0xFF, 0x78, 0x56, 0x34, 0x12}));
  // Any other kind changes nothing.
  append_to_buffer(count, buffer, "WORD", 7);
  // Kind names are case-sensitive.
  append_to_buffer(count, buffer, "uchar", 7);
  EXPECT_EQ(count, 7u);
  EXPECT_EQ(buffer.size(), 7u);
}

}  // namespace
