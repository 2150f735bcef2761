// Recipients and distribution-list members: the entry layouts byte for byte,
// then the functions against a temporary store.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/mapi/Unit_Mapi.h"
#include "support/debug_lines.h"
#include "support/memory_message.h"
#include "support/store_fixture.h"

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

// The one-off entry of "Ann", "SMTP", "ann@x.org" as 8-bit strings with the
// no-rich-info flag, byte for byte.
const std::vector<BYTE> kAnnOneOff = Bytes({0x00, 0x00, 0x00, 0x00, 0x81, 0x2B, 0x1F, 0xA4, 0xBE, 0xA3, 0x10, 0x19,
                                            0x9D, 0x6E, 0x00, 0xDD, 0x01, 0x0F, 0x54, 0x02, 0x00, 0x00, 0x01, 0x00,
                                            'A',  'n',  'n',  0x00, 'S',  'M',  'T',  'P',  0x00, 'a',  'n',  'n',
                                            '@',  'x',  '.',  'o',  'r',  'g',  0x00});

TEST(MemberEntries, OneOffEntry8Bit) {
  const std::vector<BYTE>& entry = kAnnOneOff;
  TOneOffEntry parsed;
  ASSERT_TRUE(parse_one_off_entry(entry.data(), static_cast<ULONG>(entry.size()), parsed));
  EXPECT_EQ(parsed.display_name, "Ann");
  EXPECT_EQ(parsed.address_type, "SMTP");
  EXPECT_EQ(parsed.address, "ann@x.org");
}

