// The contact wrapper: its fields, the clear pass, dates, saves, e-mail slots
// and the composed fields, on an in-memory message that records every save.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/Unit_GLOBALVARIABLE.h"
#include "core/Unit_TimeZone.h"
#include "core/items/TLibOlContact.h"
#include "core/mapi/Unit_Mapi.h"
#include "support/debug_lines.h"
#include "support/memory_message.h"
#include "support/store_fixture.h"

namespace {

using cvtest::MemoryFolder;
using cvtest::MemoryMessage;
using cvtest::MemorySession;
using F = TContactFieldId;

// One hour east of UTC in winter, two in summer.
const std::string kBerlin = "W. Europe Standard Time";

using cvtest::KeywordsTag;
using cvtest::PutLong;
using cvtest::PutStr;
using cvtest::ReadBinary;
using cvtest::ReadMvLong;
using cvtest::ReadStr;

// The raw value, for presence checks; null when absent.
MapiBuffer<SPropValue> Prop(IMAPIProp* obj, ULONG tag) {
  // HrGetOneProp fails when the property is missing, and the reset then guarantees a null result
  // whatever the call left behind. Tests can therefore put the result straight into EXPECT_FALSE
  // to prove that a property does not exist, which reading its text would not show as plainly.
  MapiBuffer<SPropValue> v;
  if (FAILED(HrGetOneProp(obj, tag, v.put()))) v.reset();
  return v;
}

// A named property has no fixed tag: MAPI maps the property set and the lid to an id at run time.
// The tag is therefore resolved against the very object that is read or written, and the loops
// below that create a message per case ask for it again each time.
ULONG AddressTag(IMAPIProp* obj, LONG lid, ULONG type) { return cvtest::IdTag(obj, PSETID_Address, lid, type); }
// An absent property and an empty list both come back as an empty vector, so use this to check
// contents, not presence.
std::vector<std::string> MvStr(IMAPIProp* obj, ULONG tag) { return cvtest::ReadMvStr(obj, tag).value_or(std::vector<std::string>{}); }
// An absent date reads as 0, which differs from each stored time the tests expect.
uint64_t FileTimeOf(IMAPIProp* obj, ULONG tag) { return cvtest::ReadFileTime(obj, tag).value_or(0); }

// FILETIME of a UTC date-time given as server milliseconds.
uint64_t FileTimeOfMs(int64_t ms) { return static_cast<uint64_t>(ms * 10000 + 116444736000000000LL); }

// The UTF-16LE string at `offset` up to its zero unit; `offset` moves past it.
std::u16string WideString(const std::vector<BYTE>& bytes, size_t& offset) {
  std::u16string s;
  // Asking for offset + 1 keeps the read inside the buffer: a single odd byte at the end is
  // neither read nor skipped, so a caller that compares its offset with the size notices it.
  while (offset + 1 < bytes.size()) {
    char16_t c = static_cast<char16_t>(bytes[offset] | (bytes[offset + 1] << 8));
    // The offset moves before the zero test, so the terminator is consumed too and the next call
    // starts at the next string. Three calls in a row read the name, the type and the address of a
    // one-off entry.
    offset += 2;
    if (c == 0) break;
    s += c;
  }
  return s;
}

class ContactTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The zone name is a global that outlives the test. It is saved here and put back in TearDown,
    // otherwise later tests in the same process would convert their dates with the Berlin offsets.
    saved_zone_ = TimeZoneName.Get();
    TimeZoneName.Set(kBerlin);
  }
  void TearDown() override { TimeZoneName.Set(saved_zone_); }

  IMessage* msg() const { return message_.get(); }
  ULONG Addr(LONG lid, ULONG type = PT_STRING8) const { return AddressTag(msg(), lid, type); }
  std::string Get(TLibOlContact& c, F id) {
    // The start value shows whether GetField writes its result at all. A field that is absent has
    // to come back as an empty string; if GetField merely returned early, the caller would see
    // "unchanged" and the comparison would fail.
    std::string text = "unchanged";
    c.GetField(id, text);
    return text;
  }

  // googletest builds a new fixture object for each test, so each one starts with an empty message
  // without recorded saves and with a session whose address book has no calls yet.
  ComPtr<MemoryMessage> message_ = MemoryMessage::Create();
  ComPtr<MemorySession> session_ = MemorySession::Create();

 private:
  std::string saved_zone_;
};

// --- Fields -------------------------------------------------------------------

// A value per field of the table; dates are stored one hour earlier (winter,
// one hour east of UTC) and read back as set.
std::string SampleValue(const TContactField& f) {
  switch (f.kind) {
    case TContactFieldKind::Date:
      // Both values are whole seconds because the date fields drop the milliseconds below a
      // second; a finer value would not read back as it was set.
      return f.id == F::Birthday ? "631152000000" : "946684800000";  // 1990-01-01, 2000-01-01
    case TContactFieldKind::Categories:
      return "a;b";
    case TContactFieldKind::Email:
      // The field name goes into the address and into the default text below, so two fields that
      // were mixed up would read back each other's value and fail the comparison.
      return std::string(f.name) + "@example.org";
    case TContactFieldKind::DefaultAddress:
      // This field takes a decimal integer and throws EContactConvertError for other text, so it
      // cannot use the "value of ..." form.
      return "2";
    default:
      return std::string("value of ") + f.name;
  }
}

std::string ExpectedReadBack(const TContactField& f) {
  return SampleValue(f);
}

TEST_F(ContactTest, FieldsLandInTheirProperties) {
  // Values go in through the wrapper's setters and are read back from the raw properties. A wrong
  // mapping shows up here, while a round trip through the wrapper alone would hide it as long as
  // setter and getter agreed.
  TLibOlContact c;
  c.Attach(msg());
  c.SetTitle("Dr.");
  c.SetJobTitle("Engineer");
  c.SetOtherFax("+49 30 1");
  c.SetBusinessFax("+49 30 2");
  c.SetWebPage("http://example.org/");
  c.SetBusinessCity("Hamburg");
  c.SetHomeCity("Bremen");
  c.SetOtherCity("Kiel");
  c.SetImAddress("im:someone");
  c.SetNote("line 1\r\nline 2");
  c.SetDefaultAddress("3");

  EXPECT_EQ(ReadStr(msg(), PR_DISPLAY_NAME_PREFIX), "Dr.");  // title is the name prefix
  EXPECT_EQ(ReadStr(msg(), PR_TITLE), "Engineer");           // position is PR_TITLE
  EXPECT_EQ(ReadStr(msg(), PR_PRIMARY_FAX_NUMBER), "+49 30 1");
  EXPECT_EQ(ReadStr(msg(), PR_BUSINESS_FAX_NUMBER), "+49 30 2");
  EXPECT_EQ(ReadStr(msg(), PR_BUSINESS_HOME_PAGE), "http://example.org/");
  // The web page is written to two places, the standard property above and this named one. Reading
  // uses the named one alone, as the next test shows, so a change to the setter must keep both
  // writes.
  EXPECT_EQ(ReadStr(msg(), Addr(0x802B)), "http://example.org/");
  EXPECT_EQ(ReadStr(msg(), Addr(0x8046)), "Hamburg");
  EXPECT_EQ(ReadStr(msg(), PR_HOME_ADDRESS_CITY), "Bremen");
  EXPECT_EQ(ReadStr(msg(), PR_OTHER_ADDRESS_CITY), "Kiel");
  EXPECT_EQ(ReadStr(msg(), Addr(0x8062)), "im:someone");
  EXPECT_EQ(ReadStr(msg(), PR_BODY), "line 1\r\nline 2");
  // The text "3" is stored as a 32-bit integer, which is why the tag is asked for with PT_LONG
  // instead of the default string type.
  EXPECT_EQ(Prop(msg(), Addr(0x8022, PT_LONG))->Value.l, 3);
}

