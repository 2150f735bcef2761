/*
 * Checks the registry that is kept in hive files: lookup, order, deletion, access rights and
 * concurrent writes. Key::Open resolves a backslash path in a hive and yields nothing when the key
 * is missing and creation was not asked for. The user hive can be written, while the machine hive
 * is read-only through Open and is filled here through OpenFile. Each test works in its own
 * TempHome, so it starts with no hive files and its keys are not seen by other tests.
 */
#include "platform/registry/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "platform/common/paths.h"

#include "support/temp_home.h"

using cvplatform::registry::Hive;
using cvplatform::registry::Key;

namespace {

TEST(Registry, KeysAndValueNamesIgnoreCaseAndKeepInsertionOrder) {
  cvtest::TempHome home;
  auto key = Key::Open(Hive::CurrentUser, "Software\\Halden\\cvlink\\groupuser\\users", true);
  ASSERT_TRUE(key);
  EXPECT_TRUE(key->WriteString("b", "1"));
  EXPECT_TRUE(key->WriteString("A", "2"));
  EXPECT_TRUE(key->WriteString("c", "3"));
  // Matches "b", so the order stays b, A, c and the stored name stays lower case.
  EXPECT_TRUE(key->WriteString("B", "rewritten"));  // keeps its first place and name

  // Different case and a trailing backslash still lead to the same key.
  auto again = Key::Open(Hive::CurrentUser, "software\\HALDEN\\cvlink\\GroupUser\\Users\\", false);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ReadString("a"), "2");
  auto values = again->Values();
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(values[0], (std::pair<std::string, std::string>{"b", "rewritten"}));
  EXPECT_EQ(values[1].first, "A");
  EXPECT_EQ(values[2].first, "c");
  EXPECT_FALSE(again->ReadString("missing"));

  // Written together, in order, with the same places.
  EXPECT_TRUE(key->WriteStrings({{"d", "4"}, {"C", "batch"}, {"d", "5"}}));
  // again was opened before the batch and still sees it, so a handle reads current data. "C" lands
  // on c at index 2, the first "d" is appended at index 3, and the second "d" overwrites its value
  // with 5.
  values = again->Values();
  ASSERT_EQ(values.size(), 4u);
  EXPECT_EQ(values[2], (std::pair<std::string, std::string>{"c", "batch"}));
  EXPECT_EQ(values[3], (std::pair<std::string, std::string>{"d", "5"}));
}

TEST(Registry, OpenWithoutCreateFailsForMissingKeyAndCreateMakesParents) {
  cvtest::TempHome home;
  EXPECT_FALSE(Key::Open(Hive::CurrentUser, "Software\\X", false));
  ASSERT_TRUE(Key::Open(Hive::CurrentUser, "Software\\X\\Y", true));
  auto parent = Key::Open(Hive::CurrentUser, "Software\\X", false);
  ASSERT_TRUE(parent);
  // Creating X\Y also made X; the child is listed by its last path part, not by its full path.
  EXPECT_EQ(parent->SubKeyNames(), std::vector<std::string>{"Y"});
  // An empty path names no key, so even creation is refused.
  EXPECT_FALSE(Key::Open(Hive::CurrentUser, "", true));
}

TEST(Registry, DeleteSubKeyRemovesTheWholeTreeOnly) {
  cvtest::TempHome home;
  auto root = Key::Open(Hive::CurrentUser, "R", true);
  Key::Open(Hive::CurrentUser, "R\\a\\deep", true)->WriteString("v", "1");
  // "ab" begins with the same letter as "a" but is its sibling. Deleting by bare text prefix,
  // without the separator, would take it along.
  Key::Open(Hive::CurrentUser, "R\\ab", true)->WriteString("v", "2");
  Key::Open(Hive::CurrentUser, "R\\a", true)->WriteString("v", "3");
  // The upper-case name has to find "a", and with it the value on "a" itself and the child "deep".
  EXPECT_TRUE(root->DeleteSubKey("A"));
  EXPECT_FALSE(Key::Open(Hive::CurrentUser, "R\\a\\deep", false));
  EXPECT_FALSE(Key::Open(Hive::CurrentUser, "R\\a", false));
  auto sibling = Key::Open(Hive::CurrentUser, "R\\ab", false);
  ASSERT_TRUE(sibling);
  EXPECT_EQ(sibling->ReadString("v"), "2");
}

