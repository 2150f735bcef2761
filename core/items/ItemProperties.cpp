#include "core/items/ItemProperties.h"

#include <charconv>
#include <cmath>

#include "core/Unit_GLOBALVARIABLE.h"
#include "core/Unit_TimeZone.h"
#include "core/Unit_groupuser.h"
#include "core/mapi/Unit_Mapi.h"

namespace {

constexpr char kKeywords[] = "Keywords";

// 100 ns intervals from 1601-01-01 to 1970-01-01, and to 10000-01-01.
constexpr int64_t kFileTimeUnixEpoch = 116'444'736'000'000'000LL;
constexpr int64_t kFileTimeEnd = 2'650'467'744'000'000'000LL;

bool ReadValue(IMAPIProp* object, const TItemProp& prop, MapiBuffer<SPropValue>& value) {
  if (!object) return false;
  const bool found =
      prop.set ? get_named_prop_id(object, *prop.set, prop.lid, prop.type(), value) : get_prop(object, prop.tag, value);
  return found && PROP_TYPE(value->ulPropTag) == prop.type();
}

void WriteValue(IMAPIProp* object, const TItemProp& prop, const PV& value) {
  if (!object) return;
  if (prop.set)
    set_named_prop_id(object, *prop.set, prop.lid, prop.type(), value);
  else
    set_prop(object, prop.tag, value);
}

template <class T>
std::optional<T> ReadField(IMAPIProp* object, const TItemProp& prop, T (*pick)(const PV&)) {
  MapiBuffer<SPropValue> value;
  if (!ReadValue(object, prop, value)) return std::nullopt;
  return pick(value->Value);
}

// Drops a leading "+" that is not followed by another sign (from_chars
// accepts only "-").
bool StripPlus(std::string_view& text) {
  if (text.empty() || text.front() != '+') return true;
  text.remove_prefix(1);
  return !text.empty() && text.front() != '-' && text.front() != '+';
}

}  // namespace

// --- Reads ----------------------------------------------------------------------

std::optional<std::string> ReadItemText(IMAPIProp* object, const TItemProp& prop) {
  MapiBuffer<SPropValue> value;
  if (!ReadValue(object, prop, value) || !value->Value.lpszA) return std::nullopt;
  return std::string(value->Value.lpszA);
}

std::optional<LONG> ReadItemLong(IMAPIProp* object, const TItemProp& prop) {
  return ReadField<LONG>(object, prop, [](const PV& v) { return v.l; });
}

std::optional<bool> ReadItemBool(IMAPIProp* object, const TItemProp& prop) {
  return ReadField<bool>(object, prop, [](const PV& v) { return v.b != 0; });
}

std::optional<double> ReadItemDouble(IMAPIProp* object, const TItemProp& prop) {
  return ReadField<double>(object, prop, [](const PV& v) { return v.dbl; });
}

std::optional<uint64_t> ReadItemFileTime(IMAPIProp* object, const TItemProp& prop) {
  return ReadField<uint64_t>(object, prop, [](const PV& v) {
    return (static_cast<uint64_t>(v.ft.dwHighDateTime) << 32) | v.ft.dwLowDateTime;
  });
}

std::optional<std::string> ReadItemJoinedText(IMAPIProp* object, const TItemProp& prop) {
  MapiBuffer<SPropValue> value;
  if (!ReadValue(object, prop, value)) return std::nullopt;
  return mv_string_to_text(value->Value.MVszA);
}

// --- Writes ---------------------------------------------------------------------

void WriteItemText(IMAPIProp* object, const TItemProp& prop, const std::string& text) {
  PV pv{};
  pv.lpszA = const_cast<char*>(text.c_str());
  WriteValue(object, prop, pv);
}

void WriteItemLong(IMAPIProp* object, const TItemProp& prop, LONG value) {
  PV pv{};
  pv.l = value;
  WriteValue(object, prop, pv);
}

void WriteItemBool(IMAPIProp* object, const TItemProp& prop, bool value) {
  PV pv{};
  pv.b = value ? 1 : 0;
  WriteValue(object, prop, pv);
}

void WriteItemDouble(IMAPIProp* object, const TItemProp& prop, double value) {
  PV pv{};
  pv.dbl = value;
  WriteValue(object, prop, pv);
}

void WriteItemFileTime(IMAPIProp* object, const TItemProp& prop, uint64_t filetime) {
  PV pv{};
  pv.ft.dwLowDateTime = static_cast<DWORD>(filetime & 0xFFFFFFFFu);
  pv.ft.dwHighDateTime = static_cast<DWORD>(filetime >> 32);
  WriteValue(object, prop, pv);
}

void WriteItemSingleMvText(IMAPIProp* object, const TItemProp& prop, const std::string& text) {
  char* values[] = {const_cast<char*>(text.c_str())};
  PV pv{};
  pv.MVszA.cValues = 1;
  pv.MVszA.lppszA = values;
  WriteValue(object, prop, pv);
}

void WriteItemBinary(IMAPIProp* object, const TItemProp& prop, const std::vector<BYTE>& bytes) {
  PV pv{};
  pv.bin.cb = static_cast<ULONG>(bytes.size());
  pv.bin.lpb = const_cast<BYTE*>(bytes.data());
  WriteValue(object, prop, pv);
}

