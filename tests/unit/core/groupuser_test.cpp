/*
 * Tests the directory cache, which keeps users, groups and their details in sections of a store
 * that separate TGroupUser objects share. Entries go in through WriteValue and are read back
 * through the lookups, which shows the order the store keeps and how names and identifiers are
 * compared. The tests that touch the store work in a temporary home. The last one erases and
 * refills the sections in one thread while another reads, and accepts missing entries but no
 * damaged ones.
 */
#include "core/Unit_groupuser.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_home.h"

namespace {

// Both parts carry the same number, so the expected name can be rebuilt from an identifier and a
// half-written one does not match.
std::string Name(int i) { return "Forename" + std::to_string(i) + " Surname" + std::to_string(i); }

class GroupUserTest : public ::testing::Test {
 protected:
  // Declared before the cache, so the temporary home is in place when the cache is constructed and
  // goes away after it.
  cvtest::TempHome home;
  TGroupUser cache;
};

TEST_F(GroupUserTest, EmptyCacheReadsAsEmpty) {
  TGroupUser fresh;
  EXPECT_EQ(fresh.GetUserName("u1"), "");
  EXPECT_EQ(fresh.GetUserMail("u1"), "");
  EXPECT_EQ(fresh.GetDomain(), "");
  // An empty name finds no user and, below, an empty group has no members, even though the values
  // they are compared with are empty too.
  EXPECT_EQ(fresh.FindUserByName(""), "");
  EXPECT_FALSE(fresh.IsUserInGroup("u1", ""));
  // The list starts with an old entry to show that reading replaces its content, even when there
  // is nothing to read.
  std::vector<std::string> list{"stale"};
  fresh.ReadUserNames(list);
  EXPECT_TRUE(list.empty());
  list = {"stale"};
  fresh.ReadGroups(list);
  EXPECT_TRUE(list.empty());
  // A known section without the identifier reads as empty too.
  ASSERT_TRUE(cache.WriteValue(TGroupUser::kUsersName, "u2", "Ann"));
  EXPECT_EQ(fresh.GetUserName("u1"), "");
}

TEST_F(GroupUserTest, IdentifiersIgnoreCaseButDisplayNamesDoNot) {
  ASSERT_TRUE(cache.WriteValue(TGroupUser::kUsersName, "jdoe", "John Doe"));
  ASSERT_TRUE(cache.WriteValue(TGroupUser::kUsersMail, "jdoe", "john@example.org"));
  ASSERT_TRUE(cache.WriteValue(TGroupUser::kInfo, TGroupUser::kDomain, "example.org"));
  EXPECT_EQ(cache.GetUserName("JDoe"), "John Doe");
  EXPECT_EQ(cache.GetUserMail("JDOE"), "john@example.org");
  EXPECT_EQ(cache.GetDomain(), "example.org");
  // The search by name compares the whole text exactly and returns the identifier; a part of the
  // name or another case finds nothing.
  EXPECT_EQ(cache.FindUserByName("John Doe"), "jdoe");
  EXPECT_EQ(cache.FindUserByName("john doe"), "");
  EXPECT_EQ(cache.FindUserByName("John"), "");
}

TEST_F(GroupUserTest, FindUserByNameTakesTheFirstInTheStoresOrder) {
  ASSERT_TRUE(cache.WriteValue(TGroupUser::kUsersName, "u9", "Ann Lee"));
  ASSERT_TRUE(cache.WriteValue(TGroupUser::kUsersName, "u1", "Ann Lee"));
  // u9 was written first and is found first, although u1 would come before it in sorted order.
  EXPECT_EQ(cache.FindUserByName("Ann Lee"), "u9");
  // Rewriting the first keeps its place.
  ASSERT_TRUE(cache.WriteValue(TGroupUser::kUsersName, "U9", "Ann Lee"));
  // The rewrite under "U9" reached the existing entry, and the identifier still comes back as it
  // was first written.
  EXPECT_EQ(cache.FindUserByName("Ann Lee"), "u9");
  ASSERT_TRUE(cache.WriteValue(TGroupUser::kUsersName, "u9", "Bo Lee"));
  // Now that u9 has another name, the search goes on to the next entry with this one.
  EXPECT_EQ(cache.FindUserByName("Ann Lee"), "u1");
}

TEST_F(GroupUserTest, MembershipIgnoresCaseOfWholeGroupIds) {
  // The groups of a user are one comma-separated value. Each piece is compared as a whole, so
  // neither "Sta" nor the full text "Staff,g42" counts as a group.
  ASSERT_TRUE(cache.WriteValue(TGroupUser::kUsers, "u1", "Staff,g42"));
  // u2 has an entry without groups, while u3 has no entry at all. Neither is a member of anything,
  // and the empty value does not make u2 a member of the empty group.
  ASSERT_TRUE(cache.WriteValue(TGroupUser::kUsers, "u2", ""));
  struct Case {
    const char* user;
    const char* group;
    bool member;
  } cases[] = {
      {"u1", "Staff", true}, {"u1", "STAFF", true}, {"U1", "sTaFf", true}, {"u1", "G42", true},
      {"u1", "Sta", false},  {"u1", "g4", false},   {"u1", "Staff,g42", false},
      {"u2", "", false},     {"u3", "Staff", false},
  };
  for (const Case& c : cases) EXPECT_EQ(cache.IsUserInGroup(c.user, c.group), c.member) << c.user << " " << c.group;
}

// Entries are separated by '#' and their fields by ':', with the user or group last. Only the two
// admin kinds count: "staff" in a plain group entry gives u1 nothing, though its numbers are the
// same as in the admin_group entry.
TEST_F(GroupUserTest, AnAdministratorIsNamedByAnAdminEntryOrAnAdminGroupOfTheirs) {
  ASSERT_TRUE(cache.WriteValue(TGroupUser::kUsers, "u1", "staff"));
  struct Case {
    const char* permissions;
    bool admin;
  } cases[] = {
      {"admin_user:128:128:128:128:u1", true},
      {"admin_user:128:128:128:128:u2#user:2:2:2:0:u1", false},
      {"admin_user:128:128:128:128:u2#admin_group:128:128:128:128:staff", true},
      {"admin_group:128:128:128:128:board", false},
      {"group:128:128:128:128:staff", false},
      {"admin_user:128:u1", false},  // an entry that cannot be read
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(cache.IsAdministrator("u1", c.permissions), c.admin) << c.permissions;
}

TEST_F(GroupUserTest, ListsComeInTheStoresOrder) {
  // Written as 3, 1, 2, so that the order of the store differs from the sorted one.
  for (int i : {3, 1, 2}) ASSERT_TRUE(cache.WriteValue(TGroupUser::kUsersName, "u" + std::to_string(i), Name(i)));
  // A new value for u3 leaves it in first place, as the expected list shows.
  ASSERT_TRUE(cache.WriteValue(TGroupUser::kUsersName, "u3", "Renamed"));
  for (const char* g : {"staff", "admins"}) ASSERT_TRUE(cache.WriteValue(TGroupUser::kGroups, g, "u1,u2"));
  std::vector<std::string> names{"stale"}, groups{"stale"};
  cache.ReadUserNames(names);
  cache.ReadGroups(groups);
  EXPECT_EQ(names, (std::vector<std::string>{"u3=Renamed", "u1=" + Name(1), "u2=" + Name(2)}));
  EXPECT_EQ(groups, (std::vector<std::string>{"staff", "admins"}));
}

TEST_F(GroupUserTest, ErasingTheSixListsLeavesInfoAlone) {
  for (auto section : {TGroupUser::kUsers, TGroupUser::kUsersName, TGroupUser::kUsersMail, TGroupUser::kGroups,
                       TGroupUser::kResource, TGroupUser::kResourceGroups})
    ASSERT_TRUE(cache.WriteValue(section, "x1", "v"));
  ASSERT_TRUE(cache.WriteValue(TGroupUser::kInfo, TGroupUser::kDomain, "example.org"));
  ASSERT_TRUE(cache.WriteValue(TGroupUser::kInfo, TGroupUser::kLastUpdate, "17.12.2026 05:00:00"));
  for (auto section : {TGroupUser::kGroups, TGroupUser::kUsers, TGroupUser::kUsersMail, TGroupUser::kUsersName,
                       TGroupUser::kResource, TGroupUser::kResourceGroups})
    EXPECT_TRUE(cache.EraseSection(section));
  // Erasing a section that does not exist counts as success, so a reload need not check first.
  EXPECT_TRUE(cache.EraseSection(TGroupUser::kUsers));  // already gone
  EXPECT_EQ(cache.GetUserName("x1"), "");
  EXPECT_FALSE(cache.IsUserInGroup("x1", "v"));
  std::vector<std::string> groups;
  cache.ReadGroups(groups);
  EXPECT_TRUE(groups.empty());
  EXPECT_EQ(cache.GetDomain(), "example.org");
  EXPECT_FALSE(cache.EraseSection(""));  // never the whole store
  EXPECT_EQ(cache.GetDomain(), "example.org");
}

TEST(GroupUser, SplitStringKeepsEmptyPieces) {
  std::vector<std::string> list{"kept"};
  TGroupUser::SplitString("a,,b,", ",", &list);
  // The pieces are appended behind what the list already holds. Two separators in a row give an
  // empty piece, and so does one at the end.
  EXPECT_EQ(list, (std::vector<std::string>{"kept", "a", "", "b", ""}));
  // An empty text, an empty separator and a null list each add nothing, so the list stays at five
  // pieces.
  TGroupUser::SplitString("", ",", &list);
  TGroupUser::SplitString("a,b", "", &list);
  TGroupUser::SplitString("a,b", ",", nullptr);
  EXPECT_EQ(list.size(), 5u);
}

// A reader running while the directory load reloads everything sees each
// entry whole or not at all, never half written.
TEST(GroupUserConcurrency, ReaderDuringFullReloadSeesWholeEntries) {
  cvtest::TempHome home;
  constexpr int kUsers = 40;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    TGroupUser cache;
    for (int round = 0; round < 15; ++round) {
      for (auto section : {TGroupUser::kGroups, TGroupUser::kUsers, TGroupUser::kUsersMail, TGroupUser::kUsersName,
                           TGroupUser::kResource, TGroupUser::kResourceGroups})
        cache.EraseSection(section);
      for (int i = 0; i < kUsers; ++i) {
        const std::string id = "u" + std::to_string(i);
        cache.WriteValue(TGroupUser::kUsers, id, "g1,g" + std::to_string(i));
        cache.WriteValue(TGroupUser::kUsersName, id, Name(i));
      }
    }
    done = true;
  });
  std::vector<std::string> torn;
  int reads = 0;
  {
    TGroupUser cache;
    // The second condition ensures at least one pass, even if the writer has finished before this
    // loop starts.
    while (!done || reads == 0) {
      std::vector<std::string> names;
      cache.ReadUserNames(names);
      for (const std::string& line : names) {
        const auto eq = line.find('=');
        // In "u7=Forename7 Surname7" the '=' is at position 2, so substr(1, 1) gives "7", the
        // number that the name behind the '=' must carry.
        const int i = std::stoi(line.substr(1, eq - 1));
        if (line.substr(eq + 1) != Name(i)) torn.push_back(line);
      }
      const std::string name = cache.GetUserName("u7");
      // An empty name is allowed, because the section may have been erased and u7 not yet written
      // again.
      if (!name.empty() && name != Name(7)) torn.push_back(name);
      ++reads;
    }
  }
  writer.join();
  EXPECT_TRUE(torn.empty()) << ::testing::PrintToString(torn);
  TGroupUser cache;
  EXPECT_EQ(cache.GetUserName("u7"), Name(7));
  // The writer stored "g7"; asking for "G7" also covers the comparison without case after a
  // reload.
  EXPECT_TRUE(cache.IsUserInGroup("u7", "G7"));
}

}  // namespace
