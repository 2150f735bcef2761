/*
 * Maps a contact message to text fields through one table, where a row's position is the field id
 * and, except for the last row, the index of its set flag. Reads and writes branch on the row's
 * kind; a successful setter raises the flag, and the clear pass empties rows whose flag is still
 * down. The composing methods read their parts back from the message, so they have to run after
 * the setters. E-mail display names take in the subject, which must be current when a slot is
 * written.
 */
#include "core/items/TLibOlContact.h"

#include <optional>

#include "core/Unit_GLOBALVARIABLE.h"
#include "core/Unit_TimeZone.h"
#include "core/Unit_debugging.h"
#include "core/mapi/Unit_Mapi.h"
#include "core/mapi/named_props.h"
#include "platform/common/unicode.h"

// The macro list that builds the enum builds these rows too, so row i describes the field with id
// i. Reordering the list moves both together.
const std::array<TContactField, kContactFieldCount> ContactFields = {{
#define CV_CONTACT_FIELD_ROW(id, name, kind, tag, lid) {TContactFieldId::id, name, TContactFieldKind::kind, tag, lid},
    CV_CONTACT_FIELDS(CV_CONTACT_FIELD_ROW)
#undef CV_CONTACT_FIELD_ROW
}};

const TContactField* FindContactField(std::string_view name) { return FindItemField(ContactFields, name); }

namespace {

using namespace NamedProps;

// Ids 0 to 57 have a flag and defaultaddress is 58. A field added before it shifts that id, and
// the build stops here until the flag count is raised to match.
static_assert(static_cast<size_t>(TContactFieldId::DefaultAddress) == kContactSetFlagCount,
              "defaultaddress is the last field and the only one without a set flag");

const TContactField& FieldOf(TContactFieldId id) { return ContactFields[static_cast<size_t>(id)]; }

// --- Properties ---------------------------------------------------------------

// PSETID_Address properties of the e-mail slots, the slot mask and list, and
// the composed texts.

// The slot (1 to 3) of an e-mail field.
int EmailSlotOf(const TContactField& f) { return static_cast<int>((f.lid - kLidEmailAddress) / kEmailSlotStride) + 1; }

constexpr char kContactMessageClass[] = "IPM.Contact";
constexpr char kSmtp[] = "SMTP";

// A PSETID_Address property; 8-bit text unless another type is given. Write
// results are not examined: a failed write leaves the property as it was.
constexpr TItemProp Address(LONG lid, ULONG type = PT_STRING8) { return TItemProp::Named(PSETID_Address, lid, type); }

// The property of a text field: its standard tag or its PSETID_Address LID.
constexpr TItemProp TextProp(const TContactField& f) { return f.lid ? Address(f.lid) : TItemProp::Std(f.tag); }

// --- Text ---------------------------------------------------------------------

// The text of one address block; nullopt when all five parts are empty.
std::optional<std::string> AddressBlock(const std::string& street, const std::string& postal_code,
                                        const std::string& city, const std::string& state, const std::string& country) {
  if (street.empty() && postal_code.empty() && city.empty() && state.empty() && country.empty()) return std::nullopt;
  std::string text = street;
  // The middle line holds postal code, city and state, two spaces apart. Street "Main 1", code
  // "10115", city "Berlin" and country "Germany" give "Main 1", "10115  Berlin" and "Germany" on
  // three lines. An empty street still gets its line break, so that block starts with an empty
  // line.
  if (!postal_code.empty() || !city.empty() || !state.empty()) {
    text += "\r\n";
    for (const std::string* part : {&postal_code, &city, &state})
      if (!part->empty()) text += *part + "  ";
    // Drops the two spaces after the last part. The condition above guarantees that at least one
    // part was added, so they are there.
    text.resize(text.size() - 2);
    if (!country.empty()) text += "\r\n" + country;
  } else if (!country.empty()) {
    text = text.empty() ? country : text + "\r\n" + country;
  }
  return text;
}

}  // namespace

// --- One-off entries --------------------------------------------------------------

