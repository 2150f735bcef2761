// Text and buffer helpers and the member entry layouts of the MAPI utility
// library: pure functions, no store.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/mapi/Unit_Mapi.h"

namespace {

std::vector<BYTE> Bytes(std::initializer_list<int> values) {
  std::vector<BYTE> out;
  for (int v : values) out.push_back(static_cast<BYTE>(v));
  return out;
}

// The one-off header: flags, the one-off provider, version 0, flags word.
std::vector<BYTE> OneOffHeader(WORD flags) {
  std::vector<BYTE> out(4, 0);
  out.insert(out.end(), std::begin(MAPI_ONE_OFF_UID.ab), std::end(MAPI_ONE_OFF_UID.ab));
  out.push_back(0);
  out.push_back(0);
  out.push_back(static_cast<BYTE>(flags));
  out.push_back(static_cast<BYTE>(flags >> 8));
  return out;
}

TEST(MapiHelpers, BinaryToHexText) {
  EXPECT_EQ(binary_to_hex_text(0, nullptr), "");
  std::vector<BYTE> bytes = Bytes({0x00, 0x0A, 0xFF, 0xC0, 0x91});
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

TEST(MapiHelpers, AppendToBuffer) {
  std::vector<BYTE> buffer(2, 0xEE);
  ULONG count = 0;
  append_to_buffer(count, buffer, "UCHAR", 0x41);
  EXPECT_EQ(count, 2u);
  append_to_buffer(count, buffer, "UBYTE", 0x1FF);
  append_to_buffer(count, buffer, "ULONG", 0x12345678);
  EXPECT_EQ(count, 7u);
  EXPECT_EQ(buffer, Bytes({0x41, 0x00, 0xFF, 0x78, 0x56, 0x34, 0x12}));
  // Any other kind changes nothing.
  append_to_buffer(count, buffer, "WORD", 7);
  append_to_buffer(count, buffer, "uchar", 7);
  EXPECT_EQ(count, 7u);
  EXPECT_EQ(buffer.size(), 7u);
}

TEST(MapiHelpers, OneOffEntry8Bit) {
  // "Ann", "SMTP", "ann@x.org" as 8-bit strings, no-rich-info flag only.
  std::vector<BYTE> entry = Bytes({0x00, 0x00, 0x00, 0x00, 0x81, 0x2B, 0x1F, 0xA4, 0xBE, 0xA3, 0x10, 0x19,
                                   0x9D, 0x6E, 0x00, 0xDD, 0x01, 0x0F, 0x54, 0x02, 0x00, 0x00, 0x01, 0x00,
                                   'A',  'n',  'n',  0x00, 'S',  'M',  'T',  'P',  0x00, 'a',  'n',  'n',
                                   '@',  'x',  '.',  'o',  'r',  'g',  0x00});
  TOneOffEntry parsed;
  ASSERT_TRUE(parse_one_off_entry(entry.data(), static_cast<ULONG>(entry.size()), parsed));
  EXPECT_EQ(parsed.display_name, "Ann");
  EXPECT_EQ(parsed.address_type, "SMTP");
  EXPECT_EQ(parsed.address, "ann@x.org");
}

TEST(MapiHelpers, OneOffEntryUtf16) {
  // "Jörg 😀" (with a surrogate pair), "SMTP", "j@x.de" as UTF-16LE.
  std::vector<BYTE> entry = OneOffHeader(0x8001);
  for (int unit : std::initializer_list<int>{0x4A, 0xF6, 0x72, 0x67, 0x20, 0xD83D, 0xDE00, 0, 'S', 'M', 'T', 'P', 0, 'j', '@', 'x', '.', 'd',
                   'e', 0}) {
    entry.push_back(static_cast<BYTE>(unit));
    entry.push_back(static_cast<BYTE>(unit >> 8));
  }
  TOneOffEntry parsed;
  ASSERT_TRUE(parse_one_off_entry(entry.data(), static_cast<ULONG>(entry.size()), parsed));
  EXPECT_EQ(parsed.display_name, "J\xC3\xB6rg \xF0\x9F\x98\x80");
  EXPECT_EQ(parsed.address_type, "SMTP");
  EXPECT_EQ(parsed.address, "j@x.de");
}

TEST(MapiHelpers, OneOffEntryBounds) {
  TOneOffEntry untouched{"keep", "keep", "keep"};
  auto rejects = [&](const std::vector<BYTE>& entry) {
    TOneOffEntry parsed = untouched;
    bool ok = parse_one_off_entry(entry.data(), static_cast<ULONG>(entry.size()), parsed);
    return !ok && parsed.display_name == "keep";
  };
  std::vector<BYTE> header8 = OneOffHeader(0x0001);
  std::vector<BYTE> header16 = OneOffHeader(0x8000);

  // Shorter than 25 bytes.
  EXPECT_TRUE(rejects(header8));
  // The address is not terminated inside the value.
  std::vector<BYTE> open_end = header8;
  for (char c : std::string("A\0SMTP\0a@b.cd", 13)) open_end.push_back(static_cast<BYTE>(c));
  EXPECT_TRUE(rejects(open_end));
  // Only the name is there.
  std::vector<BYTE> name_only = header8;
  name_only.insert(name_only.end(), {'A', 0});
  EXPECT_TRUE(rejects(name_only));
  // UTF-16 of odd length: the last unit would need a byte past the value.
  std::vector<BYTE> odd = header16;
  odd.insert(odd.end(), {'A', 0, 0, 0, 'S', 0, 0, 0, 'a', 0, 0});
  EXPECT_TRUE(rejects(odd));
  // The same with the final zero unit complete is accepted, and a stray
  // trailing byte after the third string is ignored.
  odd.push_back(0);
  TOneOffEntry parsed;
  ASSERT_TRUE(parse_one_off_entry(odd.data(), static_cast<ULONG>(odd.size()), parsed));
  EXPECT_EQ(parsed.address, "a");
  odd.push_back(0x7F);
  EXPECT_TRUE(parse_one_off_entry(odd.data(), static_cast<ULONG>(odd.size()), parsed));
  // An unpaired surrogate becomes U+FFFD.
  std::vector<BYTE> lone = header16;
  lone.insert(lone.end(), {0x00, 0xDC, 0, 0, 0, 0, 0, 0});
  ASSERT_TRUE(parse_one_off_entry(lone.data(), static_cast<ULONG>(lone.size()), parsed));
  EXPECT_EQ(parsed.display_name, "\xEF\xBF\xBD");
}

TEST(MapiHelpers, WrappedMemberEntry) {
  std::vector<BYTE> contact(70);
  for (size_t i = 0; i < contact.size(); ++i) contact[i] = static_cast<BYTE>(i + 1);
  std::vector<BYTE> entry = make_wrapped_member_entry(1, contact.data(), 70);
  ASSERT_EQ(entry.size(), 91u);
  EXPECT_EQ(std::vector<BYTE>(entry.begin(), entry.begin() + 21),
            Bytes({0x00, 0x00, 0x00, 0x00, 0xC0, 0x91, 0xAD, 0xD3, 0x51, 0x9D, 0xCF, 0x11, 0xA4, 0xA9, 0x00, 0xAA,
                   0x00, 0x47, 0xFA, 0xA4, 0xC3}));
  EXPECT_EQ(std::vector<BYTE>(entry.begin() + 21, entry.end()), contact);
  EXPECT_EQ(make_wrapped_member_entry(2, contact.data(), 70)[20], 0xD3);
  EXPECT_EQ(make_wrapped_member_entry(3, contact.data(), 70)[20], 0xE3);
  EXPECT_TRUE(make_wrapped_member_entry(0, contact.data(), 70).empty());
  EXPECT_TRUE(make_wrapped_member_entry(4, contact.data(), 70).empty());
}

}  // namespace
