// What the item wrappers share: typed access to the properties of an item
// message, the strict number readings of their setters, the creation of a
// new item message and the save with its one retry.
//
// A property is either a standard one (its tag) or a numeric named property
// of a published property set (set and LID, resolved with MAPI_CREATE on
// every access through the MAPI utility library). Reads answer nullopt for a
// value that is absent, of another type or unreadable; writes are not
// examined, as the wrappers do not act on them. Nothing here saves, except
// SaveItemMessage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mapi/mapi.h"

class TGroupUser;

struct TItemProp {
  ULONG tag = PR_NULL;        // standard property; for a named one only its type
  const GUID* set = nullptr;  // property set of a named property; null for a standard one
  LONG lid = 0;

  static constexpr TItemProp Std(ULONG tag) { return {tag, nullptr, 0}; }
  static constexpr TItemProp Named(const GUID& set, LONG lid, ULONG type) { return {type, &set, lid}; }
  ULONG type() const { return PROP_TYPE(tag); }
};

std::optional<std::string> ReadItemText(IMAPIProp* object, const TItemProp& prop);   // PT_STRING8
std::optional<LONG> ReadItemLong(IMAPIProp* object, const TItemProp& prop);          // PT_LONG
std::optional<bool> ReadItemBool(IMAPIProp* object, const TItemProp& prop);          // PT_BOOLEAN
std::optional<double> ReadItemDouble(IMAPIProp* object, const TItemProp& prop);      // PT_DOUBLE
std::optional<uint64_t> ReadItemFileTime(IMAPIProp* object, const TItemProp& prop);  // PT_SYSTIME
// PT_MV_STRING8, every value joined by "; " (mv_string_to_text).
std::optional<std::string> ReadItemJoinedText(IMAPIProp* object, const TItemProp& prop);

void WriteItemText(IMAPIProp* object, const TItemProp& prop, const std::string& text);
void WriteItemLong(IMAPIProp* object, const TItemProp& prop, LONG value);
void WriteItemBool(IMAPIProp* object, const TItemProp& prop, bool value);
void WriteItemDouble(IMAPIProp* object, const TItemProp& prop, double value);
void WriteItemFileTime(IMAPIProp* object, const TItemProp& prop, uint64_t filetime);
// PT_MV_STRING8 with exactly one value, the whole text.
void WriteItemSingleMvText(IMAPIProp* object, const TItemProp& prop, const std::string& text);
void WriteItemBinary(IMAPIProp* object, const TItemProp& prop, const std::vector<BYTE>& bytes);  // PT_BINARY
// DeleteProps of the property (not saved); its result, for callers that
// report whether anything was removed.
HRESULT DeleteItemProp(IMAPIProp* object, const TItemProp& prop);

// The subject texts of an item: PR_SUBJECT, PR_NORMALIZED_SUBJECT and
// PR_CONVERSATION_TOPIC, all three the same text.
void WriteItemSubject(IMAPIProp* object, const std::string& text);

// Categories live in `Keywords` (PS_PUBLIC_STRINGS, multi-valued). A
// non-empty text becomes its one value; the empty text writes nothing.
void WriteItemCategories(IMAPIProp* object, const std::string& text);
// Deletes `Keywords` (not saved); the result as for DeleteItemProp.
HRESULT DeleteItemCategories(IMAPIProp* object);

// Whether row i of a field table has the field id i and the name that the
// field list (pairs of id and server element name) gives it.
template <class Table, class List>
constexpr bool FieldTableFollowsList(const Table& table, const List& list) {
  if (std::size(list) != table.size()) return false;
  for (size_t i = 0; i < table.size(); ++i)
    if (static_cast<size_t>(table[i].id) != i || list[i].first != table[i].id ||
        list[i].second != std::string_view(table[i].name))
      return false;
  return true;
}

// The field of a field table with this server element name; nullptr when
// there is none.
template <class Table>
const typename Table::value_type* FindItemField(const Table& table, std::string_view name) {
  for (const auto& f : table)
    if (name == f.name) return &f;
  return nullptr;
}

// Raised by a setter for text that is not a number of the field's kind; the
// setter has then written nothing.
class EConvertError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Strict decimal readings, independent of the process's locale: an optional
// sign, then digits (and for ParseItemDouble an optional fraction after "."
// and an exponent), nothing else; nullopt for anything else or a value out
// of range.
std::optional<int32_t> ParseItemInt32(std::string_view text);
std::optional<double> ParseItemDouble(std::string_view text);
// ParseItemInt32, or EConvertError ("'<text>' is not a valid integer value").
int32_t ConvertItemInt32(const std::string& text);

// Milliseconds since 1970-01-01 UTC <-> FILETIME count. A FILETIME outside
// the years 1601 to 9999 gives nullopt.
std::optional<uint64_t> UnixMsToFileTime(int64_t ms);
int64_t FileTimeToUnixMs(uint64_t filetime);
// The whole seconds of milliseconds since 1970 read as local time of the
// user's zone (TimeZoneName), converted to UTC, in milliseconds.
int64_t LocalMsToUtcMs(int64_t ms);
// When the reminder of an item starting at `start_ms` (UTC) rings, `minutes`
// before it; EConvertError ("reminder of <text> minutes lies outside the
// calendar") when that instant has no FILETIME. `text` is the minutes as the
// server sent them.
uint64_t ReminderSignalTime(int64_t start_ms, int32_t minutes, const std::string& text);

// Creates a message in the folder (no interface, flags 0) and writes
// PR_MESSAGE_FLAGS = MSGFLAG_READ and PR_MESSAGE_CLASS on it, unsaved. The
// result is CreateMessage's; on failure `message` is null.
HRESULT CreateItemMessage(IMAPIFolder* folder, const char* message_class, ComPtr<IMessage>& message);

// SaveChanges(flags). When another open instance of the message saved first
// (MAPI_E_OBJECT_CHANGED) the save is repeated once, forced
// (KEEP_OPEN_READWRITE | FORCE_SAVE): the receive pass holds the server's
// current values, which must not be lost. The result is the last save's.
HRESULT SaveItemMessage(IMessage* message, ULONG flags);

// Adds the To recipient of one participant given by server user id or e-mail
// address, with the track status `user_status`: a user the directory cache
// knows by its name and mail, an address containing "@" by its part before
// the "@" and itself, anything else not at all. An added
// recipient appends "name (address)" to `display`.
void AddItemParticipant(IMessage* message, IMAPISession* session, const TGroupUser& cache, const std::string& id,
                        const std::string& user_status, std::string& display);
