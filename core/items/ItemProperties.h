// What the item wrappers share beyond the typed property access of
// core/mapi/typed_props.h: field tables, the strict number readings of their
// setters, instants, the creation of a new item message and the save with
// its one retry. Nothing here saves, except SaveItemMessage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/mapi/typed_props.h"
#include "core/number_text.h"
#include "platform/mapi/mapi.h"

class TGroupUser;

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
  using Field = typename Table::value_type;
  // Looked up for every element of every item an answer brings: each kind's
  // table is indexed by name once. Another table of the same type is walked.
  static const Table* const indexed = &table;
  static const std::unordered_map<std::string_view, const Field*> index = [&table] {
    std::unordered_map<std::string_view, const Field*> by_name;
    by_name.reserve(table.size());
    for (const auto& f : table) by_name.emplace(f.name, &f);  // the first of a name wins, as in the walk
    return by_name;
  }();
  if (&table == indexed) {
    auto it = index.find(name);
    return it == index.end() ? nullptr : it->second;
  }
  for (const auto& f : table)
    if (name == f.name) return &f;
  return nullptr;
}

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
