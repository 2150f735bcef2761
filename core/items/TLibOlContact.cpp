#include "core/items/TLibOlContact.h"

#include <charconv>
#include <optional>

#include "core/Unit_GLOBALVARIABLE.h"
#include "core/Unit_TimeZone.h"
#include "core/mapi/Unit_Mapi.h"
#include "platform/common/diag.h"
#include "platform/common/unicode.h"

const std::array<TContactField, kContactFieldCount> ContactFields = {{
#define CV_CONTACT_FIELD_ROW(id, name, kind, tag, lid) {TContactFieldId::id, name, TContactFieldKind::kind, tag, lid},
    CV_CONTACT_FIELDS(CV_CONTACT_FIELD_ROW)
#undef CV_CONTACT_FIELD_ROW
}};

const TContactField* FindContactField(std::string_view name) {
  for (const TContactField& f : ContactFields)
    if (name == f.name) return &f;
  return nullptr;
}

namespace {

static_assert(static_cast<size_t>(TContactFieldId::DefaultAddress) == kContactSetFlagCount,
              "defaultaddress is the last field and the only one without a set flag");

const TContactField& FieldOf(TContactFieldId id) { return ContactFields[static_cast<size_t>(id)]; }

// Lines for the debug channel (conversion errors of the date setters).
void LogLine(std::string_view line) { cvplatform::Diagnostic(line); }

// --- Properties ---------------------------------------------------------------

// PSETID_Address properties of the e-mail slots, the slot mask and list, and
// the composed texts.
constexpr LONG kLidEmailDisplayName = 0x8080;  // slot 1; slots 2 and 3 follow at +0x10
constexpr LONG kLidEmailAddressType = 0x8082;
constexpr LONG kLidEmailAddress = 0x8083;
constexpr LONG kLidEmailAddressCopy = 0x8084;
constexpr LONG kLidEmailEntryId = 0x8085;
constexpr LONG kEmailSlotStride = 0x10;
constexpr LONG kLidSlotList = 0x8028;
constexpr LONG kLidSlotMask = 0x8029;
constexpr LONG kLidHomeAddress = 0x801A;
constexpr LONG kLidWorkAddress = 0x801B;
constexpr LONG kLidOtherAddress = 0x801C;
constexpr LONG kLidFileUnder = 0x8005;

// The slot (1 to 3) of an e-mail field.
int EmailSlotOf(const TContactField& f) { return static_cast<int>((f.lid - kLidEmailAddress) / kEmailSlotStride) + 1; }

constexpr char kContactMessageClass[] = "IPM.Contact";
constexpr char kSmtp[] = "SMTP";

std::optional<std::string> ReadString(IMAPIProp* obj, ULONG tag) {
  MapiBuffer<SPropValue> v;
  if (!get_prop(obj, tag, v) || !v->Value.lpszA) return std::nullopt;
  return std::string(v->Value.lpszA);
}

std::optional<std::string> ReadAddressString(IMAPIProp* obj, LONG lid) {
  MapiBuffer<SPropValue> v;
  if (!get_named_prop_id(obj, PSETID_Address, lid, PT_STRING8, v) || !v->Value.lpszA) return std::nullopt;
  return std::string(v->Value.lpszA);
}

// Write results are not examined: a failed write leaves the property as it
// was.
void WriteString(IMAPIProp* obj, ULONG tag, const std::string& text) {
  PV pv{};
  pv.lpszA = const_cast<char*>(text.c_str());
  set_prop(obj, tag, pv);
}

void WriteAddressString(IMAPIProp* obj, LONG lid, const std::string& text) {
  PV pv{};
  pv.lpszA = const_cast<char*>(text.c_str());
  set_named_prop_id(obj, PSETID_Address, lid, PT_STRING8, pv);
}

void DeleteTag(IMAPIProp* obj, ULONG tag) {
  SizedSPropTagArray(1, tags) = {1, {tag}};
  obj->DeleteProps(reinterpret_cast<LPSPropTagArray>(&tags), nullptr);
}

// --- Text ---------------------------------------------------------------------

// Strict decimal 32-bit integer with an optional sign.
std::optional<int32_t> ParseInt32(std::string_view text) {
  const bool plus = !text.empty() && text.front() == '+';
  if (plus) text.remove_prefix(1);
  if (text.empty() || (plus && text.front() == '-')) return std::nullopt;
  int32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The text of one address block; nullopt when all five parts are empty.
std::optional<std::string> AddressBlock(const std::string& street, const std::string& postal_code,
                                        const std::string& city, const std::string& state, const std::string& country) {
  if (street.empty() && postal_code.empty() && city.empty() && state.empty() && country.empty()) return std::nullopt;
  std::string text = street;
  if (!postal_code.empty() || !city.empty() || !state.empty()) {
    text += "\r\n";
    for (const std::string* part : {&postal_code, &city, &state})
      if (!part->empty()) text += *part + "  ";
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
    : session_(ComPtr<IMAPISession>::Share(address_book_session)) {}

TLibOlContact::~TLibOlContact() {
  if (created_here_ && message_) message_->SaveChanges(KEEP_OPEN_READWRITE);
}

HRESULT TLibOlContact::CreateInFolder(IMAPIFolder* folder, ComPtr<IMessage>& message) {
  message.reset();
  if (!folder) return MAPI_E_INVALID_PARAMETER;
  ComPtr<IMessage> created;
  HRESULT hr = folder->CreateMessage(nullptr, 0, created.put());
  if (FAILED(hr) || !created) return FAILED(hr) ? hr : MAPI_E_CALL_FAILED;
  PV flags{};
  flags.l = MSGFLAG_READ;
  set_prop(created.get(), PR_MESSAGE_FLAGS, flags);
  WriteString(created.get(), PR_MESSAGE_CLASS, kContactMessageClass);
  message_ = created;
  message = std::move(created);
  return hr;
}

void TLibOlContact::Attach(IMessage* message) {
  message_ = ComPtr<IMessage>::Share(message);
  created_here_ = false;
}

ComPtr<IMessage> TLibOlContact::GetMessage() const { return message_; }

// --- Fields -------------------------------------------------------------------

void TLibOlContact::GetField(TContactFieldId id, std::string& text) { ReadField(FieldOf(id), text); }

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

void TLibOlContact::GetSubject(std::string& text) { text = ReadString(message_.get(), PR_SUBJECT).value_or(""); }

void TLibOlContact::ReadField(const TContactField& f, std::string& text) {
  text.clear();
  IMessage* msg = message_.get();
  if (!msg) return;
  switch (f.kind) {
    case TContactFieldKind::Text:
      text = (f.lid ? ReadAddressString(msg, f.lid) : ReadString(msg, f.tag)).value_or("");
      return;
    case TContactFieldKind::WebPage:
    case TContactFieldKind::Email:
      text = ReadAddressString(msg, f.lid).value_or("");
      return;
    case TContactFieldKind::Date: {
      MapiBuffer<SPropValue> v;
      if (!get_prop(msg, f.tag, v)) return;
      uint64_t ft = (static_cast<uint64_t>(v->Value.ft.dwHighDateTime) << 32) | v->Value.ft.dwLowDateTime;
      // The stored UTC instant, without zone conversion.
      text = FileTimeToServerTime(ft).value_or("");
      return;
    }
    case TContactFieldKind::Categories:
      text = get_keywords(msg);
      return;
    case TContactFieldKind::DefaultAddress: {
      MapiBuffer<SPropValue> v;
      if (get_named_prop_id(msg, PSETID_Address, f.lid, PT_LONG, v)) text = std::to_string(v->Value.l);
      return;
    }
  }
}

bool TLibOlContact::WriteField(const TContactField& f, const std::string& text) {
  IMessage* msg = message_.get();
  switch (f.kind) {
    case TContactFieldKind::Text:
      if (f.lid)
        WriteAddressString(msg, f.lid, text);
      else
        WriteString(msg, f.tag, text);
      return true;
    case TContactFieldKind::WebPage:
      WriteString(msg, f.tag, text);
      WriteAddressString(msg, f.lid, text);
      return true;
    case TContactFieldKind::Email:
      WriteEmailSlot(EmailSlotOf(f), text);
      return true;
    case TContactFieldKind::Categories:
      set_named_mv_string(msg, "Keywords", text);
      return true;
    case TContactFieldKind::DefaultAddress: {
      auto value = ParseInt32(text);
      if (!value) throw EContactConvertError("'" + text + "' is not a valid integer value");
      PV pv{};
      pv.l = *value;
      set_named_prop_id(msg, PSETID_Address, f.lid, PT_LONG, pv);
      return true;
    }
    case TContactFieldKind::Date: {
      // The server's time is the local time of the user's zone; the store
      // keeps UTC.
      auto ft = ServerTimeToFileTime(text, TZoneConversion::LocalToUtc, TimeZoneName.Get());
      if (!ft) {
        LogLine((f.id == TContactFieldId::Birthday ? "ERROR on Birthday value is=" : "ERROR on Anniversary value is=") +
                text);
        return false;
      }
      PV pv{};
      pv.ft.dwLowDateTime = static_cast<DWORD>(*ft & 0xFFFFFFFFu);
      pv.ft.dwHighDateTime = static_cast<DWORD>(*ft >> 32);
      set_prop(msg, f.tag, pv);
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
    if (text.empty()) continue;
    changed = true;
    switch (f.kind) {
      case TContactFieldKind::Email:
        DeleteEmailSlot(EmailSlotOf(f));
        break;
      case TContactFieldKind::Date:
        DeleteTag(message_.get(), f.tag);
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
  created_here_ = false;
  if (!message_) return MAPI_E_INVALID_OBJECT;
  ComposeAddresses();
  HRESULT hr = message_->SaveChanges(flags);
  // Another open instance of the message saved first. The receive pass holds
  // the server's current values, so they are written over that version.
  if (hr == MAPI_E_OBJECT_CHANGED) hr = message_->SaveChanges(KEEP_OPEN_READWRITE | FORCE_SAVE);
  return hr;
}

// --- E-mail slots -------------------------------------------------------------

void TLibOlContact::WriteEmailSlot(int slot, const std::string& address) {
  IMessage* msg = message_.get();
  if (!msg) return;
  const LONG offset = (slot - 1) * kEmailSlotStride;
  std::string subject;
  GetSubject(subject);
  const std::string display = subject + " (" + address + ")";
  WriteAddressString(msg, kLidEmailAddress + offset, address);
  WriteAddressString(msg, kLidEmailAddressCopy + offset, address);
  WriteAddressString(msg, kLidEmailAddressType + offset, kSmtp);
  WriteAddressString(msg, kLidEmailDisplayName + offset, display);

  if (!session_) return;
  ComPtr<IAddrBook> book;
  if (FAILED(session_->OpenAddressBook(0, nullptr, 0, book.put())) || !book) return;
  ULONG cb = 0;
  MapiBuffer<ENTRYID> one_off;
  if (FAILED(book->CreateOneOff(const_cast<char*>(display.c_str()), const_cast<char*>(kSmtp),
                                const_cast<char*>(address.c_str()), MAPI_SEND_NO_RICH_INFO, &cb, one_off.put())) ||
      !one_off)
    return;  // no entry id, as when the address book does not open
  std::vector<BYTE> wide = WidenOneOffEntry(reinterpret_cast<const BYTE*>(one_off.get()), cb);
  if (wide.empty()) return;
  PV pv{};
  pv.bin.cb = static_cast<ULONG>(wide.size());
  pv.bin.lpb = wide.data();
  set_named_prop_id(msg, PSETID_Address, kLidEmailEntryId + offset, PT_BINARY, pv);
}

void TLibOlContact::DeleteEmailSlot(int slot) {
  IMessage* msg = message_.get();
  if (!msg) return;
  const LONG offset = (slot - 1) * kEmailSlotStride;
  for (LONG lid :
       {kLidEmailAddress, kLidEmailAddressCopy, kLidEmailAddressType, kLidEmailDisplayName, kLidEmailEntryId})
    delete_named_prop_id(msg, PSETID_Address, lid + offset);
}

void TLibOlContact::UpdateEmailList() {
  IMessage* msg = message_.get();
  if (!msg) return;
  LONG mask = 0;
  std::vector<LONG> list;
  for (int slot = 0; slot < 3; ++slot) {
    // A slot is in use when its address is present, empty or not.
    if (!ReadAddressString(msg, kLidEmailAddress + slot * kEmailSlotStride)) continue;
    mask += 1 << slot;
    list.push_back(slot);
  }
  if (mask == 0) return;
  PV pv{};
  pv.l = mask;
  set_named_prop_id(msg, PSETID_Address, kLidSlotMask, PT_LONG, pv);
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
    WriteAddressString(msg, b.lid, *text);
    texts[i] = *text;
  }

  // The mailing address copies the block that defaultaddress selects.
  const std::string selected = Field(TContactFieldId::DefaultAddress);
  size_t i = selected == "1" ? 0 : selected == "2" ? 1 : selected == "3" ? 2 : 3;
  if (i == 3 || texts[i].empty()) return;
  const Block& b = kBlocks[i];
  WriteString(msg, PR_POSTAL_ADDRESS, texts[i]);
  WriteString(msg, PR_STREET_ADDRESS, Field(b.street));
  WriteString(msg, PR_STATE_OR_PROVINCE, Field(b.state));
  WriteString(msg, PR_POSTAL_CODE, Field(b.postal_code));
  WriteString(msg, PR_COUNTRY, Field(b.country));
  WriteString(msg, PR_LOCALITY, Field(b.city));
}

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
  WriteString(msg, PR_SUBJECT, subject);
  WriteString(msg, PR_NORMALIZED_SUBJECT, subject);
}

void TLibOlContact::ComposeFileAs() {
  IMessage* msg = message_.get();
  if (!msg) return;
  std::string m = Field(TContactFieldId::MiddleName);
  const std::string first = Field(TContactFieldId::GivenName);
  const std::string last = Field(TContactFieldId::Surname);
  if (!first.empty()) m = m.empty() ? first : first + " " + m;
  const std::string text = last.empty() ? m : m.empty() ? last : last + ", " + m;
  WriteAddressString(msg, kLidFileUnder, text);
}