TEST_F(ContactTest, WebPageIsReadFromTheNamedPropertyAlone) {
  PutStr(msg(), PR_BUSINESS_HOME_PAGE, "http://old.example.org/");
  TLibOlContact c;
  c.Attach(msg());
  EXPECT_EQ(Get(c, F::WebPage), "");
  EXPECT_FALSE(c.ClearUnsetFields()) << "the web page reads empty, so there is nothing to clear";
}

TEST_F(ContactTest, CategoriesAreOneValueOnTheWayInAndJoinedOnTheWayOut) {
  TLibOlContact c;
  c.Attach(msg());
  c.SetCategories("a;b");
  // The text is not split at the semicolon: the multi-value property gets one element, "a;b".
  // Reading joins the elements with "; ", so a single element returns unchanged, while the two
  // elements set below return as "a; b".
  EXPECT_EQ(MvStr(msg(), KeywordsTag(msg())), std::vector<std::string>{"a;b"});
  EXPECT_EQ(Get(c, F::Categories), "a;b");

  LPSTR two[] = {const_cast<char*>("a"), const_cast<char*>("b")};
  SPropValue v{};
  v.ulPropTag = KeywordsTag(msg());
  v.Value.MVszA = {2, two};
  ASSERT_EQ(HrSetOneProp(msg(), &v), S_OK);
  EXPECT_EQ(Get(c, F::Categories), "a; b");
}

TEST_F(ContactTest, DefaultAddressIsADecimalIntegerOrAConversionError) {
  TLibOlContact c;
  c.Attach(msg());
  EXPECT_EQ(Get(c, F::DefaultAddress), "");
  c.SetDefaultAddress("2");
  EXPECT_EQ(Get(c, F::DefaultAddress), "2");
  // Each entry breaks the number format in its own way: letters, no digits, a leading blank, a
  // fraction, a hex prefix, two signs, and 2^32, which does not fit 32 bits. The text must be
  // converted before the property is touched, because the earlier "2" has to survive each failure.
  for (const char* bad : {"x", "", " 2", "2.0", "0x2", "+-2", "4294967296"}) {
    EXPECT_THROW(c.SetDefaultAddress(bad), EContactConvertError) << '"' << bad << '"';
    EXPECT_EQ(Get(c, F::DefaultAddress), "2") << "nothing written for \"" << bad << '"';
  }
  c.SetDefaultAddress("-7");
  EXPECT_EQ(Get(c, F::DefaultAddress), "-7");
}

// --- Clear pass ---------------------------------------------------------------

TEST_F(ContactTest, ClearPassKeepsWhatThisPassSetEvenWhenUnchanged) {
  PutStr(msg(), PR_GIVEN_NAME, "Anna");
  PutStr(msg(), PR_SURNAME, "Berg");
  TLibOlContact c;
  c.Attach(msg());
  // A setter marks its field as set even if the value does not change. Without the mark the clear
  // pass below would take the given name for one that was not sent and empty it, as it does with
  // the surname.
  c.SetGivenName("Anna");  // the value the message already holds
  EXPECT_TRUE(c.ClearUnsetFields());
  EXPECT_EQ(ReadStr(msg(), PR_GIVEN_NAME), "Anna");
  EXPECT_EQ(ReadStr(msg(), PR_SURNAME), "");
}

TEST_F(ContactTest, TextSentEmptyCreatesAnEmptyPropertyWhileTextNotSentStaysAbsent) {
  TLibOlContact c;
  c.Attach(msg());
  // Empty text still counts as a value: the setter creates the property. Profession is not set at
  // all, and the clear pass does not create it, so the raw message tells the two apart although
  // GetField returns an empty string for both.
  c.SetNickname("");
  EXPECT_FALSE(c.ClearUnsetFields()) << "an empty message has nothing to empty";
  EXPECT_EQ(ReadStr(msg(), PR_NICKNAME), "");
  EXPECT_FALSE(Prop(msg(), PR_PROFESSION));
  EXPECT_EQ(Get(c, F::Nickname), "");
  EXPECT_EQ(Get(c, F::Profession), "");
}

TEST_F(ContactTest, UnboundWrapperReadsEmptyAndClearsNothing) {
  TLibOlContact c;
  EXPECT_FALSE(c.GetMessage());
  EXPECT_EQ(Get(c, F::GivenName), "");
  // Without a message the setter has nowhere to write and quietly does nothing. Only Save reports
  // the missing message, with an error code.
  c.SetGivenName("x");
  EXPECT_FALSE(c.ClearUnsetFields());
  EXPECT_EQ(c.Save(KEEP_OPEN_READWRITE), MAPI_E_INVALID_OBJECT);
}

// --- Dates --------------------------------------------------------------------

