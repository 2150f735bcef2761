// The semantics the system relies on: entry ids, transactions, folder
// writes, conflicting saves, absent properties, computed properties, tables,
// folder operations.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include <sqlite3.h>

#include "platform/mapi/detail/store.h"
#include "platform/mapi/store_admin.h"
#include "support/store_fixture.h"

namespace {

using namespace cvtest;

// The pointer goes straight into the vector's own buffer, so the vector has to outlive the call
// and must not be resized during it. It is taken by non-const reference because LPENTRYID is a
// pointer to non-const data.
LPENTRYID Eid(std::vector<uint8_t>& v) { return reinterpret_cast<LPENTRYID>(v.data()); }
ULONG Cb(const std::vector<uint8_t>& v) { return static_cast<ULONG>(v.size()); }

// Three layers that point into each other: `list` points at `bins`, and the entries of `bins`
// point at the byte buffers in `ids`. The object owns all three, so it must stay alive for as long
// as `list` is in use. It should also be used in place, because the pointers in a copy would still
// lead to the source's arrays.
struct EntryList {
  std::vector<std::vector<uint8_t>> ids;
  std::vector<SBinary> bins;
  ENTRYLIST list{};
  explicit EntryList(std::vector<std::vector<uint8_t>> v) : ids(std::move(v)) {
    // `ids` has its final contents before this loop runs. Adding an id later could move the
    // buffers or leave `bins` one entry short.
    for (auto& i : ids) bins.push_back(SBinary{Cb(i), i.data()});
    list.cValues = static_cast<ULONG>(bins.size());
    // Taken after the last push_back, because a growing vector may move its array and leave an
    // earlier pointer dangling.
    list.lpbin = bins.data();
  }
};

// Adds an attachment holding an embedded message with the subject, both
// saved into the (still unsaved) message.
void AddEmbeddedMessage(IMessage* msg, const char* subject) {
  ComPtr<IAttach> att;
  ULONG num = 0;
  // A fatal assertion in this helper returns from the helper alone. The calling test carries on,
  // with the failure already recorded.
  ASSERT_EQ(msg->CreateAttach(nullptr, 0, &num, att.put()), S_OK);
  ASSERT_EQ(PutLong(att.get(), PR_ATTACH_METHOD, ATTACH_EMBEDDED_MSG), S_OK);
  ComPtr<IUnknown> unk;
  ASSERT_EQ(att->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IMessage, 0, MAPI_CREATE | MAPI_MODIFY, unk.put()), S_OK);
  // OpenProperty hands the object out as IUnknown, but IID_IMessage was requested, so the pointer
  // can be cast to IMessage. detach() passes the reference on to `inner`, which then releases it
  // once.
  ComPtr<IMessage> inner(static_cast<IMessage*>(unk.detach()));
  ASSERT_EQ(PutStr(inner.get(), PR_SUBJECT, subject), S_OK);
  // The order runs from the inside out: the inner message is saved into the attachment, then the
  // attachment into `msg`. The caller still has to save `msg`, or nothing of this reaches the
  // store.
  ASSERT_EQ(inner->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
  ASSERT_EQ(att->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
}

// Each test starts with the contacts folder and the root of the visible folder tree already open.
// The tests put loose messages in the first and create their own folders under the second.
class StoreSemantics : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    contacts_ = env().Special(PR_IPM_CONTACT_ENTRYID);
    ipm_ = env().Special(PR_IPM_SUBTREE_ENTRYID);
    // A fatal failure during SetUp makes the test framework skip the test body, so the tests use
    // both folders without checking them again.
    ASSERT_TRUE(contacts_ && ipm_);
  }
  ComPtr<IMAPIFolder> contacts_, ipm_;
};

