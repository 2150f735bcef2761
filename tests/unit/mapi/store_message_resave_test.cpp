// Saves of an existing message write what differs from the stored rows: each
// edit of a table is saved over a message with recipients, attachments (small,
// out of line) and an embedded message, then the message is read back and
// compared with the edited content; the contents stay owned by exactly one
// row, and attachments not touched keep their rows.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "platform/mapi/detail/store.h"
#include "platform/mapi/store_admin.h"
#include "support/store_fixture.h"

namespace {

using namespace cvtest;
using cvplatform::mapi::detail::AttachData;
using cvplatform::mapi::detail::Box;
using cvplatform::mapi::detail::kOutOfLineSize;
using cvplatform::mapi::detail::MessageData;
using cvplatform::mapi::detail::PropMap;
using cvplatform::mapi::detail::RecipData;
using cvplatform::mapi::detail::StoreCore;
using cvplatform::mapi::detail::StoredBytes;
using cvplatform::mapi::detail::Value;

// Property maps are keyed by id without the type, so assigning a value of another type replaces
// the old one instead of adding a second property.
constexpr ULONG kSubject = PROP_ID(PR_SUBJECT), kImportance = PROP_ID(PR_IMPORTANCE),
                kSearchKey = PROP_ID(PR_SEARCH_KEY), kName = PROP_ID(PR_DISPLAY_NAME),
                kData = PROP_ID(PR_ATTACH_DATA_BIN), kFile = PROP_ID(PR_ATTACH_FILENAME),
                kMethod = PROP_ID(PR_ATTACH_METHOD), kSensitivity = PROP_ID(PR_SENSITIVITY);

// Makes repeatable content that differs by seed. i * 13 alone would repeat every 256 bytes; i /
// 1021 shifts the pattern by one after each 1021 bytes, so misplaced pieces of a long value show
// up. With seed 1 the first bytes are 1, 14, 27.
std::string Bytes(size_t size, char seed) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>(i * 13 + seed + i / 1021);
  return s;
}

Value Str(const std::string& s) { return Value::Bytes(PT_STRING8, s); }
Value Bin(const std::string& s) { return Value::Bytes(PT_BINARY, s); }

// The row id is independent of the position in the vector, which is what the cases that reorder
// recipients or put a new one first rely on.
RecipData Recip(ULONG rowid, const std::string& name) {
  RecipData r;
  r.rowid = rowid;
  r.props[kName] = Str(name);
  return r;
}

// The number is held here and again as the key in the attachments map. Callers must keep the two
// equal, also when they copy an attachment to another number.
AttachData Attach(ULONG num, const std::string& file, const std::string& data) {
  AttachData a;
  a.num = num;
  a.props[kMethod] = Value::Long(PT_LONG, ATTACH_BY_VALUE);
  a.props[kFile] = Str(file);
  a.props[kData] = Bin(data);
  return a;
}

// Subject, importance, search key; two recipients; a small attachment, one
// out of line, and an embedded message with an out-of-line attachment.
MessageData Base() {
  MessageData m;
  m.props[kSubject] = Str("base");
  m.props[kImportance] = Value::Long(PT_LONG, 1);
  m.props[kSearchKey] = Bin("key");
  m.recips = {Recip(0, "Ann"), Recip(1, "Bob")};
  m.attachments[0] = Attach(0, "small.txt", "tiny");
  // 100 bytes over the limit, so this content goes to a row of its own in `blobs`, while "tiny"
  // above stays in the property row.
  m.attachments[1] = Attach(1, "large.bin", Bytes(kOutOfLineSize + 100, 1));
  MessageData inner;
  inner.props[kSubject] = Str("inner");
  // Exactly at the limit, which already counts as out of line.
  inner.attachments[0] = Attach(0, "inner.bin", Bytes(kOutOfLineSize, 2));
  AttachData emb;
  emb.num = 2;
  emb.props[kMethod] = Value::Long(PT_LONG, ATTACH_EMBEDDED_MSG);
  emb.embedded = Box<MessageData>(std::move(inner));
  m.attachments[2] = std::move(emb);
  return m;
}