std::vector<BYTE> WidenOneOffEntry(const BYTE* entry, ULONG cb) {
  constexpr size_t kHeader = 24;  // flags, provider UID, version, flags word
  if (!entry || cb < kHeader) return {};
  std::vector<BYTE> out(entry, entry + kHeader);
  // The flags word is little-endian, so its bit 0x8000 sits in byte 23 as 0x80. Converting an
  // entry that already has it would widen 16-bit text a second time.
  if (entry[23] & 0x80) return std::vector<BYTE>(entry, entry + cb);
  out[23] |= static_cast<BYTE>(MAPI_ONE_OFF_UNICODE >> 8);
  // The three strings with their terminating zeros convert as one text.
  const std::u16string wide =
      cvplatform::Utf8ToUtf16(std::string_view(reinterpret_cast<const char*>(entry) + kHeader, cb - kHeader));
  out.reserve(kHeader + 2 * wide.size());
  for (char16_t unit : wide) {
    out.push_back(static_cast<BYTE>(unit & 0xFF));
    out.push_back(static_cast<BYTE>(unit >> 8));
  }
  return out;
}

// --- Life cycle ---------------------------------------------------------------

TLibOlContact::TLibOlContact(IMAPISession* address_book_session)
    : TLibOlItem(kContactMessageClass), session_(ComPtr<IMAPISession>::Share(address_book_session)) {}

// --- Fields -------------------------------------------------------------------

void TLibOlContact::GetField(TContactFieldId id, std::string& text) { ReadField(FieldOf(id), text); }

// The flag goes up only after a completed write. A date that cannot be converted leaves it down,
// so a following ClearUnsetFields deletes the date stored before; a defaultaddress that is not a
// number throws out of WriteField.
void TLibOlContact::SetField(TContactFieldId id, const std::string& text) {
  const TContactField& f = FieldOf(id);
  if (WriteField(f, text) && f.kind != TContactFieldKind::DefaultAddress) set_flags_[static_cast<size_t>(id)] = true;
}

bool TLibOlContact::IsFieldSet(TContactFieldId id) const {
  size_t i = static_cast<size_t>(id);
  return i < set_flags_.size() && set_flags_[i];
}

std::string TLibOlContact::Field(TContactFieldId id) {
  std::string text;
  GetField(id, text);
  return text;
}

void TLibOlContact::GetSubject(std::string& text) {
  text = ReadItemText(message_.get(), TItemProp::Std(PR_SUBJECT)).value_or("");
}

// Clearing first means every path without a value, an unbound wrapper included, returns an empty
// text. ClearUnsetFields reuses one string and relies on that.
void TLibOlContact::ReadField(const TContactField& f, std::string& text) {
  text.clear();
  IMessage* msg = message_.get();
  if (!msg) return;
  switch (f.kind) {
    case TContactFieldKind::Text:
      text = ReadItemText(msg, TextProp(f)).value_or("");
      return;
    case TContactFieldKind::WebPage:
    case TContactFieldKind::Email:
      text = ReadItemText(msg, Address(f.lid)).value_or("");
      return;
    case TContactFieldKind::Date:
      // The store keeps UTC; the server's value is the local time of the
      // user's zone, so the value read back is the one the setter was given.
      if (auto ft = ReadItemFileTime(msg, TItemProp::Std(f.tag)))
        text = FileTimeToServerTime(*ft, TZoneConversion::UtcToLocal, TimeZoneName.Get()).value_or("");
      return;
    case TContactFieldKind::Categories:
      text = get_keywords(msg);
      return;
    case TContactFieldKind::DefaultAddress:
      if (auto v = ReadItemLong(msg, Address(f.lid, PT_LONG))) text = std::to_string(*v);
      return;
  }
}

bool TLibOlContact::WriteField(const TContactField& f, const std::string& text) {
  IMessage* msg = message_.get();
  switch (f.kind) {
    case TContactFieldKind::Text:
      WriteItemText(msg, TextProp(f), text);
      return true;
    case TContactFieldKind::WebPage:
      WriteItemText(msg, TItemProp::Std(f.tag), text);
      WriteItemText(msg, Address(f.lid), text);
      return true;
    case TContactFieldKind::Email:
      WriteEmailSlot(EmailSlotOf(f), text);
      return true;
    case TContactFieldKind::Categories:
      // The empty text too becomes the one value (an empty one).
      set_named_mv_string(msg, NamedProps::kKeywords, text);
      return true;
    case TContactFieldKind::DefaultAddress: {
      WriteItemLong(msg, Address(f.lid, PT_LONG), ConvertItemInt32(text));
      return true;
    }
    case TContactFieldKind::Date: {
      // The server's time is the local time of the user's zone; the store
      // keeps UTC.
      auto ft = ServerTimeToFileTime(text, TZoneConversion::LocalToUtc, TimeZoneName.Get());
      if (!ft) {
        debug_write(
            (f.id == TContactFieldId::Birthday ? "ERROR on Birthday value is=" : "ERROR on Anniversary value is=") +
            text);
        return false;
      }
      WriteItemFileTime(msg, TItemProp::Std(f.tag), *ft);
      return true;
    }
  }
  return false;
}

