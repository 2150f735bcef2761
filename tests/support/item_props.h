// Reading and writing the properties of an item message in wrapper tests,
// by standard tag or by property set and LID, independently of the code
// under test; and the rows of a message's recipient table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/mapi/mapi.h"

namespace cvtest {

// The tag of a numeric named property with the given type (MAPI_CREATE).
ULONG IdTag(IMAPIProp* obj, const GUID& set, LONG lid, ULONG type);
// The tag of a string-named property of PS_PUBLIC_STRINGS (MAPI_CREATE) with
// the given type.
ULONG NamedTag(IMAPIProp* obj, const std::wstring& name, ULONG type = PT_STRING8);
// The tag of `Keywords` (PS_PUBLIC_STRINGS, PT_MV_STRING8).
ULONG KeywordsTag(IMAPIProp* obj);

// Absent values, or values of another type, read as nullopt.
std::optional<std::string> ReadStr(IMAPIProp* obj, ULONG tag);
std::optional<LONG> ReadLong(IMAPIProp* obj, ULONG tag);
std::optional<bool> ReadBool(IMAPIProp* obj, ULONG tag);
std::optional<double> ReadDouble(IMAPIProp* obj, ULONG tag);
std::optional<uint64_t> ReadFileTime(IMAPIProp* obj, ULONG tag);
std::optional<std::vector<uint8_t>> ReadBinary(IMAPIProp* obj, ULONG tag);
std::optional<std::vector<std::string>> ReadMvStr(IMAPIProp* obj, ULONG tag);
// PT_MV_LONG values; empty when absent.
std::vector<LONG> ReadMvLong(IMAPIProp* obj, ULONG tag);

HRESULT PutStr(IMAPIProp* obj, ULONG tag, const std::string& text);
HRESULT PutLong(IMAPIProp* obj, ULONG tag, LONG value);
HRESULT PutBool(IMAPIProp* obj, ULONG tag, bool value);
HRESULT PutFileTime(IMAPIProp* obj, ULONG tag, uint64_t filetime);
HRESULT PutBinary(IMAPIProp* obj, ULONG tag, const std::vector<uint8_t>& bytes);
HRESULT PutMvStr(IMAPIProp* obj, ULONG tag, const std::vector<std::string>& values);

// The FILETIME count of an instant given in milliseconds since 1970 UTC.
constexpr uint64_t FileTimeOfMs(int64_t ms) { return static_cast<uint64_t>(ms * 10'000 + 116'444'736'000'000'000LL); }

// Adds a file attachment by value (long file name, data) to the message and
// saves the attachment, not the message; the attachment's number in `num`.
HRESULT AddFileAttachment(IMessage* message, const std::string& file_name, const std::vector<uint8_t>& data,
                          ULONG* num = nullptr);

struct RecipientRow {
  std::string name, address;
  LONG type = 0, flags = 0, track = 0, object_type = 0;
  bool has_entry_id = false;
};
// Every row of the recipient table, in table order.
std::vector<RecipientRow> Recipients(IMessage* message);

}  // namespace cvtest