TEST_F(ContactTest, DatesAreTakenAsLocalTimeStoredAsUtcAndReadBackAsLocalTime) {
  struct Case {
    const char* what;
    F field;
    std::string sent;
    int64_t stored_ms;  // UTC
    std::string read;   // local again, so an edit elsewhere does not move it
  };
  // Berlin local time is converted on the way in. "0" means midnight in Berlin, which is 23:00 UTC
  // the day before, so -3600000 is stored and adding the hour again reads "0". For "-1500" the
  // milliseconds go first, toward zero: -1000, less one hour gives -3601000 stored, and "-1000" is
  // read. Rounding down would give -2000 instead.
  const Case cases[] = {
      {"zero is local midnight of 1970-01-01", F::Birthday, "0", -3600000, "0"},
      {"summer time is two hours east", F::Anniversary, "1183248000000", 1183248000000 - 7200000,
       "1183248000000"},  // 2007-07-01
      {"milliseconds below a second are dropped", F::Birthday, "86400999", 86400000 - 3600000, "86400000"},
      {"before 1970, truncated toward zero", F::Birthday, "-1500", -1000 - 3600000, "-1000"},
      {"a leading plus sign", F::Anniversary, "+86400000", 86400000 - 3600000, "86400000"},
  };
  for (const Case& k : cases) {
    // A new message per case keeps the date of one case from satisfying the check of the next, as
    // several cases share the birthday field.
    ComPtr<MemoryMessage> m = MemoryMessage::Create();
    TLibOlContact c;
    c.Attach(m.get());
    c.SetField(k.field, k.sent);
    ULONG tag = k.field == F::Birthday ? PR_BIRTHDAY : PR_WEDDING_ANNIVERSARY;
    EXPECT_EQ(FileTimeOf(m.get(), tag), FileTimeOfMs(k.stored_ms)) << k.what;
    std::string read;
    c.GetField(k.field, read);
    EXPECT_EQ(read, k.read) << k.what;
    EXPECT_TRUE(c.IsFieldSet(k.field)) << k.what;
  }
}

TEST_F(ContactTest, DateThatIsNoServerTimeIsLoggedNotWrittenAndThenCleared) {
  SPropValue old{};
  old.ulPropTag = PR_BIRTHDAY;
  // The low part 1 and the high part 2 make an odd but recognisable time, (2 << 32) | 1. The check
  // further down finds exactly this value if none of the refused dates was written.
  old.Value.ft = {1, 2};
  ASSERT_EQ(HrSetOneProp(msg(), &old), S_OK);
  old.ulPropTag = PR_WEDDING_ANNIVERSARY;
  ASSERT_EQ(HrSetOneProp(msg(), &old), S_OK);

  cvtest::DebugLines log;  // the debug channel
  TLibOlContact c;
  c.Attach(msg());
  c.SetBirthday("abc");
  c.SetAnniversary("12x");
  // An empty date is refused and logged like any other bad text. It is not a request to delete the
  // date; the deletion comes from the clear pass, because the field was left unset.
  c.SetBirthday("");
  c.SetBirthday("99999999999999999999");  // beyond 64 bits
  EXPECT_FALSE(c.IsFieldSet(F::Birthday));
  EXPECT_FALSE(c.IsFieldSet(F::Anniversary));
  EXPECT_EQ(FileTimeOf(msg(), PR_BIRTHDAY), (uint64_t{2} << 32) | 1) << "nothing written";
  // Four refused values give four lines in the order of the calls, so each line can be matched
  // with its input by index.
  const std::vector<std::string> lines = log.Take();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "ERROR on Birthday value is=abc");
  EXPECT_NE(lines[1].find("12x"), std::string::npos);
  EXPECT_EQ(lines[2], "ERROR on Birthday value is=");
  EXPECT_EQ(lines[3], "ERROR on Birthday value is=99999999999999999999");

  // The refused dates never marked their fields as set, so the clear pass treats them like dates
  // that were not sent and deletes both old values.
  EXPECT_TRUE(c.ClearUnsetFields());
  EXPECT_FALSE(Prop(msg(), PR_BIRTHDAY));
  EXPECT_FALSE(Prop(msg(), PR_WEDDING_ANNIVERSARY));
}

// --- Life cycle and saves -----------------------------------------------------

TEST_F(ContactTest, CreatedMessageIsAReadContactSavedOnceWithTheCallersFlags) {
  ComPtr<MemoryFolder> folder = MemoryFolder::Create();
  ComPtr<IMessage> handed;
  {
    // The inner block ends the wrapper's life before the saves are counted. One recorded save then
    // proves two things: Save reached the message, and the destructor did not save it a second
    // time.
    TLibOlContact c;
    ASSERT_EQ(c.CreateInFolder(folder.get(), handed), S_OK);
    ASSERT_TRUE(handed);
    EXPECT_EQ(c.GetMessage().get(), handed.get());
    EXPECT_EQ(ReadStr(handed.get(), PR_MESSAGE_CLASS), "IPM.Contact");
    // The flags are compared as a whole, so a further bit beside MSGFLAG_READ, such as the one for
    // an unsent message, would fail here.
    EXPECT_EQ(Prop(handed.get(), PR_MESSAGE_FLAGS)->Value.l, static_cast<LONG>(MSGFLAG_READ));
    c.SetHomeStreet("Hauptstr. 1");
    // KEEP_OPEN_READONLY is chosen because the destructor's own save uses KEEP_OPEN_READWRITE, as
    // the next test shows. The recorded flag therefore tells which of the two did the saving.
    EXPECT_EQ(c.Save(KEEP_OPEN_READONLY), S_OK);
  }
  ASSERT_EQ(folder->Created().size(), 1u);
  MemoryMessage* m = folder->Created()[0].get();
  EXPECT_EQ(m->SaveFlags(), std::vector<ULONG>{KEEP_OPEN_READONLY});
  EXPECT_EQ(ReadStr(m, AddressTag(m, 0x801A, PT_STRING8)), "Hauptstr. 1") << "Save composes the address blocks";
}

TEST_F(ContactTest, CreatedMessageNeverSavedIsSavedByTheDestructorOnly) {
  ComPtr<MemoryFolder> folder = MemoryFolder::Create();
  {
    TLibOlContact c;
    ComPtr<IMessage> handed;
    ASSERT_EQ(c.CreateInFolder(folder.get(), handed), S_OK);
    c.SetHomeStreet("Hauptstr. 1");
  }
  // The folder keeps its own reference to what it created, so the message can still be examined
  // after the wrapper and the caller's pointer are gone.
  MemoryMessage* m = folder->Created()[0].get();
  EXPECT_EQ(m->SaveFlags(), std::vector<ULONG>{KEEP_OPEN_READWRITE});
  EXPECT_FALSE(Prop(m, AddressTag(m, 0x801A, PT_STRING8))) << "the destructor composes nothing";
}

TEST_F(ContactTest, AttachedMessageIsSavedOnlyWhenAsked) {
  {
    TLibOlContact c;
    c.Attach(msg());
    c.SetGivenName("x");
  }
  // A message bound with Attach belongs to the caller, so the destructor must not save it. The
  // save at the end of the wrapper's life is reserved for messages made by CreateInFolder.
  EXPECT_TRUE(message_->SaveFlags().empty());
  {
    TLibOlContact c;
    c.Attach(msg());
    c.Save(KEEP_OPEN_READWRITE);
  }
  EXPECT_EQ(message_->SaveFlags(), std::vector<ULONG>{KEEP_OPEN_READWRITE});
}

