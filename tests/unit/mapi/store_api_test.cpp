// Property types, named properties, profiles, the address book and bad
// input.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/mapi/store_admin.h"
#include "support/store_fixture.h"

namespace {

using namespace cvtest;

class StoreApi : public StoreFixture {
 protected:
  // The base has to run first, because env() is used right after it. A fatal assertion in SetUp
  // makes GoogleTest skip the test body, so the tests can use contacts_ without checking it again.
  void SetUp() override {
    StoreFixture::SetUp();
    contacts_ = env().Special(PR_IPM_CONTACT_ENTRYID);
    ASSERT_TRUE(contacts_);
  }
  ComPtr<IMAPIFolder> contacts_;
};

TEST_F(StoreApi, EveryPropertyTypeSurvivesASaveAndReopen) {
  auto msg = CreateSavedMessage(contacts_.get(), "Jürgen Müller – 東京");
  // The arrays are writable because the MAPI structures take non-const pointers. The values cover
  // the edges: non-ASCII text, an empty string, a zero byte inside a binary, and the largest
  // positive LONG.
  char s1[] = "one", s2[] = "zwei ä", s3[] = "";
  LPSTR strs[] = {s1, s2, s3};
  uint8_t b1[] = {0, 1, 2, 0xFF}, b2[] = {0x81};
  // The last entry has length 0 and no data pointer. It must come back as a third entry with cb 0
  // and must not be dropped from the array.
  SBinary bins[] = {{4, b1}, {1, b2}, {0, nullptr}};
  LONG longs[] = {-1, 0, 0x7FFFFFFF};
  SPropValue v[8];
  // Each entry sets just its tag and the union member that fits its type; the zeroing gives the
  // reserved field and the rest of the union a defined value.
  std::memset(v, 0, sizeof v);
  v[0].ulPropTag = PROP_TAG(PT_MV_STRING8, 0x8100);
  v[0].Value.MVszA = {3, strs};
  v[1].ulPropTag = PROP_TAG(PT_BINARY, 0x8101);
  v[1].Value.bin = {4, b1};
  v[2].ulPropTag = PROP_TAG(PT_MV_BINARY, 0x8102);
  v[2].Value.MVbin = {3, bins};
  v[3].ulPropTag = PROP_TAG(PT_LONG, 0x8103);
  v[3].Value.l = -42;
  v[4].ulPropTag = PROP_TAG(PT_MV_LONG, 0x8104);
  v[4].Value.MVl = {3, longs};
  v[5].ulPropTag = PROP_TAG(PT_DOUBLE, 0x8105);
  v[5].Value.dbl = 2.5e-7;
  v[6].ulPropTag = PROP_TAG(PT_BOOLEAN, 0x8106);
  v[6].Value.b = 1;
  v[7].ulPropTag = PR_BIRTHDAY;
  // The two halves differ, so swapping them would show. The low half has its top bit set, which
  // would spoil the high half if the two were joined with sign extension.
  v[7].Value.ft = {0x89ABCDEF, 0x01D5A000};
  ASSERT_EQ(msg->SetProps(8, v, nullptr), S_OK);
  ASSERT_EQ(msg->SaveChanges(KEEP_OPEN_READWRITE), S_OK);

  auto back = env().OpenMessage(EntryIdOf(msg.get()));
  EXPECT_EQ(ReadStr(back.get(), PR_SUBJECT), "Jürgen Müller – 東京");
  // The macro declares a structure with room for eight tags and the same layout as SPropTagArray,
  // hence the cast in the call below.
  SizedSPropTagArray(8, tags) = {8, {}};
  for (int i = 0; i < 8; ++i) tags.aulPropTag[i] = v[i].ulPropTag;
  ULONG n = 0;
  MapiBuffer<SPropValue> got;
  // GetProps answers in the order of the requested tags, so got[i] belongs to v[i]. S_OK, as
  // opposed to MAPI_W_ERRORS_RETURNED, already means that each of the eight was found with the
  // type asked for.
  ASSERT_EQ(back->GetProps(reinterpret_cast<LPSPropTagArray>(&tags), 0, &n, got.put()), S_OK);
  ASSERT_EQ(n, 8u);
  ASSERT_EQ(got[0].Value.MVszA.cValues, 3u);
  EXPECT_STREQ(got[0].Value.MVszA.lppszA[1], "zwei ä");
  EXPECT_STREQ(got[0].Value.MVszA.lppszA[2], "");
  EXPECT_EQ(std::memcmp(got[1].Value.bin.lpb, b1, 4), 0);
  ASSERT_EQ(got[2].Value.MVbin.cValues, 3u);
  EXPECT_EQ(got[2].Value.MVbin.lpbin[1].lpb[0], 0x81);
  EXPECT_EQ(got[2].Value.MVbin.lpbin[2].cb, 0u);
  EXPECT_EQ(got[3].Value.l, -42);
  ASSERT_EQ(got[4].Value.MVl.cValues, 3u);
  EXPECT_EQ(got[4].Value.MVl.lpl[2], 0x7FFFFFFF);
  // The comparison is exact, so a store that rounded the double on its way in or out would fail
  // here.
  EXPECT_EQ(got[5].Value.dbl, 2.5e-7);
  EXPECT_EQ(got[6].Value.b, 1);
  EXPECT_EQ(got[7].Value.ft.dwLowDateTime, 0x89ABCDEFu);
  EXPECT_EQ(got[7].Value.ft.dwHighDateTime, 0x01D5A000u);

  // A new type replaces the old value of the id; deletion removes it.
  EXPECT_EQ(PutLong(back.get(), PROP_TAG(PT_LONG, 0x8101), 7), S_OK);
  EXPECT_FALSE(ReadBinary(back.get(), PROP_TAG(PT_BINARY, 0x8101)));
  SizedSPropTagArray(1, del) = {1, {PROP_TAG(PT_LONG, 0x8101)}};
  EXPECT_EQ(back->DeleteProps(reinterpret_cast<LPSPropTagArray>(&del), nullptr), S_OK);
  EXPECT_FALSE(ReadLong(back.get(), PROP_TAG(PT_LONG, 0x8101)));
}

TEST_F(StoreApi, NamedPropertiesAreSharedStableAndCreatedOnReadOnlyObjects) {
  // A read-only open of the folder may still register names.
  ComPtr<IUnknown> unk;
  ULONG type = 0;
  auto id = EntryIdOf(contacts_.get());
  // Flags of 0 leave out MAPI_MODIFY, which makes this a read-only open; the refused write below
  // confirms it.
  ASSERT_EQ(store()->OpenEntry(static_cast<ULONG>(id.size()), reinterpret_cast<LPENTRYID>(id.data()), nullptr, 0,
                               &type, unk.put()),
            S_OK);
  // detach makes unk give up the object, so that it is not released there while the typed pointer
  // holds it.
  ComPtr<IMAPIFolder> readonly(static_cast<IMAPIFolder*>(unk.detach()));
  EXPECT_EQ(PutStr(readonly.get(), PR_COMMENT, "x"), MAPI_E_NO_ACCESS);

  std::wstring name = L"objectid";
  // One name of each kind, a string and a number. Kind is a union, so the member that is filled
  // has to agree with ulKind.
  MAPINAMEID byname{const_cast<GUID*>(&PS_PUBLIC_STRINGS), MNID_STRING, {}};
  byname.Kind.lpwstrName = name.data();
  MAPINAMEID bylid{const_cast<GUID*>(&PSETID_Address), MNID_ID, {}};
  bylid.Kind.lID = 0x8054;
  LPMAPINAMEID names[] = {&byname, &bylid};

  MapiBuffer<SPropTagArray> tags;
  // Without MAPI_CREATE an unregistered name gets a PT_ERROR tag and the call returns a warning,
  // which is still a success code, so the array is filled. This relies on a store in which
  // "objectid" has not been used yet.
  EXPECT_EQ(readonly->GetIDsFromNames(2, names, 0, tags.put()), MAPI_W_ERRORS_RETURNED);
  EXPECT_EQ(PROP_TYPE(tags->aulPropTag[0]), PT_ERROR);
  ASSERT_EQ(readonly->GetIDsFromNames(2, names, MAPI_CREATE, tags.put()), S_OK);
  const ULONG first = tags->aulPropTag[0], second = tags->aulPropTag[1];
  EXPECT_GE(PROP_ID(first), MIN_NAMED_PROP_ID);
  EXPECT_NE(PROP_ID(first), PROP_ID(second));

  // The same ids in another session and on another kind of object.
  auto other = env().Logon();
  auto other_store = StoreEnv::OpenDefaultStore(other.get());
  auto msg = CreateSavedMessage(env().Special(PR_IPM_TASK_ENTRYID, other_store.get()).get(), "t");
  // MAPI_CREATE is left out here, so S_OK can come about only if the names were registered before,
  // through the read-only folder in the first session.
  ASSERT_EQ(msg->GetIDsFromNames(2, names, 0, tags.put()), S_OK);
  EXPECT_EQ(tags->aulPropTag[0], first);
  EXPECT_EQ(tags->aulPropTag[1], second);

  // And back from ids to names.
  SizedSPropTagArray(2, ids) = {2, {PROP_TAG(PT_STRING8, PROP_ID(first)), PROP_TAG(PT_MV_BINARY, PROP_ID(second))}};
  LPSPropTagArray ids_ptr = reinterpret_cast<LPSPropTagArray>(&ids);
  ULONG count = 0;
  LPMAPINAMEID* back = nullptr;
  ASSERT_EQ(msg->GetNamesFromIDs(&ids_ptr, nullptr, 0, &count, &back), S_OK);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(*back[0]->lpguid, PS_PUBLIC_STRINGS);
  EXPECT_EQ(back[0]->ulKind, MNID_STRING);
  EXPECT_EQ(std::wstring(back[0]->Kind.lpwstrName), name);
  EXPECT_EQ(*back[1]->lpguid, PSETID_Address);
  EXPECT_EQ(back[1]->Kind.lID, 0x8054);
  // The array and the names it points to are released by this one call, so the checks on them have
  // to come before it.
  MAPIFreeBuffer(back);
}

TEST_F(StoreApi, ProfilesSessionsAndTheGlobalProfileSection) {
  ComPtr<IProfAdmin> admin;
  ASSERT_EQ(MAPIAdminProfiles(0, admin.put()), S_OK);
  // The fixture has already created a profile of this name, and a second one is refused.
  EXPECT_EQ(admin->CreateProfile(const_cast<char*>("cvtest"), nullptr, 0, 0), MAPI_E_COLLISION);
  // Names are data: none of these reaches a path or a statement.
  const char* odd[] = {"../../escape", "x'; DROP TABLE profiles; --", "a/b\\c", "Ünïcödé ✓"};
  for (const char* name : odd) EXPECT_EQ(admin->CreateProfile(const_cast<char*>(name), nullptr, 0, 0), S_OK) << name;
  ComPtr<IMAPITable> table;
  ASSERT_EQ(admin->GetProfileTable(0, table.put()), S_OK);
  auto rows = AllRows(table.get(), {PR_DISPLAY_NAME, PR_DEFAULT_PROFILE});
  // The fixture's profile and the four odd names make five rows. They are expected in order of
  // creation, so rows[2] is the second odd name, and the first profile is the default.
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_STREQ(rows[0].lpProps[0].Value.lpszA, "cvtest");
  EXPECT_TRUE(rows[0].lpProps[1].Value.b);
  EXPECT_STREQ(rows[2].lpProps[0].Value.lpszA, "x'; DROP TABLE profiles; --");
  EXPECT_FALSE(rows[2].lpProps[1].Value.b);
  const auto root = cvplatform::mapi::ProfilesRoot();
  for (const char* name : odd) {
    auto file = cvplatform::mapi::DefaultStoreFile(name);
    ASSERT_TRUE(file) << name;
    // Each store file must lie exactly two levels below the root, in a directory of its own. A
    // name such as "../../escape", if used as a path, would end up elsewhere.
    EXPECT_EQ(file->parent_path().parent_path(), root) << name;
  }

  // Many sessions on one profile; each answers its profile name.
  for (const char* name : {"cvtest", "Ünïcödé ✓"}) {
    ComPtr<IMAPISession> s;
    ASSERT_EQ(MAPILogonEx(0, const_cast<char*>(name), nullptr, kWorkerLogonFlags, s.put()), S_OK);
    ComPtr<IProfSect> sect;
    ASSERT_EQ(s->OpenProfileSection(const_cast<MAPIUID*>(&pbGlobalProfileSectionGuid), nullptr, MAPI_MODIFY,
                                    sect.put()),
              S_OK);
    EXPECT_EQ(ReadStr(sect.get(), PR_PROFILE_NAME), name);
    auto store = StoreEnv::OpenDefaultStore(s.get());
    ASSERT_TRUE(store);
    MapiBuffer<SPropValue> def;
    // The flag belongs to the store within its own profile, so it is true for both profiles
    // although just one of them is the default profile.
    ASSERT_EQ(HrGetOneProp(store.get(), PR_DEFAULT_STORE, def.put()), S_OK);
    EXPECT_TRUE(def->Value.b);
  }
  ComPtr<IMAPISession> none;
  EXPECT_EQ(MAPILogonEx(0, const_cast<char*>("nobody"), nullptr, kWorkerLogonFlags, none.put()),
            MAPI_E_LOGON_FAILED);
  ComPtr<IMAPISession> by_default;
  // With no profile name, MAPI_USE_DEFAULT picks the default profile; an unknown name, as above,
  // does not fall back to it.
  ASSERT_EQ(MAPILogonEx(0, nullptr, nullptr, MAPI_USE_DEFAULT, by_default.put()), S_OK);
  EXPECT_EQ(admin->DeleteProfile(const_cast<char*>("a/b\\c"), 0), S_OK);
  EXPECT_EQ(admin->DeleteProfile(const_cast<char*>("a/b\\c"), 0), MAPI_E_NOT_FOUND);
  // Deleting the profile whose name contains separators must leave the shared database in the root
  // alone.
  EXPECT_TRUE(std::filesystem::exists(root / "profiles.db"));
}

TEST_F(StoreApi, OneOffEntriesHaveThePublishedLayout) {
  ComPtr<IAddrBook> book;
  ASSERT_EQ(session()->OpenAddressBook(0, nullptr, 0, book.put()), S_OK);
  ULONG cb = 0;
  MapiBuffer<ENTRYID> eid;
  ASSERT_EQ(book->CreateOneOff(const_cast<char*>("Anna B"), const_cast<char*>("SMTP"),
                               const_cast<char*>("anna@example.org"), MAPI_SEND_NO_RICH_INFO, &cb, eid.put()),
            S_OK);
  const uint8_t head[] = {0, 0, 0, 0, 0x81, 0x2B, 0x1F, 0xA4, 0xBE, 0xA3, 0x10, 0x19,
                          0x9D, 0x6E, 0x00, 0xDD, 0x01, 0x0F, 0x54, 0x02, 0, 0, 0x01, 0x00};
  // The zero bytes are added one by one, because a string built from a literal would end at the
  // first zero inside it.
  const std::string tail = std::string("Anna B") + '\0' + "SMTP" + '\0' + "anna@example.org" + '\0';
  // The size is exact, with no padding: 24 bytes of head, then 7, 5 and 17 bytes for the three
  // texts with their terminators, 53 in all.
  ASSERT_EQ(cb, sizeof head + tail.size());
  const auto* b = reinterpret_cast<const uint8_t*>(eid.get());
  EXPECT_EQ(std::memcmp(b, head, sizeof head), 0);
  EXPECT_EQ(std::memcmp(b + sizeof head, tail.data(), tail.size()), 0);

  // Opening it gives the address back.
  ComPtr<IUnknown> unk;
  ULONG type = 0;
  ASSERT_EQ(book->OpenEntry(cb, eid.get(), nullptr, 0, &type, unk.put()), S_OK);
  EXPECT_EQ(type, MAPI_MAILUSER);
  // The object type says that this is a mail user, so the pointer is cast to that interface first
  // and converted to its base IMAPIProp from there.
  ComPtr<IMAPIProp> user(static_cast<IMAPIProp*>(static_cast<IMailUser*>(unk.detach())));
  EXPECT_EQ(ReadStr(user.get(), PR_EMAIL_ADDRESS), "anna@example.org");

  // Unicode form: UTF-16LE texts and the high bit of byte 23.
  std::wstring wname = L"Zoë", wtype = L"SMTP", waddr = L"z@x.de";
  MapiBuffer<ENTRYID> weid;
  // With MAPI_UNICODE the parameters declared as LPSTR really point to wide strings, hence the
  // casts.
  ASSERT_EQ(book->CreateOneOff(reinterpret_cast<LPSTR>(wname.data()), reinterpret_cast<LPSTR>(wtype.data()),
                               reinterpret_cast<LPSTR>(waddr.data()), MAPI_UNICODE, &cb, weid.put()),
            S_OK);
  const auto* w = reinterpret_cast<const uint8_t*>(weid.get());
  EXPECT_EQ(w[23] & 0x80, 0x80);
  // The texts begin after the 24 bytes of head. At two bytes for each unit, Z is at 24, o at 26
  // and ë at 28, with the low byte first.
  EXPECT_EQ(w[24], 'Z');
  EXPECT_EQ(w[28], 0xEB);  // ë as one UTF-16 unit
  EXPECT_EQ(w[29], 0x00);
}

TEST_F(StoreApi, RecipientsResolveNameAndWrappedMemberIds) {
  ComPtr<IAddrBook> book;
  ASSERT_EQ(session()->OpenAddressBook(0, nullptr, 0, book.put()), S_OK);
  // Two entries: one with an entry id already (stays as it is), one bare.
  LPADRLIST list = nullptr;
  ASSERT_EQ(MAPIAllocateBuffer(static_cast<ULONG>(CbNewADRLIST(2)), reinterpret_cast<void**>(&list)), S_OK);
  AdrListPtr holder(list);
  list->cEntries = 2;
  for (ULONG i = 0; i < 2; ++i) {
    // MAPI wants the property array of each row in a block of its own, not chained to the list,
    // because ResolveName may free a row's array and put a larger one in its place.
    ASSERT_EQ(MAPIAllocateBuffer(sizeof(SPropValue) * 3, reinterpret_cast<void**>(&list->aEntries[i].rgPropVals)),
              S_OK);
  }
  ULONG cb = 0;
  LPENTRYID oneoff = nullptr;
  ASSERT_EQ(book->CreateOneOff(const_cast<char*>("Bob"), const_cast<char*>("SMTP"), const_cast<char*>("bob@x.org"),
                               MAPI_SEND_NO_RICH_INFO, &cb, &oneoff),
            S_OK);
  ADRENTRY& first = list->aEntries[0];
  first.cValues = 3;
  first.rgPropVals[0].ulPropTag = PR_DISPLAY_NAME;
  first.rgPropVals[0].Value.lpszA = const_cast<char*>("Bob");
  first.rgPropVals[1].ulPropTag = PR_RECIPIENT_TYPE;
  first.rgPropVals[1].Value.l = MAPI_TO;
  first.rgPropVals[2].ulPropTag = PR_ENTRYID;
  first.rgPropVals[2].Value.bin = {cb, reinterpret_cast<LPBYTE>(oneoff)};
  ADRENTRY& second = list->aEntries[1];
  second.cValues = 2;
  second.rgPropVals[0].ulPropTag = PR_DISPLAY_NAME;
  second.rgPropVals[0].Value.lpszA = const_cast<char*>("carl@x.org");
  second.rgPropVals[1].ulPropTag = PR_RECIPIENT_TYPE;
  second.rgPropVals[1].Value.l = MAPI_BCC;
  // The pointer is kept to show that a row which already has an entry id is left as it is and does
  // not get a new array.
  LPSPropValue kept = first.rgPropVals;
  ASSERT_EQ(book->ResolveName(0, 0, nullptr, list), S_OK);
  EXPECT_EQ(first.rgPropVals, kept);
  // The variable is a reference to the row, so it sees the array and the count as they are after
  // resolving. The row came with two properties and no entry id.
  EXPECT_TRUE(PpropFindProp(second.rgPropVals, second.cValues, PR_ENTRYID));
  EXPECT_STREQ(PpropFindProp(second.rgPropVals, second.cValues, PR_EMAIL_ADDRESS)->Value.lpszA, "carl@x.org");

  auto msg = CreateSavedMessage(env().Special(PR_IPM_APPOINTMENT_ENTRYID).get(), "meeting");
  ASSERT_EQ(msg->ModifyRecipients(MODRECIP_ADD, list), S_OK);
  // The first row points into this block, so it may be freed only after the last call that takes
  // the list.
  MAPIFreeBuffer(oneoff);
  ComPtr<IMAPITable> table;
  ASSERT_EQ(msg->GetRecipientTable(MAPI_DEFERRED_ERRORS, table.put()), S_OK);
  auto rows = AllRows(table.get(), {PR_ROWID, PR_DISPLAY_NAME, PR_RECIPIENT_TYPE});
  ASSERT_EQ(rows.size(), 2u) << "the pending recipients show";
  // Remove the first by its row id, then save and read back.
  SPropValue rowid{};
  rowid.ulPropTag = PR_ROWID;
  rowid.Value.l = rows[0].lpProps[0].Value.l;
  // The row id by itself names the recipient to remove. This list lives on the stack and must not
  // be passed to a MAPI free function.
  ADRLIST remove{1, {{0, 1, &rowid}}};
  ASSERT_EQ(msg->ModifyRecipients(MODRECIP_REMOVE, &remove), S_OK);
  ASSERT_EQ(msg->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
  auto again = env().OpenMessage(EntryIdOf(msg.get()));
  ASSERT_EQ(again->GetRecipientTable(0, table.put()), S_OK);
  rows = AllRows(table.get(), {PR_DISPLAY_NAME, PR_RECIPIENT_TYPE});
  // Two recipients less the removed one leave the second, still with its BCC type, which shows
  // that the removal went by row id and survived the save.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_STREQ(rows[0].lpProps[0].Value.lpszA, "carl@x.org");
  EXPECT_EQ(rows[0].lpProps[1].Value.l, static_cast<LONG>(MAPI_BCC));

  // A wrapped member id opens the contact it points to.
  auto contact = CreateSavedMessage(contacts_.get(), "Dora");
  auto cid = EntryIdOf(contact.get());
  // The wrapper is 4 zero bytes, the 16-byte identifier and one type byte. The contact's complete
  // entry id therefore starts at offset 21.
  std::vector<uint8_t> wrapped(4, 0);
  wrapped.insert(wrapped.end(), WRAPPED_CONTACT_ENTRY_UID.ab, WRAPPED_CONTACT_ENTRY_UID.ab + 16);
  wrapped.push_back(0xD3);
  wrapped.insert(wrapped.end(), cid.begin(), cid.end());
  ComPtr<IUnknown> unk;
  ULONG type = 0;
  ASSERT_EQ(session()->OpenEntry(static_cast<ULONG>(wrapped.size()), reinterpret_cast<LPENTRYID>(wrapped.data()),
                                 nullptr, MAPI_DEFERRED_ERRORS, &type, unk.put()),
            S_OK);
  EXPECT_EQ(type, MAPI_MESSAGE);
  ComPtr<IMessage> opened(static_cast<IMessage*>(unk.detach()));
  EXPECT_EQ(ReadStr(opened.get(), PR_SUBJECT), "Dora");
}

TEST_F(StoreApi, MalformedAndForeignEntryIdsAreRefusedNotCrashed) {
  auto good = EntryIdOf(CreateSavedMessage(contacts_.get(), "m").get());
  std::vector<std::vector<uint8_t>> cases = {
      {0x01},
      std::vector<uint8_t>(3, 0),
      std::vector<uint8_t>(good.begin(), good.end() - 1),  // one byte short
      std::vector<uint8_t>(100000, 0xAB),
  };
  auto foreign = good;
  // XOR with 0xFF changes the byte whatever it held, so the copy is sure to differ from the good
  // id. Byte 5 lies in the 16-byte identifier that follows the four flag bytes of an entry id.
  foreign[5] ^= 0xFF;  // another store
  cases.push_back(foreign);
  auto unknown = good;
  unknown.back() ^= 0xFF;  // this store, no such object
  cases.push_back(unknown);
  // The header is complete here, but the inner entry id is a single byte long.
  std::vector<uint8_t> wrapped(4, 0);
  wrapped.insert(wrapped.end(), WRAPPED_CONTACT_ENTRY_UID.ab, WRAPPED_CONTACT_ENTRY_UID.ab + 16);
  wrapped.push_back(0xC3);
  wrapped.push_back(0x00);
  cases.push_back(wrapped);
  std::vector<uint8_t> oneoff(4, 0);
  oneoff.insert(oneoff.end(), MAPI_ONE_OFF_UID.ab, MAPI_ONE_OFF_UID.ab + 16);
  oneoff.insert(oneoff.end(), {0, 0, 0, 0x80, 'a', 0});  // unicode, cut short
  cases.push_back(oneoff);

  // Either code is accepted, since the calls may judge the same id differently. Anything else
  // fails the test, S_OK included.
  auto ok_result = [](HRESULT hr) { return hr == MAPI_E_NOT_FOUND || hr == MAPI_E_INVALID_ENTRYID; };
  // Eight ids go through six calls each. The size is printed to tell the cases apart, though the
  // ids changed in one byte share the size of the good one.
  for (auto& c : cases) {
    auto* eid = reinterpret_cast<LPENTRYID>(c.data());
    const ULONG cb = static_cast<ULONG>(c.size());
    ComPtr<IUnknown> unk;
    ULONG type = 0;
    EXPECT_TRUE(ok_result(store()->OpenEntry(cb, eid, nullptr, 0, &type, unk.put()))) << c.size();
    EXPECT_TRUE(ok_result(session()->OpenEntry(cb, eid, nullptr, 0, &type, unk.put()))) << c.size();
    EXPECT_TRUE(ok_result(contacts_->DeleteFolder(cb, eid, 0, nullptr, DEL_FOLDERS))) << c.size();
    SBinary bin{cb, c.data()};
    ENTRYLIST list{1, &bin};
    EXPECT_TRUE(ok_result(contacts_->DeleteMessages(&list, 0, nullptr, 0))) << c.size();
    EXPECT_TRUE(ok_result(store()->AbortSubmit(cb, eid, 0))) << c.size();
    ComPtr<IMsgStore> s;
    EXPECT_TRUE(ok_result(session()->OpenMsgStore(0, cb, eid, nullptr, 0, s.put()))) << c.size();
  }
  // The delete calls above ran with ids one byte away from this one, so opening it also shows that
  // none of them hit the real message.
  EXPECT_TRUE(env().OpenMessage(good)) << "the good one still opens";
}

TEST_F(StoreApi, GetLastErrorDescribesTheLastFailure) {
  HRESULT hr = S_OK;
  auto ipm = env().Special(PR_IPM_SUBTREE_ENTRYID);
  CreateSubfolder(ipm.get(), "Twice");
  // The name is taken by now, so this call fails. The error is then asked from the same folder
  // object, and its text must mention both the folder name and that it exists.
  CreateSubfolder(ipm.get(), "Twice", &hr);
  ASSERT_EQ(hr, MAPI_E_COLLISION);
  MapiBuffer<MAPIERROR> err;
  ASSERT_EQ(ipm->GetLastError(hr, 0, err.put()), S_OK);
  ASSERT_TRUE(err);
  EXPECT_NE(std::string(err->lpszError).find("Twice"), std::string::npos);
  EXPECT_NE(std::string(err->lpszError).find("exists"), std::string::npos);
  // No call on the session has failed in this test, so the text comes from the code that is passed
  // in.
  ASSERT_EQ(session()->GetLastError(MAPI_E_NOT_FOUND, 0, err.put()), S_OK);
  ASSERT_TRUE(err);
  // For a code without a text the call still returns S_OK, but with a null pointer. Callers have
  // to test the pointer before they read the message.
  ASSERT_EQ(session()->GetLastError(MakeHResult(0x80041234), 0, err.put()), S_OK);
  EXPECT_FALSE(err) << "no text for an unknown code";
}

TEST(MapiBuffers, MoreBlocksAreFreedWithTheirParent) {
  void* parent = nullptr;
  ASSERT_EQ(MAPIAllocateBuffer(16, &parent), S_OK);
  for (int i = 0; i < 10; ++i) {
    void* more = nullptr;
    ASSERT_EQ(MAPIAllocateMore(100, parent, &more), S_OK);
    // All 100 bytes are written, so that a memory checker can notice a block that is too short.
    std::memset(more, i, 100);
  }
  EXPECT_EQ(MAPIFreeBuffer(parent), S_OK);  // the leak checker sees the rest
  // Freeing null succeeds, so cleanup code need not check its pointer first.
  EXPECT_EQ(MAPIFreeBuffer(nullptr), S_OK);
}

}  // namespace
