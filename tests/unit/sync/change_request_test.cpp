// The change-request format: XmlEscape, decimal ids, the body byte for byte
// with item sets read from a store, sets left out for bad ids, and the alert
// lines (format, regional date and time, several threads at once).
#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <set>
#include <thread>

#include "vocabulary/vocabulary.h"
#include "core/Unit_GLOBALVARIABLE.h"
#include "core/mapi/Unit_Mapi.h"
#include "platform/i18n/regional.h"
#include "support/scoped_env.h"
#include "support/store_fixture.h"
#include "sync/change_request.h"

namespace {

// Escaping is not idempotent: "&amp;" comes out as "&amp;amp;", so a value must pass through it
// exactly once. The NUL byte is added as a string of its own because a literal turned into a
// std::string ends at the first NUL.
TEST(XmlEscape, ReplacesTheFiveCharactersDropsIllegalOnesAndKeepsTheRest) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"plain text 123", "plain text 123"},
      {"Tom & Jerry <tv>", "Tom &amp; Jerry &lt;tv&gt;"},
      {"\"quoted\" 'single'", "&quot;quoted&quot; &apos;single&apos;"},
      {"&amp;", "&amp;amp;"},
      // UTF-8 stays as it is: two-, three- and four-byte characters.
      {"\xC3\xA4 \xE2\x82\xAC \xF0\x9F\x98\x80", "\xC3\xA4 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      // Tab, line feed and carriage return are XML characters.
      {"a\tb\nc\r\nd", "a\tb\nc\r\nd"},
      // The other control characters are not: dropped.
      {std::string("a\x01" "b\x08" "c\x0B" "d\x0C" "e\x1F" "f") + std::string(1, '\0') + "g", "abcdefg"},
      {"\x1B[31mred", "[31mred"},
      // U+FFFE and U+FFFF are not XML characters; U+FFFD is.
      {"x\xEF\xBF\xBEy\xEF\xBF\xBFz\xEF\xBF\xBD", "xyz\xEF\xBF\xBD"},
      // DEL and the C1 range are allowed.
      {"\x7F", "\x7F"},
  };
  for (const auto& c : cases) EXPECT_EQ(XmlEscape(c.in), c.out) << c.in;
}

TEST(XmlEscape, AnUmlautIsSentAsItsTwoUtf8Bytes) {
  // The character must not become a numeric reference such as &#228;, nor be encoded a second
  // time, which would give four bytes.
  EXPECT_EQ(XmlEscape("\xC3\xA4"), std::string("\xC3\xA4"));
  EXPECT_EQ(XmlEscape("\xC3\xA4").size(), 2u);
}

TEST(ChangeIds, DecimalMeansDigitsOnly) {
  // The last value is 2 to the power of 64, one more than an unsigned 64-bit number can hold. It
  // is accepted because the check looks at characters and converts nothing; leading zeros pass for
  // the same reason.
  for (std::string_view good : {"0", "7", "123456", "00012", "18446744073709551616"}) EXPECT_TRUE(IsDecimalId(good));
  // The empty text and the full-width digits at the end are refused too: only ASCII 0 to 9 count.
  for (std::string_view bad : {"", "-1", "+5", " 5", "5 ", "1e3", "12a", "0x1F", "1.0", "１２"})
    EXPECT_FALSE(IsDecimalId(bad)) << bad;
}

// Each set declares the cv prefix itself, since the envelope declares only D.
const std::string kSetOpen = std::string("<D:set xmlns:cv=\"") + CvNamespaceUri + "\"><D:prop>";
const std::string kSetClose = "</D:prop></D:set>";

// Fills in just the two ids; the other members keep their defaults.
TChangeSet Set(std::string object_id, std::string client_id) {
  TChangeSet set;
  set.ObjectId = std::move(object_id);
  set.ClientId = std::move(client_id);
  return set;
}