TEST_F(ContactTest, FolderThatCannotCreateLeavesTheWrapperUnbound) {
  ComPtr<MemoryFolder> folder = MemoryFolder::Create();
  folder->SetCreateResult(MAPI_E_NO_ACCESS);
  ComPtr<IMessage> handed;
  {
    TLibOlContact c;
    EXPECT_EQ(c.CreateInFolder(folder.get(), handed), MAPI_E_NO_ACCESS);
    // A failed creation hands nothing out and binds nothing, so the destructor at the end of this
    // block has no message to save.
    EXPECT_FALSE(handed);
    EXPECT_FALSE(c.GetMessage());
  }
  EXPECT_TRUE(folder->Created().empty());
}

TEST_F(ContactTest, SaveAfterAnotherInstanceSavedIsRetriedOnceAndForcedThrough) {
  // The message now answers a plain save with MAPI_E_OBJECT_CHANGED. Save repeats the call once
  // with FORCE_SAVE added to the caller's flags, and the two recorded lists show both attempts and
  // their results side by side.
  message_->SetChangedElsewhere(true);
  TLibOlContact c;
  c.Attach(msg());
  c.SetGivenName("Anna");
  EXPECT_EQ(c.Save(KEEP_OPEN_READWRITE), S_OK);
  EXPECT_EQ(message_->SaveFlags(), (std::vector<ULONG>{KEEP_OPEN_READWRITE, KEEP_OPEN_READWRITE | FORCE_SAVE}));
  EXPECT_EQ(message_->SaveResults(), (std::vector<HRESULT>{MAPI_E_OBJECT_CHANGED, S_OK}));
}

TEST_F(ContactTest, OtherSaveFailuresAreNotRetried) {
  message_->SetSaveFailure(MAPI_E_NOT_ENOUGH_DISK);
  TLibOlContact c;
  c.Attach(msg());
  EXPECT_EQ(c.Save(KEEP_OPEN_READWRITE), MAPI_E_NOT_ENOUGH_DISK);
  // A single entry shows that the forced retry depends on the error code. A full disk would not be
  // helped by FORCE_SAVE, and the caller gets the first error unchanged.
  EXPECT_EQ(message_->SaveFlags(), std::vector<ULONG>{KEEP_OPEN_READWRITE});
}

// --- E-mail slots -------------------------------------------------------------

TEST_F(ContactTest, EmailSlotWritesAddressTypeDisplayNameAndWideOneOff) {
  // The subject has to be there before the address is set, since the slot's display name is built
  // from it at that moment as "subject (address)".
  PutStr(msg(), PR_SUBJECT, "A C");
  TLibOlContact c(session_.get());
  c.Attach(msg());
  c.SetEmail2("x@example.org");

  EXPECT_EQ(ReadStr(msg(), Addr(0x8093)), "x@example.org");
  EXPECT_EQ(ReadStr(msg(), Addr(0x8094)), "x@example.org");
  EXPECT_EQ(ReadStr(msg(), Addr(0x8092)), "SMTP");
  EXPECT_EQ(ReadStr(msg(), Addr(0x8090)), "A C (x@example.org)");
  EXPECT_FALSE(Prop(msg(), Addr(0x8083))) << "slot 1 untouched";
  EXPECT_TRUE(c.IsFieldSet(F::Email2));
  EXPECT_EQ(Get(c, F::Email2), "x@example.org");

  const auto& calls = session_->Book()->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].name, "A C (x@example.org)");
  EXPECT_EQ(calls[0].type, "SMTP");
  EXPECT_EQ(calls[0].address, "x@example.org");
  EXPECT_EQ(calls[0].flags, MAPI_SEND_NO_RICH_INFO);

  auto entry = ReadBinary(msg(), Addr(0x8095, PT_BINARY));
  ASSERT_TRUE(entry);
  // The entry starts with 4 flag bytes, then the 16-byte provider id, 2 version bytes and 2 flag
  // bytes, 24 in all. Index 4 is thus the first byte of the id, 22 and 23 are the flags, and the
  // text starts at 24.
  EXPECT_EQ(entry->at(4), 0x81);
  EXPECT_EQ(entry->at(22), 0x01) << "the no-rich-info flag stays";
  EXPECT_EQ(entry->at(23), 0x80);
  size_t at = 24;
  EXPECT_EQ(WideString(*entry, at), u"A C (x@example.org)");
  EXPECT_EQ(WideString(*entry, at), u"SMTP");
  EXPECT_EQ(WideString(*entry, at), u"x@example.org");
  // The three strings must use up the entry exactly; bytes left over would mean a wrong length or
  // a string widened twice.
  EXPECT_EQ(at, entry->size());
}

TEST_F(ContactTest, EmailDisplayNameWithEmptySubjectOrEmptyAddress) {
  TLibOlContact c(session_.get());
  c.Attach(msg());
  c.SetEmail1("x@example.org");
  // With no subject the name part is empty but the blank before the bracket stays. The existing
  // text shows the plain rule: subject, blank, address in brackets, with no special case for empty
  // parts.
  EXPECT_EQ(ReadStr(msg(), Addr(0x8080)), " (x@example.org)");

  PutStr(msg(), PR_SUBJECT, "A C");
  c.SetEmail3("");
  EXPECT_EQ(ReadStr(msg(), Addr(0x80A3)), "");
  EXPECT_EQ(ReadStr(msg(), Addr(0x80A2)), "SMTP");
  EXPECT_EQ(ReadStr(msg(), Addr(0x80A0)), "A C ()");
  c.UpdateEmailList();
  // Slot n sets bit n - 1 of the mask, so slots 1 and 3 give 1 + 4 = 5. What counts is that the
  // address property exists, not that it holds text.
  EXPECT_EQ(Prop(msg(), Addr(0x8029, PT_LONG))->Value.l, 5) << "an empty address counts as in use";
}