HRESULT DeleteItemProp(IMAPIProp* object, const TItemProp& prop) {
  if (!object) return E_INVALIDARG;
  return prop.set ? delete_named_prop_id(object, *prop.set, prop.lid) : delete_tag(object, prop.tag);
}

void WriteItemSubject(IMAPIProp* object, const std::string& text) {
  for (ULONG tag : {PR_SUBJECT, PR_NORMALIZED_SUBJECT, PR_CONVERSATION_TOPIC})
    WriteItemText(object, TItemProp::Std(tag), text);
}

void WriteItemCategories(IMAPIProp* object, const std::string& text) {
  if (object && !text.empty()) set_named_mv_string(object, kKeywords, text);
}

HRESULT DeleteItemCategories(IMAPIProp* object) {
  if (!object) return E_INVALIDARG;
  HRESULT hr = S_OK;
  const ULONG tag = get_named_string_tag(object, kKeywords, PT_MV_STRING8, &hr);
  return tag == PR_NULL ? hr : delete_tag(object, tag);
}

// --- Numbers --------------------------------------------------------------------

std::optional<int32_t> ParseItemInt32(std::string_view text) {
  if (!StripPlus(text) || text.empty()) return std::nullopt;
  int32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<double> ParseItemDouble(std::string_view text) {
  if (!StripPlus(text) || text.empty()) return std::nullopt;
  // Only digits, one ".", and an exponent: from_chars would also take "inf"
  // and "nan".
  for (char c : text)
    if (!(c >= '0' && c <= '9') && c != '.' && c != 'e' && c != 'E' && c != '-' && c != '+') return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

int32_t ConvertItemInt32(const std::string& text) {
  auto value = ParseItemInt32(text);
  if (!value) throw EConvertError("'" + text + "' is not a valid integer value");
  return *value;
}

// --- Instants -------------------------------------------------------------------

std::optional<uint64_t> UnixMsToFileTime(int64_t ms) {
  // Within the years 1601 to 9999 the product and the sum cannot overflow.
  constexpr int64_t kMinMs = -kFileTimeUnixEpoch / 10'000;
  constexpr int64_t kEndMs = (kFileTimeEnd - kFileTimeUnixEpoch) / 10'000;
  if (ms < kMinMs || ms >= kEndMs) return std::nullopt;
  return static_cast<uint64_t>(ms * 10'000 + kFileTimeUnixEpoch);
}

int64_t FileTimeToUnixMs(uint64_t filetime) {
  return static_cast<int64_t>(filetime / 10'000) - kFileTimeUnixEpoch / 10'000;
}

int64_t LocalMsToUtcMs(int64_t ms) {
  const TDateTime local = UnixSecondsToDateTime(ms / 1000);
  return DateTimeToUnixSeconds(local_to_utc_in_zone(TimeZoneName.Get(), local)) * 1000;
}

uint64_t ReminderSignalTime(int64_t start_ms, int32_t minutes, const std::string& text) {
  // 64-bit arithmetic: any 32-bit number of minutes is exact here.
  auto signal = UnixMsToFileTime(start_ms - int64_t{minutes} * 60'000);
  if (!signal) throw EConvertError("reminder of " + text + " minutes lies outside the calendar");
  return *signal;
}

// --- Messages -------------------------------------------------------------------

HRESULT CreateItemMessage(IMAPIFolder* folder, const char* message_class, ComPtr<IMessage>& message) {
  message.reset();
  if (!folder) return MAPI_E_INVALID_PARAMETER;
  ComPtr<IMessage> created;
  const HRESULT hr = folder->CreateMessage(nullptr, 0, created.put());
  if (FAILED(hr) || !created) return FAILED(hr) ? hr : MAPI_E_CALL_FAILED;
  WriteItemLong(created.get(), TItemProp::Std(PR_MESSAGE_FLAGS), MSGFLAG_READ);
  WriteItemText(created.get(), TItemProp::Std(PR_MESSAGE_CLASS), message_class);
  message = std::move(created);
  return hr;
}

HRESULT SaveItemMessage(IMessage* message, ULONG flags) {
  if (!message) return MAPI_E_INVALID_OBJECT;
  HRESULT hr = message->SaveChanges(flags);
  if (hr == MAPI_E_OBJECT_CHANGED) hr = message->SaveChanges(KEEP_OPEN_READWRITE | FORCE_SAVE);
  return hr;
}

// --- Participants ---------------------------------------------------------------

void AddItemParticipant(IMessage* message, IMAPISession* session, const TGroupUser& cache, const std::string& id,
                        const std::string& user_status, std::string& display) {
  std::string name = cache.GetUserName(id);
  std::string address;
  if (!name.empty()) {
    address = cache.GetUserMail(id);
  } else if (const size_t at = id.find('@'); at != std::string::npos) {
    name = id.substr(0, at);
    address = id;
  } else {
    return;
  }
  add_recipient(message, session, name, address, MAPI_MAILUSER, user_status, false, false);
  display += name + " (" + address + ")";
}
