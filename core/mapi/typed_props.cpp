/*
 * Reads and writes single MAPI properties through two helpers. The typed reads let ReadValue fetch
 * the property into a MapiBuffer, then copy the wanted member of the value union out while that
 * buffer is alive. The typed writes fill a zeroed PV with the matching member and pass it to
 * WriteValue. Both helpers look at prop.set to choose between a property tag and a set with LID,
 * so the typed functions need not know which kind they handle.
 */
#include "core/mapi/typed_props.h"

#include "core/mapi/Unit_Mapi.h"
#include "core/mapi/named_props.h"

namespace {

using NamedProps::kKeywords;

bool ReadValue(IMAPIProp* object, const TItemProp& prop, MapiBuffer<SPropValue>& value) {
  if (!object) return false;
  // A named property is looked up by set, LID and type, a standard one directly by its tag.
  const bool found =
      prop.set ? get_named_prop_id(object, *prop.set, prop.lid, prop.type(), value) : get_prop(object, prop.tag, value);
  // The low 16 bits of the returned tag name the type, and only the matching union member has
  // meaning. Without this test a PT_ERROR answer to a PT_LONG read would pass its error code off
  // as the number.
  return found && PROP_TYPE(value->ulPropTag) == prop.type();
}

void WriteValue(IMAPIProp* object, const TItemProp& prop, const PV& value) {
  if (!object) return;
  if (prop.set)
    set_named_prop_id(object, *prop.set, prop.lid, prop.type(), value);
  else
    set_prop(object, prop.tag, value);
}

// T is spelled out at the calls because a lambda converts to the function pointer only once T is
// known. pick must return a plain value, since the buffer ends with this function.
template <class T>
std::optional<T> ReadField(IMAPIProp* object, const TItemProp& prop, T (*pick)(const PV&)) {
  MapiBuffer<SPropValue> value;
  if (!ReadValue(object, prop, value)) return std::nullopt;
  return pick(value->Value);
}

}  // namespace

// --- Reads ----------------------------------------------------------------------

std::optional<std::string> ReadItemText(IMAPIProp* object, const TItemProp& prop) {
  MapiBuffer<SPropValue> value;
  // A null pointer must not reach the std::string constructor; an empty but present text still
  // comes back as an empty string, not nullopt.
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
    // The cast comes before the shift because shifting a 32-bit DWORD by 32 is undefined. High 1
    // and low 2 give 4294967298.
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
  // The union member is not const, hence the cast. The pointer borrows the caller's text and ends
  // at its first NUL.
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
  // The reverse of ReadItemFileTime: 4294967298 splits into low 2 and high 1.
  pv.ft.dwLowDateTime = static_cast<DWORD>(filetime & 0xFFFFFFFFu);
  pv.ft.dwHighDateTime = static_cast<DWORD>(filetime >> 32);
  WriteValue(object, prop, pv);
}

void WriteItemSingleMvText(IMAPIProp* object, const TItemProp& prop, const std::string& text) {
  // This one-element array lives on the stack, so pv may point to it only until WriteValue
  // returns.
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
  // An empty text leaves existing categories in place; clearing them takes DeleteItemCategories.
  if (object && !text.empty()) set_named_mv_string(object, kKeywords, text);
}

HRESULT DeleteItemCategories(IMAPIProp* object) {
  if (!object) return E_INVALIDARG;
  HRESULT hr = S_OK;
  // The id of a named property is assigned at run time, so the tag has to be looked up first. With
  // no tag there is nothing to delete, and the lookup's own result is returned.
  const ULONG tag = get_named_string_tag(object, kKeywords, PT_MV_STRING8, &hr);
  return tag == PR_NULL ? hr : delete_tag(object, tag);
}
