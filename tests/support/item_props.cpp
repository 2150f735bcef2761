/*
 * Reads and writes single MAPI properties, resolves named ones to tags, and lists recipients and
 * adds attachments. The readers share one helper that fetches a value and refuses another type,
 * and they copy the data out before the MAPI buffer is freed. The writers fill a local SPropValue
 * that borrows the caller's data and set it at once; saving the item is left to the caller.
 */
#include "support/item_props.h"

#include <gtest/gtest.h>

namespace cvtest {

namespace {

// Keeps only the id of the returned tag and joins it with the wanted type: id 0x8005 with PT_LONG
// (0x0003) gives 0x80050003. MAPI_CREATE registers a name the store does not know yet. Without a
// tag array the result is PR_NULL.
ULONG ResolveName(IMAPIProp* obj, MAPINAMEID& nid, ULONG type) {
  LPMAPINAMEID names[] = {&nid};
  MapiBuffer<SPropTagArray> tags;
  EXPECT_EQ(obj->GetIDsFromNames(1, names, MAPI_CREATE, tags.put()), S_OK);
  return tags ? PROP_TAG(type, PROP_ID(tags->aulPropTag[0])) : PR_NULL;
}

MapiBuffer<SPropValue> Prop(IMAPIProp* obj, ULONG tag) {
  MapiBuffer<SPropValue> v;
  // The type check guards the union in SPropValue: a caller reads the member that belongs to the
  // tag's type, which would be garbage for any other type. Failure, absence and mismatch all end
  // as an empty buffer.
  if (FAILED(HrGetOneProp(obj, tag, v.put())) || !v || PROP_TYPE(v->ulPropTag) != PROP_TYPE(tag)) v.reset();
  return v;
}

HRESULT Put(IMAPIProp* obj, SPropValue& v) { return HrSetOneProp(obj, &v); }

}  // namespace

ULONG IdTag(IMAPIProp* obj, const GUID& set, LONG lid, ULONG type) {
  MAPINAMEID nid{};
  // MAPINAMEID has no const pointers, hence the cast.
  nid.lpguid = const_cast<GUID*>(&set);
  nid.ulKind = MNID_ID;
  nid.Kind.lID = lid;
  return ResolveName(obj, nid, type);
}

ULONG NamedTag(IMAPIProp* obj, const std::wstring& name, ULONG type) {
  MAPINAMEID nid{};
  nid.lpguid = const_cast<GUID*>(&PS_PUBLIC_STRINGS);
  nid.ulKind = MNID_STRING;
  nid.Kind.lpwstrName = const_cast<wchar_t*>(name.c_str());
  return ResolveName(obj, nid, type);
}

ULONG KeywordsTag(IMAPIProp* obj) { return NamedTag(obj, L"Keywords", PT_MV_STRING8); }

std::optional<std::string> ReadStr(IMAPIProp* obj, ULONG tag) {
  auto v = Prop(obj, tag);
  // The string is copied here, as v frees its buffer on return.
  return v ? std::optional<std::string>(v->Value.lpszA) : std::nullopt;
}

std::optional<LONG> ReadLong(IMAPIProp* obj, ULONG tag) {
  auto v = Prop(obj, tag);
  return v ? std::optional<LONG>(v->Value.l) : std::nullopt;
}

std::optional<bool> ReadBool(IMAPIProp* obj, ULONG tag) {
  auto v = Prop(obj, tag);
  return v ? std::optional<bool>(v->Value.b != 0) : std::nullopt;
}

std::optional<double> ReadDouble(IMAPIProp* obj, ULONG tag) {
  auto v = Prop(obj, tag);
  return v ? std::optional<double>(v->Value.dbl) : std::nullopt;
}

std::optional<uint64_t> ReadFileTime(IMAPIProp* obj, ULONG tag) {
  auto v = Prop(obj, tag);
  if (!v) return std::nullopt;
  // Joins the two halves: high 1 and low 5 give 4294967301.
  return (static_cast<uint64_t>(v->Value.ft.dwHighDateTime) << 32) | v->Value.ft.dwLowDateTime;
}

std::optional<std::vector<uint8_t>> ReadBinary(IMAPIProp* obj, ULONG tag) {
  auto v = Prop(obj, tag);
  if (!v) return std::nullopt;
  return std::vector<uint8_t>(v->Value.bin.lpb, v->Value.bin.lpb + v->Value.bin.cb);
}

std::optional<std::vector<std::string>> ReadMvStr(IMAPIProp* obj, ULONG tag) {
  auto v = Prop(obj, tag);
  if (!v) return std::nullopt;
  std::vector<std::string> out;
  for (ULONG i = 0; i < v->Value.MVszA.cValues; ++i) out.emplace_back(v->Value.MVszA.lppszA[i]);
  return out;
}

std::vector<LONG> ReadMvLong(IMAPIProp* obj, ULONG tag) {
  std::vector<LONG> out;
  // An absent property and an empty list look the same to the caller, unlike in ReadMvStr.
  if (auto v = Prop(obj, tag)) out.assign(v->Value.MVl.lpl, v->Value.MVl.lpl + v->Value.MVl.cValues);
  return out;
}

HRESULT PutStr(IMAPIProp* obj, ULONG tag, const std::string& text) {
  SPropValue v{};
  v.ulPropTag = tag;
  v.Value.lpszA = const_cast<char*>(text.c_str());
  return Put(obj, v);
}

HRESULT PutLong(IMAPIProp* obj, ULONG tag, LONG value) {
  SPropValue v{};
  v.ulPropTag = tag;
  v.Value.l = value;
  return Put(obj, v);
}

HRESULT PutBool(IMAPIProp* obj, ULONG tag, bool value) {
  SPropValue v{};
  v.ulPropTag = tag;
  v.Value.b = value ? 1 : 0;
  return Put(obj, v);
}

HRESULT PutFileTime(IMAPIProp* obj, ULONG tag, uint64_t filetime) {
  SPropValue v{};
  v.ulPropTag = tag;
  // The reverse of ReadFileTime: the low 32 bits and the high 32 bits go into separate halves.
  v.Value.ft.dwLowDateTime = static_cast<DWORD>(filetime & 0xFFFFFFFFu);
  v.Value.ft.dwHighDateTime = static_cast<DWORD>(filetime >> 32);
  return Put(obj, v);
}

HRESULT PutBinary(IMAPIProp* obj, ULONG tag, const std::vector<uint8_t>& bytes) {
  SPropValue v{};
  v.ulPropTag = tag;
  v.Value.bin.cb = static_cast<ULONG>(bytes.size());
  v.Value.bin.lpb = const_cast<BYTE*>(bytes.data());
  return Put(obj, v);
}

HRESULT PutMvStr(IMAPIProp* obj, ULONG tag, const std::vector<std::string>& values) {
  // The property needs an array of C strings; this one borrows from values, and both must outlive
  // the Put below.
  std::vector<char*> pointers;
  for (const std::string& s : values) pointers.push_back(const_cast<char*>(s.c_str()));
  SPropValue v{};
  v.ulPropTag = tag;
  v.Value.MVszA.cValues = static_cast<ULONG>(pointers.size());
  v.Value.MVszA.lppszA = pointers.data();
  return Put(obj, v);
}

std::vector<RecipientRow> Recipients(IMessage* message) {
  std::vector<RecipientRow> rows;
  ComPtr<IMAPITable> table;
  // A table that cannot be opened or read gives an empty list, the same as a message without
  // recipients.
  if (FAILED(message->GetRecipientTable(0, table.put())) || !table) return rows;
  // The order of the columns fixes the indexes 0 to 6 used below; a change here must be made there
  // too, along with both counts.
  SizedSPropTagArray(7, columns) = {7,
                                    {PR_DISPLAY_NAME, PR_EMAIL_ADDRESS, PR_RECIPIENT_TYPE, PR_RECIPIENT_FLAGS,
                                     PR_RECIPIENT_TRACKSTATUS, PR_OBJECT_TYPE, PR_ENTRYID}};
  RowSetPtr set;
  if (FAILED(HrQueryAllRows(table.get(), reinterpret_cast<LPSPropTagArray>(&columns), nullptr, nullptr, 0, set.put())))
    return rows;
  for (ULONG r = 0; r < set->cRows; ++r) {
    const SPropValue* p = set->aRow[r].lpProps;
    RecipientRow row;
    // A column the row has no value for comes back with an error type in its tag, so the
    // comparison fails and the field keeps its default.
    auto has = [&](int i, ULONG tag) { return p[i].ulPropTag == tag; };
    if (has(0, PR_DISPLAY_NAME)) row.name = p[0].Value.lpszA;
    if (has(1, PR_EMAIL_ADDRESS)) row.address = p[1].Value.lpszA;
    if (has(2, PR_RECIPIENT_TYPE)) row.type = p[2].Value.l;
    if (has(3, PR_RECIPIENT_FLAGS)) row.flags = p[3].Value.l;
    if (has(4, PR_RECIPIENT_TRACKSTATUS)) row.track = p[4].Value.l;
    if (has(5, PR_OBJECT_TYPE)) row.object_type = p[5].Value.l;
    // An entry id that is present but empty counts as none.
    row.has_entry_id = has(6, PR_ENTRYID) && p[6].Value.bin.cb > 0;
    rows.push_back(row);
  }
  return rows;
}

HRESULT AddFileAttachment(IMessage* message, const std::string& file_name, const std::vector<uint8_t>& data,
                          ULONG* num) {
  ComPtr<IAttach> attach;
  ULONG number = 0;
  HRESULT hr = message->CreateAttach(nullptr, 0, &number, attach.put());
  if (FAILED(hr)) return hr;
  // Each step runs only when the one before succeeded, and hr keeps the first failure. The
  // attachment must be saved itself, or its properties would not become part of the message when
  // that is saved.
  if (FAILED(hr = PutLong(attach.get(), PR_ATTACH_METHOD, ATTACH_BY_VALUE)) ||
      FAILED(hr = PutStr(attach.get(), PR_ATTACH_LONG_FILENAME, file_name)) ||
      FAILED(hr = PutBinary(attach.get(), PR_ATTACH_DATA_BIN, data)) ||
      FAILED(hr = attach->SaveChanges(KEEP_OPEN_READWRITE)))
    return hr;
  // Written on success only; after a failure the caller's variable is unchanged.
  if (num) *num = number;
  return S_OK;
}

}  // namespace cvtest