// Works on StoreCore directly instead of through IMessage, so a test can edit a whole MessageData
// and choose the version and the force flag of each save. Create stores the base message, Load and
// Dump turn what is stored into comparable text, and the SQL helpers look at the rows behind it.
class MessageResave : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    file_ = *cvplatform::mapi::DefaultStoreFile(StoreEnv::kProfile);
    core_ = StoreCore::Get(file_);
    ASSERT_TRUE(core_);
    auto contacts = env().Special(PR_IPM_CONTACT_ENTRYID);
    auto eid = EntryIdOf(contacts.get());
    std::string key;
    // The core addresses folders by numeric id, so the MAPI entry id is first turned into a key
    // and the key into the object whose id is kept.
    ASSERT_EQ(core_->KeyOf(eid.data(), static_cast<ULONG>(eid.size()), &key), S_OK);
    folder_ = core_->FindByKey(key)->id;
  }

  // A new message with the base content; its id and version.
  void Create(int64_t* id, int64_t* version) {
    *id = 0;
    // Sixteen times one letter, the next letter for each further message, so the messages of one
    // test have different keys.
    const std::string key(16, static_cast<char>('a' + created_++));
    ASSERT_EQ(core_->SaveMessage(id, key, folder_, false, Base(), 0, false, version), S_OK);
    // Later saves of the same message must pass its key again, so the latest one is kept.
    key_ = key;
  }

  // The content as text, out-of-line contents read whole; recipients in
  // their order.
  std::string Dump(const MessageData& m) {
    std::string out;
    // Long bytes by their length and hash: a difference stays readable.
    auto bytes = [&](const std::string& b) {
      // "tiny" is shown as it is, while a value of more than 32 bytes becomes "#length:hash".
      out += b.size() <= 32 ? b : "#" + std::to_string(b.size()) + ":" + std::to_string(std::hash<std::string>{}(b));
    };
    auto props = [&](const PropMap& p) {
      for (const auto& [pid, v] : p) {
        out += std::to_string(pid) + ":" + std::to_string(v.type) + "=";
        // A stored value is just a reference to its content. Reading it through makes it dump the
        // same as equal bytes held in memory, so edited data can be compared with data read back,
        // where the same value may have become a reference.
        if (v.stored()) {
          std::string whole;
          EXPECT_TRUE(core_->OpenBlob(v.ref())->ReadAll(&whole)) << pid;
          bytes(whole);
        } else if (v.v.index() == 0) {
          out += std::to_string(v.i());
        } else if (v.v.index() == 2) {
          bytes(v.s());
        } else {
          // Other kinds of value are shown by id and type alone, so a difference in their content
          // would not be noticed.
          out += "?";
        }
        out += ";";
      }
    };
    props(m.props);
    for (const RecipData& r : m.recips) {
      out += "\nrecip " + std::to_string(r.rowid) + ": ";
      props(r.props);
    }
    for (const auto& [num, a] : m.attachments) {
      out += "\nattach " + std::to_string(num) + ": ";
      props(a.props);
      // An embedded message is dumped by the same function, so changes inside it count as
      // differences too.
      if (a.embedded) out += "\n{" + Dump(*a.embedded) + "}";
    }
    return out;
  }

  // A failed load is reported but does not stop the test; the caller then gets whatever was filled
  // in, normally leading to a failed comparison as well.
  MessageData Load(int64_t id, int64_t* version = nullptr) {
    MessageData m;
    EXPECT_EQ(core_->LoadMessage(id, &m, version), S_OK);
    return m;
  }

  // Out-of-line contents each held by exactly one row, and every row's there.
  void ExpectContentsOwnedOnce() {
    // A second, read-only connection sees what is committed in the file, not what the core may
    // hold in memory.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(file_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    auto count = [&](const char* sql) {
      sqlite3_stmt* st = nullptr;
      EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), SQLITE_OK) << sql;
      // A query that gives no row counts as -1, so it cannot pass for the expected 0.
      const int n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int(st, 0) : -1;
      sqlite3_finalize(st);
      return n;
    };
    // A property row of this type holds either the bytes themselves or, when out of line, the
    // integer id of a `blobs` row. Testing the storage class with typeof picks out the references.
    constexpr const char* kRefs = "(SELECT value FROM props WHERE type = 258 AND typeof(value) = 'integer')";
    EXPECT_EQ(count((std::string("SELECT count(*) FROM blobs WHERE id NOT IN ") + kRefs).c_str()), 0) << "orphaned";
    EXPECT_EQ(count((std::string("SELECT count(*) FROM ") + kRefs + " WHERE value NOT IN (SELECT id FROM blobs)").c_str()),
              0)
        << "missing";
    // With references 5, 5 and 9 this gives 3 - 2 = 1: one content is held twice. Sharing would be
    // a problem as soon as one owner is deleted and its content freed with it.
    EXPECT_EQ(count((std::string("SELECT count(*) - count(DISTINCT value) FROM ") + kRefs).c_str()), 0) << "shared";
    // Removing an attachment or an embedded message must take its property rows along.
    EXPECT_EQ(count("SELECT count(*) FROM props WHERE obj NOT IN (SELECT id FROM objects)"), 0);
    // A parent of NULL or 0 refers to no object, so those rows are left out of the check for lost
    // parents.
    EXPECT_EQ(count("SELECT count(*) FROM objects WHERE parent IS NOT NULL AND parent != 0 AND "
                    "parent NOT IN (SELECT id FROM objects)"),
              0);
    sqlite3_close(db);
  }

  // The `blobs` rows the property rows point to.
  std::vector<int64_t> Contents() {
    // Covers the whole store, including messages of earlier cases, so it is useful as a comparison
    // before and after one save. The order by value makes the two vectors comparable.
    std::vector<int64_t> ids;
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(file_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT value FROM props WHERE type = 258 AND typeof(value) = 'integer' ORDER BY value", -1,
                       &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) ids.push_back(sqlite3_column_int64(st, 0));
    sqlite3_finalize(st);
    sqlite3_close(db);
    return ids;
  }

  // The attachments' object rows by number.
  std::map<int64_t, int64_t> AttachRows(int64_t id) {
    // Finds direct attachments of the message; those of an embedded message hang under another
    // parent and are not in the map.
    std::map<int64_t, int64_t> rows;
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(file_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT num, id FROM objects WHERE parent = ? AND kind = 7", -1, &st, nullptr);
    sqlite3_bind_int64(st, 1, id);
    while (sqlite3_step(st) == SQLITE_ROW) rows[sqlite3_column_int64(st, 0)] = sqlite3_column_int64(st, 1);
    sqlite3_finalize(st);
    sqlite3_close(db);
    return rows;
  }

  std::filesystem::path file_;
  std::shared_ptr<StoreCore> core_;
  int64_t folder_ = 0;
  std::string key_;
  int created_ = 0;
};

