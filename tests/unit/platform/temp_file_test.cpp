#include "platform/common/temp_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/common/paths.h"
#include "support/temp_home.h"

namespace {

std::string ReadAll(TStream& s) {
  s.SetPosition(0);
  std::string out(static_cast<size_t>(s.Size()), '\0');
  EXPECT_EQ(s.Read(out.data(), static_cast<int64_t>(out.size())), static_cast<int64_t>(out.size()));
  return out;
}

// A stream with a memory bound reads back the same bytes, at the same
// positions, whether a write or a new size keeps it within the bound or
// moves it into its file; a write past the bound that finds no file writes
// nothing.
TEST(TempFileStream, ReadsTheSameWithinTheMemoryBoundAndBeyondIt) {
  cvtest::TempHome home;
  struct Case {
    const char* what;
    int64_t extra;  // bytes written past the first 8, at position 4
    bool in_file;
  } cases[] = {{"just within", 4, false}, {"just beyond", 5, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = TTempFileStream::Create("fetch", 12);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Write("abcdefgh", 8), 8);
    s->SetPosition(4);
    const std::string more = std::string("0123456789").substr(0, static_cast<size_t>(c.extra + 4));
    EXPECT_EQ(s->Write(more.data(), static_cast<int64_t>(more.size())), static_cast<int64_t>(more.size()));
    EXPECT_EQ(s->InFile(), c.in_file);
    EXPECT_EQ(s->Position(), 4 + static_cast<int64_t>(more.size()));
    EXPECT_EQ(ReadAll(*s), "abcd" + more);
    // Cutting it back keeps the bytes where they are.
    EXPECT_TRUE(s->SetSize(3));
    EXPECT_EQ(ReadAll(*s), "abc");
  }

  auto grown = TTempFileStream::Create("fetch", 12);
  ASSERT_TRUE(grown);
  EXPECT_EQ(grown->Write("abc", 3), 3);
  EXPECT_TRUE(grown->SetSize(13));
  EXPECT_TRUE(grown->InFile());
  EXPECT_EQ(ReadAll(*grown), std::string("abc") + std::string(10, '\0'));

  // The data home's temporary folder cannot be made: a small answer still
  // fits, a larger one is refused.
  const std::filesystem::path tmp = cvplatform::DataHome() / "tmp";
  std::filesystem::remove_all(tmp);
  { std::ofstream blocker(tmp); }
  EXPECT_FALSE(TTempFileStream::Create("fetch"));
  auto held = TTempFileStream::Create("fetch", 12);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->Write("abcdefgh", 8), 8);
  EXPECT_EQ(held->Write("ijklm", 5), 0);
  EXPECT_EQ(ReadAll(*held), "abcdefgh");
}

}  // namespace