TEST(ChangeBody, EnvelopeAndFieldFormsByteForByte) {
  TChangeBody body;
  // A body without sets still yields a complete envelope, so its text cannot show that there is
  // nothing to send. Empty() is the test for that.
  EXPECT_TRUE(body.Empty());
  EXPECT_EQ(body.Text(),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><D:multistatus xmlns:D=\"DAV:\">"
            "<D:propertyupdate xmlns:D=\"DAV:\"></D:propertyupdate></D:multistatus>");

  // BeginSet records the ids in Sets() and writes none of them: the expected text below has no
  // object_id for "9". BeginItemSet and EndItemSet are the calls that write them.
  body.BeginSet(Set("9", ""));
  body.Field("title", "A & B");
  // An empty value is sent as an empty element, whereas FieldIfSet with an empty value writes
  // nothing and FieldOr puts its default in place.
  body.Field("note", "");
  body.FieldOr("full_time", "", "false");
  body.FieldOr("full_time", "true", "false");
  body.FieldIfSet("interval", "");
  body.FieldIfSet("interval", "2");
  body.Fixed("method", "DELETE");
  // Raw text is not escaped, so the caller has to pass well-formed XML.
  body.Raw("<cv:participants/>");
  body.EndSet();
  body.BeginSet(Set("", "1"));
  body.Field("title", "dropped");
  body.DropSet();  // as if never begun
  body.BeginSet(Set("", "2"));
  body.EndSet();

  // The dropped set is gone from the list as well as from the text, so the set with client id "2"
  // moves up to index 1.
  ASSERT_EQ(body.Sets().size(), 2u);
  EXPECT_EQ(body.Sets()[1].ClientId, "2");
  EXPECT_EQ(body.Text(), std::string(kChangeBodyHead) + kSetOpen +
                             "<cv:title>A &amp; B</cv:title><cv:note/><cv:full_time>false</cv:full_time>"
                             "<cv:full_time>true</cv:full_time><cv:interval>2</cv:interval>"
                             "<cv:method>DELETE</cv:method><cv:participants/>" +
                             kSetClose + kSetOpen + kSetClose + kChangeBodyTail);
}

// A store with a synchronised contacts folder (objectid 12) and Deleted Items.
class ItemSetTest : public cvtest::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    folder_ = env().Special(PR_IPM_CONTACT_ENTRYID);
    trash_ = env().Special(PR_IPM_WASTEBASKET_ENTRYID);
    ASSERT_TRUE(folder_ && trash_);
    ASSERT_EQ(set_named_string(folder_.get(), "objectid", "12"), S_OK);
    // An item counts as a deletion when it lies in the folder this global names, so without it the
    // items in trash_ would not be recognised.
    TrashEntryId.Set(get_entryid_hex(trash_.get()));
  }
  void TearDown() override {
    TrashEntryId.Set("");
    StoreFixture::TearDown();
  }
  // With an empty objectid the property is not set at all, which is how an item looks that the
  // server does not know yet. The message was already saved when created, so the id needs a second
  // save.
  ComPtr<IMessage> Item(IMAPIFolder* folder, const std::string& subject, const std::string& objectid) {
    ComPtr<IMessage> m = cvtest::CreateSavedMessage(folder, subject);
    if (!objectid.empty()) {
      EXPECT_EQ(set_named_string(m.get(), "objectid", objectid), S_OK);
      EXPECT_EQ(m->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    }
    return m;
  }
  ComPtr<IMAPIFolder> folder_, trash_;
};