TEST_F(MessageResave, EachEditReadsBackAsSavedAndKeepsContentsOwnedOnce) {
  // One edit of the loaded base message. With contents_kept the ids in `blobs` must be the same
  // after the save, which shows that unchanged content was not written again.
  struct Case {
    const char* name;
    std::function<void(MessageData&)> edit;
    bool contents_kept = false;  // every out-of-line content stays in its row
  };
  const std::vector<Case> cases = {
      {"nothing changed", [](MessageData&) {}, true},
      {"prop changed", [](MessageData& m) { m.props[kSubject] = Str("changed"); }, true},
      {"prop added", [](MessageData& m) { m.props[kSensitivity] = Value::Long(PT_LONG, 2); }, true},
      {"prop removed", [](MessageData& m) { m.props.erase(kSearchKey); }, true},
      {"type of a prop changed", [](MessageData& m) { m.props[kImportance] = Str("high"); }, true},
      {"same bytes under another type", [](MessageData& m) { m.props[kSearchKey] = Str("key"); }, true},
      {"attachment prop changed", [](MessageData& m) { m.attachments[1].props[kFile] = Str("renamed.bin"); }, true},
      {"attachment added",
       [](MessageData& m) { m.attachments[3] = Attach(3, "new.bin", Bytes(kOutOfLineSize * 2, 3)); }},
      {"out-of-line attachment removed", [](MessageData& m) { m.attachments.erase(1); }},
      {"out-of-line data replaced",
       [](MessageData& m) { m.attachments[1].props[kData] = Bin(Bytes(kOutOfLineSize + 7, 4)); }},
      {"out-of-line data given again in full",
       [](MessageData& m) { m.attachments[1].props[kData] = Bin(Bytes(kOutOfLineSize + 100, 1)); }, true},
      {"out-of-line data made small", [](MessageData& m) { m.attachments[1].props[kData] = Bin("now small"); }},
      {"out-of-line data removed", [](MessageData& m) { m.attachments[1].props.erase(kData); }},
      {"out-of-line data becomes another type", [](MessageData& m) { m.attachments[1].props[kData] = Str("text"); }},
      {"small data made large",
       [](MessageData& m) { m.attachments[0].props[kData] = Bin(Bytes(kOutOfLineSize, 5)); }},
      {"out-of-line data moved to a new attachment",
       [](MessageData& m) {
         // The copy takes over the reference, not the bytes. Once attachment 1 is gone the
         // reference has a single owner again, so the save can hand the existing row over to
         // attachment 4.
         m.attachments[4] = m.attachments[1];
         m.attachments[4].num = 4;
         m.attachments.erase(1);
       }, true},
      {"out-of-line data also in a new attachment",
       [](MessageData& m) {
         // Here both attachments hold the same reference when the save starts. As a content may
         // have one owner only, the store has to give one of them a row of its own, and the set of
         // contents grows.
         m.attachments[4] = m.attachments[1];
         m.attachments[4].num = 4;
       }},
      {"out-of-line data swapped between attachments",
       [](MessageData& m) { std::swap(m.attachments[1].props[kData], m.attachments[0].props[kData]); }, true},
      {"recipient changed", [](MessageData& m) { m.recips[1].props[kName] = Str("Robert"); }, true},
      {"recipient added", [](MessageData& m) { m.recips.push_back(Recip(2, "Cid")); }, true},
      {"first recipient removed", [](MessageData& m) { m.recips.erase(m.recips.begin()); }, true},
      {"recipients reordered", [](MessageData& m) { std::swap(m.recips[0], m.recips[1]); }, true},
      {"recipient put first",
       [](MessageData& m) { m.recips.insert(m.recips.begin(), Recip(2, "Dee")); }, true},
      {"embedded message changed",
       [](MessageData& m) {
         // Changes the inner message at three levels at once: a property, an out-of-line content
         // and a recipient it did not have before.
         MessageData& inner = *m.attachments[2].embedded;
         inner.props[kSubject] = Str("inner changed");
         inner.attachments[0].props[kData] = Bin(Bytes(kOutOfLineSize + 1, 6));
         inner.recips.push_back(Recip(0, "Eve"));
       }},
      {"embedded message removed", [](MessageData& m) { m.attachments[2].embedded.reset(); }},
      {"embedded message added to an attachment",
       [](MessageData& m) {
         // Attachment 0 keeps its data and method and gains a message with out-of-line content of
         // its own, so new rows must be made below an object row that stays.
         MessageData inner;
         inner.props[kSubject] = Str("new inner");
         inner.attachments[0] = Attach(0, "x.bin", Bytes(kOutOfLineSize, 7));
         m.attachments[0].embedded = Box<MessageData>(std::move(inner));
       }},
      {"everything removed", [](MessageData& m) { m = MessageData{}; }},
  };
  // The cases share one store, but each starts from a new message, so an edit does not build on
  // the one before.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t id = 0, version = 0;
    Create(&id, &version);
    // Both snapshots are taken after the base save and before the edited one, so differences come
    // from the edited save alone.
    const std::map<int64_t, int64_t> rows_before = AttachRows(id);
    const std::vector<int64_t> contents_before = Contents();
    MessageData data = Load(id);
    c.edit(data);
    const std::string expected = Dump(data);  // read before the save frees anything
    int64_t saved = 0;
    // The version read at creation is passed as the one this edit is based on; it must still be
    // the stored version for an unforced save to succeed.
    ASSERT_EQ(core_->SaveMessage(&id, key_, 0, false, data, version, false, &saved), S_OK);
    // The version goes up by one even in the case where nothing changed.
    EXPECT_EQ(saved, version + 1);
    int64_t reread = 0;
    const MessageData back = Load(id, &reread);
    EXPECT_EQ(reread, saved);
    EXPECT_EQ(Dump(back), expected);
    ExpectContentsOwnedOnce();
    if (c.contents_kept) {
      EXPECT_EQ(Contents(), contents_before);
    }
    // Attachments that are still there keep their rows.
    for (const auto& [num, row] : AttachRows(id)) {
      // Attachment numbers new to the message have no earlier row to compare. After the move from
      // 1 to 4, for example, 0 and 2 are checked and 4 is passed over.
      if (rows_before.count(num)) {
        EXPECT_EQ(row, rows_before.at(num)) << num;
      }
    }
    // A second save of what was read back changes nothing.
    int64_t again = 0;
    // The data now refers to contents the first save wrote, so this also tries keeping references
    // that were made by a re-save. It must be based on the new version, not the one from creation.
    ASSERT_EQ(core_->SaveMessage(&id, key_, 0, false, back, saved, false, &again), S_OK);
    EXPECT_EQ(Dump(Load(id)), expected);
    ExpectContentsOwnedOnce();
  }
}

