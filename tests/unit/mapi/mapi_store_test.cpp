// The MAPI utility library against a real (temporary) message store: stores,
// special folders, folder search and creation, single and named properties.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/mapi/Unit_Mapi.h"
#include "platform/common/sqlite.h"
#include "platform/mapi/store_admin.h"
#include "support/debug_lines.h"
#include "support/store_fixture.h"

namespace {

using cvtest::CreateSavedMessage;
using cvtest::CreateSubfolder;
using cvtest::EntryIdOf;

// Gives raw entry id bytes the same text form that get_entryid_hex returns, so ids read straight
// from the store can be compared with the library's strings.
std::string Hex(const std::vector<uint8_t>& bytes) {
  return binary_to_hex_text(static_cast<ULONG>(bytes.size()), bytes.data());
}

// Both helpers return an owning pointer by value. In a call such as
// CreateSavedMessage(Contacts().get(), ...) the temporary lives until the full expression ends, so
// the raw pointer stays valid for that call but must not be kept beyond it.
class MapiStore : public cvtest::StoreFixture {
 protected:
  ComPtr<IMAPIFolder> Subtree() { return env().Special(PR_IPM_SUBTREE_ENTRYID); }
  ComPtr<IMAPIFolder> Contacts() { return env().Special(PR_IPM_CONTACT_ENTRYID); }
};

TEST_F(MapiStore, DefaultStoreAndSpecialFolders) {
  ComPtr<IMsgStore> opened = open_default_store(session());
  ASSERT_TRUE(opened);
  EXPECT_EQ(get_entryid_hex(opened.get()), get_entryid_hex(store()));
  // A null session gives an empty pointer, which is how a caller learns that no store was opened.
  EXPECT_FALSE(open_default_store(nullptr));

  ULONG cb = 0;
  MapiBuffer<ENTRYID> subtree_id;
  ASSERT_EQ(get_ipm_subtree_entryid(store(), cb, subtree_id), S_OK);
  EXPECT_EQ(binary_to_hex_text(cb, reinterpret_cast<const BYTE*>(subtree_id.get())),
            Hex(*cvtest::ReadBinary(store(), PR_IPM_SUBTREE_ENTRYID)));
  // The failed call must leave cb and subtree_id as they were, because the comparison with the
  // opened subtree below still uses both.
  EXPECT_EQ(get_ipm_subtree_entryid(nullptr, cb, subtree_id), E_FAIL);

  ComPtr<IMAPIFolder> subtree = open_ipm_subtree(store());
  ASSERT_TRUE(subtree);
  EXPECT_EQ(get_entryid_hex(subtree.get()), binary_to_hex_text(cb, reinterpret_cast<const BYTE*>(subtree_id.get())));

  // Each folder is opened twice, by the library from its tag and by the test environment, and
  // compared by entry id, since two opens need not yield the same object pointer.
  for (ULONG tag : {PR_IPM_APPOINTMENT_ENTRYID, PR_IPM_CONTACT_ENTRYID, PR_IPM_TASK_ENTRYID}) {
    ComPtr<IMAPIFolder> folder = open_default_folder(tag, store());
    ASSERT_TRUE(folder) << std::hex << tag;
    EXPECT_EQ(get_entryid_hex(folder.get()), get_entryid_hex(env().Special(tag).get()));
  }
  EXPECT_FALSE(open_default_folder(PR_IPM_JOURNAL_ENTRYID, store()));  // a new store has no journal

  // The same output pointer serves both calls, so open_outbox has to replace the wastebasket left
  // in it by the call before.
  ComPtr<IMAPIFolder> folder;
  EXPECT_EQ(open_wastebasket(store(), folder), S_OK);
  EXPECT_EQ(get_entryid_hex(folder.get()), get_entryid_hex(env().Special(PR_IPM_WASTEBASKET_ENTRYID).get()));
  EXPECT_EQ(open_outbox(store(), folder), S_OK);
  EXPECT_EQ(get_entryid_hex(folder.get()), get_entryid_hex(env().Special(PR_IPM_OUTBOX_ENTRYID).get()));

  EXPECT_EQ(get_profile_name(session()), cvtest::StoreEnv::kProfile);
  // Without a session the profile name is an empty string, not an error.
  EXPECT_EQ(get_profile_name(nullptr), "");
}

TEST_F(MapiStore, SingleProperties) {
  ComPtr<IMessage> msg = CreateSavedMessage(Contacts().get(), "Subject");
  ASSERT_TRUE(msg);

  MapiBuffer<SPropValue> value;
  EXPECT_TRUE(get_prop(msg.get(), PR_SUBJECT, value));
  EXPECT_STREQ(value->Value.lpszA, "Subject");
  // An absent property: false, and the store's answer is still handed back.
  EXPECT_FALSE(get_prop(msg.get(), PR_BODY, value));
  ASSERT_TRUE(value);
  // MAPI answers a missing property with an entry of type PT_ERROR in its place. A non-null buffer
  // therefore does not mean that the property exists; the return value or the type has to be
  // checked.
  EXPECT_EQ(PROP_TYPE(value->ulPropTag), PT_ERROR);

  // The preset text shows that get_string_prop leaves its output alone when the property is
  // missing. Callers can thus put a default in the string beforehand.
  std::string text = "unchanged";
  get_string_prop(msg.get(), PR_BODY, text);
  EXPECT_EQ(text, "unchanged");
  PV body{};
  body.lpszA = const_cast<LPSTR>("Body text");
  // There is no SaveChanges after this write: the read below goes through the same open message,
  // which already shows the new body.
  EXPECT_EQ(set_prop(msg.get(), PR_BODY, body), S_OK);
  get_string_prop(msg.get(), PR_BODY, text);
  EXPECT_EQ(text, "Body text");

  EXPECT_EQ(get_entryid_hex(msg.get()), Hex(EntryIdOf(msg.get())));
  EXPECT_EQ(get_entryid_hex(nullptr), "");
  // The message saved at the top is the one item in the folder, hence 1. A null folder counts as 0
  // instead of failing.
  EXPECT_EQ(get_content_count(Contacts().get()), 1u);
  EXPECT_EQ(get_content_count(nullptr), 0u);
}

TEST_F(MapiStore, NamedStrings) {
  ComPtr<IMessage> msg = CreateSavedMessage(Contacts().get(), "Item");
  ASSERT_TRUE(msg);

  std::string text = "as before";
  // As with get_string_prop, a miss returns false and keeps the caller's text.
  EXPECT_FALSE(get_named_string(msg.get(), "objectid", text));
  EXPECT_EQ(text, "as before");
  // A null object is answered with E_INVALIDARG here, while the folder functions above answer a
  // null store with E_FAIL.
  EXPECT_EQ(set_named_string(nullptr, "objectid", "4711"), E_INVALIDARG);
  EXPECT_EQ(set_named_string(msg.get(), "objectid", "4711"), S_OK);
  // The value can be read back from the open message before it is saved. The SaveChanges below
  // then puts it in the store, so that the deletion has a stored value to remove.
  EXPECT_TRUE(get_named_string(msg.get(), "objectid", text));
  EXPECT_EQ(text, "4711");
  ASSERT_EQ(msg->SaveChanges(KEEP_OPEN_READWRITE), S_OK);

  // The deletion saves by itself: a fresh open no longer sees the value.
  EXPECT_EQ(delete_named_string_prop(msg.get(), "objectid"), S_OK);
  ComPtr<IMessage> again = env().OpenMessage(EntryIdOf(msg.get()));
  ASSERT_TRUE(again);
  // The text still holds "4711" from the earlier read, so it is the return value that tells
  // whether the property was found.
  EXPECT_FALSE(get_named_string(again.get(), "objectid", text));

  // Keywords: one value holding the whole text; several values are joined.
  EXPECT_EQ(get_keywords(msg.get()), "");
  EXPECT_EQ(set_named_mv_string(msg.get(), "Keywords", "Work;Home"), S_OK);
  MapiBuffer<SPropValue> value;
  ASSERT_TRUE(get_named_mv_string(msg.get(), "Keywords", value));
  ASSERT_EQ(value->Value.MVszA.cValues, 1u);
  EXPECT_STREQ(value->Value.MVszA.lppszA[0], "Work;Home");
  // Two separate values this time, written through the property's tag: "Work" and "Home" come back
  // from get_keywords as "Work; Home", joined by a semicolon and a space. The array is referenced
  // by pointer and has to outlive the set_prop call.
  LPSTR two[] = {const_cast<LPSTR>("Work"), const_cast<LPSTR>("Home")};
  PV pv{};
  pv.MVszA = SLPSTRArray{2, two};
  ASSERT_EQ(set_prop(msg.get(), get_named_string_tag(msg.get(), "Keywords", PT_MV_STRING8), pv), S_OK);
  EXPECT_EQ(get_keywords(msg.get()), "Work; Home");
}

// A read of a name that nothing carries registers it in the store's name map,
// which every session shares.
TEST_F(MapiStore, NamedReadRegistersTheNameForEverySession) {
  ComPtr<IMessage> msg = CreateSavedMessage(Contacts().get(), "Item");
  ASSERT_TRUE(msg);
  // The id points into this string and the names array points at the id. The lookup below uses
  // them by reference, so all three must stay alive and unmoved until its last call.
  std::wstring name = L"neverwritten";
  MAPINAMEID id{};
  id.lpguid = const_cast<GUID*>(&PS_PUBLIC_STRINGS);
  id.ulKind = MNID_STRING;
  id.Kind.lpwstrName = name.data();
  LPMAPINAMEID names[] = {&id};

  // The lookups run through a second logon, so finding the name there shows that it went into the
  // shared map and not just into the state of the session that did the read.
  ComPtr<IMAPISession> other_session = env().Logon();
  ComPtr<IMsgStore> other_store = cvtest::StoreEnv::OpenDefaultStore(other_session.get());
  ASSERT_TRUE(other_store);
  // The lookup must not register the name itself, or the check before the read would prove
  // nothing. Any result other than S_OK with exactly one tag is turned into PR_NULL.
  auto lookup = [&]() {  // without MAPI_CREATE
    MapiBuffer<SPropTagArray> tags;
    HRESULT hr = other_store->GetIDsFromNames(1, names, 0, tags.put());
    return (hr == S_OK && tags && tags->cValues == 1) ? tags->aulPropTag[0] : PR_NULL;
  };
  ULONG before = lookup();
  // Both forms mean that the name is unknown: PR_NULL when the call did not return S_OK, or a tag
  // of type PT_ERROR.
  EXPECT_TRUE(before == PR_NULL || PROP_TYPE(before) == PT_ERROR);

  std::string text = "kept";
  // The read fails and keeps the text, yet it has a lasting side effect: the name now has a
  // property id in the store.
  EXPECT_FALSE(get_named_string(msg.get(), "neverwritten", text));
  EXPECT_EQ(text, "kept");
  ULONG after = lookup();
  EXPECT_NE(PROP_TYPE(after), PT_ERROR);
  // Just the ids are compared. The tag from a name lookup does not carry the type of a value,
  // while get_named_string_tag is asked for PT_STRING8.
  EXPECT_EQ(PROP_ID(after), PROP_ID(get_named_string_tag(msg.get(), "neverwritten", PT_STRING8)));
}

TEST_F(MapiStore, NumericNamedProperties) {
  ComPtr<IMessage> msg = CreateSavedMessage(Contacts().get(), "Item");
  ASSERT_TRUE(msg);
  PV name{};
  name.lpszA = const_cast<LPSTR>("Ann (ann@x.org)");
  // 0x8080 is the numeric name within the property set, not the property id. The store maps the
  // pair of set and number to an id of its own, so reads and deletions have to pass the same pair.
  EXPECT_EQ(set_named_prop_id(msg.get(), PSETID_Address, 0x8080, PT_STRING8, name), S_OK);
  MapiBuffer<SPropValue> value;
  ASSERT_TRUE(get_named_prop_id(msg.get(), PSETID_Address, 0x8080, PT_STRING8, value));
  EXPECT_STREQ(value->Value.lpszA, "Ann (ann@x.org)");
  EXPECT_EQ(delete_named_prop_id(msg.get(), PSETID_Address, 0x8080), S_OK);
  // The deletion shows on the open message at once, without a SaveChanges in between.
  EXPECT_FALSE(get_named_prop_id(msg.get(), PSETID_Address, 0x8080, PT_STRING8, value));

  EXPECT_EQ(set_named_mv_string_id(msg.get(), PSETID_Common, 0x8539, "a;b"), S_OK);
  ASSERT_TRUE(get_named_prop_id(msg.get(), PSETID_Common, 0x8539, PT_MV_STRING8, value));
  // As with the Keywords text, the semicolon does not split anything: "a;b" is stored as one
  // element. The count is asserted first because the next line indexes the array.
  ASSERT_EQ(value->Value.MVszA.cValues, 1u);
  EXPECT_STREQ(value->Value.MVszA.lppszA[0], "a;b");

  // This function takes no property set. Reading the numbers back under PSETID_Address shows that
  // this is the set it writes to.
  EXPECT_EQ(set_named_mv_long_id(msg.get(), 0x8028, {0, 1, 2}), S_OK);
  ASSERT_TRUE(get_named_prop_id(msg.get(), PSETID_Address, 0x8028, PT_MV_LONG, value));
  ASSERT_EQ(value->Value.MVl.cValues, 3u);
  EXPECT_EQ(value->Value.MVl.lpl[2], 2);
}

TEST_F(MapiStore, CreateServerFolder) {
  ComPtr<IMAPIFolder> subtree = Subtree();
  ComPtr<IMAPIFolder> folder;
  // After the folder name and the container class come objectid, parentid, permissions, owner and
  // type. These five and the folder name itself are stored as named strings, which the table below
  // reads back one by one.
  HRESULT hr = create_server_folder(subtree.get(), "Team", "IPF.Contact", "12", "-1", "a:b:c:d:e:f", "anna",
                                    "public", folder);
  ASSERT_EQ(hr, S_OK);
  ASSERT_TRUE(folder);
  struct Expect {
    const char* name;
    const char* value;
  } expected[] = {{"objectid", "12"}, {"parentid", "-1"},  {"permissions", "a:b:c:d:e:f"},
                  {"name", "Team"},   {"owner", "anna"},   {"type", "public"}};
  for (const Expect& e : expected) {
    std::string text;
    EXPECT_TRUE(get_named_string(folder.get(), e.name, text)) << e.name;
    EXPECT_EQ(text, e.value) << e.name;
  }
  EXPECT_EQ(cvtest::ReadStr(folder.get(), PR_CONTAINER_CLASS), "IPF.Contact");
  // The comment text is not among the arguments; create_server_folder sets it by itself.
  EXPECT_EQ(cvtest::ReadStr(folder.get(), PR_COMMENT), "CV Folder");

  // Empty texts are not written; no container class saves the folder.
  ComPtr<IMAPIFolder> plain;
  ASSERT_EQ(create_server_folder(subtree.get(), "Plain", "", "13", "", "", "", "", plain), S_OK);
  // The preset text again separates a property that is missing from one that was written with an
  // empty value: the latter would return true and clear it.
  std::string text = "none";
  EXPECT_FALSE(get_named_string(plain.get(), "owner", text));
  EXPECT_EQ(text, "none");
  EXPECT_FALSE(cvtest::ReadStr(plain.get(), PR_CONTAINER_CLASS));

  // A name taken: the collision, no folder, and nothing written anywhere.
  ComPtr<IMAPIFolder> again;
  // The arguments other than the folder name differ from those of the first call, so a write to
  // the existing folder would show: its objectid would read "99" instead of "12" and its owner
  // "bob" instead of "anna".
  hr = create_server_folder(subtree.get(), "Team", "IPF.Note", "99", "98", "", "bob", "private", again);
  EXPECT_EQ(hr, MAPI_E_COLLISION);
  EXPECT_FALSE(again);
  ComPtr<IMAPIFolder> existing;
  ASSERT_TRUE(find_subfolder_by_name(subtree.get(), existing, "Team"));
  ASSERT_TRUE(get_named_string(existing.get(), "objectid", text));
  EXPECT_EQ(text, "12");
  ASSERT_TRUE(get_named_string(existing.get(), "owner", text));
  EXPECT_EQ(text, "anna");
}

TEST_F(MapiStore, FolderSearchesAreCaseSensitive) {
  ComPtr<IMAPIFolder> subtree = Subtree();
  ComPtr<IMAPIFolder> lower = CreateSubfolder(subtree.get(), "projects");
  ASSERT_TRUE(lower);

  ComPtr<IMAPIFolder> found;
  // A miss returns false and leaves the output pointer empty.
  EXPECT_FALSE(find_subfolder_by_name(subtree.get(), found, "Projects"));
  EXPECT_FALSE(found);
  EXPECT_TRUE(find_subfolder_by_name(subtree.get(), found, "projects"));
  EXPECT_EQ(get_entryid_hex(found.get()), get_entryid_hex(lower.get()));

  // Unlike find_subfolder_by_name, this function reports a miss as S_OK with an empty pointer, and
  // it clears the folder that the previous search left there. Callers have to test the pointer as
  // well as the result.
  EXPECT_EQ(open_top_folder_by_name(store(), "PROJECTS", found), S_OK);
  EXPECT_FALSE(found);
  EXPECT_EQ(open_top_folder_by_name(store(), "projects", found), S_OK);
  ASSERT_TRUE(found);
  EXPECT_EQ(get_entryid_hex(found.get()), get_entryid_hex(lower.get()));
  EXPECT_EQ(open_top_folder_by_name(nullptr, "projects", found), E_FAIL);

  // A named-string search on messages compares the whole value with case.
  ComPtr<IMessage> msg = CreateSavedMessage(lower.get(), "Entry");
  ASSERT_EQ(set_named_string(msg.get(), "uid", "User7"), S_OK);
  ASSERT_EQ(msg->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
  EXPECT_FALSE(find_message_by_named_string(lower.get(), "uid", "user7"));
  // "User" is a prefix of the stored "User7" and must not match, just as "user7" must not match
  // for its case.
  EXPECT_FALSE(find_message_by_named_string(lower.get(), "uid", "User"));
  ComPtr<IMessage> hit = find_message_by_named_string(lower.get(), "uid", "User7");
  ASSERT_TRUE(hit);
  EXPECT_EQ(get_entryid_hex(hit.get()), get_entryid_hex(msg.get()));
}

TEST_F(MapiStore, FindFolderByObjectIdWalksTheTree) {
  ComPtr<IMAPIFolder> subtree = Subtree();
  // The chain is A, then B inside it, then C inside that. B gets no objectid, so finding "3" means
  // going down through a folder that lacks the property.
  ComPtr<IMAPIFolder> a = CreateSubfolder(subtree.get(), "A");
  ComPtr<IMAPIFolder> b = CreateSubfolder(a.get(), "B");
  ComPtr<IMAPIFolder> c = CreateSubfolder(b.get(), "C");
  ASSERT_TRUE(a && b && c);
  ASSERT_EQ(set_named_string(a.get(), "objectid", "1"), S_OK);
  ASSERT_EQ(set_named_string(c.get(), "objectid", "3"), S_OK);

  ComPtr<IMAPIFolder> found = find_folder_by_objectid(subtree.get(), "3");
  ASSERT_TRUE(found);
  EXPECT_EQ(get_entryid_hex(found.get()), get_entryid_hex(c.get()));
  found = find_folder_by_objectid(subtree.get(), "1");
  ASSERT_TRUE(found);
  EXPECT_EQ(get_entryid_hex(found.get()), get_entryid_hex(a.get()));
  // No folder carries "2", so the whole tree is searched and the result is empty. A null start
  // folder gives the same empty result.
  EXPECT_FALSE(find_folder_by_objectid(subtree.get(), "2"));
  EXPECT_FALSE(find_folder_by_objectid(nullptr, "1"));
}

TEST_F(MapiStore, DeleteAllMessagesKeepsAssociatedOnes) {
  ComPtr<IMAPIFolder> folder = CreateSubfolder(Subtree().get(), "Box");
  ASSERT_TRUE(folder);
  for (const char* s : {"one", "two", "three"}) ASSERT_TRUE(CreateSavedMessage(folder.get(), s));
  ComPtr<IMessage> hidden;
  // An associated message lives in the folder's separate associated contents, so the count below
  // is 3 and not 4.
  ASSERT_EQ(folder->CreateMessage(nullptr, MAPI_ASSOCIATED, hidden.put()), S_OK);
  ASSERT_EQ(hidden->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
  EXPECT_EQ(get_content_count(folder.get()), 3u);

  delete_all_messages(folder.get());
  EXPECT_EQ(get_content_count(folder.get()), 0u);
  // The content count does not include associated messages and cannot show that this one survived,
  // so it is opened by its entry id instead.
  EXPECT_TRUE(env().OpenMessage(EntryIdOf(hidden.get())));
}

TEST_F(MapiStore, RefreshLocalFreebusy) {
  ComPtr<IMAPIFolder> calendar = env().Special(PR_IPM_APPOINTMENT_ENTRYID);
  ASSERT_TRUE(calendar);
  // A property tag holds the property id in its high 16 bits and the type in the low 16. Here
  // 0x0102 is PT_BINARY, which is why the value is written and read with the binary helpers.
  constexpr ULONG kFreeBusyData = 0x686C0102;
  // Builds a saved message with data present and the flag set, so that a reset of either is
  // visible. The two messages made with it differ in their subject alone, which is therefore what
  // the refresh must go by.
  auto associated = [&](const std::string& subject) {
    ComPtr<IMessage> msg;
    EXPECT_EQ(calendar->CreateMessage(nullptr, MAPI_ASSOCIATED, msg.put()), S_OK);
    cvtest::PutStr(msg.get(), PR_SUBJECT, subject);
    cvtest::PutBinary(msg.get(), kFreeBusyData, {1, 2, 3});
    PV on{};
    on.b = 1;
    set_prop(msg.get(), PR_DISABLE_FULL_FIDELITY, on);
    EXPECT_EQ(msg->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    return EntryIdOf(msg.get());
  };
  std::vector<uint8_t> local = associated("LocalFreebusy");
  std::vector<uint8_t> other = associated("Freebusy Data");

  EXPECT_EQ(refresh_local_freebusy(calendar.get()), S_OK);

  ComPtr<IMessage> reset = env().OpenMessage(local);
  ASSERT_TRUE(reset);
  EXPECT_FALSE(cvtest::ReadBinary(reset.get(), kFreeBusyData));
  MapiBuffer<SPropValue> fidelity;
  // The flag must still exist and be false; a refresh that merely deleted it would fail at this
  // line.
  ASSERT_TRUE(get_prop(reset.get(), PR_DISABLE_FULL_FIDELITY, fidelity));
  EXPECT_FALSE(fidelity->Value.b);
  ComPtr<IMessage> untouched = env().OpenMessage(other);
  ASSERT_TRUE(untouched);
  EXPECT_TRUE(cvtest::ReadBinary(untouched.get(), kFreeBusyData));
}

// The store refuses the save (every change of a stored object fails at the
// database): the reset is reported and logged, and the free/busy data stay.
TEST_F(MapiStore, RefreshLocalFreebusyReportsAFailedSave) {
  ComPtr<IMAPIFolder> calendar = env().Special(PR_IPM_APPOINTMENT_ENTRYID);
  ASSERT_TRUE(calendar);
  constexpr ULONG kFreeBusyData = 0x686C0102;
  ComPtr<IMessage> msg;
  ASSERT_EQ(calendar->CreateMessage(nullptr, MAPI_ASSOCIATED, msg.put()), S_OK);
  cvtest::PutStr(msg.get(), PR_SUBJECT, "LocalFreebusy");
  cvtest::PutBinary(msg.get(), kFreeBusyData, {1, 2, 3});
  ASSERT_EQ(msg->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
  const std::vector<uint8_t> local = EntryIdOf(msg.get());

  auto file = cvplatform::mapi::DefaultStoreFile(cvtest::StoreEnv::kProfile);
  ASSERT_TRUE(file);
  // This opens a second connection to the store's own database file. The trigger becomes part of
  // the schema, so it also acts on the updates of the store's connection. It has to come after the
  // SaveChanges above, which must still succeed.
  auto db = cvplatform::sql::Db::Open(*file, false);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Exec("CREATE TRIGGER refuse BEFORE UPDATE ON objects BEGIN SELECT RAISE(ABORT, 'refused'); END"))
      << db->LastError();

  // Capturing starts right before the call, and the comparison below expects exactly one line from
  // it.
  cvtest::DebugLines log;
  const HRESULT hr = refresh_local_freebusy(calendar.get());
  EXPECT_TRUE(FAILED(hr));
  // The code is logged as a signed decimal number: a result of 0x80004005, for instance, would
  // appear as -2147467259.
  EXPECT_EQ(log.Take(), (std::vector<std::string>{"The local free/busy data could not be saved: " +
                                                  std::to_string(static_cast<int32_t>(hr))}));
  // The trigger goes away before the message is opened again, so the check below runs against a
  // store that accepts updates.
  ASSERT_TRUE(db->Exec("DROP TRIGGER refuse"));
  ComPtr<IMessage> kept = env().OpenMessage(local);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(cvtest::ReadBinary(kept.get(), kFreeBusyData));
}

}  // namespace