TEST_F(StoreSemantics, EntryIdsAreStableFromCreationThroughSavesMovesAndSessions) {
  ComPtr<IMessage> msg;
  ASSERT_EQ(contacts_->CreateMessage(nullptr, 0, msg.put()), S_OK);
  // These bytes are the reference for the rest of the test. They are compared after the save, from
  // a second session and after the move, and must no longer open once the message is deleted.
  auto before = EntryIdOf(msg.get());
  ASSERT_FALSE(before.empty()) << "an entry id exists before the first save";
  ASSERT_EQ(PutStr(msg.get(), PR_SUBJECT, "x"), S_OK);
  ASSERT_EQ(msg->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
  EXPECT_EQ(EntryIdOf(msg.get()), before);

  // Another session sees the same bytes and opens them.
  auto other = env().Logon();
  // The store is opened through a separate logon, so the read below does not go through the
  // session that created the message.
  auto other_store = StoreEnv::OpenDefaultStore(other.get());
  auto again = env().OpenMessage(before, other_store.get());
  ASSERT_TRUE(again);
  EXPECT_EQ(EntryIdOf(again.get()), before);

  // Moving keeps the entry id; the parent changes.
  auto trash = env().Special(PR_IPM_WASTEBASKET_ENTRYID);
  // The list takes its own copy of the id, so `before` stays usable for the comparisons that
  // follow.
  EntryList list({before});
  ASSERT_EQ(contacts_->CopyMessages(&list.list, nullptr, trash.get(), 0, nullptr, MESSAGE_MOVE), S_OK);
  auto moved = env().OpenMessage(before);
  ASSERT_TRUE(moved);
  EXPECT_EQ(ReadBinary(moved.get(), PR_PARENT_ENTRYID), EntryIdOf(trash.get()));
  EXPECT_EQ(ReadBinary(msg.get(), PR_PARENT_ENTRYID), EntryIdOf(trash.get())) << "live in an open instance too";
  // The open instance can still be saved after the move.
  ASSERT_EQ(PutStr(msg.get(), PR_SUBJECT, "y"), S_OK);
  EXPECT_EQ(msg->SaveChanges(KEEP_OPEN_READWRITE), S_OK);

  // Folders keep their entry id across a move too.
  auto a = CreateSubfolder(ipm_.get(), "A");
  auto b = CreateSubfolder(ipm_.get(), "B");
  auto a_id = EntryIdOf(a.get());
  // No new name is passed, so the folder goes on being called "A". The test for moving and copying
  // passes a name here to rename the folder on the way.
  ASSERT_EQ(ipm_->CopyFolder(Cb(a_id), Eid(a_id), nullptr, b.get(), nullptr, 0, nullptr,
                             FOLDER_MOVE | COPY_SUBFOLDERS),
            S_OK);
  auto a2 = env().OpenFolder(a_id);
  ASSERT_TRUE(a2);
  EXPECT_EQ(ReadBinary(a2.get(), PR_PARENT_ENTRYID), EntryIdOf(b.get()));

  // An empty entry id opens the root; a deleted object no longer opens.
  auto root = env().Root();
  ASSERT_TRUE(root);
  EXPECT_EQ(ReadLong(root.get(), PR_FOLDER_TYPE), static_cast<LONG>(FOLDER_ROOT));
  // The message now lies in the wastebasket, so it has to be deleted through that folder and not
  // through contacts_.
  EntryList gone({before});
  ASSERT_EQ(trash->DeleteMessages(&gone.list, 0, nullptr, 0), S_OK);
  ComPtr<IUnknown> unk;
  ULONG type = 0;
  // OpenEntry is called directly because the exact error code matters here, and the OpenMessage
  // helper hands back just the object.
  EXPECT_EQ(store()->OpenEntry(Cb(before), Eid(before), nullptr, MAPI_BEST_ACCESS, &type, unk.put()),
            MAPI_E_NOT_FOUND);
  // `msg` has been open since before the move. Its save must report the deletion and must not
  // bring the message back.
  EXPECT_EQ(msg->SaveChanges(KEEP_OPEN_READWRITE), MAPI_E_OBJECT_DELETED);
}

TEST_F(StoreSemantics, AttachmentsAndEmbeddedMessagesNestInTheMessageTransaction) {
  auto msg = CreateSavedMessage(contacts_.get(), "with attachment");
  auto eid = EntryIdOf(msg.get());
  // A missing property and a stored false both count as "no attachment" here, so the checks hold
  // whichever way the store answers.
  auto has = [](IMAPIProp* p) {
    MapiBuffer<SPropValue> v;
    return SUCCEEDED(HrGetOneProp(p, PR_HASATTACH, v.put())) && v->Value.b;
  };
  {
    ComPtr<IAttach> att;
    ULONG num = 0;
    ASSERT_EQ(msg->CreateAttach(nullptr, 0, &num, att.put()), S_OK);
    ASSERT_EQ(PutLong(att.get(), PR_ATTACH_METHOD, ATTACH_BY_VALUE), S_OK);
    EXPECT_FALSE(has(msg.get())) << "not before the attachment is saved";
    ASSERT_EQ(att->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
  }
  // Saved into the open message: visible there, not in the store yet.
  EXPECT_TRUE(has(msg.get()));
  ComPtr<IMAPITable> table;
  ASSERT_EQ(msg->GetAttachmentTable(0, table.put()), S_OK);
  EXPECT_EQ(AllRows(table.get(), {PR_ATTACH_NUM}).size(), 1u);
  // The temporary message lives until the end of the whole expression, so the raw pointer stays
  // valid while `has` runs. Opening a fresh instance shows what is in the store, as opposed to
  // what `msg` holds in memory.
  EXPECT_FALSE(has(env().OpenMessage(eid).get()));

  // Released without saving the message: the attachment is gone.
  msg.reset();
  msg = env().OpenMessage(eid);
  EXPECT_FALSE(has(msg.get()));

  // An embedded message is saved into its attachment, the attachment into
  // the message, and the message into the store.
  AddEmbeddedMessage(msg.get(), "inner");
  ASSERT_EQ(msg->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
  auto reopened = env().OpenMessage(eid);
  ComPtr<IAttach> att;
  // The embedded message's attachment is found as number 0, so the attachment dropped earlier has
  // not used up a number.
  ASSERT_EQ(reopened->OpenAttach(0, nullptr, MAPI_BEST_ACCESS, att.put()), S_OK);
  ComPtr<IUnknown> unk;
  // Without MAPI_CREATE the call can succeed only if the embedded message was really stored. With
  // that flag it could hand out a new, empty one.
  ASSERT_EQ(att->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IMessage, 0, 0, unk.put()), S_OK);
  ComPtr<IMessage> inner(static_cast<IMessage*>(unk.detach()));
  EXPECT_EQ(ReadStr(inner.get(), PR_SUBJECT), "inner");
  EXPECT_TRUE(EntryIdOf(inner.get()).empty()) << "embedded messages have no entry id";
}

TEST_F(StoreSemantics, AttachmentDataStreamRoundTrips) {
  auto msg = CreateSavedMessage(contacts_.get(), "stream");
  std::string data(100000, '\0');
  // 7 is odd, so the pattern runs through all 256 byte values before it repeats: 0, 7, 14 and so
  // on, with index 37 giving 259 - 256 = 3 and index 256 giving 0 again. The data therefore holds
  // zero bytes throughout, which would expose any handling of it as a zero-terminated string.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  {
    ComPtr<IAttach> att;
    ULONG num = 0;
    ASSERT_EQ(msg->CreateAttach(nullptr, 0, &num, att.put()), S_OK);
    ComPtr<IUnknown> unk;
    // The new attachment has no content yet, so MAPI_CREATE is needed to open a stream on it. The
    // later open for reading back leaves it out, since the property has to exist by then.
    ASSERT_EQ(att->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, 0, MAPI_CREATE | MAPI_MODIFY, unk.put()), S_OK);
    ComPtr<IStream> s(static_cast<IStream*>(unk.detach()));
    ULONG written = 0;
    ASSERT_EQ(s->Write(data.data(), static_cast<ULONG>(data.size()), &written), S_OK);
    // The stream is committed before the attachment is saved, and the attachment before the
    // message. Each step hands the bytes to the level above it.
    ASSERT_EQ(s->Commit(STGC_DEFAULT), S_OK);
    ASSERT_EQ(att->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
  }
  ASSERT_EQ(msg->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
  auto again = env().OpenMessage(EntryIdOf(msg.get()));
  ComPtr<IAttach> att;
  ASSERT_EQ(again->OpenAttach(0, nullptr, MAPI_BEST_ACCESS, att.put()), S_OK);
  EXPECT_EQ(ReadLong(att.get(), PR_ATTACH_NUM), 0);
  // The size may count more than the content, so the content length is a lower bound. A missing
  // property reads as 0 and fails the check, because the content has 100000 bytes.
  EXPECT_GE(ReadLong(att.get(), PR_ATTACH_SIZE).value_or(0), static_cast<LONG>(data.size()));
  ComPtr<IUnknown> unk;
  ASSERT_EQ(att->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, 0, MAPI_MODIFY, unk.put()), S_OK);
  ComPtr<IStream> s(static_cast<IStream*>(unk.detach()));
  ULARGE_INTEGER end{};
  // An offset of 0 from the end moves to the end, and the new position returned is the length of
  // the stream.
  ASSERT_EQ(s->Seek(LARGE_INTEGER{0}, STREAM_SEEK_END, &end), S_OK);
  EXPECT_EQ(end.QuadPart, data.size());
  // The stream now stands at its end, so without going back to the start the read below would get
  // no bytes.
  ASSERT_EQ(s->Seek(LARGE_INTEGER{0}, STREAM_SEEK_SET, nullptr), S_OK);
  std::string back(data.size(), '\0');
  ULONG read = 0;
  ASSERT_EQ(s->Read(back.data(), static_cast<ULONG>(back.size()), &read), S_OK);
  EXPECT_EQ(read, data.size());
  EXPECT_EQ(back, data);
}

// A large attachment content is read in pieces from the store, not loaded
// with its message; saves of the message keep it, a copy of the message has
// its own, and none is left behind by a change or a deletion.
TEST_F(StoreSemantics, LargeAttachmentContentsAreReadInPiecesAndOwnedByTheirMessage) {
  using cvplatform::mapi::detail::kOutOfLineSize;
  // Since 31 is odd, i * 31 alone repeats every 256 bytes, and a piece read from the wrong offset
  // could look right. The term i / 4093 shifts the pattern slowly: with seed 1, byte 0 is 1, but
  // byte 4096 is 2. Different seeds give different contents of the same length.
  auto content = [](size_t size, char seed) {
    std::vector<uint8_t> data(size);
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i * 31 + seed + i / 4093);
    return data;
  };
  auto file = cvplatform::mapi::DefaultStoreFile(StoreEnv::kProfile);
  ASSERT_TRUE(file);
  // Counts the stored contents through a connection of its own, opened and closed on each call, so
  // it sees what has been committed. The result is -1 if the query gives no row, which matches
  // none of the expected counts.
  auto stored_contents = [&] {
    sqlite3* db = nullptr;
    // The checks in these lambdas are EXPECT and not ASSERT, because ASSERT contains a plain
    // return and does not compile in a function that returns a value.
    EXPECT_EQ(sqlite3_open_v2(file->c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT count(*) FROM blobs", -1, &st, nullptr);
    const int n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int(st, 0) : -1;
    sqlite3_finalize(st);
    sqlite3_close(db);
    return n;
  };
  // The stream's bytes read in pieces of an odd size.
  auto streamed = [](IAttach* att) {
    ComPtr<IUnknown> unk;
    EXPECT_EQ(att->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, 0, 0, unk.put()), S_OK);
    ComPtr<IStream> s(static_cast<IStream*>(unk.detach()));
    std::vector<uint8_t> out;
    // One byte less than 8192, so the reads drift against storage pieces of a power-of-two size:
    // they start at 0, 8191, 16382 and so on, and come to straddle the boundaries.
    uint8_t piece[8191];
    // `got` starts at 1 just to enter the loop, and a read of 0 bytes ends it. The test of `s`
    // keeps the loop from running on a null stream, since a failed open above does not stop the
    // lambda.
    for (ULONG got = 1; s && got;) {
      EXPECT_EQ(s->Read(piece, sizeof piece, &got), S_OK);
      out.insert(out.end(), piece, piece + got);
    }
    return out;
  };
  // The sizes cover empty content, both sides of the threshold, several pieces with a remainder,
  // and a little over 3 MiB (3145728 + 5 bytes).
  const size_t sizes[] = {0, kOutOfLineSize - 1, kOutOfLineSize, 3 * kOutOfLineSize + 17, (size_t{3} << 20) + 5};
  // The checks below compare with this starting count, so contents that were already in the store
  // do not matter.
  const int before = stored_contents();
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    const std::vector<uint8_t> data = content(size, 1);
    auto msg = CreateSavedMessage(contacts_.get(), "large");
    {
      ComPtr<IAttach> att;
      ULONG num = 0;
      ASSERT_EQ(msg->CreateAttach(nullptr, 0, &num, att.put()), S_OK);
      ASSERT_EQ(PutBinary(att.get(), PR_ATTACH_DATA_BIN, data), S_OK);
      ASSERT_EQ(att->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    }
    ASSERT_EQ(msg->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    // The threshold itself counts as large: kOutOfLineSize - 1 bytes add no row to `blobs`,
    // kOutOfLineSize bytes add one.
    const int kept = size >= kOutOfLineSize ? 1 : 0;
    EXPECT_EQ(stored_contents(), before + kept);

    // Read back in pieces and whole, also after saves of the message.
    auto eid = EntryIdOf(msg.get());
    // The second round reads what the first round's save left behind. Each round changes only the
    // subject, so the saves must carry over an attachment they did not touch.
    for (int save = 0; save < 2; ++save) {
      auto again = env().OpenMessage(eid);
      ComPtr<IAttach> att;
      ASSERT_EQ(again->OpenAttach(0, nullptr, MAPI_BEST_ACCESS, att.put()), S_OK);
      // The fallback is -1 and not 0, so a missing size also fails for the empty content, where 0
      // would pass.
      EXPECT_GE(ReadLong(att.get(), PR_ATTACH_SIZE).value_or(-1), static_cast<LONG>(size));
      EXPECT_TRUE(streamed(att.get()) == data);
      EXPECT_EQ(ReadBinary(att.get(), PR_ATTACH_DATA_BIN), data);
      ASSERT_EQ(PutStr(again.get(), PR_SUBJECT, "saved again"), S_OK);
      ASSERT_EQ(again->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    }
    EXPECT_EQ(stored_contents(), before + kept);

    // A copy keeps its content when the original goes; a change through
    // the stream replaces the content.
    auto copies = CreateSubfolder(ipm_.get(), ("Copies " + std::to_string(size)).c_str());
    EntryList list({eid});
    ASSERT_EQ(contacts_->CopyMessages(&list.list, nullptr, copies.get(), 0, nullptr, 0), S_OK);
    // The original and its copy each have a content of their own: a large one gives two rows above
    // the starting count, a small one none.
    EXPECT_EQ(stored_contents(), before + 2 * kept);
    // The list can be used again because copying leaves the original in contacts_ under the same
    // id.
    ASSERT_EQ(contacts_->DeleteMessages(&list.list, 0, nullptr, 0), S_OK);
    EXPECT_EQ(stored_contents(), before + kept);
    // CopyMessages does not return the ids of the new messages, so the copy's id is read from the
    // contents table of its folder, where it is the single row.
    ComPtr<IMAPITable> table;
    ASSERT_EQ(copies->GetContentsTable(0, table.put()), S_OK);
    auto rows = AllRows(table.get(), {PR_ENTRYID});
    ASSERT_EQ(rows.size(), 1u);
    // A reference into the memory of `rows`, which has to stay alive until the bytes are copied
    // into the vector below.
    const SBinary& copy_eid = rows[0].lpProps[0].Value.bin;
    auto copy = env().OpenMessage(std::vector<uint8_t>(copy_eid.lpb, copy_eid.lpb + copy_eid.cb));
    ASSERT_TRUE(copy);
    ComPtr<IAttach> att;
    ASSERT_EQ(copy->OpenAttach(0, nullptr, MAPI_MODIFY, att.put()), S_OK);
    // The original has been deleted by now, so these bytes can come only from the copy's own
    // content.
    EXPECT_TRUE(streamed(att.get()) == data);
    // The new content differs in its bytes and is one byte longer. Written from the start of the
    // stream, it covers the old content completely, and no old tail remains to confuse the
    // comparison.
    const std::vector<uint8_t> changed = content(size + 1, 2);
    {
      ComPtr<IUnknown> unk;
      ASSERT_EQ(att->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, 0, MAPI_MODIFY, unk.put()), S_OK);
      ComPtr<IStream> s(static_cast<IStream*>(unk.detach()));
      ULONG written = 0;
      ASSERT_EQ(s->Write(changed.data(), static_cast<ULONG>(changed.size()), &written), S_OK);
      ASSERT_EQ(s->Commit(STGC_DEFAULT), S_OK);
    }
    ASSERT_EQ(att->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    ASSERT_EQ(copy->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    // The threshold is applied to the new length. Content of kOutOfLineSize - 1 bytes grows to
    // exactly kOutOfLineSize, so its count goes from none to one. Content that was already large
    // stays at one, which shows that the old row was removed and not merely joined by the new one.
    EXPECT_EQ(stored_contents(), before + (size + 1 >= kOutOfLineSize ? 1 : 0));
    EXPECT_EQ(ReadBinary(att.get(), PR_ATTACH_DATA_BIN), changed);
    auto copy_id = EntryIdOf(copy.get());
    EntryList gone({copy_id});
    ASSERT_EQ(copies->DeleteMessages(&gone.list, 0, nullptr, 0), S_OK);
    EXPECT_EQ(stored_contents(), before);
  }
}

TEST_F(StoreSemantics, FolderWritesTakeEffectAtOnce) {
  auto folder = CreateSubfolder(ipm_.get(), "Immediate");
  ASSERT_EQ(PutStr(folder.get(), PR_CONTAINER_CLASS, "IPF.Note"), S_OK);
  auto other = env().Logon();
  auto other_store = StoreEnv::OpenDefaultStore(other.get());
  // The second session reads the property before SaveChanges is called on the folder, so the write
  // cannot have depended on that call.
  auto seen = env().OpenFolder(EntryIdOf(folder.get()), other_store.get());
  EXPECT_EQ(ReadStr(seen.get(), PR_CONTAINER_CLASS), "IPF.Note");
  // Saving a folder is still accepted, although the value has already reached the store.
  EXPECT_EQ(folder->SaveChanges(KEEP_OPEN_READONLY), S_OK);
}

TEST_F(StoreSemantics, SecondInstanceSaveConflictsUnlessForced) {
  auto msg = CreateSavedMessage(contacts_.get(), "base");
  auto eid = EntryIdOf(msg.get());
  auto a = env().OpenMessage(eid);
  // Both instances are opened before either is saved, so they start from the same version. Opened
  // after the save of `a`, `b` would be up to date and would not conflict.
  auto b = env().OpenMessage(eid);
  ASSERT_EQ(PutStr(a.get(), PR_SUBJECT, "from a"), S_OK);
  ASSERT_EQ(a->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
  ASSERT_EQ(PutStr(b.get(), PR_SUBJECT, "from b"), S_OK);
  EXPECT_EQ(b->SaveChanges(KEEP_OPEN_READWRITE), MAPI_E_OBJECT_CHANGED);
  EXPECT_EQ(ReadStr(env().OpenMessage(eid).get(), PR_SUBJECT), "from a");
  // The subject is not set again, so this also shows that the refused save left the pending change
  // in `b` intact.
  EXPECT_EQ(b->SaveChanges(KEEP_OPEN_READWRITE | FORCE_SAVE), S_OK);
  EXPECT_EQ(ReadStr(env().OpenMessage(eid).get(), PR_SUBJECT), "from b");
  // A keeps its own saves going after a reopen only; its version is old now.
  EXPECT_EQ(a->SaveChanges(KEEP_OPEN_READWRITE), MAPI_E_OBJECT_CHANGED);

  // KEEP_OPEN_READWRITE keeps the object writable; a plain save does not.
  EXPECT_EQ(PutStr(b.get(), PR_BODY, "more"), S_OK);
  // No FORCE_SAVE is needed, because the forced save above made `b` the current version.
  EXPECT_EQ(b->SaveChanges(0), S_OK);
  EXPECT_EQ(PutStr(b.get(), PR_BODY, "again"), MAPI_E_NO_ACCESS);
  EXPECT_EQ(ReadStr(b.get(), PR_BODY), "more") << "still readable";
}

// The change key tells one save of a message from every other: it is new
// with each save, whoever saves, and a move keeps it.
TEST_F(StoreSemantics, EverySaveGivesAMessageANewChangeKey) {
  ComPtr<IMessage> msg;
  ASSERT_EQ(contacts_->CreateMessage(nullptr, 0, msg.put()), S_OK);
  EXPECT_FALSE(ReadBinary(msg.get(), PR_CHANGE_KEY)) << "no key before the first save";
  ASSERT_EQ(msg->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
  const auto first = ReadBinary(msg.get(), PR_CHANGE_KEY);
  ASSERT_TRUE(first);
  auto eid = EntryIdOf(msg.get());
  EXPECT_EQ(ReadBinary(env().OpenMessage(eid).get(), PR_CHANGE_KEY), first);

  // Another instance's save, forced or not, changes it; the older instance
  // still shows the save it made.
  auto other = env().OpenMessage(eid);
  // No property was set on this instance, so the save alone is enough to give a new key.
  ASSERT_EQ(other->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
  const auto second = ReadBinary(other.get(), PR_CHANGE_KEY);
  EXPECT_NE(second, first);
  EXPECT_EQ(ReadBinary(msg.get(), PR_CHANGE_KEY), first);
  EXPECT_EQ(ReadBinary(env().OpenMessage(eid).get(), PR_CHANGE_KEY), second);
  // The save through `other` has made this instance's version old, so a save without FORCE_SAVE
  // would be refused as a conflict.
  ASSERT_EQ(msg->SaveChanges(KEEP_OPEN_READWRITE | FORCE_SAVE), S_OK);
  const auto third = ReadBinary(msg.get(), PR_CHANGE_KEY);
  // Compared with both earlier keys, so going back to the key of an older save would be noticed
  // too.
  EXPECT_NE(third, first);
  EXPECT_NE(third, second);

  auto trash = env().Special(PR_IPM_WASTEBASKET_ENTRYID);
  EntryList list({eid});
  ASSERT_EQ(contacts_->CopyMessages(&list.list, nullptr, trash.get(), 0, nullptr, MESSAGE_MOVE), S_OK);
  EXPECT_EQ(ReadBinary(env().OpenMessage(eid).get(), PR_CHANGE_KEY), third);

  // It is the store's own value.
  SPropValue v{};
  v.ulPropTag = PR_CHANGE_KEY;
  LPSPropProblemArray problems = nullptr;
  // SetProps as a whole succeeds. The refusal of a single property is reported in the problem
  // array, so a caller that looks at the return value alone would miss it.
  EXPECT_EQ(msg->SetProps(1, &v, &problems), S_OK);
  ASSERT_TRUE(problems);
  EXPECT_EQ(problems->aProblem[0].scode, MAPI_E_COMPUTED);
  MAPIFreeBuffer(problems);
}

TEST_F(StoreSemantics, AbsentAndMistypedPropertiesAnswerNotFound) {
  auto msg = CreateSavedMessage(contacts_.get(), "s");
  // The third tag has the id of the subject but asks for a number, so it tests a wrong type on a
  // property that exists. The macro declares a structure of its own with room for three tags,
  // hence the cast in the call.
  SizedSPropTagArray(3, tags) = {3, {PR_SUBJECT, PR_BODY, CHANGE_PROP_TYPE(PR_SUBJECT, PT_LONG)}};
  ULONG n = 0;
  MapiBuffer<SPropValue> vals;
  // This is a success code: the array is filled, with one entry for each requested tag in the
  // order of the request, and the errors stand in the entries themselves.
  EXPECT_EQ(msg->GetProps(reinterpret_cast<LPSPropTagArray>(&tags), 0, &n, vals.put()), MAPI_W_ERRORS_RETURNED);
  ASSERT_EQ(n, 3u);
  EXPECT_EQ(vals[0].ulPropTag, PR_SUBJECT);
  EXPECT_STREQ(vals[0].Value.lpszA, "s");
  for (int i : {1, 2}) {
    EXPECT_EQ(PROP_TYPE(vals[i].ulPropTag), PT_ERROR);
    // An error entry keeps the id of the requested property and changes just the type to PT_ERROR,
    // so it can still be matched to its tag.
    EXPECT_EQ(PROP_ID(vals[i].ulPropTag), PROP_ID(tags.aulPropTag[i]));
    EXPECT_EQ(vals[i].Value.err, MAPI_E_NOT_FOUND);
  }
  MapiBuffer<SPropValue> one;
  // For a single property the error comes back as the return value and no buffer is handed out.
  EXPECT_EQ(HrGetOneProp(msg.get(), PR_BODY, one.put()), MAPI_E_NOT_FOUND);
  EXPECT_FALSE(one);
  // PT_UNSPECIFIED answers with the stored type.
  EXPECT_EQ(HrGetOneProp(msg.get(), CHANGE_PROP_TYPE(PR_SUBJECT, PT_UNSPECIFIED), one.put()), S_OK);
  EXPECT_EQ(one->ulPropTag, PR_SUBJECT);
}

TEST_F(StoreSemantics, ComputedPropertiesAreLive) {
  auto folder = CreateSubfolder(ipm_.get(), "Live");
  // Each call asks the same open folder object again, so the checks below show that its values
  // follow the store without reopening the folder.
  auto count = [&] { return ReadLong(folder.get(), PR_CONTENT_COUNT); };
  auto subfolders = [&] {
    MapiBuffer<SPropValue> v;
    return SUCCEEDED(HrGetOneProp(folder.get(), PR_SUBFOLDERS, v.put())) && v->Value.b;
  };
  EXPECT_EQ(count(), 0);
  EXPECT_FALSE(subfolders());
  auto m1 = CreateSavedMessage(folder.get(), "1");
  ComPtr<IMessage> unsaved;
  ASSERT_EQ(folder->CreateMessage(nullptr, 0, unsaved.put()), S_OK);
  EXPECT_EQ(count(), 1) << "unsaved messages are not counted";
  // The returned folder is released at once. It stays in the store, because a folder exists as
  // soon as it is created and needs no save.
  CreateSubfolder(folder.get(), "child");
  EXPECT_TRUE(subfolders());
  ComPtr<IMessage> assoc;
  ASSERT_EQ(folder->CreateMessage(nullptr, MAPI_ASSOCIATED, assoc.put()), S_OK);
  ASSERT_EQ(assoc->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
  EXPECT_EQ(count(), 1) << "associated messages are counted apart";
  EXPECT_EQ(ReadLong(folder.get(), PR_ASSOC_CONTENT_COUNT), 1);
  EXPECT_EQ(ReadBinary(m1.get(), PR_PARENT_ENTRYID), EntryIdOf(folder.get()));
  // A message knows its parent folder from its creation, even though it has not been saved and is
  // not counted.
  EXPECT_EQ(ReadBinary(unsaved.get(), PR_PARENT_ENTRYID), EntryIdOf(folder.get()));

  // Joins the two 32-bit halves of the file time into one number that can be compared. A failed
  // read gives 0, which the check on t1 turns into a test failure.
  auto time_of = [](IMAPIProp* p) {
    MapiBuffer<SPropValue> v;
    if (FAILED(HrGetOneProp(p, PR_LAST_MODIFICATION_TIME, v.put()))) return uint64_t{0};
    return (uint64_t{v->Value.ft.dwHighDateTime} << 32) | v->Value.ft.dwLowDateTime;
  };
  const uint64_t t1 = time_of(m1.get());
  EXPECT_GT(t1, 0u);
  // The later time must be strictly greater, so the clock has to advance between the two saves.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(m1->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
  EXPECT_GT(time_of(m1.get()), t1);

  // Computed properties cannot be written.
  SPropValue v{};
  v.ulPropTag = PR_CONTENT_COUNT;
  v.Value.l = 5;
  LPSPropProblemArray problems = nullptr;
  EXPECT_EQ(folder->SetProps(1, &v, &problems), S_OK);
  ASSERT_TRUE(problems);
  EXPECT_EQ(problems->aProblem[0].scode, MAPI_E_COMPUTED);
  MAPIFreeBuffer(problems);
}

TEST_F(StoreSemantics, ContentsTableKeepsCreationOrderAndRestrictsOnNamedTags) {
  auto folder = CreateSubfolder(ipm_.get(), "Table");
  const ULONG objectid = NamedTag(folder.get(), L"objectid");
  const std::vector<std::pair<std::string, std::string>> items = {
      {"Carl", "17"}, {"anna", "3"}, {"Bert", "17"}, {"dora", ""}};
  for (const auto& [subject, oid] : items) {
    auto m = CreateSavedMessage(folder.get(), subject);
    // An item without an id is stored with the property absent, not with an empty value. The
    // RES_EXIST restriction below depends on that difference.
    if (!oid.empty()) {
      ASSERT_EQ(PutStr(m.get(), objectid, oid), S_OK);
      ASSERT_EQ(m->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    }
  }
  ComPtr<IMessage> hidden;
  ASSERT_EQ(folder->CreateMessage(nullptr, MAPI_ASSOCIATED, hidden.put()), S_OK);
  ASSERT_EQ(PutStr(hidden.get(), PR_SUBJECT, "LocalFreebusy"), S_OK);
  ASSERT_EQ(hidden->SaveChanges(0), S_OK);

  ComPtr<IMAPITable> table;
  ASSERT_EQ(folder->GetContentsTable(0, table.put()), S_OK);
  // Reads the first column, so the subject has to come first in the requested columns. A row
  // without a subject has an error entry there and shows as "-".
  auto subjects = [](const RowSetPtr& rows) {
    std::vector<std::string> out;
    for (ULONG i = 0; i < rows.size(); ++i)
      out.push_back(PROP_TYPE(rows[i].lpProps[0].ulPropTag) == PT_STRING8 ? rows[i].lpProps[0].Value.lpszA : "-");
    return out;
  };
  EXPECT_EQ(subjects(AllRows(table.get(), {PR_SUBJECT, objectid})),
            (std::vector<std::string>{"Carl", "anna", "Bert", "dora"}));
  ULONG n = 0;
  ASSERT_EQ(table->GetRowCount(0, &n), S_OK);
  EXPECT_EQ(n, 4u);

  SPropValue want{};
  want.ulPropTag = objectid;
  want.Value.lpszA = const_cast<char*>("17");
  SRestriction content{};
  content.rt = RES_CONTENT;
  // The restriction keeps a pointer to `want` and no copy of it. A later change of `want`
  // therefore changes this restriction, and also the copy of it in `either_parts`.
  content.res.resContent = {FL_FULLSTRING, objectid, &want};
  EXPECT_EQ(subjects(AllRows(table.get(), {PR_SUBJECT}, &content)), (std::vector<std::string>{"Carl", "Bert"}));

  SRestriction prop{};
  prop.rt = RES_PROPERTY;
  prop.res.resProperty = {RELOP_EQ, objectid, &want};
  SRestriction exist{};
  exist.rt = RES_EXIST;
  exist.res.resExist.ulPropTag = objectid;
  SRestriction not_prop{};
  not_prop.rt = RES_NOT;
  not_prop.res.resNot.lpRes = &prop;
  // RES_EXIST is joined in so that the result does not depend on how a negated comparison treats a
  // message without the property.
  SRestriction both[] = {exist, not_prop};
  SRestriction all{};
  all.rt = RES_AND;
  all.res.resAnd = {2, both};
  // RES_EXIST keeps Carl, anna and Bert, and the negated comparison with "17" takes out Carl and
  // Bert, which leaves anna.
  EXPECT_EQ(subjects(AllRows(table.get(), {PR_SUBJECT}, &all)), (std::vector<std::string>{"anna"}));

  SPropValue ann{};
  ann.ulPropTag = PR_SUBJECT;
  ann.Value.lpszA = const_cast<char*>("ANNA");
  SRestriction ci{};
  ci.rt = RES_CONTENT;
  ci.res.resContent = {FL_FULLSTRING | FL_IGNORECASE, PR_SUBJECT, &ann};
  SRestriction either_parts[] = {ci, content};
  SRestriction either{};
  either.rt = RES_OR;
  either.res.resOr = {2, either_parts};
  // The first part matches anna in spite of the case, the second matches Carl and Bert. The rows
  // come in creation order, not in the order of the parts that matched them.
  EXPECT_EQ(subjects(AllRows(table.get(), {PR_SUBJECT}, &either)),
            (std::vector<std::string>{"Carl", "anna", "Bert"}));
  content.res.resContent.ulFuzzyLevel = FL_FULLSTRING;
  // Takes effect through the pointer held in `content`. "1" is the beginning of "17", so a prefix
  // match would find Carl and Bert.
  want.Value.lpszA = const_cast<char*>("1");
  EXPECT_EQ(AllRows(table.get(), {PR_SUBJECT}, &content).size(), 0u) << "full string, not prefix";

  // Sorting, and reading in chunks.
  ASSERT_EQ(table->Restrict(nullptr, 0), S_OK);
  // One sort column, with no categories and none expanded.
  SSortOrderSet sort{1, 0, 0, {{PR_SUBJECT, TABLE_SORT_DESCEND}}};
  ASSERT_EQ(table->SortTable(&sort, 0), S_OK);
  RowSetPtr chunk;
  ASSERT_EQ(table->QueryRows(3, 0, chunk.put()), S_OK);
  // The order goes by byte values, where lower case letters stand above upper case ones: d (0x64),
  // a (0x61), C (0x43), B (0x42). Ignoring case, it would be dora, Carl, Bert, anna.
  EXPECT_EQ(subjects(chunk), (std::vector<std::string>{"dora", "anna", "Carl"}));
  ASSERT_EQ(table->QueryRows(3, 0, chunk.put()), S_OK);
  EXPECT_EQ(subjects(chunk), (std::vector<std::string>{"Bert"}));
  // Each read goes on where the last one stopped: 3 rows, then the 1 left over, then none. Reading
  // at the end succeeds with an empty set, so callers have to stop on the row count and not on an
  // error.
  ASSERT_EQ(table->QueryRows(3, 0, chunk.put()), S_OK);
  EXPECT_EQ(chunk.size(), 0u);

  ComPtr<IMAPITable> assoc;
  ASSERT_EQ(folder->GetContentsTable(MAPI_ASSOCIATED, assoc.put()), S_OK);
  EXPECT_EQ(subjects(AllRows(assoc.get(), {PR_SUBJECT})), (std::vector<std::string>{"LocalFreebusy"}));
}

TEST_F(StoreSemantics, TableReadsWithComputedColumnsOnlySearchNoPropertyRows) {
  // The query plan of the table read: `objects` searched by its index, `props`
  // (when joined at all) by its key, never scanned once per row.
  auto file = cvplatform::mapi::DefaultStoreFile(StoreEnv::kProfile);
  ASSERT_TRUE(file);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(file->c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  // The argument is the number of stored columns the table read asks for. 0 is the case where
  // computed columns are enough.
  for (size_t stored : {0u, 1u, 3u}) {
    // With this prefix SQLite returns the steps of its plan and does not run the query, so its
    // parameters can stay unbound.
    const std::string sql = "EXPLAIN QUERY PLAN " + cvplatform::mapi::detail::ChildRowsSql(stored);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    // Each plan row consists of an id, a parent id, an unused column and the description, so the
    // text is in column 3.
    std::string plan;
    while (sqlite3_step(st) == SQLITE_ROW) plan += std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 3))) + "\n";
    sqlite3_finalize(st);
    // This compares SQLite's own wording, including the alias `o` and the index name. Renaming
    // either in the query or the schema means changing this line too.
    EXPECT_NE(plan.find("SEARCH o USING INDEX objects_by_parent"), std::string::npos) << stored << ":\n" << plan;
    EXPECT_EQ(plan.find("SCAN"), std::string::npos) << stored << " stored columns:\n" << plan;
  }
  sqlite3_close(db);

  // The rows themselves: one per message, in creation order, computed columns filled.
  auto folder = CreateSubfolder(ipm_.get(), "Computed");
  std::vector<std::vector<uint8_t>> ids;
  // The message is released at the end of the statement, and its id alone is kept. The order of
  // `ids` is the creation order that the rows are compared with.
  for (const char* s : {"a", "b", "c"}) ids.push_back(EntryIdOf(CreateSavedMessage(folder.get(), s).get()));
  ComPtr<IMessage> hidden;
  ASSERT_EQ(folder->CreateMessage(nullptr, MAPI_ASSOCIATED, hidden.put()), S_OK);
  // An associated message in the same folder: if the table let it through, there would be four
  // rows and not three.
  ASSERT_EQ(hidden->SaveChanges(0), S_OK);
  ComPtr<IMAPITable> table;
  ASSERT_EQ(folder->GetContentsTable(0, table.put()), S_OK);
  auto rows = AllRows(table.get(), {PR_ENTRYID, PR_PARENT_ENTRYID});
  ASSERT_EQ(rows.size(), ids.size());
  for (ULONG i = 0; i < rows.size(); ++i) {
    const SBinary& eid = rows[i].lpProps[0].Value.bin;
    EXPECT_EQ(std::vector<uint8_t>(eid.lpb, eid.lpb + eid.cb), ids[i]);
    const SBinary& parent = rows[i].lpProps[1].Value.bin;
    EXPECT_EQ(std::vector<uint8_t>(parent.lpb, parent.lpb + parent.cb), EntryIdOf(folder.get()));
  }
}

TEST_F(StoreSemantics, FolderCreationCollidesOnASiblingName) {
  HRESULT hr = S_OK;
  auto first = CreateSubfolder(ipm_.get(), "Same", &hr);
  ASSERT_EQ(hr, S_OK);
  auto second = CreateSubfolder(ipm_.get(), "Same", &hr);
  // `hr` is overwritten by each call, so it has to be checked before the next folder is created.
  EXPECT_EQ(hr, MAPI_E_COLLISION);
  EXPECT_FALSE(second);
  EXPECT_TRUE(CreateSubfolder(first.get(), "Same", &hr)) << "a child may share its parent's name";
  EXPECT_TRUE(CreateSubfolder(ipm_.get(), "same", &hr)) << "names compare exactly";

  ComPtr<IMAPIFolder> existing;
  // With OPEN_IF_EXISTS the name clash is no error: the existing folder is opened, as the
  // comparison of the ids shows.
  ASSERT_EQ(ipm_->CreateFolder(FOLDER_GENERIC, const_cast<char*>("Same"), nullptr, nullptr, OPEN_IF_EXISTS,
                               existing.put()),
            S_OK);
  EXPECT_EQ(EntryIdOf(existing.get()), EntryIdOf(first.get()));

  auto other = CreateSubfolder(ipm_.get(), "Other");
  CreateSubfolder(other.get(), "Same");
  auto id = EntryIdOf(first.get());
  // The name is checked against the children of the destination as well, and "Other" already has a
  // "Same".
  EXPECT_EQ(ipm_->CopyFolder(Cb(id), Eid(id), nullptr, other.get(), nullptr, 0, nullptr, FOLDER_MOVE),
            MAPI_E_COLLISION);
}

// A folder's counts asked for alone are read without its stored properties:
// they follow the store as it is now, and an open instance of a deleted
// folder fails the same way as for any other property.
TEST_F(StoreSemantics, FolderCountsAskedAloneFollowTheStoreAndFailForADeletedFolder) {
  auto folder = CreateSubfolder(ipm_.get(), "Counted");
  auto folder_id = EntryIdOf(folder.get());
  // Returns -1 when the read fails, a value no real count has. Callers that need the reason pass
  // `hr`.
  auto count = [&](ULONG tag, HRESULT* hr = nullptr) -> LONG {
    MapiBuffer<SPropValue> v;
    const HRESULT got = HrGetOneProp(folder.get(), tag, v.put());
    if (hr) *hr = got;
    return SUCCEEDED(got) && v ? v->Value.l : -1;
  };
  EXPECT_EQ(count(PR_CONTENT_COUNT), 0);
  CreateSavedMessage(folder.get(), "one");
  CreateSavedMessage(folder.get(), "two");
  EXPECT_EQ(count(PR_CONTENT_COUNT), 2);
  EXPECT_EQ(count(PR_ASSOC_CONTENT_COUNT), 0);
  // Gives PR_SUBFOLDERS something to be true about in the combined request below.
  CreateSubfolder(folder.get(), "below");

  // Several asked together answer as each asked alone; one of a wrong type
  // is not found.
  {
    SizedSPropTagArray(6, tags) = {6, {PR_ENTRYID, PR_PARENT_ENTRYID, PR_CONTENT_COUNT, PR_SUBFOLDERS,
                                       PR_ASSOC_CONTENT_COUNT, CHANGE_PROP_TYPE(PR_CONTENT_COUNT, PT_STRING8)}};
    ULONG n = 0;
    LPSPropValue values = nullptr;
    // The last tag alone causes the warning. The five before it are answered normally, so one
    // wrong type does not spoil the rest.
    ASSERT_EQ(folder->GetProps(reinterpret_cast<LPSPropTagArray>(&tags), 0, &n, &values), MAPI_W_ERRORS_RETURNED);
    ASSERT_EQ(n, 6u);
    auto bytes = [](const SPropValue& v) {
      return std::vector<uint8_t>(v.Value.bin.lpb, v.Value.bin.lpb + v.Value.bin.cb);
    };
    EXPECT_EQ(bytes(values[0]), EntryIdOf(folder.get()));
    EXPECT_EQ(bytes(values[1]), EntryIdOf(ipm_.get()));
    EXPECT_EQ(values[2].Value.l, 2);
    EXPECT_TRUE(values[3].Value.b);
    EXPECT_EQ(values[4].Value.l, 0);
    EXPECT_EQ(values[5].ulPropTag, CHANGE_PROP_TYPE(PR_CONTENT_COUNT, PT_ERROR));
    EXPECT_EQ(values[5].Value.err, MAPI_E_NOT_FOUND);
    MAPIFreeBuffer(values);
  }

  // Both flags are needed, as the folder holds two messages and a subfolder. `folder` stays open
  // across the deletion, and that is the case checked next.
  ASSERT_EQ(ipm_->DeleteFolder(Cb(folder_id), Eid(folder_id), 0, nullptr, DEL_FOLDERS | DEL_MESSAGES), S_OK);
  HRESULT computed = S_OK, stored = S_OK;
  count(PR_CONTENT_COUNT, &computed);
  count(PR_DISPLAY_NAME, &stored);
  EXPECT_EQ(computed, MAPI_E_OBJECT_DELETED);
  // PR_DISPLAY_NAME stands for the stored properties. Both ways of reading must give the same
  // error, so a caller need not know which one was taken.
  EXPECT_EQ(computed, stored);
}

TEST_F(StoreSemantics, DeleteFolderRefusesOwnMessagesButRemovesSubtreesWithMessagesBelow) {
  auto top = CreateSubfolder(ipm_.get(), "Top");
  auto child = CreateSubfolder(top.get(), "Child");
  auto grandchild = CreateSubfolder(child.get(), "Grandchild");
  auto deep = CreateSavedMessage(grandchild.get(), "deep");
  auto deep_id = EntryIdOf(deep.get());
  auto top_id = EntryIdOf(top.get());
  auto grandchild_id = EntryIdOf(grandchild.get());

  // Without DEL_FOLDERS a single subfolder is enough for the refusal.
  EXPECT_EQ(ipm_->DeleteFolder(Cb(top_id), Eid(top_id), 0, nullptr, 0), MAPI_E_HAS_FOLDERS);

  auto own = CreateSavedMessage(top.get(), "own");
  // Here the subfolder is no longer the obstacle, but the message lying directly in "Top" is.
  EXPECT_EQ(ipm_->DeleteFolder(Cb(top_id), Eid(top_id), 0, nullptr, DEL_FOLDERS), MAPI_E_HAS_MESSAGES);
  // A refused deletion leaves the folder in place.
  EXPECT_TRUE(env().OpenFolder(top_id));

  auto own_id = EntryIdOf(own.get());
  EntryList list({own_id});
  ASSERT_EQ(top->DeleteMessages(&list.list, 0, nullptr, MESSAGE_DIALOG), S_OK);
  // The cleaner's flags: DEL_FOLDERS with 0x1.
  EXPECT_EQ(ipm_->DeleteFolder(Cb(top_id), Eid(top_id), 0, nullptr, DEL_FOLDERS | 0x1), S_OK);
  EXPECT_FALSE(env().OpenFolder(top_id));
  EXPECT_FALSE(env().OpenFolder(grandchild_id));
  // The message lay two levels below the deleted folder, so the deletion has to work through the
  // whole subtree.
  EXPECT_FALSE(env().OpenMessage(deep_id));

  // With DEL_MESSAGES a folder holding messages goes too; special folders stay.
  auto full = CreateSubfolder(ipm_.get(), "Full");
  CreateSavedMessage(full.get(), "m");
  auto full_id = EntryIdOf(full.get());
  EXPECT_EQ(ipm_->DeleteFolder(Cb(full_id), Eid(full_id), 0, nullptr, DEL_FOLDERS | DEL_MESSAGES), S_OK);
  auto trash_id = EntryIdOf(env().Special(PR_IPM_WASTEBASKET_ENTRYID).get());
  EXPECT_EQ(ipm_->DeleteFolder(Cb(trash_id), Eid(trash_id), 0, nullptr, DEL_FOLDERS | DEL_MESSAGES),
            MAPI_E_NO_ACCESS);
  // Not a child of this folder.
  auto inner = CreateSubfolder(env().Special(PR_IPM_TASK_ENTRYID).get(), "Inner");
  auto inner_id = EntryIdOf(inner.get());
  // DeleteFolder takes only direct children. "Inner" exists, but under the tasks folder, so asking
  // through ipm_ does not find it.
  EXPECT_EQ(ipm_->DeleteFolder(Cb(inner_id), Eid(inner_id), 0, nullptr, DEL_FOLDERS), MAPI_E_NOT_FOUND);
}

TEST_F(StoreSemantics, MovingAndCopyingFoldersAndMessages) {
  auto src = CreateSubfolder(ipm_.get(), "Src");
  auto sub = CreateSubfolder(src.get(), "Sub");
  auto m = CreateSavedMessage(sub.get(), "in sub");
  auto dest = CreateSubfolder(ipm_.get(), "Dest");
  auto src_id = EntryIdOf(src.get());

  // "Sub" lies inside "Src", so the move would cut both off from the rest of the tree.
  EXPECT_EQ(ipm_->CopyFolder(Cb(src_id), Eid(src_id), nullptr, sub.get(), nullptr, 0, nullptr,
                             FOLDER_MOVE | COPY_SUBFOLDERS),
            MAPI_E_FOLDER_CYCLE);
  ASSERT_EQ(ipm_->CopyFolder(Cb(src_id), Eid(src_id), nullptr, dest.get(), const_cast<char*>("Renamed"), 0,
                             nullptr, FOLDER_MOVE | COPY_SUBFOLDERS),
            S_OK);
  auto moved = env().OpenFolder(src_id);
  EXPECT_EQ(ReadStr(moved.get(), PR_DISPLAY_NAME), "Renamed");
  EXPECT_EQ(ReadBinary(moved.get(), PR_PARENT_ENTRYID), EntryIdOf(dest.get()));
  auto msg = env().OpenMessage(EntryIdOf(m.get()));
  ASSERT_TRUE(msg) << "messages of subfolders move along";
  // The parent is still "Sub" with its old id: moving "Src" changes the parent of "Src" alone, and
  // what is below keeps its links.
  EXPECT_EQ(ReadBinary(msg.get(), PR_PARENT_ENTRYID), EntryIdOf(sub.get()));

  // Copying gives new objects with new entry ids.
  auto copy_of = CreateSubfolder(ipm_.get(), "Copies");
  EntryList list({EntryIdOf(m.get())});
  // The same call as a move, but without MESSAGE_MOVE it copies.
  ASSERT_EQ(sub->CopyMessages(&list.list, nullptr, copy_of.get(), 0, nullptr, 0), S_OK);
  ComPtr<IMAPITable> t;
  ASSERT_EQ(copy_of->GetContentsTable(0, t.put()), S_OK);
  auto rows = AllRows(t.get(), {PR_ENTRYID, PR_SUBJECT});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_STREQ(rows[0].lpProps[1].Value.lpszA, "in sub");
  EXPECT_NE(std::vector<uint8_t>(rows[0].lpProps[0].Value.bin.lpb,
                                 rows[0].lpProps[0].Value.bin.lpb + rows[0].lpProps[0].Value.bin.cb),
            EntryIdOf(m.get()));
  // The original is still in its folder after the copy.
  EXPECT_EQ(ReadLong(sub.get(), PR_CONTENT_COUNT), 1);
}

TEST_F(StoreSemantics, NoPropertyOrChildIsLeftWithoutItsObject) {
  // Saves that replace recipients and attachments, an embedded message, a
  // message deleted, a folder tree with messages deleted, a copied folder.
  auto tree = CreateSubfolder(ipm_.get(), "Tree");
  auto below = CreateSubfolder(tree.get(), "Below");
  for (IMAPIFolder* f : {tree.get(), below.get()}) {
    auto msg = CreateSavedMessage(f, "with children");
    // The second round adds an attachment to a message that already has a stored one, so its save
    // has to rewrite existing children. Each message ends up with two attachments.
    for (int round = 0; round < 2; ++round) {
      AddEmbeddedMessage(msg.get(), "inner");
      ASSERT_EQ(msg->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    }
  }
  auto gone = CreateSavedMessage(contacts_.get(), "gone");
  EntryList one({EntryIdOf(gone.get())});
  ASSERT_EQ(contacts_->DeleteMessages(&one.list, 0, nullptr, 0), S_OK);
  auto tree_id = EntryIdOf(tree.get());
  // The copy goes into the same parent folder, so it needs a name of its own to avoid a collision
  // with "Tree".
  ASSERT_EQ(ipm_->CopyFolder(Cb(tree_id), Eid(tree_id), nullptr, ipm_.get(), const_cast<char*>("Copy"), 0, nullptr,
                             COPY_SUBFOLDERS),
            S_OK);
  // Deleted after the copy was made, so whatever the copy still shared with the original would now
  // be missing or left without an owner.
  ASSERT_EQ(ipm_->DeleteFolder(Cb(tree_id), Eid(tree_id), 0, nullptr, DEL_FOLDERS | DEL_MESSAGES), S_OK);

  auto file = cvplatform::mapi::DefaultStoreFile(StoreEnv::kProfile);
  ASSERT_TRUE(file);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(file->c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  auto count = [&](const char* sql) {
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), SQLITE_OK) << sql;
    int n = 0;
    while (sqlite3_step(st) == SQLITE_ROW) ++n;
    sqlite3_finalize(st);
    return n;
  };
  // SQLite returns one row for each reference that leads nowhere, so no rows means that every
  // declared foreign key finds its parent.
  EXPECT_EQ(count("PRAGMA foreign_key_check"), 0);
  // Two folders with one message each and two attachments per message make 4. If the deleted tree
  // had left its own behind, there would be 8.
  EXPECT_EQ(count("SELECT 1 FROM objects WHERE kind = 7"), 4) << "the copy's attachments";  // MAPI_ATTACH
  sqlite3_close(db);
}

TEST_F(StoreSemantics, AbortSubmitTakesASubmittedOutboxMessageOutOfTheQueue) {
  auto outbox = env().Special(PR_IPM_OUTBOX_ENTRYID);
  ComPtr<IMessage> msg;
  ASSERT_EQ(outbox->CreateMessage(nullptr, 0, msg.put()), S_OK);
  ASSERT_EQ(PutStr(msg.get(), PR_MESSAGE_CLASS, "IPM.Schedule.Meeting.Request"), S_OK);
  auto eid = EntryIdOf(msg.get());
  // The message has not been saved before. Submitting it also stores it, since the next line opens
  // it by its id.
  ASSERT_EQ(msg->SubmitMessage(0), S_OK);
  EXPECT_EQ(ReadLong(env().OpenMessage(eid).get(), PR_MESSAGE_FLAGS).value_or(0) & MSGFLAG_SUBMIT,
            static_cast<LONG>(MSGFLAG_SUBMIT));
  EXPECT_EQ(store()->AbortSubmit(Cb(eid), Eid(eid), 0), S_OK);
  EXPECT_EQ(ReadLong(env().OpenMessage(eid).get(), PR_MESSAGE_FLAGS).value_or(0) & MSGFLAG_SUBMIT, 0);
  // The flag was cleared by the first call, so a message that is present but not submitted gives
  // this error and not MAPI_E_NOT_FOUND.
  EXPECT_EQ(store()->AbortSubmit(Cb(eid), Eid(eid), 0), MAPI_E_NOT_IN_QUEUE);
  EntryList list({eid});
  EXPECT_EQ(outbox->DeleteMessages(&list.list, 0, nullptr, MESSAGE_DIALOG), S_OK);
  // The second deletion finds nothing under this id, and that is reported as an error, not passed
  // over as already done.
  EXPECT_EQ(outbox->DeleteMessages(&list.list, 0, nullptr, MESSAGE_DIALOG), MAPI_E_NOT_FOUND);
}

}  // namespace