TEST_F(ItemSetTest, FolderAndIdentityPartsOfNewChangedAndDeletedItems) {
  auto created = Item(folder_.get(), "new", "");
  auto changed = Item(folder_.get(), "changed", "34");
  auto deleted = Item(trash_.get(), "deleted", "56");

  TChangeBody body;
  TItemSet ids;
  // The folder id is written at the beginning of the set and the client or object id only by
  // EndItemSet, after the fields.
  ASSERT_TRUE(body.BeginItemSet(store(), created.get(), "0", ids, "[t]", 5));
  EXPECT_EQ(ids.FolderId, "12");
  EXPECT_FALSE(ids.Deletion());
  body.Field("title", "new");
  body.EndItemSet();
  // The client id "1" is passed but not used: an item that has an object id is identified by that,
  // and its ClientId stays empty.
  ASSERT_TRUE(body.BeginItemSet(store(), changed.get(), "1", ids, "[t]", 6));
  body.Field("title", "changed");
  body.EndItemSet();
  // A deletion carries only the method and the object id, with neither folder nor fields.
  ASSERT_TRUE(body.BeginItemSet(store(), deleted.get(), "2", ids, "[t]", 7));
  EXPECT_TRUE(ids.Deletion());
  body.EndItemSet();

  EXPECT_EQ(body.Text(), std::string(kChangeBodyHead) +                                               //
                             kSetOpen + "<cv:folder_id>12</cv:folder_id><cv:title>new</cv:title>"     //
                             "<cv:client_id>0</cv:client_id>" + kSetClose +                           //
                             kSetOpen + "<cv:folder_id>12</cv:folder_id><cv:title>changed</cv:title>"  //
                             "<cv:object_id>34</cv:object_id>" + kSetClose +                          //
                             kSetOpen + "<cv:method>DELETE</cv:method><cv:object_id>56</cv:object_id>" +
                             kSetClose + kChangeBodyTail);
  const auto& sets = body.Sets();
  ASSERT_EQ(sets.size(), 3u);
  EXPECT_EQ(sets[0].ClientId, "0");
  EXPECT_EQ(sets[0].ObjectId, "");
  EXPECT_EQ(sets[0].Entry, 5u);
  EXPECT_EQ(sets[1].ObjectId, "34");
  EXPECT_EQ(sets[1].ClientId, "");
  EXPECT_EQ(sets[2].ObjectId, "56");
  // Sets keep the entry id as raw bytes, so it is turned into hex text before the comparison.
  EXPECT_EQ(get_entryid_hex(changed.get()),
            binary_to_hex_text(static_cast<ULONG>(sets[1].EntryId.size()),
                               reinterpret_cast<const BYTE*>(sets[1].EntryId.data())));
}

TEST_F(ItemSetTest, AnItemWithABadIdIsLeftOutAndTheOthersStay) {
  auto good = Item(folder_.get(), "good", "34");
  // Written into the body unchecked, this id would close its element and turn a change into a
  // deletion.
  auto bad_object = Item(folder_.get(), "bad object", "34</cv:object_id><cv:method>DELETE</cv:method>");
  auto deleted_new = Item(trash_.get(), "never sent", "");
  ComPtr<IMAPIFolder> odd = cvtest::CreateSubfolder(folder_.get(), "odd");
  ASSERT_TRUE(odd);
  ASSERT_EQ(set_named_string(odd.get(), "objectid", "-7"), S_OK);
  auto bad_folder = Item(odd.get(), "bad folder", "");
  ComPtr<IMAPIFolder> unsynced = cvtest::CreateSubfolder(folder_.get(), "unsynced");
  auto no_folder_id = Item(unsynced.get(), "no folder id", "");

  TChangeBody body;
  TItemSet ids;
  // One item for each ground of refusal: an object id that is not decimal, a deleted item the
  // server never had, a folder id with a sign, and a folder without an id.
  for (IMessage* m : {bad_object.get(), deleted_new.get(), bad_folder.get(), no_folder_id.get()}) {
    EXPECT_FALSE(body.BeginItemSet(store(), m, "9", ids, "[t]"));
    body.EndItemSet();  // nothing open: nothing written
  }
  // The same body and ids are used again after four refusals, so anything left over from them
  // would show in the text below.
  ASSERT_TRUE(body.BeginItemSet(store(), good.get(), "1", ids, "[t]"));
  body.EndItemSet();
  EXPECT_EQ(body.Sets().size(), 1u);
  EXPECT_EQ(body.Text(), std::string(kChangeBodyHead) + kSetOpen +
                             "<cv:folder_id>12</cv:folder_id><cv:object_id>34</cv:object_id>" + kSetClose +
                             kChangeBodyTail);
}

TEST(RegionalFormat, ShortDateAndLongTimeOfTheUsersLocale) {
  std::tm t{};
  // tm_year counts from 1900 and tm_mon from 0, so this is 7 December 2026. Day and month differ,
  // which makes their order visible, and 14 o'clock tells the 24-hour form from the 12-hour one.
  t.tm_year = 2026 - 1900;
  t.tm_mon = 11;
  t.tm_mday = 7;
  t.tm_hour = 14;
  t.tm_min = 5;
  t.tm_sec = 9;
  struct Case {
    const char* lang;
    const char* text;
  } cases[] = {{"de_DE.UTF-8", "07.12.26 14:05:09"}, {"en_US.UTF-8", "12/7/26 2:05:09 PM"},
               {"C", "12/7/26 2:05:09 PM"}, {"fr_FR.UTF-8", "07/12/2026 14:05:09"}};
  for (const auto& c : cases) {
    // LC_ALL and LC_TIME take precedence over LANG, so they must be out of the way for LANG to
    // decide.
    cvtest::ScopedEnv all("LC_ALL", nullptr), time("LC_TIME", nullptr), lang("LANG", c.lang);
    EXPECT_EQ(cvplatform::i18n::FormatShortDateLongTime(t), c.text) << c.lang;
  }
  cvtest::ScopedEnv all("LC_ALL", "de_DE.UTF-8"), lang("LANG", "en_US.UTF-8");
  // Here LC_ALL wins over LANG, and the name is returned without its character set.
  EXPECT_EQ(cvplatform::i18n::RegionalLocale(), "de_DE");
}

