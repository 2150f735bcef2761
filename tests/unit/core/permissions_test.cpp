#include "core/Unit_Permissionparser.h"

#include <gtest/gtest.h>

#include <array>
#include <stdexcept>

namespace {

using Fields = std::array<std::string, 6>;

Fields Entry(const TPermissions& p, int32_t i) {
  Fields f;
  p.GetEntry(i, f[0], f[1], f[2], f[3], f[4], f[5]);
  return f;
}

TEST(Permissions, TextIsSplitIntoEntriesAndFields) {
  struct Case {
    std::string text;
    std::vector<Fields> entries;
  };
  const Case cases[] = {
      {"", {}},
      {"user:0:2:2:0:u7", {{"user", "0", "2", "2", "0", "u7"}}},
      {"user:0:2:2:0:", {{"user", "0", "2", "2", "0", ""}}},
      {"admin_user:128:128:128:128:u7#group:0:2:2:0:g3",
       {{"admin_user", "128", "128", "128", "128", "u7"}, {"group", "0", "2", "2", "0", "g3"}}},
      {"owner::::0:ha:ns", {{"owner", "", "", "", "0", "ha"}}},  // missing rights; entity cut at ":"
  };
  for (const auto& c : cases) {
    auto p = TPermissions::CreateFromText(c.text);
    ASSERT_EQ(p.LastIndex(), static_cast<int32_t>(c.entries.size()) - 1) << c.text;
    for (size_t i = 0; i < c.entries.size(); ++i) EXPECT_EQ(Entry(p, static_cast<int32_t>(i)), c.entries[i]);
    EXPECT_EQ(p.Text(), c.text);
  }
}

TEST(Permissions, MalformedSlotsAndBadIndexesThrow) {
  auto p = TPermissions::CreateFromText("user:0:2:2:0:u7#");  // trailing "#": an empty last slot
  EXPECT_EQ(p.LastIndex(), 1);
  EXPECT_NO_THROW(Entry(p, 0));
  EXPECT_THROW(Entry(p, 1), std::out_of_range);
  EXPECT_THROW(Entry(p, 2), std::out_of_range);
  EXPECT_THROW(Entry(p, -1), std::out_of_range);
  EXPECT_THROW(Entry(TPermissions::CreateFromText("user:0:2:2:u7"), 0), std::out_of_range);  // five fields
}

TEST(Permissions, BuiltEntriesJoinIntoTheText) {
  TPermissions p(2);
  p.AddEntry("admin_user", "128", "128", "128", "128", "u7");
  EXPECT_EQ(p.Text(), "admin_user:128:128:128:128:u7#");  // the unfilled slot is empty
  p.AddEntry("group", "0", "2", "2", "0", "g3");
  EXPECT_EQ(p.Text(), "admin_user:128:128:128:128:u7#group:0:2:2:0:g3");
  p.AddEntry("user", "", "", "", "", "u9");  // one more than made: kept in a new slot
  EXPECT_EQ(p.LastIndex(), 2);
  EXPECT_EQ(Entry(p, 2), (Fields{"user", "", "", "", "", "u9"}));

  TPermissions none(0);
  EXPECT_EQ(none.LastIndex(), -1);
  EXPECT_EQ(none.Text(), "");
}

TEST(Permissions, SplitStringKeepsEmptyPieces) {
  std::vector<std::string> out;
  TPermissions::SplitString("a##b#", "#", &out);
  EXPECT_EQ(out, (std::vector<std::string>{"a", "", "b", ""}));
  out.clear();
  TPermissions::SplitString("", "#", &out);
  TPermissions::SplitString("a#b", "", &out);
  EXPECT_TRUE(out.empty());
  TPermissions::SplitString("a#b", "#", nullptr);  // no list: nothing happens
}

}  // namespace