TEST_F(ContactTest, EmailSlotWithoutAddressBookOrOneOffGetsNoEntryId) {
  struct Case {
    const char* what;
    std::function<void(MemorySession&)> arrange;
  };
  const Case cases[] = {
      {"address book does not open", [](MemorySession& s) { s.SetOpenAddressBookResult(MAPI_E_NO_ACCESS); }},
      {"CreateOneOff fails", [](MemorySession& s) { s.Book()->SetOneOffResult(MAPI_E_CALL_FAILED); }},
      {"one-off shorter than its header",
       [](MemorySession& s) { s.Book()->SetOneOffOverride(std::vector<BYTE>(10, 0)); }},
  };
  // Each case breaks one step on the way to the entry id. The readable properties of the slot must
  // still be written and the field must still count as set, otherwise a clear pass would delete an
  // address that was sent.
  for (const Case& k : cases) {
    ComPtr<MemorySession> session = MemorySession::Create();
    k.arrange(*session);
    ComPtr<MemoryMessage> m = MemoryMessage::Create();
    TLibOlContact c(session.get());
    c.Attach(m.get());
    c.SetEmail1("x@example.org");
    EXPECT_EQ(ReadStr(m.get(), AddressTag(m.get(), 0x8083, PT_STRING8)), "x@example.org") << k.what;
    EXPECT_EQ(ReadStr(m.get(), AddressTag(m.get(), 0x8080, PT_STRING8)), " (x@example.org)") << k.what;
    EXPECT_FALSE(Prop(m.get(), AddressTag(m.get(), 0x8085, PT_BINARY))) << k.what;
    EXPECT_TRUE(c.IsFieldSet(F::Email1)) << k.what;
  }
  // No session at all.
  TLibOlContact c;
  // A wrapper built without a session has no address book to ask, and the outcome is the same as
  // for the failures above: address written, entry id left out.
  c.Attach(msg());
  c.SetEmail1("x@example.org");
  EXPECT_EQ(ReadStr(msg(), Addr(0x8083)), "x@example.org");
  EXPECT_FALSE(Prop(msg(), Addr(0x8085, PT_BINARY)));
}

TEST_F(ContactTest, ClearPassDeletesTheSlotAndLeavesMaskAndList) {
  {
    TLibOlContact c(session_.get());
    c.Attach(msg());
    c.SetEmail1("x@example.org");
    c.UpdateEmailList();
  }
  // The second wrapper stands for the next pass. The marks of set fields live in the wrapper and
  // not in the message, so this one sees slot 1 as not sent and deletes it.
  TLibOlContact c(session_.get());
  c.Attach(msg());
  EXPECT_TRUE(c.ClearUnsetFields());
  for (LONG lid : {0x8080, 0x8082, 0x8083, 0x8084}) EXPECT_FALSE(Prop(msg(), Addr(lid))) << std::hex << lid;
  EXPECT_FALSE(Prop(msg(), Addr(0x8085, PT_BINARY)));
  // The clear pass does not bring the mask and the list up to date. They keep the values for slot
  // 1 until UpdateEmailList finds a slot in use.
  EXPECT_EQ(Prop(msg(), Addr(0x8029, PT_LONG))->Value.l, 1);
  EXPECT_EQ(ReadMvLong(msg(), Addr(0x8028, PT_MV_LONG)), std::vector<LONG>{0});
}

TEST_F(ContactTest, SlotMaskAndListFollowTheSlotsInUse) {
  struct Case {
    std::vector<int> slots;
    LONG mask;
    std::vector<LONG> list;
  };
  // The mask has one bit per slot while the list holds zero-based slot numbers. Slots 1 and 3 give
  // the mask 1 | 4 = 5 and the list {0, 2}.
  const Case cases[] = {
      {{1, 3}, 5, {0, 2}},
      {{2}, 2, {1}},
      {{1, 2, 3}, 7, {0, 1, 2}},
      {{}, 99, {42}},  // no slot: the old mask and list stay
  };
  for (const Case& k : cases) {
    ComPtr<MemoryMessage> m = MemoryMessage::Create();
    // Three slots can produce masks up to 7, and list entries up to 2. With 99 and 42 as old
    // values it is certain whether UpdateEmailList replaced them or left them alone.
    PutLong(m.get(), AddressTag(m.get(), 0x8029, PT_LONG), 99);
    LONG old_list[] = {42};
    SPropValue v{};
    v.ulPropTag = AddressTag(m.get(), 0x8028, PT_MV_LONG);
    v.Value.MVl = {1, old_list};
    ASSERT_EQ(HrSetOneProp(m.get(), &v), S_OK);
    TLibOlContact c;
    c.Attach(m.get());
    for (int slot : k.slots) c.SetField(slot == 1 ? F::Email1 : slot == 2 ? F::Email2 : F::Email3, "a@b.cd");
    c.UpdateEmailList();
    EXPECT_EQ(Prop(m.get(), AddressTag(m.get(), 0x8029, PT_LONG))->Value.l, k.mask);
    EXPECT_EQ(ReadMvLong(m.get(), AddressTag(m.get(), 0x8028, PT_MV_LONG)), k.list);
  }
}

// --- Widened one-off entries --------------------------------------------------

std::vector<BYTE> OneOff(const std::string& name, const std::string& type, const std::string& address,
                         BYTE flags_low = 0x01, BYTE flags_high = 0x00) {
  // Builds the 8-bit form of a one-off entry by hand: a 24-byte header and three strings, each
  // closed by one zero byte. The defaults set the low flag bit that the tests expect to survive
  // and leave the wide-text bit in the last header byte clear.
  std::vector<BYTE> e(4, 0);
  e.insert(e.end(), MAPI_ONE_OFF_UID.ab, MAPI_ONE_OFF_UID.ab + 16);
  e.insert(e.end(), {0, 0, flags_low, flags_high});
  for (const std::string* s : {&name, &type, &address}) {
    e.insert(e.end(), s->begin(), s->end());
    e.push_back(0);
  }
  return e;
}

TEST(ContactOneOff, AsciiEntryOfSixtyBytesWidensToNinetySix) {
  std::vector<BYTE> in = OneOff("Anna Bergs (a@ex.org)", "SMTP", "a@ex.org");
  // The size is 24 for the header plus 22, 5 and 9 for the three strings with their zeros, 60 in
  // all. Widening doubles only the 36 text bytes, so 24 + 72 = 96.
  ASSERT_EQ(in.size(), 60u);
  std::vector<BYTE> out = WidenOneOffEntry(in.data(), static_cast<ULONG>(in.size()));
  ASSERT_EQ(out.size(), 96u);
  // The comparison stops before byte 23, the one header byte that changes: it receives the 0x80
  // bit that marks 16-bit text.
  EXPECT_TRUE(std::equal(in.begin(), in.begin() + 23, out.begin()));
  EXPECT_EQ(out[23], 0x80);
  for (size_t i = 25; i < out.size(); i += 2) EXPECT_EQ(out[i], 0) << i;
  // For plain ASCII each input byte becomes the low byte of one unit. Output index 26, for
  // example, comes from input index 24 + 2 / 2 = 25.
  for (size_t i = 24; i < out.size(); i += 2) EXPECT_EQ(out[i], in[24 + (i - 24) / 2]) << i;
}