// --- Clear pass ---------------------------------------------------------------

bool TLibOlContact::ClearUnsetFields() {
  if (!message_) return false;
  bool changed = false;
  std::string text;
  for (size_t i = 0; i < kContactSetFlagCount; ++i) {
    if (set_flags_[i]) continue;
    const TContactField& f = ContactFields[i];
    ReadField(f, text);
    // A field that is already empty must not count as a change, or each pass would report one for
    // every field the server left out.
    if (text.empty()) continue;
    changed = true;
    switch (f.kind) {
      case TContactFieldKind::Email:
        // Deleted rather than emptied, because UpdateEmailList counts a slot as used when its
        // address property exists, even with empty text.
        DeleteEmailSlot(EmailSlotOf(f));
        break;
      case TContactFieldKind::Date:
        DeleteItemProp(message_.get(), TItemProp::Std(f.tag));
        break;
      default:
        WriteField(f, std::string());
        break;
    }
  }
  return changed;
}

// --- Save ---------------------------------------------------------------------

HRESULT TLibOlContact::Save(ULONG flags) {
  // Cleared before the outcome is known, so the base destructor does not save again even when this
  // save fails.
  created_here_ = false;
  if (!message_) return MAPI_E_INVALID_OBJECT;
  ComposeAddresses();
  return SaveItemMessage(message_.get(), flags);
}

// --- E-mail slots -------------------------------------------------------------

void TLibOlContact::WriteEmailSlot(int slot, const std::string& address) {
  IMessage* msg = message_.get();
  if (!msg) return;
  // One offset shifts all five LIDs of a slot: 0 for slot 1, two strides for slot 3, which turns
  // 0x8083 into 0x80A3.
  const LONG offset = (slot - 1) * kEmailSlotStride;
  std::string subject;
  GetSubject(subject);
  // Uses the subject the message holds right now. After ComposeSubject changes it, the slot has to
  // be written again or the display name keeps the old subject.
  const std::string display = subject + " (" + address + ")";
  WriteItemText(msg, Address(kLidEmailAddress + offset), address);
  WriteItemText(msg, Address(kLidEmailAddressCopy + offset), address);
  WriteItemText(msg, Address(kLidEmailAddressType + offset), kSmtp);
  WriteItemText(msg, Address(kLidEmailDisplayName + offset), display);

  // Without an address book or an entry the slot keeps the four properties
  // above and gets no entry id.
  ComPtr<IAddrBook> book = open_address_book(session_.get());
  ULONG cb = 0;
  MapiBuffer<ENTRYID> one_off;
  if (!create_smtp_one_off(book.get(), display, address, one_off, cb)) return;
  // The entry is made from 8-bit text, and widening turns its strings into UTF-16. An empty result
  // means an entry shorter than the header, and then no id is stored.
  const std::vector<BYTE> wide = WidenOneOffEntry(reinterpret_cast<const BYTE*>(one_off.get()), cb);
  if (!wide.empty()) WriteItemBinary(msg, Address(kLidEmailEntryId + offset, PT_BINARY), wide);
}

void TLibOlContact::DeleteEmailSlot(int slot) {
  IMessage* msg = message_.get();
  if (!msg) return;
  const LONG offset = (slot - 1) * kEmailSlotStride;
  // PT_UNSPECIFIED lets one loop delete the text properties and the binary entry id alike.
  for (LONG lid :
       {kLidEmailAddress, kLidEmailAddressCopy, kLidEmailAddressType, kLidEmailDisplayName, kLidEmailEntryId})
    DeleteItemProp(msg, Address(lid + offset, PT_UNSPECIFIED));
}