// A forced save over a newer version writes its own content whatever the
// other writer changed; without force it is refused and changes nothing.
TEST_F(MessageResave, ForcedSaveOverANewerVersionWritesItsContent) {
  int64_t id = 0, version = 0;
  Create(&id, &version);
  // Both copies start from the same version and both refer to the same stored content of
  // attachment 1.
  MessageData mine = Load(id);
  MessageData theirs = Load(id);
  theirs.props[kSubject] = Str("theirs");
  // Replacing the data frees the old content, which leaves the reference in `mine` pointing to
  // nothing.
  theirs.attachments[1].props[kData] = Bin(Bytes(kOutOfLineSize + 3, 8));
  theirs.attachments.erase(0);
  theirs.recips.pop_back();
  int64_t newer = 0;
  ASSERT_EQ(core_->SaveMessage(&id, key_, 0, false, theirs, version, false, &newer), S_OK);
  const std::string stored = Dump(Load(id));

  mine.props[kImportance] = Value::Long(PT_LONG, 2);
  mine.attachments[0].props[kFile] = Str("mine.txt");
  int64_t out = 0;
  // `version` is now one behind the stored one, so without force the save is refused.
  EXPECT_EQ(core_->SaveMessage(&id, key_, 0, false, mine, version, false, &out), MAPI_E_OBJECT_CHANGED);
  EXPECT_EQ(Dump(Load(id)), stored);

  // Its out-of-line content went with the newer save: the forced save
  // cannot keep it and fails whole.
  EXPECT_EQ(core_->SaveMessage(&id, key_, 0, false, mine, version, true, &out), MAPI_E_OBJECT_CHANGED);
  int64_t now = 0;
  EXPECT_EQ(Dump(Load(id, &now)), stored);
  // The failed forced save must not use up a version either.
  EXPECT_EQ(now, newer);
  ExpectContentsOwnedOnce();

  // Without that content it goes through.
  mine.attachments[1].props[kData] = Bin(Bytes(kOutOfLineSize + 9, 9));
  // Dump can read `mine` again from here on: its reference to the freed content has been replaced
  // by bytes in memory.
  const std::string expected = Dump(mine);
  ASSERT_EQ(core_->SaveMessage(&id, key_, 0, false, mine, version, true, &out), S_OK);
  // A forced save counts on from the stored version, not from the one it was based on: from v, the
  // other save made v + 1 and this one makes v + 2.
  EXPECT_EQ(out, newer + 1);
  // The attachment and the recipient the other writer had removed are back, as the whole of `mine`
  // replaces what was stored.
  EXPECT_EQ(Dump(Load(id)), expected);
  ExpectContentsOwnedOnce();
}

// A save that fails part way, after rows were written, leaves the message as
// it was.
TEST_F(MessageResave, FailedSaveLeavesTheStoredMessage) {
  int64_t id = 0, version = 0;
  Create(&id, &version);
  const std::string before = Dump(Load(id));
  MessageData data = Load(id);
  data.props[kSubject] = Str("half");
  data.attachments.erase(1);
  data.recips[0].props[kName] = Str("Half");
  AttachData lost = Attach(5, "lost.bin", "");
  // The attachment refers to a row that does not exist, so the save cannot complete. Its number,
  // 5, sorts after the others in the map, behind the edits made above.
  lost.props[kData].v = StoredBytes{1 << 30, 10};  // no such content
  data.attachments[5] = std::move(lost);
  int64_t out = 0;
  EXPECT_EQ(core_->SaveMessage(&id, key_, 0, false, data, version, false, &out), MAPI_E_OBJECT_CHANGED);
  int64_t now = 0;
  // The dump reads the content of attachment 1 in full, so it also shows that its removal was
  // undone and not just the property changes.
  EXPECT_EQ(Dump(Load(id, &now)), before);
  EXPECT_EQ(now, version);
  ExpectContentsOwnedOnce();
}

}  // namespace