TEST(MemberEntries, OneOffEntryUtf16) {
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

TEST(MemberEntries, OneOffEntryBounds) {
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

TEST(MemberEntries, WrappedMemberEntry) {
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

// A one-off entry with UTF-16 strings.
std::vector<BYTE> Utf16OneOff(const std::u16string& name, const std::u16string& address) {
  std::vector<BYTE> entry = OneOffHeader(0x8001);
  for (const std::u16string& s : {name, std::u16string(u"SMTP"), address}) {
    for (char16_t unit : s) {
      entry.push_back(static_cast<BYTE>(unit));
      entry.push_back(static_cast<BYTE>(unit >> 8));
    }
    entry.push_back(0);
    entry.push_back(0);
  }
  return entry;
}

using Elements = std::vector<std::vector<BYTE>>;
using Texts = std::vector<std::string>;

class DistListMembers : public cvtest::StoreFixture {
 protected:
  struct Members {
    Texts names, addresses, slots, object_ids;
  };

  void SetUp() override {
    cvtest::StoreFixture::SetUp();
    contacts_ = env().Special(PR_IPM_CONTACT_ENTRYID);
    ASSERT_TRUE(contacts_);
  }

  ComPtr<IMessage> NewList() { return cvtest::CreateSavedMessage(contacts_.get(), "List"); }

  // A saved contact whose e-mail `slot` display name is "subject (address)".
  ComPtr<IMessage> NewContact(IMAPIFolder* folder, const std::string& subject, int slot, const std::string& address,
                              const std::string& objectid) {
    ComPtr<IMessage> contact = cvtest::CreateSavedMessage(folder, subject);
    if (!contact) return contact;
    cvtest::PutStr(contact.get(), PR_DISPLAY_NAME, subject);
    std::string display = subject + " (" + address + ")";
    PV value{};
    value.lpszA = display.data();
    set_named_prop_id(contact.get(), PSETID_Address, 0x8080 + 0x10 * (slot - 1), PT_STRING8, value);
    if (!objectid.empty()) set_named_string(contact.get(), "objectid", objectid);
    EXPECT_EQ(contact->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    return contact;
  }

  void Add(IMessage* list, const std::string& name, const std::string& address, IMessage* contact = nullptr,
           const std::string& slot = "0") {
    std::vector<uint8_t> eid = contact ? cvtest::EntryIdOf(contact) : std::vector<uint8_t>{};
    SBinary bin{static_cast<ULONG>(eid.size()), eid.data()};
    std::string subject;
    if (contact) get_string_prop(contact, PR_SUBJECT, subject);
    add_distlist_member(session(), list, name, address, contact ? &bin : nullptr, slot, subject);
  }

  Members Read(IMessage* list, Members members = {}) {
    get_distlist_members(session(), list, members.names, members.addresses, members.slots, members.object_ids);
    return members;
  }

  static Elements Get(IMessage* msg, LONG lid) {
    Elements out;
    MapiBuffer<SPropValue> value;
    if (!get_named_prop_id(msg, PSETID_Address, lid, PT_MV_BINARY, value)) return out;
    for (ULONG i = 0; i < value->Value.MVbin.cValues; ++i) {
      const SBinary& b = value->Value.MVbin.lpbin[i];
      out.emplace_back(b.lpb, b.lpb + b.cb);
    }
    return out;
  }

  static void Put(IMessage* msg, LONG lid, Elements elements) {
    std::vector<SBinary> bins;
    for (auto& e : elements) bins.push_back(SBinary{static_cast<ULONG>(e.size()), e.data()});
    PV value{};
    value.MVbin = SBinaryArray{static_cast<ULONG>(bins.size()), bins.data()};
    ASSERT_EQ(set_named_prop_id(msg, PSETID_Address, lid, PT_MV_BINARY, value), S_OK);
  }

  ComPtr<IMAPIFolder> contacts_;
};

TEST_F(DistListMembers, RoundTrip) {
  ComPtr<IMessage> bob = NewContact(contacts_.get(), "Bob", 2, "bob@x.org", "42");
  ComPtr<IMessage> cid = NewContact(contacts_.get(), "Cid", 1, "cid@x.org", "");
  ComPtr<IMessage> dan = NewContact(contacts_.get(), "Dan", 3, "dan@x.org", "43");
  ComPtr<IMessage> list = NewList();
  ASSERT_TRUE(bob && cid && dan && list);

  Add(list.get(), "Ann", "ann@x.org");
  Add(list.get(), "ignored", "bob@x.org", bob.get(), "2");
  Add(list.get(), "ignored", "cid@x.org", cid.get(), "1");
  Add(list.get(), "ignored", "dan@x.org", dan.get(), "3");
  Add(list.get(), "Eve", "eve@x.org", nullptr, "1");

  // The plain member is the same one-off in both properties, byte for byte;
  // a contact member is the wrapped entry: header, type byte, entry id.
  Elements one_offs = Get(list.get(), kLidDistListOneOffMembers);
  Elements members = Get(list.get(), kLidDistListMembers);
  ASSERT_EQ(one_offs.size(), 5u);
  ASSERT_EQ(members.size(), 5u);
  EXPECT_EQ(one_offs[0], kAnnOneOff);
  EXPECT_EQ(members[0], kAnnOneOff);
  std::vector<uint8_t> bob_eid = cvtest::EntryIdOf(bob.get());
  ASSERT_EQ(members[1].size(), 21 + bob_eid.size());
  EXPECT_EQ(members[1], make_wrapped_member_entry(2, bob_eid.data(), static_cast<ULONG>(bob_eid.size())));
  EXPECT_EQ(std::vector<BYTE>(members[1].begin(), members[1].begin() + 6), Bytes({0, 0, 0, 0, 0xC0, 0x91}));
  EXPECT_EQ(members[4], one_offs[4]);

  // Dan's contact disappears: the member falls back to its one-off.
  SBinary dan_eid{static_cast<ULONG>(cvtest::EntryIdOf(dan.get()).size()), nullptr};
  std::vector<uint8_t> dan_bytes = cvtest::EntryIdOf(dan.get());
  dan_eid.lpb = dan_bytes.data();
  ENTRYLIST doomed{1, &dan_eid};
  dan.reset();
  ASSERT_EQ(contacts_->DeleteMessages(&doomed, 0, nullptr, 0), S_OK);

  // Read into lists that already hold an element: new members are appended
  // and each contact's data lands on its own member.
  Members read = Read(list.get(), Members{{"old"}, {"old@x.org"}, {"0"}, {"7"}});
  EXPECT_EQ(read.names, (Texts{"old", "Ann", "Bob (bob@x.org)", "Cid (cid@x.org)", "Dan (dan@x.org)",
                               "Eve (eve@x.org)"}));
  EXPECT_EQ(read.addresses, (Texts{"old@x.org", "ann@x.org", "bob@x.org", "cid@x.org", "dan@x.org", "eve@x.org"}));
  // Cid's contact has no objectid: slot "0"; Dan's does not open: slot "3".
  EXPECT_EQ(read.slots, (Texts{"0", "0", "2", "0", "3", "0"}));
  EXPECT_EQ(read.object_ids, (Texts{"7", "0", "42", "0", "0", "0"}));
}

TEST_F(DistListMembers, MissingProperties) {
  ComPtr<IMessage> list = NewList();
  ASSERT_TRUE(list);
  const Members prefilled{{"n"}, {"a"}, {"0"}, {"0"}};

  // No one-off property: the lists stay as they were.
  Members read = Read(list.get(), prefilled);
  EXPECT_EQ(read.names, prefilled.names);
  EXPECT_EQ(read.object_ids, prefilled.object_ids);

  // The first member writes both properties with one element each.
  Add(list.get(), "Ann", "ann@x.org");
  EXPECT_EQ(Get(list.get(), kLidDistListOneOffMembers), Elements{kAnnOneOff});
  EXPECT_EQ(Get(list.get(), kLidDistListMembers), Elements{kAnnOneOff});
  read = Read(list.get());
  EXPECT_EQ(read.names, Texts{"Ann"});
  EXPECT_EQ(read.slots, Texts{"0"});
  EXPECT_EQ(read.object_ids, Texts{"0"});

  // One-offs without the members property: all four lists end empty.
  ASSERT_EQ(delete_named_prop_id(list.get(), PSETID_Address, kLidDistListMembers), S_OK);
  read = Read(list.get(), prefilled);
  EXPECT_TRUE(read.names.empty() && read.addresses.empty() && read.slots.empty() && read.object_ids.empty());

  // Clearing removes both.
  Add(list.get(), "Bob", "bob@x.org");
  clear_distlist_members(list.get());
  EXPECT_TRUE(Get(list.get(), kLidDistListOneOffMembers).empty());
  EXPECT_TRUE(Get(list.get(), kLidDistListMembers).empty());
}

// Malformed elements are read only within their bytes and add to none of the
// lists, so the members that follow keep their own data.
TEST_F(DistListMembers, MalformedElementsKeepTheListsInStep) {
  ComPtr<IMessage> bob = NewContact(contacts_.get(), "Bob", 2, "bob@x.org", "42");
  ComPtr<IMessage> list = NewList();
  ASSERT_TRUE(bob && list);
  std::vector<uint8_t> bob_eid = cvtest::EntryIdOf(bob.get());

  std::vector<BYTE> odd = Utf16OneOff(u"Odd", u"odd@x.org");
  odd.pop_back();  // the last zero unit loses a byte
  std::vector<BYTE> bob_one_off = Utf16OneOff(u"J\u00f6rg", u"bob@x.org");
  std::vector<BYTE> cid_one_off = Utf16OneOff(u"Cid", u"cid@x.org");
  std::vector<BYTE> short_wrapped(kAnnOneOff.begin(), kAnnOneOff.begin() + 15);
  short_wrapped[4] = 0xC0;
  Put(list.get(), kLidDistListOneOffMembers,
      {kAnnOneOff, std::vector<BYTE>(kAnnOneOff.begin(), kAnnOneOff.begin() + 24), odd, bob_one_off, cid_one_off});
  // The members array is shorter: Cid has no member element.
  Put(list.get(), kLidDistListMembers,
      {short_wrapped, Bytes({0xC0}), odd,
       make_wrapped_member_entry(2, bob_eid.data(), static_cast<ULONG>(bob_eid.size()))});

  Members read = Read(list.get());
  EXPECT_EQ(read.names, (Texts{"Ann", "J\xC3\xB6rg", "Cid"}));
  EXPECT_EQ(read.addresses, (Texts{"ann@x.org", "bob@x.org", "cid@x.org"}));
  EXPECT_EQ(read.slots, (Texts{"0", "2", "0"}));
  EXPECT_EQ(read.object_ids, (Texts{"0", "42", "0"}));
}

// Appending copies the old elements without running past the shorter array;
// both arrays come out with the one-off property's count plus one.
TEST_F(DistListMembers, AppendToArraysOfDifferentLengths) {
  std::vector<BYTE> bob = Utf16OneOff(u"Bob", u"bob@x.org");
  ComPtr<IMessage> list = NewList();
  ASSERT_TRUE(list);

  Put(list.get(), kLidDistListOneOffMembers, {kAnnOneOff, bob});
  Put(list.get(), kLidDistListMembers, {kAnnOneOff});
  Add(list.get(), "Cid", "cid@x.org");
  Elements one_offs = Get(list.get(), kLidDistListOneOffMembers);
  Elements members = Get(list.get(), kLidDistListMembers);
  ASSERT_EQ(one_offs.size(), 3u);
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[1], bob);
  EXPECT_EQ(members[2], one_offs[2]);
  EXPECT_EQ(Read(list.get()).names, (Texts{"Ann", "Bob", "Cid"}));

  // A longer members array is cut to the one-off count.
  Put(list.get(), kLidDistListOneOffMembers, {kAnnOneOff});
  Put(list.get(), kLidDistListMembers, {kAnnOneOff, bob, bob});
  Add(list.get(), "Cid", "cid@x.org");
  EXPECT_EQ(Get(list.get(), kLidDistListOneOffMembers).size(), 2u);
  EXPECT_EQ(Get(list.get(), kLidDistListMembers).size(), 2u);
  EXPECT_EQ(Read(list.get()).names, (Texts{"Ann", "Cid"}));

  // Members without one-offs read as an empty list: nothing old is kept.
  ASSERT_EQ(delete_named_prop_id(list.get(), PSETID_Address, kLidDistListOneOffMembers), S_OK);
  Add(list.get(), "Ann", "ann@x.org");
  EXPECT_EQ(Get(list.get(), kLidDistListMembers), Elements{kAnnOneOff});

  // A contact with a slot that has no type byte is stored as the plain one-off.
  ComPtr<IMessage> contact = NewContact(contacts_.get(), "Dan", 1, "dan@x.org", "9");
  Add(list.get(), "Dan", "dan@x.org", contact.get(), "0");
  members = Get(list.get(), kLidDistListMembers);
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[1], Get(list.get(), kLidDistListOneOffMembers)[1]);
}

// A member add whose save fails says so, in its result and in a line; the
// members stay written on the open list for the caller's own save.
TEST_F(DistListMembers, AFailedSaveIsReportedNotTakenAsDone) {
  ComPtr<cvtest::MemoryMessage> list = cvtest::MemoryMessage::Create();
  cvtest::DebugLines log;
  EXPECT_EQ(add_distlist_member(session(), list.get(), "Ann", "ann@x.org", nullptr, "0", ""), S_OK);
  list->SetSaveFailure(MAPI_E_DISK_ERROR);
  EXPECT_EQ(add_distlist_member(session(), list.get(), "Bob", "bob@x.org", nullptr, "0", ""), MAPI_E_DISK_ERROR);
  EXPECT_EQ(log.Take(), (std::vector<std::string>{"The member bob@x.org could not be added to the list: " +
                                                  std::to_string(static_cast<int32_t>(MAPI_E_DISK_ERROR))}));
  EXPECT_EQ(Read(list.get()).addresses, (Texts{"ann@x.org", "bob@x.org"}));
  EXPECT_EQ(add_distlist_member(nullptr, list.get(), "Cid", "cid@x.org", nullptr, "0", ""), MAPI_E_INVALID_PARAMETER);
}

TEST_F(DistListMembers, FindMemberContact) {
  ComPtr<IMAPIFolder> subtree = env().Special(PR_IPM_SUBTREE_ENTRYID);
  ComPtr<IMAPIFolder> sub = cvtest::CreateSubfolder(contacts_.get(), "Sub");
  ComPtr<IMAPIFolder> trash = env().Special(PR_IPM_WASTEBASKET_ENTRYID);
  ASSERT_TRUE(subtree && sub && trash);
  // The same name with another address comes first; the match lies deeper.
  ASSERT_TRUE(NewContact(contacts_.get(), "Bob", 1, "other@x.org", ""));
  ComPtr<IMessage> bob = NewContact(sub.get(), "Bob", 2, "bob@x.org", "42");
  ComPtr<IMessage> zed = NewContact(trash.get(), "Zed", 1, "zed@x.org", "");
  ASSERT_TRUE(bob && zed);
  const std::string trash_key = get_entryid_hex(trash.get());

  ComPtr<IMessage> found;
  find_distlist_member_contact(subtree.get(), PR_DISPLAY_NAME, found, trash_key, "Bob", "bob@x.org");
  ASSERT_TRUE(found);
  EXPECT_EQ(get_entryid_hex(found.get()), get_entryid_hex(bob.get()));

  find_distlist_member_contact(subtree.get(), PR_DISPLAY_NAME, found, trash_key, "bob", "bob@x.org");
  EXPECT_FALSE(found);
  find_distlist_member_contact(subtree.get(), PR_DISPLAY_NAME, found, trash_key, "Bob", "nobody@x.org");
  EXPECT_FALSE(found);
  // The left-out folder is not searched.
  find_distlist_member_contact(subtree.get(), PR_DISPLAY_NAME, found, trash_key, "Zed", "zed@x.org");
  EXPECT_FALSE(found);
  find_distlist_member_contact(subtree.get(), PR_DISPLAY_NAME, found, "", "Zed", "zed@x.org");
  EXPECT_TRUE(found);
}

class Recipients : public cvtest::StoreFixture {};

TEST_F(Recipients, SortedIntoListsAndRemoved) {
  ComPtr<IMessage> msg = cvtest::CreateSavedMessage(env().Special(PR_IPM_APPOINTMENT_ENTRYID).get(), "Meeting");
  ASSERT_TRUE(msg);
  struct Add {
    const char* name;
    const char* address;
    ULONG type;
    const char* status;
    bool organizer;
    bool bcc;
  } adds[] = {
      {"Org", "org@x.org", MAPI_MAILUSER, "accept", true, false},
      {"U1", "u1@x.org", MAPI_MAILUSER, "accept", false, false},
      {"U2", "u2@x.org", MAPI_MAILUSER, "decline", false, false},
      {"U3", "u3@x.org", MAPI_MAILUSER, "Accept", false, false},
      {"Team", "team@x.org", MAPI_DISTLIST, "", false, false},
      {"Room", "room@x.org", MAPI_MAILUSER, "", false, true},
      {"Staff", "staff@x.org", MAPI_DISTLIST, "", false, true},
  };
  for (const Add& a : adds) add_recipient(msg.get(), session(), a.name, a.address, a.type, a.status, a.organizer, a.bcc);

  Texts users, lists, resources, bcc_lists;
  get_recipients(msg.get(), users, lists, resources, bcc_lists);
  EXPECT_EQ(users, (Texts{"u1@x.org", "accept", "u2@x.org", "decline", "u3@x.org", "none"}));
  EXPECT_EQ(lists, Texts{"Team"});
  EXPECT_EQ(resources, (Texts{"room@x.org", "staff@x.org"}));
  EXPECT_EQ(bcc_lists, Texts{"Staff"});
  EXPECT_EQ(get_organizer_address(msg.get()), "org@x.org");

  // The rows as stored: flags, track status and the one-off entry id.
  ComPtr<IMAPITable> table;
  ASSERT_EQ(msg->GetRecipientTable(0, table.put()), S_OK);
  RowSetPtr rows = cvtest::AllRows(
      table.get(), {PR_DISPLAY_NAME, PR_RECIPIENT_FLAGS, PR_RECIPIENT_TRACKSTATUS, PR_ENTRYID, PR_ADDRTYPE});
  ASSERT_EQ(rows.size(), 7u);
  for (ULONG i = 0; i < rows.size(); ++i) {
    const SPropValue* p = rows[i].lpProps;
    ASSERT_EQ(p[0].ulPropTag, PR_DISPLAY_NAME);
    EXPECT_STREQ(p[0].Value.lpszA, adds[i].name);
    EXPECT_EQ(p[1].Value.l, adds[i].organizer ? 3 : 1);
    LONG track = std::string(adds[i].status) == "accept" ? 3 : std::string(adds[i].status) == "decline" ? 4 : 0;
    EXPECT_EQ(p[2].Value.l, track) << adds[i].name;
    EXPECT_STREQ(p[4].Value.lpszA, "SMTP");
    TOneOffEntry entry;
    ASSERT_EQ(p[3].ulPropTag, PR_ENTRYID);
    ASSERT_TRUE(parse_one_off_entry(p[3].Value.bin.lpb, p[3].Value.bin.cb, entry));
    EXPECT_EQ(entry.display_name, adds[i].name);
    EXPECT_EQ(entry.address, adds[i].address);
  }

  remove_all_recipients(msg.get());
  ASSERT_EQ(msg->GetRecipientTable(0, table.put()), S_OK);
  ULONG count = 99;
  ASSERT_EQ(table->GetRowCount(0, &count), S_OK);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(get_organizer_address(msg.get()), "");
  cvtest::PutStr(msg.get(), PR_SENDER_EMAIL_ADDRESS, "sender@x.org");
  EXPECT_EQ(get_organizer_address(msg.get()), "sender@x.org");
}

}  // namespace