void TLibOlContact::UpdateEmailList() {
  IMessage* msg = message_.get();
  if (!msg) return;
  // Slots count from 0 here. With the first and third in use, the mask is 1 + 4 = 5 and the list
  // is {0, 2}.
  LONG mask = 0;
  std::vector<LONG> list;
  for (int slot = 0; slot < 3; ++slot) {
    // A slot is in use when its address is present, empty or not.
    if (!ReadItemText(msg, Address(kLidEmailAddress + slot * kEmailSlotStride))) continue;
    mask += 1 << slot;
    list.push_back(slot);
  }
  if (mask == 0) return;
  WriteItemLong(msg, Address(kLidSlotMask, PT_LONG), mask);
  set_named_mv_long_id(msg, kLidSlotList, list);
}

// --- Composed fields ----------------------------------------------------------

void TLibOlContact::ComposeAddresses() {
  IMessage* msg = message_.get();
  if (!msg) return;
  struct Block {
    LONG lid;
    TContactFieldId street, postal_code, city, state, country;
  };
  using F = TContactFieldId;
  // The order is fixed by defaultaddress: values 1, 2 and 3 pick rows 0, 1 and 2, and texts uses
  // the same index.
  static constexpr Block kBlocks[] = {
      {kLidHomeAddress, F::HomeStreet, F::HomePostalCode, F::HomeCity, F::HomeState, F::HomeCountry},
      {kLidWorkAddress, F::BusinessStreet, F::BusinessPostalCode, F::BusinessCity, F::BusinessState,
       F::BusinessCountry},
      {kLidOtherAddress, F::OtherStreet, F::OtherPostalCode, F::OtherCity, F::OtherState, F::OtherCountry},
  };
  std::string texts[3];
  for (size_t i = 0; i < 3; ++i) {
    const Block& b = kBlocks[i];
    auto text = AddressBlock(Field(b.street), Field(b.postal_code), Field(b.city), Field(b.state), Field(b.country));
    if (!text) continue;
    WriteItemText(msg, Address(b.lid), *text);
    texts[i] = *text;
  }

  // The mailing address copies the block that defaultaddress selects.
  const std::string selected = Field(TContactFieldId::DefaultAddress);
  // Index 3 stands for no selection, which covers an absent value, "0" and any other number. The
  // mailing properties are then left alone, as they are when the chosen block is empty.
  size_t i = selected == "1" ? 0 : selected == "2" ? 1 : selected == "3" ? 2 : 3;
  if (i == 3 || texts[i].empty()) return;
  const Block& b = kBlocks[i];
  using P = TItemProp;
  WriteItemText(msg, P::Std(PR_POSTAL_ADDRESS), texts[i]);
  WriteItemText(msg, P::Std(PR_STREET_ADDRESS), Field(b.street));
  WriteItemText(msg, P::Std(PR_STATE_OR_PROVINCE), Field(b.state));
  WriteItemText(msg, P::Std(PR_POSTAL_CODE), Field(b.postal_code));
  WriteItemText(msg, P::Std(PR_COUNTRY), Field(b.country));
  WriteItemText(msg, P::Std(PR_LOCALITY), Field(b.city));
}

// Skipping empty parts keeps the separators single: first name "A", no middle name, last name "B"
// and suffix "Jr." give "A B Jr.".
void TLibOlContact::ComposeSubject() {
  IMessage* msg = message_.get();
  if (!msg) return;
  std::string subject;
  for (TContactFieldId id : {TContactFieldId::GivenName, TContactFieldId::MiddleName, TContactFieldId::Surname,
                             TContactFieldId::Generation}) {
    std::string part = Field(id);
    if (part.empty()) continue;
    if (!subject.empty()) subject += ' ';
    subject += part;
  }
  // Not PR_CONVERSATION_TOPIC: a contact's subject is these two alone.
  WriteItemText(msg, TItemProp::Std(PR_SUBJECT), subject);
  WriteItemText(msg, TItemProp::Std(PR_NORMALIZED_SUBJECT), subject);
}

void TLibOlContact::ComposeFileAs() {
  IMessage* msg = message_.get();
  if (!msg) return;
  // Starts as the middle name and becomes first plus middle. First "A", middle "B" and last "C"
  // give "C, A B"; without a last name the text is "A B", and a last name alone gives "C" with no
  // comma.
  std::string m = Field(TContactFieldId::MiddleName);
  const std::string first = Field(TContactFieldId::GivenName);
  const std::string last = Field(TContactFieldId::Surname);
  if (!first.empty()) m = m.empty() ? first : first + " " + m;
  const std::string text = last.empty() ? m : m.empty() ? last : last + ", " + m;
  WriteItemText(msg, Address(kLidFileUnder), text);
}
