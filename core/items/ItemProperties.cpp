/*
 * Converts between Unix milliseconds, FILETIME counts and the user's local time, and wraps the
 * MAPI calls that create, save and address an item message. The instant helpers build on
 * UnixMsToFileTime, whose range check also decides whether a reminder can be expressed. The
 * message helpers report failure through their HRESULT, and a new message stays unsaved until
 * SaveItemMessage is called.
 */
#include "core/items/ItemProperties.h"

#include "core/Unit_GLOBALVARIABLE.h"
#include "core/Unit_TimeZone.h"
#include "core/Unit_groupuser.h"
#include "core/mapi/Unit_Mapi.h"

namespace {

// 100 ns intervals from 1601-01-01 to 1970-01-01, and to 10000-01-01.
constexpr int64_t kFileTimeUnixEpoch = 116'444'736'000'000'000LL;
// Exclusive: the first instant that is no longer accepted.
constexpr int64_t kFileTimeEnd = 2'650'467'744'000'000'000LL;

}  // namespace

// --- Instants -------------------------------------------------------------------

std::optional<uint64_t> UnixMsToFileTime(int64_t ms) {
  // Within the years 1601 to 9999 the product and the sum cannot overflow.
  constexpr int64_t kMinMs = -kFileTimeUnixEpoch / 10'000;
  constexpr int64_t kEndMs = (kFileTimeEnd - kFileTimeUnixEpoch) / 10'000;
  if (ms < kMinMs || ms >= kEndMs) return std::nullopt;
  return static_cast<uint64_t>(ms * 10'000 + kFileTimeUnixEpoch);
}

// Dividing before the signed cast keeps even the largest count within int64_t. The epoch is a
// multiple of 10,000, so the subtraction adds no rounding of its own.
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
  // For example, a start of 3,600,000 ms and 15 minutes give 2,700,000 ms, which passes; only a
  // result before 1601 or after 9999 throws.
  if (!signal) throw EConvertError("reminder of " + text + " minutes lies outside the calendar");
  return *signal;
}

// --- Messages -------------------------------------------------------------------

HRESULT CreateItemMessage(IMAPIFolder* folder, const char* message_class, ComPtr<IMessage>& message) {
  message.reset();
  if (!folder) return MAPI_E_INVALID_PARAMETER;
  ComPtr<IMessage> created;
  const HRESULT hr = folder->CreateMessage(nullptr, 0, created.put());
  // A success code without an interface is turned into an error, so callers may use the message
  // whenever the result is not a failure.
  if (FAILED(hr) || !created) return FAILED(hr) ? hr : MAPI_E_CALL_FAILED;
  WriteItemLong(created.get(), TItemProp::Std(PR_MESSAGE_FLAGS), MSGFLAG_READ);
  WriteItemText(created.get(), TItemProp::Std(PR_MESSAGE_CLASS), message_class);
  message = std::move(created);
  return hr;
}

HRESULT SaveItemMessage(IMessage* message, ULONG flags) {
  if (!message) return MAPI_E_INVALID_OBJECT;
  HRESULT hr = message->SaveChanges(flags);
  // The retry replaces the caller's flags, so the message stays open for writing whatever was
  // asked for.
  if (hr == MAPI_E_OBJECT_CHANGED) hr = message->SaveChanges(KEEP_OPEN_READWRITE | FORCE_SAVE);
  return hr;
}

// --- Participants ---------------------------------------------------------------

void AddItemParticipant(IMessage* message, IMAPISession* session, const TGroupUser& cache, const std::string& id,
                        const std::string& user_status, std::string& display) {
  std::string name = cache.GetUserName(id);
  std::string address;
  // An empty name is how an id unknown to the cache shows itself.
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