TEST(ContactOneOff, NonAsciiTextBecomesUtf16) {
  std::vector<BYTE> in = OneOff("J\xC3\xBCrgen Gro\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80", "SMTP", "j@ex.org");
  std::vector<BYTE> out = WidenOneOffEntry(in.data(), static_cast<ULONG>(in.size()));
  size_t at = 24;
  // The input is read as UTF-8, not byte by byte: the two bytes of the u umlaut become one unit,
  // and the four bytes of the last character become a surrogate pair, two units.
  EXPECT_EQ(WideString(out, at), u"J\u00FCrgen Gro\u00DF \u20AC \U0001F600");
  EXPECT_EQ(WideString(out, at), u"SMTP");
  EXPECT_EQ(WideString(out, at), u"j@ex.org");
  EXPECT_EQ(at, out.size());
}

TEST(ContactOneOff, MalformedUtf8BecomesReplacementCharacters) {
  // A lone continuation byte, a truncated sequence, an overlong form and an
  // encoded surrogate.
  std::vector<BYTE> in = OneOff(
      "a\x80"
      "b\xC3"
      "c\xC0\xAF"
      "d\xED\xA0\x80",
      "SMTP", "x");
  std::vector<BYTE> out = WidenOneOffEntry(in.data(), static_cast<ULONG>(in.size()));
  size_t at = 24;
  // The lone byte and the cut-off sequence give one replacement character each, the overlong form
  // two and the surrogate three, one per byte. The letter after a cut-off sequence is not
  // swallowed, and the type that follows still starts in the right place.
  EXPECT_EQ(WideString(out, at), u"a\uFFFDb\uFFFDc\uFFFD\uFFFDd\uFFFD\uFFFD\uFFFD");
  EXPECT_EQ(WideString(out, at), u"SMTP");
}

TEST(ContactOneOff, FlagBitIsAddedToTheOthersAndShortOrWideEntriesAreNotWidened) {
  std::vector<BYTE> in = OneOff("n", "SMTP", "a", 0x01, 0x01);
  std::vector<BYTE> out = WidenOneOffEntry(in.data(), static_cast<ULONG>(in.size()));
  EXPECT_EQ(out[22], 0x01);
  // The wide-text bit is combined with the flag that was already there: 0x01 | 0x80 = 0x81.
  // Overwriting the byte would lose the caller's flag.
  EXPECT_EQ(out[23], 0x81);

  // Anything below 24 bytes has no complete header and gives an empty result, which lets the
  // caller tell that there is no usable entry. Exactly 24 bytes are accepted and stay 24, as there
  // is no text to double.
  for (ULONG n : {0u, 1u, 23u}) {
    std::vector<BYTE> shorter(in.begin(), in.begin() + n);
    EXPECT_TRUE(WidenOneOffEntry(shorter.data(), n).empty()) << n;
  }
  std::vector<BYTE> header_only(in.begin(), in.begin() + 24);
  EXPECT_EQ(WidenOneOffEntry(header_only.data(), 24).size(), 24u);
  // The 0x80 bit is what stops a second conversion. Without that check each 16-bit unit would be
  // widened again and the text would be ruined.
  EXPECT_EQ(WidenOneOffEntry(out.data(), static_cast<ULONG>(out.size())), out) << "already wide";
  EXPECT_TRUE(WidenOneOffEntry(nullptr, 60).empty());
}

// --- Composed fields ----------------------------------------------------------

TEST_F(ContactTest, AddressBlocksAreComposedFromTheirParts) {
  struct Case {
    const char* what;
    std::vector<std::string> parts;    // street, postal code, city, state, country
    std::optional<std::string> block;  // nullopt: the old block stays
  };
  // Postal code, city and state form one line, joined by two blanks, with empty parts skipped. The
  // break before that line is written whenever the line exists, hence "\r\nP" without a street.
  // The break before the country needs something in front of it, so a country alone is just "L".
  const Case cases[] = {
      {"full", {"S", "P", "T", "R", "L"}, "S\r\nP  T  R\r\nL"},
      {"no state", {"S", "P", "T", "", "L"}, "S\r\nP  T\r\nL"},
      {"street and country", {"S", "", "", "", "L"}, "S\r\nL"},
      {"country only", {"", "", "", "", "L"}, "L"},
      {"street only", {"S", "", "", "", ""}, "S"},
      {"postal code only", {"", "P", "", "", ""}, "\r\nP"},
      {"city and state", {"", "", "T", "R", ""}, "\r\nT  R"},
      {"all empty", {"", "", "", "", ""}, std::nullopt},
  };
  using Parts = std::array<F, 5>;
  // The fields stand in the order of the parts in the cases above, because the loop below pairs
  // them by index. Changing one order without the other would put, say, the city into the state.
  const struct {
    LONG lid;
    Parts fields;
  } blocks[] = {
      {0x801A, {F::HomeStreet, F::HomePostalCode, F::HomeCity, F::HomeState, F::HomeCountry}},
      {0x801B, {F::BusinessStreet, F::BusinessPostalCode, F::BusinessCity, F::BusinessState, F::BusinessCountry}},
      {0x801C, {F::OtherStreet, F::OtherPostalCode, F::OtherCity, F::OtherState, F::OtherCountry}},
  };
  for (const auto& b : blocks) {
    for (const Case& k : cases) {
      ComPtr<MemoryMessage> m = MemoryMessage::Create();
      const ULONG tag = AddressTag(m.get(), b.lid, PT_STRING8);
      // The old text makes the last case meaningful: with all parts empty the block must be left
      // alone, not overwritten with an empty string.
      PutStr(m.get(), tag, "old block");
      TLibOlContact c;
      c.Attach(m.get());
      for (size_t i = 0; i < 5; ++i) c.SetField(b.fields[i], k.parts[i]);
      c.ComposeAddresses();
      EXPECT_EQ(ReadStr(m.get(), tag), k.block.value_or("old block")) << k.what << " " << std::hex << b.lid;
    }
  }
}