TEST(Registry, MachineHiveIsReadOnlyAndAbsentMeansNoKey) {
  cvtest::TempHome home;
  EXPECT_FALSE(Key::Open(Hive::LocalMachine, "Software\\Halden\\cvlink", true));
  // Opening the hive file by path plays the administrator's part, since the line above shows that
  // Open cannot create keys in this hive.
  auto admin = Key::OpenFile(home.machine_hive(), "Software\\Halden\\cvlink", true);
  ASSERT_TRUE(admin);
  admin->WriteString("cvip", "https://groupware.example");
  auto machine = Key::Open(Hive::LocalMachine, "Software\\Halden\\cvlink", false);
  ASSERT_TRUE(machine);
  EXPECT_EQ(machine->ReadString("cvip"), "https://groupware.example");
  // The key opens for reading, but single and batch writes both report failure.
  EXPECT_FALSE(machine->WriteString("cvip", "x"));
  EXPECT_FALSE(machine->WriteStrings({{"cvip", "x"}}));
  EXPECT_FALSE(Key::Open(Hive::LocalMachine, "Software\\Other", true));
}

TEST(Registry, HiveFileIsPrivate) {
  cvtest::TempHome home;
  ASSERT_TRUE(Key::Open(Hive::CurrentUser, "K", true));
  struct stat st {};
  ASSERT_EQ(::stat(cvplatform::registry::HiveFile(Hive::CurrentUser).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(cvplatform::registry::HiveFile(Hive::CurrentUser).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // $CVLINK_HOME itself was missing too: it is made private as well.
  ASSERT_EQ(::stat(cvplatform::DataHome().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(Registry, EveryFolderMadeOnTheWayToTheDataIsPrivate) {
  cvtest::TempHome home;
  const auto top = home.dir() / "deep";
  // With mask 022 a folder made with default rights would get 0755, so the 0700 found below comes
  // from the function and not from a strict mask of the caller.
  const mode_t old_mask = ::umask(022);
  EXPECT_TRUE(cvplatform::EnsurePrivateDir(top / "a" / "b"));
  ::umask(old_mask);
  // All three levels were missing, so checking just the last one would overlook parents made with
  // wider rights.
  for (const auto& dir : {top, top / "a", top / "a" / "b"}) {
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0) << dir;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
  }
  // A folder that exists keeps its mode; a file in the way fails.
  struct stat st {};
  ASSERT_EQ(::stat(home.dir().c_str(), &st), 0);
  const mode_t before = st.st_mode & 0777;
  EXPECT_TRUE(cvplatform::EnsurePrivateDir(home.dir()));
  ASSERT_EQ(::stat(home.dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, before);
  std::ofstream(home.dir() / "file") << "x";
  // "file" is a regular file, so no folder can be made below it.
  EXPECT_FALSE(cvplatform::EnsurePrivateDir(home.dir() / "file" / "below"));
}

// Eight threads write 50 values each under distinct names, t0_0 to t7_49, into one key. They
// reopen the key in each round, so opening with creation is exercised concurrently too. If two
// writers read the same state and both wrote it back, one value would vanish and the final count
// would fall below 8 * 50 = 400.
TEST(RegistryConcurrency, ThreadsWritingOwnValuesLoseNothing) {
  cvtest::TempHome home;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) {
        auto key = Key::Open(Hive::CurrentUser, "Shared", true);
        ASSERT_TRUE(key);
        ASSERT_TRUE(key->WriteString("t" + std::to_string(t) + "_" + std::to_string(i), "v"));
      }
    });
  }
  // All writers must be finished before the values are counted.
  for (auto& th : threads) th.join();
  EXPECT_EQ(Key::Open(Hive::CurrentUser, "Shared", false)->ValueNames().size(), 400u);
}

}  // namespace