class AlertLines : public ::testing::Test {
 protected:
  void SetUp() override {
    // AlertList is shared by the whole process, so it is touched only under AlertLock. Free before
    // Create removes lines left by earlier tests.
    TLockGuard lock(AlertLock);
    AlertList.Free();
    AlertList.Create();
  }
  void TearDown() override {
    TLockGuard lock(AlertLock);
    AlertList.Free();
  }
  // Returns the lines by value, so the caller can examine them after the lock is released.
  static std::vector<std::string> Lines() {
    TLockGuard lock(AlertLock);
    return AlertList.Lines();
  }
};

TEST_F(AlertLines, RefusedObjectLineBeginsWithTheUsersDateAndTime) {
  cvtest::ScopedEnv all("LC_ALL", "de_DE.UTF-8");
  // Quotes in the subject go into the line unescaped, as the expected text shows; the line is for
  // reading, not for parsing.
  AddRefusedAlert("contact", "Jane \"J\" Doe", "409", "Conflict");
  AddRefusedAlert("task", "t", "HTTP/1.1 500 Oops", "");
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  // Matches only the shape of the German date and time, since the clock's value is not known to
  // the test.
  const std::string stamp = R"(\d\d\.\d\d\.\d\d \d\d:\d\d:\d\d: )";
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(stamp + R"(Failed to send contact "Jane "J" Doe"\. HTTP="409",Conflict)")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(stamp + R"(Failed to send task "t"\. HTTP="HTTP/1\.1 500 Oops",)")))
      << lines[1];
}

TEST_F(AlertLines, ALineAddedAfterTheListWasFreedIsDropped) {
  {
    // The inner scope releases the lock before the line is added and before Lines() takes the same
    // lock.
    TLockGuard lock(AlertLock);
    AlertList.Free();
  }
  AddAlertLine("late");
  EXPECT_TRUE(Lines().empty());
}

TEST_F(AlertLines, LinesFromSeveralThreadsConcurrency) {
  constexpr int kThreads = 6, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        if (i % 2 == 0) {
          // Half of the lines are added with ItemSyncLock held. Code that holds AlertLock must
          // therefore not wait for ItemSyncLock, or the two orders could deadlock.
          TLockGuard item(ItemSyncLock);  // senders add their lines inside their sync lock
          AddRefusedAlert("task", "t" + std::to_string(t) + "-" + std::to_string(i), "409", "c");
        } else {
          AddRefusedAlert("task", "t" + std::to_string(t) + "-" + std::to_string(i), "409", "c");
        }
      }
    });
  for (int r = 0; r < 50; ++r) Lines();  // the settings dialog reads meanwhile
  // All writers must have finished before the final count; the reads above may see any part of the
  // list.
  for (auto& th : threads) th.join();
  auto lines = Lines();
  ASSERT_EQ(lines.size(), size_t{kThreads * kLines});
  std::set<std::string> subjects;
  for (const auto& l : lines) {
    auto open = l.find("task \""), close = l.find("\". HTTP");
    ASSERT_NE(open, std::string::npos) << l;
    ASSERT_NE(close, std::string::npos) << l;
    // The 6 skips the characters of task " so that only the subject remains, for example t3-17.
    subjects.insert(l.substr(open + 6, close - open - 6));
  }
  // 6 * 200 = 1200 different subjects: together with the equal number of lines this shows that
  // none was lost, doubled or mixed with another.
  EXPECT_EQ(subjects.size(), size_t{kThreads * kLines});
}

}  // namespace