TEST_F(ContactTest, MailingAddressCopiesTheBlockThatDefaultAddressSelects) {
  auto compose = [&](const std::string& selected, bool business_parts) {
    ComPtr<MemoryMessage> m = MemoryMessage::Create();
    PutStr(m.get(), PR_POSTAL_ADDRESS, "old");
    TLibOlContact c;
    c.Attach(m.get());
    c.SetHomeStreet("Home St");
    c.SetHomeCity("Home City");
    if (business_parts) {
      c.SetBusinessStreet("Work St");
      c.SetBusinessPostalCode("12345");
      c.SetBusinessCity("Work City");
      c.SetBusinessState("WS");
      c.SetBusinessCountry("Germany");
    }
    // An empty selection leaves the property absent, which is a case of its own. Passing the empty
    // text on would throw EContactConvertError.
    if (!selected.empty()) c.SetDefaultAddress(selected);
    c.ComposeAddresses();
    return m;
  };

  // "2" selects the business address, whose parts are copied one by one beside the composed block.
  // "1" selects the home address in the same way.
  ComPtr<MemoryMessage> m = compose("2", true);
  EXPECT_EQ(ReadStr(m.get(), PR_POSTAL_ADDRESS), "Work St\r\n12345  Work City  WS\r\nGermany");
  EXPECT_EQ(ReadStr(m.get(), PR_STREET_ADDRESS), "Work St");
  EXPECT_EQ(ReadStr(m.get(), PR_POSTAL_CODE), "12345");
  EXPECT_EQ(ReadStr(m.get(), PR_LOCALITY), "Work City");
  EXPECT_EQ(ReadStr(m.get(), PR_STATE_OR_PROVINCE), "WS");
  EXPECT_EQ(ReadStr(m.get(), PR_COUNTRY), "Germany");

  m = compose("1", false);
  EXPECT_EQ(ReadStr(m.get(), PR_POSTAL_ADDRESS), "Home St\r\nHome City");
  EXPECT_EQ(ReadStr(m.get(), PR_STREET_ADDRESS), "Home St");
  EXPECT_EQ(ReadStr(m.get(), PR_COUNTRY), "") << "the empty parts are copied too";

  // "2" and "3" select addresses without any parts, so there is no block to copy; "0" and a
  // missing selection name no address. In all four cases neither the old block nor the single
  // parts are touched.
  for (const char* selected : {"2", "3", "0", ""}) {
    m = compose(selected, false);
    EXPECT_EQ(ReadStr(m.get(), PR_POSTAL_ADDRESS), "old") << '"' << selected << '"';
    EXPECT_FALSE(Prop(m.get(), PR_STREET_ADDRESS)) << '"' << selected << '"';
  }
}

TEST_F(ContactTest, SubjectAndFileAsAreComposedFromTheNameParts) {
  struct Case {
    std::string first, middle, last, suffix;
    std::string subject, file_as;
  };
  // The subject joins first, middle, last and suffix with single blanks. The file-as text puts the
  // last name first and leaves the suffix out, so a suffix alone gives the subject "D" but an
  // empty file-as. The comma appears only between a last name and something after it.
  const Case cases[] = {
      {"A", "", "C", "D", "A C D", "C, A"}, {"A", "B", "C", "", "A B C", "C, A B"},
      {"", "", "C", "", "C", "C"},          {"A", "", "", "", "A", "A"},
      {"", "B", "", "", "B", "B"},          {"", "B", "C", "", "B C", "C, B"},
      {"", "", "", "D", "D", ""},           {"", "", "", "", "", ""},
  };
  for (const Case& k : cases) {
    ComPtr<MemoryMessage> m = MemoryMessage::Create();
    // Unlike the address blocks, the subject is replaced even when all parts are empty: the last
    // case expects "old" to become an empty string.
    PutStr(m.get(), PR_SUBJECT, "old");
    TLibOlContact c;
    c.Attach(m.get());
    c.SetGivenName(k.first);
    c.SetMiddleName(k.middle);
    c.SetSurname(k.last);
    c.SetGeneration(k.suffix);
    c.ComposeSubject();
    c.ComposeFileAs();
    const std::string label = k.first + "|" + k.middle + "|" + k.last + "|" + k.suffix;
    EXPECT_EQ(ReadStr(m.get(), PR_SUBJECT), k.subject) << label;
    EXPECT_EQ(ReadStr(m.get(), PR_NORMALIZED_SUBJECT), k.subject) << label;
    EXPECT_EQ(ReadStr(m.get(), AddressTag(m.get(), 0x8005, PT_STRING8)), k.file_as) << label;
    std::string subject;
    c.GetSubject(subject);
    EXPECT_EQ(subject, k.subject) << label;
  }
}

TEST_F(ContactTest, ReceiveOrderGivesTheSlotsTheComposedSubject) {
  TLibOlContact c(session_.get());
  c.Attach(msg());
  c.SetGivenName("Anna");
  c.SetSurname("Berg");
  c.SetEmail1("anna@example.org");
  // The clear pass comes after the setters, since it removes whatever has not been set by then.
  // Run earlier, it would empty fields that are about to be sent.
  c.ClearUnsetFields();
  c.ComposeSubject();
  c.SetEmail1("anna@example.org");
  c.ComposeFileAs();
  c.UpdateEmailList();
  EXPECT_EQ(c.Save(KEEP_OPEN_READWRITE), S_OK);
  EXPECT_EQ(ReadStr(msg(), Addr(0x8080)), "Anna Berg (anna@example.org)");
  EXPECT_EQ(ReadStr(msg(), Addr(0x8005)), "Berg, Anna");
  EXPECT_EQ(Prop(msg(), Addr(0x8029, PT_LONG))->Value.l, 1);
}

// --- On the message store ------------------------------------------------------

class ContactStoreTest : public cvtest::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    saved_zone_ = TimeZoneName.Get();
    TimeZoneName.Set(kBerlin);
    contacts_ = env().Special(PR_IPM_CONTACT_ENTRYID);
    ASSERT_TRUE(contacts_);
  }
  void TearDown() override {
    TimeZoneName.Set(saved_zone_);
    // The folder belongs to the store, so this reference is given up before the base class takes
    // its environment down.
    contacts_.reset();
    StoreFixture::TearDown();
  }

  // A new saved contact's entry id.
  std::vector<uint8_t> NewContact() {
    TLibOlContact c;
    ComPtr<IMessage> m;
    EXPECT_EQ(c.CreateInFolder(contacts_.get(), m), S_OK);
    EXPECT_EQ(c.Save(KEEP_OPEN_READWRITE), S_OK);
    // The entry id is read after the save, because a new MAPI message cannot be relied on to have
    // one before. Tests use it to open the same contact several times independently.
    return cvtest::EntryIdOf(m.get());
  }

  ComPtr<IMAPIFolder> contacts_;

 private:
  std::string saved_zone_;
};

