// Typed access to the properties of a message, folder or attachment, for
// all code outside platform/: one way to read and write a standard property
// (by tag) or a numeric named property of a published property set (set and
// LID, resolved with MAPI_CREATE on every access through the MAPI utility
// library). Reads answer nullopt for a value that is absent, of another type
// or unreadable; writes are not examined (their callers do not act on them).
// Nothing here saves.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/mapi/mapi.h"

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