TEST_F(ContactStoreTest, EveryFieldIsStoredReadBackInAnotherSessionAndEmptiedByTheNextPass) {
  std::vector<uint8_t> eid;
  {
    TLibOlContact c(session());
    ComPtr<IMessage> m;
    ASSERT_EQ(c.CreateInFolder(contacts_.get(), m), S_OK);
    for (const TContactField& f : ContactFields) c.SetField(f.id, SampleValue(f));
    for (const TContactField& f : ContactFields) {
      if (f.id != F::DefaultAddress) {
        EXPECT_TRUE(c.IsFieldSet(f.id)) << f.name;
      }
    }
    // The default address is written but never counts as set. The clear pass leaves it out
    // altogether, which is why the next check still finds nothing to empty and why "2" survives
    // the later pass.
    EXPECT_FALSE(c.IsFieldSet(F::DefaultAddress));
    EXPECT_FALSE(c.ClearUnsetFields()) << "every field was set in this pass";
    ASSERT_EQ(c.Save(KEEP_OPEN_READWRITE), S_OK);
    eid = cvtest::EntryIdOf(m.get());
  }

  // A worker's own session sees every value.
  ComPtr<IMAPISession> other = env().Logon();
  ComPtr<IMsgStore> store = cvtest::StoreEnv::OpenDefaultStore(other.get());
  ComPtr<IMessage> m = env().OpenMessage(eid, store.get());
  ASSERT_TRUE(m);
  EXPECT_EQ(ReadStr(m.get(), PR_MESSAGE_CLASS), "IPM.Contact");
  {
    TLibOlContact c;
    c.Attach(m.get());
    for (const TContactField& f : ContactFields) {
      std::string text;
      c.GetField(f.id, text);
      EXPECT_EQ(text, ExpectedReadBack(f)) << f.name;
    }
    // The next pass sends nothing: everything but defaultaddress is emptied.
    EXPECT_TRUE(c.ClearUnsetFields());
    ASSERT_EQ(c.Save(KEEP_OPEN_READWRITE), S_OK);
  }

  m = env().OpenMessage(eid);
  TLibOlContact c;
  c.Attach(m.get());
  for (const TContactField& f : ContactFields) {
    std::string text;
    c.GetField(f.id, text);
    EXPECT_EQ(text, f.id == F::DefaultAddress ? "2" : "") << f.name;
  }
  // Text fields keep their property, empty; slots and dates are gone.
  EXPECT_EQ(ReadStr(m.get(), PR_GIVEN_NAME), "");
  EXPECT_EQ(ReadStr(m.get(), AddressTag(m.get(), 0x8049, PT_STRING8)), "");
  EXPECT_EQ(ReadStr(m.get(), PR_BUSINESS_HOME_PAGE), "");
  // Categories are emptied like text: the property stays with a single empty value, so the list
  // has one element and not none.
  EXPECT_EQ(MvStr(m.get(), KeywordsTag(m.get())), std::vector<std::string>{""});
  EXPECT_FALSE(Prop(m.get(), PR_BIRTHDAY));
  EXPECT_FALSE(Prop(m.get(), PR_WEDDING_ANNIVERSARY));
  for (LONG lid : {0x8080, 0x8082, 0x8083, 0x8084, 0x8090, 0x80A0, 0x80A3}) {
    EXPECT_FALSE(Prop(m.get(), AddressTag(m.get(), lid, PT_STRING8))) << std::hex << lid;
  }
  for (LONG lid : {0x8085, 0x8095, 0x80A5}) {
    EXPECT_FALSE(Prop(m.get(), AddressTag(m.get(), lid, PT_BINARY))) << std::hex << lid;
  }
  EXPECT_FALSE(c.ClearUnsetFields()) << "nothing left to empty";
}

TEST_F(ContactStoreTest, SaveAfterAnotherInstanceSavedRetriesAndKeepsThisPassesValues) {
  std::vector<uint8_t> eid = NewContact();
  ComPtr<IMessage> mine = env().OpenMessage(eid);
  // Both copies are opened before either is changed. The save of the second one then makes the
  // first stale, which brings about for real the conflict that the in-memory message only
  // simulates.
  ComPtr<IMessage> theirs = env().OpenMessage(eid);
  ASSERT_TRUE(mine && theirs);
  cvtest::PutStr(theirs.get(), PR_GIVEN_NAME, "theirs");
  cvtest::PutStr(theirs.get(), PR_NICKNAME, "theirs");
  ASSERT_EQ(theirs->SaveChanges(KEEP_OPEN_READWRITE), S_OK);

  TLibOlContact c;
  c.Attach(mine.get());
  c.SetGivenName("mine");
  c.SetHomeCity("Bremen");
  EXPECT_EQ(c.Save(KEEP_OPEN_READWRITE), S_OK);

  ComPtr<IMessage> fresh = env().OpenMessage(eid);
  EXPECT_EQ(ReadStr(fresh.get(), PR_GIVEN_NAME), "mine");
  EXPECT_EQ(ReadStr(fresh.get(), PR_HOME_ADDRESS_CITY), "Bremen");
  // Only the city is set, so the block starts with the break that follows an empty street line. It
  // also shows that Save composes the addresses before storing them, and that the forced retry
  // stores the result.
  EXPECT_EQ(ReadStr(fresh.get(), AddressTag(fresh.get(), 0x801A, PT_STRING8)), "\r\nBremen");
}

TEST_F(ContactStoreTest, EmailSlotCarriesTheAddressBooksOneOffInSixteenBitForm) {
  std::vector<uint8_t> eid = NewContact();
  ComPtr<IMessage> m = env().OpenMessage(eid);
  // The non-ASCII subject makes the two forms differ: the entry id must hold it as UTF-16, while
  // the display name property checked at the end keeps the UTF-8 bytes.
  cvtest::PutStr(m.get(), PR_SUBJECT, "J\xC3\xBCrgen Gro\xC3\x9F");
  TLibOlContact c(session());
  c.Attach(m.get());
  c.SetEmail3("j@example.org");
  ASSERT_EQ(c.Save(KEEP_OPEN_READWRITE), S_OK);

  ComPtr<IMessage> fresh = env().OpenMessage(eid);
  auto entry = ReadBinary(fresh.get(), AddressTag(fresh.get(), 0x80A5, PT_BINARY));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->at(4), 0x81);
  EXPECT_EQ(entry->at(22), 0x01);
  EXPECT_EQ(entry->at(23), 0x80);
  TOneOffEntry parsed;
  // The store's own parser reads the entry back, so the layout is checked by code other than the
  // code that widened it, and the text must return to the same UTF-8.
  ASSERT_TRUE(parse_one_off_entry(entry->data(), static_cast<ULONG>(entry->size()), parsed));
  EXPECT_EQ(parsed.display_name, "J\xC3\xBCrgen Gro\xC3\x9F (j@example.org)");
  EXPECT_EQ(parsed.address_type, "SMTP");
  EXPECT_EQ(parsed.address, "j@example.org");
  EXPECT_EQ(ReadStr(fresh.get(), AddressTag(fresh.get(), 0x80A0, PT_STRING8)), "J\xC3\xBCrgen Gro\xC3\x9F (j@example.org)");
}

}  // namespace
