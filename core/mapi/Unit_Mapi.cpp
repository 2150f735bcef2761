/*
 * Wraps Extended MAPI: it opens stores, folders and messages, reads and writes plain and named
 * properties, and edits recipients and distribution-list members. Tables are read through
 * query_all and picked apart with column; a named property first gets its tag from resolve_name,
 * and get_prop or set_prop then handles the value. No state is kept between calls. Failures come
 * back as an empty pointer, false, an HRESULT or an output left alone. The property setters and
 * the recipient functions leave saving to the caller, while add_distlist_member,
 * delete_named_string_prop and refresh_local_freebusy save the object themselves.
 */
#include "core/mapi/Unit_Mapi.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "core/Unit_debugging.h"
#include "platform/common/text.h"
#include "platform/common/unicode.h"

namespace {

// --- opening entries ---------------------------------------------------------

// The interface of an opened object by its object type; every object this
// library opens derives from IMAPIProp.
IMAPIProp* as_prop(IUnknown* unk, ULONG type) {
  // The pointer is first cast to the interface that belongs to the reported type and only then
  // becomes an IMAPIProp. A type not listed gives nullptr, which member_contact_objectid treats
  // like a contact that did not open.
  switch (type) {
    case MAPI_FOLDER: return static_cast<IMAPIFolder*>(unk);
    case MAPI_MESSAGE: return static_cast<IMessage*>(unk);
    case MAPI_MAILUSER: return static_cast<IMailUser*>(unk);
    case MAPI_STORE: return static_cast<IMsgStore*>(unk);
    default: return nullptr;
  }
}

// Opens an entry through `opener` (store, folder or session) and hands it back
// as T when its object type is `want`. result (when given) receives the open's
// HRESULT, MAPI_E_NOT_FOUND for an entry of another type, E_FAIL without opener.
template <class T, class Opener>
ComPtr<T> open_entry(Opener* opener, ULONG cb, const BYTE* entry_id, ULONG flags, ULONG want,
                     HRESULT* result = nullptr) {
  HRESULT hr = E_FAIL;
  ComPtr<T> opened;
  if (opener) {
    ComPtr<IUnknown> unk;
    ULONG type = 0;
    hr = opener->OpenEntry(cb, reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(entry_id)), nullptr, flags, &type,
                           unk.put());
    // An open can succeed and still yield no object, or one of another kind, such as a message
    // where a folder was asked for. This must be caught before the cast in the next step, which is
    // valid only for the wanted type; on a mismatch unk keeps the object and releases it.
    if (SUCCEEDED(hr) && (!unk || type != want)) hr = MAPI_E_NOT_FOUND;
    if (SUCCEEDED(hr)) opened = ComPtr<T>(static_cast<T*>(unk.detach()));
  }
  if (result) *result = hr;
  return opened;
}

template <class Opener>
ComPtr<IMAPIFolder> open_folder(Opener* opener, const SBinary& eid, ULONG flags) {
  return open_entry<IMAPIFolder>(opener, eid.cb, eid.lpb, flags, MAPI_FOLDER);
}

template <class Opener>
ComPtr<IMessage> open_message(Opener* opener, const SBinary& eid, ULONG flags) {
  return open_entry<IMessage>(opener, eid.cb, eid.lpb, flags, MAPI_MESSAGE);
}


// --- tables ----------------------------------------------------------------

// Every row of the table with the given columns (and restriction); an empty
// row set when the columns cannot be set or the rows not read.
RowSetPtr query_all(IMAPITable* table, std::initializer_list<ULONG> columns, LPSRestriction restriction = nullptr) {
  RowSetPtr rows;
  if (!table) return rows;
  MapiBuffer<SPropTagArray> cols;
  if (MAPIAllocateBuffer(static_cast<ULONG>(CbNewSPropTagArray(columns.size())),
                         reinterpret_cast<LPVOID*>(cols.put())) != S_OK)
    return rows;
  // The rows carry their columns in the order given here, which is why callers address them by
  // index. A property that a row lacks keeps its place, with an error tag.
  cols->cValues = static_cast<ULONG>(columns.size());
  std::copy(columns.begin(), columns.end(), cols->aulPropTag);
  // A limit of 0 rows asks for all of them. The whole result is in memory before the caller sees
  // it, so callers may delete or change entries while they walk it.
  if (FAILED(HrQueryAllRows(table, cols.get(), restriction, nullptr, 0, rows.put()))) rows.reset();
  return rows;
}

// The hierarchy table of a folder, opened as the PR_CONTAINER_HIERARCHY
// object property.
ComPtr<IMAPITable> hierarchy_table(IMAPIFolder* folder, HRESULT* result = nullptr) {
  ComPtr<IMAPITable> table;
  HRESULT hr = folder ? folder->OpenProperty(PR_CONTAINER_HIERARCHY, &IID_IMAPITable, 0, 0,
                                             reinterpret_cast<LPUNKNOWN*>(table.put()))
                      : E_FAIL;
  if (FAILED(hr)) table.reset();
  if (result) *result = hr;
  return table;
}

// A content restriction matching the whole string value of `tag`, case
// and all (FL_FULLSTRING).
class FullStringMatch {
 public:
  // Only a pointer to the characters is kept, so the string must outlive this object and every
  // query made with get().
  FullStringMatch(ULONG tag, const std::string& text) {
    value_.ulPropTag = tag;
    value_.Value.lpszA = const_cast<LPSTR>(text.c_str());
    restriction_.rt = RES_CONTENT;
    restriction_.res.resContent.ulFuzzyLevel = FL_FULLSTRING;
    restriction_.res.resContent.ulPropTag = tag;
    restriction_.res.resContent.lpProp = &value_;
  }
  // restriction_ holds the address of value_ in the same object; a copy would still point into its
  // source.
  FullStringMatch(const FullStringMatch&) = delete;
  FullStringMatch& operator=(const FullStringMatch&) = delete;
  LPSRestriction get() { return &restriction_; }

 private:
  SPropValue value_{};
  SRestriction restriction_{};
};

// Column i of a row when it carries the tag; nullptr when absent.
const SPropValue* column(const SRow& row, ULONG i, ULONG tag) {
  // The tag is compared whole, type included. For a property the row lacks, MAPI sets the type to
  // PT_ERROR, so the comparison fails and no error code is read as a value.
  return i < row.cValues && row.lpProps && row.lpProps[i].ulPropTag == tag ? &row.lpProps[i] : nullptr;
}

// The text belongs to the row set and is valid only as long as that is. The tag must be of type
// PT_STRING8, as the value is read as 8-bit text.
const char* column_text(const SRow& row, ULONG i, ULONG tag) {
  const SPropValue* v = column(row, i, tag);
  return v ? v->Value.lpszA : nullptr;
}

// --- named properties --------------------------------------------------------

// The tag of a named property with the given type, the name registered
// (MAPI_CREATE); PR_NULL when it cannot be resolved, with the reason in
// `result` when given.
ULONG resolve_name(IMAPIProp* object, MAPINAMEID& id, ULONG type, HRESULT* result) {
  // Stays the result when there is no object to ask.
  HRESULT hr = E_INVALIDARG;
  ULONG tag = PR_NULL;
  if (object) {
    LPMAPINAMEID names[] = {&id};
    MapiBuffer<SPropTagArray> tags;
    // MAPI_CREATE applies to reads as well: a name the store does not know yet is registered
    // instead of failing, and the value then simply turns out to be absent.
    hr = object->GetIDsFromNames(1, names, MAPI_CREATE, tags.put());
    if (SUCCEEDED(hr) && tags && tags->cValues == 1) {
      ULONG found = tags->aulPropTag[0];
      // GetIDsFromNames can return a success code and still mark a name as unresolved through the
      // type PT_ERROR. A good result brings only the property id, so the type the caller wants is
      // joined to it here.
      if (PROP_TYPE(found) != PT_ERROR && PROP_ID(found) != PROP_ID_NULL && PROP_ID(found) != PROP_ID_INVALID)
        tag = PROP_TAG(type, PROP_ID(found));
    }
    // Turns a success code without a usable tag into an error, so that callers which return this
    // HRESULT after seeing PR_NULL do not report success.
    if (tag == PR_NULL && SUCCEEDED(hr)) hr = MAPI_E_NOT_FOUND;
  }
  if (result) *result = hr;
  return tag;
}

ULONG named_id_tag(IMAPIProp* object, const GUID& set, LONG lid, ULONG type, HRESULT* result = nullptr) {
  MAPINAMEID id{};
  id.lpguid = const_cast<GUID*>(&set);
  id.ulKind = MNID_ID;
  id.Kind.lID = lid;
  return resolve_name(object, id, type, result);
}

HRESULT set_mv_string(IMAPIProp* object, ULONG tag, const std::string& text) {
  // The text is not split: "a; b" becomes one value, not two. The array and the characters are
  // only borrowed, which suffices because set_prop is done with them before this function returns.
  LPSTR one[] = {const_cast<LPSTR>(text.c_str())};
  PV value{};
  value.MVszA.cValues = 1;
  value.MVszA.lppszA = one;
  return set_prop(object, tag, value);
}

// Reads a PT_MV_BINARY value into `value`; true when present with that type.
bool get_mv_binary(IMAPIProp* object, LONG lid, MapiBuffer<SPropValue>& value) {
  // An empty array may come with a null pointer, but a count above 0 without elements is refused.
  // Callers can therefore index lpbin up to cValues without a further test.
  return get_named_prop_id(object, PSETID_Address, lid, PT_MV_BINARY, value) &&
         PROP_TYPE(value->ulPropTag) == PT_MV_BINARY && (value->Value.MVbin.lpbin || !value->Value.MVbin.cValues);
}

// The elements only point to their bytes, which must stay valid until this call returns.
HRESULT set_mv_binary(IMAPIProp* object, LONG lid, std::vector<SBinary>& elements) {
  PV value{};
  value.MVbin.cValues = static_cast<ULONG>(elements.size());
  value.MVbin.lpbin = elements.data();
  return set_named_prop_id(object, PSETID_Address, lid, PT_MV_BINARY, value);
}

// --- member entries ------------------------------------------------------------

constexpr ULONG kOneOffHeader = 24;  // flags, provider, version, flags word
// The header and at least one byte of text. The check against this value also guarantees that byte
// 23, which selects the text width, can be read.
constexpr ULONG kOneOffMin = 25;
// 4 + 16 + 1 bytes: the type byte is at offset 20 and the contact's own entry id begins at offset
// 21.
constexpr ULONG kWrappedHeader = 21;  // flags, provider, type byte
// Indexed by slot number minus 1, so slot 2 is 0xD3. Writing (make_wrapped_member_entry) and
// reading (slot_of_type) share this table; a changed order would misread the slots of lists
// already stored.
constexpr BYTE kSlotTypes[] = {0xC3, 0xD3, 0xE3};

// Reads one zero-terminated string at `pos`; false when it runs past `cb`.
bool read_string(const BYTE* bytes, ULONG cb, bool utf16, ULONG& pos, std::string& out) {
  // pos must not be greater than cb on entry. After a success it stands just behind the
  // terminator, which is where the next string of the entry starts.
  out.clear();
  if (!utf16) {
    // With pos equal to cb the searched length is 0, nothing is found and the string counts as cut
    // off.
    const BYTE* end = static_cast<const BYTE*>(std::memchr(bytes + pos, 0, cb - pos));
    if (!end) return false;
    out.assign(reinterpret_cast<const char*>(bytes + pos), reinterpret_cast<const char*>(end));
    pos = static_cast<ULONG>(end - bytes) + 1;
    return true;
  }
  std::u16string units;
  for (;;) {
    // Tested before every unit, so pos cannot pass cb and the unsigned difference cannot wrap. A
    // single byte left at the end makes the read fail.
    if (cb - pos < 2) return false;
    // Low byte first: the bytes 0x41 0x00 give the unit 0x0041, "A".
    char16_t unit = static_cast<char16_t>(bytes[pos] | (bytes[pos + 1] << 8));
    pos += 2;
    if (unit == 0) break;
    units.push_back(unit);
  }
  out = cvplatform::Utf16ToUtf8(units);
  return true;
}

std::string slot_of_type(BYTE type, const std::string& current) {
  // 0xD3 is found at index 1 and gives "2". A byte that is not in the table leaves the slot noted
  // so far.
  for (int i = 0; i < 3; ++i)
    if (kSlotTypes[i] == type) return std::string(1, static_cast<char>('1' + i));
  return current;
}

// The object id of the contact a wrapped member points to, opened through
// the session: nullopt when it does not open, else its `objectid` (maybe
// empty).
std::optional<std::string> member_contact_objectid(IMAPISession* session, const SBinary& member) {
  // An entry of exactly 21 bytes has the header but no contact id behind it, so there is nothing
  // to open.
  if (!session || member.cb <= kWrappedHeader) return std::nullopt;
  ComPtr<IUnknown> unk;
  ULONG type = 0;
  if (FAILED(session->OpenEntry(member.cb - kWrappedHeader, reinterpret_cast<LPENTRYID>(member.lpb + kWrappedHeader),
                                nullptr, MAPI_DEFERRED_ERRORS, &type, unk.put())) ||
      !unk)
    return std::nullopt;
  IMAPIProp* prop = as_prop(unk.get(), type);
  if (!prop) return std::nullopt;
  std::string objectid;
  // The result is not needed: without the property objectid stays empty. That lets the caller tell
  // a contact that opened without an id from one that did not open at all.
  get_named_string(prop, NamedProps::kObjectId, objectid);
  return objectid;
}

// --- recipients ------------------------------------------------------------------

// An address list over the rows of a table; it borrows the rows' values.
MapiBuffer<ADRLIST> adrlist_over(const RowSetPtr& rows) {
  // The entries point to the property arrays inside rows, so rows must outlive the list. The list
  // must be freed as one plain block and not entry by entry, or those arrays would be freed twice.
  MapiBuffer<ADRLIST> list;
  if (MAPIAllocateBuffer(static_cast<ULONG>(CbNewADRLIST(rows.size())), reinterpret_cast<LPVOID*>(list.put())) !=
      S_OK)
    return {};
  list->cEntries = rows.size();
  for (ULONG i = 0; i < rows.size(); ++i) {
    list->aEntries[i].ulReserved1 = 0;
    list->aEntries[i].cValues = rows[i].cValues;
    list->aEntries[i].rgPropVals = rows[i].lpProps;
  }
  return list;
}

// The copy is chained to the parent's block and is freed together with it, so it must not be freed
// on its own. nullptr means that the allocation failed.
LPSTR dup_string(const std::string& text, LPVOID parent) {
  LPSTR copy = nullptr;
  if (MAPIAllocateMore(static_cast<ULONG>(text.size() + 1), parent, reinterpret_cast<LPVOID*>(&copy)) != S_OK)
    return nullptr;
  std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

}  // namespace

// ===========================================================================
// Stores and special folders

ComPtr<IMsgStore> open_default_store(IMAPISession* session) {
  if (!session) return {};
  ComPtr<IMAPITable> table;
  if (FAILED(session->GetMsgStoresTable(0, table.put()))) return {};
  RowSetPtr rows = query_all(table.get(), {PR_ENTRYID, PR_DEFAULT_STORE});
  for (ULONG i = 0; i < rows.size(); ++i) {
    const SPropValue* eid = column(rows[i], 0, PR_ENTRYID);
    const SPropValue* is_default = column(rows[i], 1, PR_DEFAULT_STORE);
    // Rows without an entry id or without the default mark are passed over. If the marked store
    // does not open, the loop goes on, and the result is empty unless another marked row opens.
    if (!eid || !is_default || !is_default->Value.b) continue;
    ComPtr<IMsgStore> store;
    if (SUCCEEDED(session->OpenMsgStore(0, eid->Value.bin.cb, reinterpret_cast<LPENTRYID>(eid->Value.bin.lpb), nullptr,
                                        MDB_NO_DIALOG | MAPI_DEFERRED_ERRORS | MAPI_BEST_ACCESS, store.put())) &&
        store)
      return store;
  }
  return {};
}

ComPtr<IMessage> open_store_message(IMsgStore* store, std::string_view entry_id, HRESULT* result) {
  return open_message_entry(store, entry_id, kOpenBestAccess, result);
}

ComPtr<IMAPIFolder> open_store_folder(IMsgStore* store, std::string_view entry_id, HRESULT* result) {
  return open_folder_entry(store, entry_id, kOpenBestAccess, result);
}

ComPtr<IMAPIFolder> open_ipm_subtree(IMsgStore* store) {
  ULONG cb = 0;
  MapiBuffer<ENTRYID> eid;
  if (FAILED(get_ipm_subtree_entryid(store, cb, eid))) return {};
  return open_entry<IMAPIFolder>(store, cb, reinterpret_cast<const BYTE*>(eid.get()), MAPI_BEST_ACCESS | MAPI_MODIFY,
                                 MAPI_FOLDER);
}

ComPtr<IMAPIFolder> open_default_folder(ULONG tag, IMsgStore* store) {
  // An entry id of length 0 opens the root folder of the store. The special folder's id is read
  // from that root here, whereas the overload of open_store_folder that takes a tag reads it from
  // the store object.
  ComPtr<IMAPIFolder> root = open_entry<IMAPIFolder>(store, 0, nullptr, MAPI_BEST_ACCESS, MAPI_FOLDER);
  MapiBuffer<SPropValue> eid;
  if (!root || !get_prop(root.get(), tag, eid) || PROP_TYPE(eid->ulPropTag) != PT_BINARY) return {};
  return open_folder(store, eid->Value.bin, MAPI_BEST_ACCESS);
}

namespace {

// Tells the reasons for a failure apart: the error of HrGetOneProp when the store has no such
// property, the error of OpenEntry, or MAPI_E_INVALID_ENTRYID for an entry that is not a folder.
// The output is emptied first, so a failure leaves no earlier folder in it.
HRESULT open_store_folder(IMsgStore* store, ULONG tag, ULONG flags, ComPtr<IMAPIFolder>& folder) {
  folder.reset();
  if (!store) return E_FAIL;
  MapiBuffer<SPropValue> eid;
  HRESULT hr = HrGetOneProp(store, tag, eid.put());
  if (FAILED(hr)) return hr;
  ComPtr<IUnknown> unk;
  ULONG type = 0;
  hr = store->OpenEntry(eid->Value.bin.cb, reinterpret_cast<LPENTRYID>(eid->Value.bin.lpb), nullptr, flags, &type,
                        unk.put());
  if (FAILED(hr)) return hr;
  if (type != MAPI_FOLDER || !unk) return MAPI_E_INVALID_ENTRYID;
  folder = ComPtr<IMAPIFolder>(static_cast<IMAPIFolder*>(unk.detach()));
  return hr;
}

}  // namespace

HRESULT open_wastebasket(IMsgStore* store, ComPtr<IMAPIFolder>& folder) {
  return open_store_folder(store, PR_IPM_WASTEBASKET_ENTRYID, MAPI_BEST_ACCESS, folder);
}

HRESULT open_outbox(IMsgStore* store, ComPtr<IMAPIFolder>& folder) {
  return open_store_folder(store, PR_IPM_OUTBOX_ENTRYID, MAPI_BEST_ACCESS | MAPI_MODIFY, folder);
}

std::string get_profile_name(IMAPISession* session) {
  std::string name;
  if (!session) return name;
  ComPtr<IProfSect> section;
  // A local copy, because OpenProfileSection takes a pointer to a non-const id.
  MAPIUID uid = pbGlobalProfileSectionGuid;
  if (FAILED(session->OpenProfileSection(&uid, nullptr, MAPI_MODIFY, section.put())) || !section) return name;
  get_string_prop(section.get(), PR_PROFILE_NAME, name);
  return name;
}

HRESULT refresh_local_freebusy(IMAPIFolder* calendar) {
  if (!calendar) return MAPI_E_INVALID_PARAMETER;
  ComPtr<IMAPITable> table;
  // MAPI_ASSOCIATED lists the hidden messages of the calendar and not its appointments. The
  // message wanted is recognized among them by its subject, without regard to ASCII case.
  if (HRESULT hr = calendar->GetContentsTable(MAPI_ASSOCIATED, table.put()); FAILED(hr)) return hr;
  HRESULT result = S_OK;
  RowSetPtr rows = query_all(table.get(), {PR_ENTRYID, PR_SUBJECT});
  constexpr ULONG kFreeBusyData = 0x686C0102;
  for (ULONG i = 0; i < rows.size(); ++i) {
    const SPropValue* eid = column(rows[i], 0, PR_ENTRYID);
    const char* subject = column_text(rows[i], 1, PR_SUBJECT);
    if (!eid || !subject) continue;
    if (cvplatform::AsciiLowerCase(subject) != "localfreebusy") continue;
    ComPtr<IMessage> message = open_message(calendar, eid->Value.bin, kOpenBestAccess);
    // The rest happens only after a successful removal. A message that does not open or refuses
    // the deletion is skipped unsaved and does not affect the result.
    if (!message || FAILED(delete_tag(message.get(), kFreeBusyData))) continue;
    PV off{};
    off.b = 0;
    set_prop(message.get(), PR_DISABLE_FULL_FIDELITY, off);
    if (HRESULT hr = message->SaveChanges(KEEP_OPEN_READWRITE); FAILED(hr)) {
      debug_write("The local free/busy data could not be saved: " + std::to_string(static_cast<int32_t>(hr)));
      // The first save error is kept as the result, while the remaining rows are still processed.
      if (SUCCEEDED(result)) result = hr;
    }
  }
  return result;
}

// ===========================================================================
// Folder search, creation and emptying

HRESULT open_top_folder_by_name(IMsgStore* store, const std::string& name, ComPtr<IMAPIFolder>& folder) {
  // S_OK means that the search could be made, not that it found something: without a match, or
  // when the match does not open, folder stays empty. Callers have to look at both.
  folder.reset();
  ULONG cb = 0;
  MapiBuffer<ENTRYID> eid;
  HRESULT hr = get_ipm_subtree_entryid(store, cb, eid);
  if (FAILED(hr)) return hr;
  ComPtr<IUnknown> unk;
  ULONG type = 0;
  hr = store->OpenEntry(cb, eid.get(), nullptr, MAPI_BEST_ACCESS | MAPI_MODIFY, &type, unk.put());
  if (FAILED(hr)) return hr;
  if (type != MAPI_FOLDER || !unk) return MAPI_E_INVALID_ENTRYID;
  ComPtr<IMAPIFolder> subtree(static_cast<IMAPIFolder*>(unk.detach()));
  ComPtr<IMAPITable> table = hierarchy_table(subtree.get(), &hr);
  // The open may report success and still give no table; E_FAIL keeps that from looking like a
  // finished search without a match.
  if (!table) return FAILED(hr) ? hr : E_FAIL;

  RowSetPtr rows = query_all(table.get(), {PR_ENTRYID, PR_DISPLAY_NAME});
  for (ULONG i = 0; i < rows.size(); ++i) {
    const SPropValue* child = column(rows[i], 0, PR_ENTRYID);
    const char* child_name = column_text(rows[i], 1, PR_DISPLAY_NAME);
    // The whole name must be equal, upper and lower case included. The first such row ends the
    // search.
    if (!child || !child_name || name != child_name) continue;
    folder = open_folder(subtree.get(), child->Value.bin, MAPI_MODIFY | kOpenBestAccess);
    break;
  }
  return S_OK;
}

// Looks at direct children only, and takes the name from the opened child and not from the table
// row. A child that does not open, or whose name cannot be read, is passed over.
bool find_subfolder_by_name(IMAPIFolder* folder, ComPtr<IMAPIFolder>& found, const std::string& name) {
  found.reset();
  if (!folder) return false;
  ComPtr<IMAPITable> table;
  if (FAILED(folder->GetHierarchyTable(0, table.put()))) return false;
  RowSetPtr rows = query_all(table.get(), {PR_ENTRYID});
  for (ULONG i = 0; i < rows.size(); ++i) {
    const SPropValue* eid = column(rows[i], 0, PR_ENTRYID);
    if (!eid) continue;
    ComPtr<IMAPIFolder> child = open_folder(folder, eid->Value.bin, kOpenBestAccess);
    if (!child) continue;
    MapiBuffer<SPropValue> value;
    if (get_prop(child.get(), PR_DISPLAY_NAME, value) && value->Value.lpszA && name == value->Value.lpszA) {
      found = std::move(child);
      return true;
    }
  }
  return false;
}

namespace {

// Compares the folders below the given one, not that folder itself, and looks at a child before
// going into its subfolders. The folder must not be null; find_folder_by_objectid checks this
// before the first call.
void walk_for_objectid(IMAPIFolder* folder, const std::string& objectid, ComPtr<IMAPIFolder>& found) {
  ComPtr<IMAPITable> table;
  if (FAILED(folder->GetHierarchyTable(0, table.put()))) return;
  RowSetPtr rows = query_all(table.get(), {PR_ENTRYID, PR_SUBFOLDERS, PR_DISPLAY_NAME});
  for (ULONG i = 0; i < rows.size(); ++i) {
    const SPropValue* eid = column(rows[i], 0, PR_ENTRYID);
    if (!eid) continue;
    ComPtr<IMAPIFolder> child = open_folder(folder, eid->Value.bin, kOpenBestAccess);
    if (!child) continue;
    std::string value;
    if (get_named_string(child.get(), NamedProps::kObjectId, value) && value == objectid) {
      found = std::move(child);
      return;
    }
    const SPropValue* subfolders = column(rows[i], 1, PR_SUBFOLDERS);
    // PR_SUBFOLDERS spares opening the hierarchy table of a folder that has no children.
    if (subfolders && subfolders->Value.b) walk_for_objectid(child.get(), objectid, found);
  }
}

}  // namespace

namespace {

template <class T>
ComPtr<T> open_store_entry(IMsgStore* store, std::string_view entry_id, ULONG flags, ULONG want, HRESULT* result) {
  // The view holds the raw bytes of the entry id, not its hex text. The length goes along with it,
  // so zero bytes inside the id do no harm.
  return open_entry<T>(store, static_cast<ULONG>(entry_id.size()), reinterpret_cast<const BYTE*>(entry_id.data()),
                       flags, want, result);
}

}  // namespace

ComPtr<IMAPIFolder> open_folder_entry(IMsgStore* store, std::string_view entry_id, ULONG flags, HRESULT* result) {
  return open_store_entry<IMAPIFolder>(store, entry_id, flags, MAPI_FOLDER, result);
}

ComPtr<IMessage> open_message_entry(IMsgStore* store, std::string_view entry_id, ULONG flags, HRESULT* result) {
  return open_store_entry<IMessage>(store, entry_id, flags, MAPI_MESSAGE, result);
}

ComPtr<IMAPIFolder> find_folder_by_objectid(IMAPIFolder* folder, const std::string& objectid) {
  ComPtr<IMAPIFolder> found;
  if (folder) walk_for_objectid(folder, objectid, found);
  return found;
}

// Adds to ids without clearing it, which the recursion relies on and which lets a caller gather
// several folders in one set. The messages and subfolders of the folder are covered, but not the
// id of the starting folder itself.
void collect_objectids(IMAPIFolder* folder, std::unordered_set<std::string>& ids) {
  if (!folder) return;
  const ULONG tag = get_named_string_tag(folder, NamedProps::kObjectId, PT_STRING8);
  if (tag == PR_NULL) return;
  auto add = [&](const SRow& row, ULONG column_index) {
    const SPropValue* v = column(row, column_index, tag);
    // An item without an id, or with an empty one, adds nothing, so this walk puts no empty string
    // into the set.
    if (v && v->Value.lpszA && *v->Value.lpszA) ids.insert(v->Value.lpszA);
  };
  ComPtr<IMAPITable> contents;
  // A contents table that cannot be opened costs only the messages of this folder; its subfolders
  // are still visited.
  if (SUCCEEDED(folder->GetContentsTable(0, contents.put()))) {
    RowSetPtr rows = query_all(contents.get(), {tag});
    for (ULONG i = 0; i < rows.size(); ++i) add(rows[i], 0);
  }
  ComPtr<IMAPITable> hierarchy;
  if (FAILED(folder->GetHierarchyTable(0, hierarchy.put()))) return;
  RowSetPtr rows = query_all(hierarchy.get(), {PR_ENTRYID, tag});
  for (ULONG i = 0; i < rows.size(); ++i) {
    add(rows[i], 1);
    const SPropValue* eid = column(rows[i], 0, PR_ENTRYID);
    if (!eid) continue;
    if (ComPtr<IMAPIFolder> child = open_folder(folder, eid->Value.bin, kOpenBestAccess))
      collect_objectids(child.get(), ids);
  }
}

ComPtr<IMessage> find_message_by_named_string(IMAPIFolder* folder, const std::string& name,
                                              const std::string& value) {
  if (!folder) return {};
  ComPtr<IMAPITable> table;
  if (FAILED(folder->GetContentsTable(0, table.put()))) return {};
  ULONG tag = get_named_string_tag(folder, name, PT_STRING8);
  if (tag == PR_NULL) return {};

  // The comparison is done by the table, so only matching rows are fetched. The restriction
  // borrows the characters of value, which last until this function returns.
  FullStringMatch restriction(tag, value);
  RowSetPtr rows = query_all(table.get(), {PR_ENTRYID, tag}, restriction.get());
  for (ULONG i = 0; i < rows.size(); ++i) {
    const SPropValue* eid = column(rows[i], 0, PR_ENTRYID);
    if (!eid || !column(rows[i], 1, tag)) continue;
    // The first row with both columns decides. If its message does not open, the result is empty
    // and later rows are not tried.
    return open_message(folder, eid->Value.bin, kOpenBestAccess);
  }
  return {};
}

HRESULT create_server_folder(IMAPIFolder* parent, const std::string& name, const std::string& container_class,
                             const std::string& objectid, const std::string& parentid,
                             const std::string& permissions, const std::string& owner, const std::string& type,
                             ComPtr<IMAPIFolder>& folder) {
  // Once the folder has been created it is handed back even if writing its properties failed, so
  // the result and the folder have to be looked at separately. With a container class the result
  // is that of the property write, without one that of the creation.
  folder.reset();
  if (!parent) return E_FAIL;
  ComPtr<IMAPIFolder> created;
  char comment[] = "CV Folder";
  // The flags are 0, without OPEN_IF_EXISTS, so a subfolder that already has this name makes the
  // call fail instead of being opened and reused.
  HRESULT hr = parent->CreateFolder(FOLDER_GENERIC, const_cast<LPSTR>(name.c_str()), comment, nullptr, 0,
                                    created.put());
  if (FAILED(hr) || !created) return FAILED(hr) ? hr : E_FAIL;

  // The named strings and the container class go in one write, so that the
  // new folder is notified as modified once.
  const std::pair<const char*, const std::string*> named[] = {
      {NamedProps::kObjectId, &objectid}, {NamedProps::kParentId, &parentid}, {NamedProps::kPermissions, &permissions},
      {NamedProps::kName, &name},         {NamedProps::kOwner, &owner},       {NamedProps::kType, &type}};
  // The values point into the strings passed by the caller, which stay alive until SetProps below.
  std::vector<SPropValue> values;
  for (const auto& [property, text] : named) {
    // An empty text is not written at all, so the property stays absent instead of becoming an
    // empty string.
    if (text->empty()) continue;
    SPropValue v{};
    v.ulPropTag = get_named_string_tag(created.get(), property, PT_STRING8);
    v.Value.lpszA = const_cast<LPSTR>(text->c_str());
    if (v.ulPropTag != PR_NULL) values.push_back(v);
  }
  if (!container_class.empty()) {
    SPropValue v{};
    v.ulPropTag = PR_CONTAINER_CLASS;
    v.Value.lpszA = const_cast<LPSTR>(container_class.c_str());
    values.push_back(v);
  }
  if (!values.empty()) {
    HRESULT written = created->SetProps(static_cast<ULONG>(values.size()), values.data(), nullptr);
    if (!container_class.empty()) hr = written;
  }
  if (container_class.empty()) created->SaveChanges(KEEP_OPEN_READWRITE);
  // The outcome of this save does not enter the result.
  parent->SaveChanges(KEEP_OPEN_READONLY);
  folder = std::move(created);
  return hr;
}

void delete_all_messages(IMAPIFolder* folder) {
  if (!folder) return;
  ComPtr<IMAPITable> table;
  if (FAILED(folder->GetContentsTable(0, table.put()))) return;
  // All entry ids are read before the first deletion, so the shrinking folder cannot shift rows
  // under the loop.
  RowSetPtr rows = query_all(table.get(), {PR_ENTRYID});
  for (ULONG i = 0; i < rows.size(); ++i) {
    const SPropValue* eid = column(rows[i], 0, PR_ENTRYID);
    if (!eid) continue;
    SBinary one = eid->Value.bin;
    // One message per call, so that a message which cannot be deleted does not hold back the
    // others.
    ENTRYLIST list{1, &one};
    folder->DeleteMessages(&list, 0, nullptr, MESSAGE_DIALOG);
  }
}

ULONG get_content_count(IMAPIFolder* folder) {
  MapiBuffer<SPropValue> value;
  // 0 is also the answer for a null folder or an unreadable count, so 0 alone does not prove that
  // the folder is empty.
  if (!get_prop(folder, PR_CONTENT_COUNT, value) || value->ulPropTag != PR_CONTENT_COUNT) return 0;
  return value->Value.ul;
}

ComPtr<IMAPIFolder> open_folder_entry(IMsgStore* store, const SBinary& entry_id, ULONG flags) {
  return open_folder(store, entry_id, flags);
}

ComPtr<IMAPIFolder> open_folder_entry(IMAPIFolder* folder, const SBinary& entry_id, ULONG flags) {
  return open_folder(folder, entry_id, flags);
}

ComPtr<IMAPITable> open_hierarchy_table(IMAPIFolder* folder) { return hierarchy_table(folder); }

ComPtr<IMAPIFolder> open_parent_folder(IMsgStore* store, IMAPIProp* object, ULONG flags, bool* readable) {
  MapiBuffer<SPropValue> parent;
  const bool ok = get_prop(object, PR_PARENT_ENTRYID, parent);
  // Lets the caller tell two empty results apart: false means that the object gave no parent id,
  // true that it did and the folder could not be opened.
  if (readable) *readable = ok;
  if (!ok) return {};
  return open_folder(store, parent->Value.bin, flags);
}

RowSetPtr query_all_rows(IMAPITable* table, std::initializer_list<ULONG> columns) {
  return query_all(table, columns);
}

const SPropValue* row_column(const SRow& row, ULONG i, ULONG tag) { return column(row, i, tag); }

// The table must not be null. The restriction stays in force on it, so this has to be called
// before the rows are read.
HRESULT restrict_attach_method(IMAPITable* table, LONG method) {
  SPropValue value{};
  value.ulPropTag = PR_ATTACH_METHOD;
  value.Value.l = method;
  SRestriction restriction{};
  restriction.rt = RES_PROPERTY;
  restriction.res.resProperty = {RELOP_EQ, PR_ATTACH_METHOD, &value};
  return table->Restrict(&restriction, 0);
}

// ===========================================================================
// Single properties

bool get_prop(IMAPIProp* object, ULONG tag, MapiBuffer<SPropValue>& value) {
  value.reset();
  if (!object) return false;
  SizedSPropTagArray(1, tags) = {1, {tag}};
  ULONG count = 0;
  HRESULT hr = object->GetProps(reinterpret_cast<LPSPropTagArray>(&tags), 0, &count, value.put());
  // S_OK is asked for exactly. For a missing property GetProps returns a warning, which SUCCEEDED
  // would accept, together with an error value in the property's place. value may then still hold
  // that error entry, so callers must go by the result and not by the pointer.
  return hr == S_OK && count == 1 && value && PROP_TYPE(value->ulPropTag) != PT_ERROR;
}

// When the property is missing, null or of another type, text keeps what it held, so a default set
// by the caller survives.
void get_string_prop(IMAPIProp* object, ULONG tag, std::string& text) {
  MapiBuffer<SPropValue> value;
  if (get_prop(object, tag, value) && PROP_TYPE(value->ulPropTag) == PT_STRING8 && value->Value.lpszA)
    text = value->Value.lpszA;
}

std::string get_string_text(IMAPIProp* object, ULONG tag) {
  std::string text;
  get_string_prop(object, tag, text);
  return text;
}

// The result has one place per tag, in the same order, and nullopt where there is no text. PR_NULL
// may stand in for a name that could not be resolved; its place stays nullopt and the others do
// not move.
std::vector<std::optional<std::string>> get_string_props(IMAPIProp* object, const std::vector<ULONG>& tags) {
  std::vector<std::optional<std::string>> texts(tags.size());
  if (!object || tags.empty()) return texts;
  MapiBuffer<SPropTagArray> array;
  if (FAILED(MAPIAllocateBuffer(static_cast<ULONG>(CbNewSPropTagArray(tags.size())),
                                reinterpret_cast<LPVOID*>(array.put()))) ||
      !array)
    return texts;
  array->cValues = static_cast<ULONG>(tags.size());
  std::copy(tags.begin(), tags.end(), array->aulPropTag);
  ULONG count = 0;
  MapiBuffer<SPropValue> values;
  // Warnings are accepted here, unlike in get_prop, because one missing property must not cost the
  // others. Each value is therefore checked by its own tag below.
  if (FAILED(object->GetProps(array.get(), 0, &count, values.put())) || !values || count != tags.size()) return texts;
  for (size_t i = 0; i < tags.size(); ++i)
    if (tags[i] != PR_NULL && values[i].ulPropTag == tags[i] && PROP_TYPE(tags[i]) == PT_STRING8 &&
        values[i].Value.lpszA)
      texts[i] = values[i].Value.lpszA;
  return texts;
}

// The PV itself is copied, but the strings and arrays it points to are only borrowed for the
// duration of the call.
HRESULT set_prop(IMAPIProp* object, ULONG tag, const PV& value) {
  if (!object) return E_INVALIDARG;
  SPropValue prop{};
  prop.ulPropTag = tag;
  prop.Value = value;
  return HrSetOneProp(object, &prop);
}

HRESULT delete_tag(IMAPIProp* object, ULONG tag) {
  if (!object) return E_INVALIDARG;
  SizedSPropTagArray(1, tags) = {1, {tag}};
  return object->DeleteProps(reinterpret_cast<LPSPropTagArray>(&tags), nullptr);
}

std::string get_entryid_hex(IMAPIProp* object) {
  MapiBuffer<SPropValue> value;
  if (!get_prop(object, PR_ENTRYID, value) || value->ulPropTag != PR_ENTRYID) return {};
  return binary_to_hex_text(value->Value.bin);
}

namespace {
// A stamp's text: the change key, then the folder's entry-id text.
std::string ChangeStampText(const SBinary& key, std::string_view folder_hex) {
  // A key text K and a folder text F give "K:F". As the folder is part of the stamp, a move to
  // another folder changes it even if the key stays the same.
  std::string stamp = binary_to_hex_text(key);
  stamp.reserve(stamp.size() + 1 + folder_hex.size());
  stamp += ':';
  stamp += folder_hex;
  return stamp;
}
}  // namespace

// An empty stamp means that no change key could be read.
std::string get_change_stamp(IMAPIProp* item) {
  if (!item) return {};
  // Both properties in one call: the stamp is read after every save.
  SizedSPropTagArray(2, tags) = {2, {PR_CHANGE_KEY, PR_PARENT_ENTRYID}};
  ULONG count = 0;
  MapiBuffer<SPropValue> values;
  const HRESULT hr = item->GetProps(reinterpret_cast<LPSPropTagArray>(&tags), 0, &count, values.put());
  // A missing parent id only turns the result into a warning, so the stamp is still built, with
  // nothing after the colon. Without the change key there is no stamp.
  if (FAILED(hr) || count != 2 || !values || values[0].ulPropTag != PR_CHANGE_KEY) return {};
  const std::string folder =
      values[1].ulPropTag == PR_PARENT_ENTRYID ? binary_to_hex_text(values[1].Value.bin) : std::string();
  return ChangeStampText(values[0].Value.bin, folder);
}

// For a caller that already knows the folder and can spare reading the parent id. folder_hex must
// have the form binary_to_hex_text produces, or the stamp will not equal the one from the other
// overload for the same item.
std::string get_change_stamp(IMAPIProp* item, std::string_view folder_hex) {
  MapiBuffer<SPropValue> value;
  if (!item || !get_prop(item, PR_CHANGE_KEY, value) || value->ulPropTag != PR_CHANGE_KEY) return {};
  return ChangeStampText(value->Value.bin, folder_hex);
}

// ===========================================================================
// Named string properties

ULONG get_named_string_tag(IMAPIProp* object, std::string_view name, ULONG type, HRESULT* result) {
  // The id only points to the wide text, so this variable has to live until resolve_name has
  // returned.
  std::wstring wide = cvplatform::Utf8ToWide(name);
  MAPINAMEID id{};
  id.lpguid = const_cast<GUID*>(&PS_PUBLIC_STRINGS);
  id.ulKind = MNID_STRING;
  id.Kind.lpwstrName = wide.data();
  return resolve_name(object, id, type, result);
}

bool get_named_string_value(IMAPIProp* object, std::string_view name, MapiBuffer<SPropValue>& value) {
  value.reset();
  ULONG tag = get_named_string_tag(object, name, PT_STRING8);
  return tag != PR_NULL && get_prop(object, tag, value);
}

// False for an absent property, with text left alone. A stored empty string gives true and an
// empty text, so the two cases can be told apart here, but not through get_named_text.
bool get_named_string(IMAPIProp* object, std::string_view name, std::string& text) {
  MapiBuffer<SPropValue> value;
  if (!get_named_string_value(object, name, value) || !value->Value.lpszA) return false;
  text = value->Value.lpszA;
  return true;
}

std::string get_named_text(IMAPIProp* object, std::string_view name) {
  std::string text;
  get_named_string(object, name, text);
  return text;
}

// An empty text is stored as a value like any other; delete_named_string_prop is what removes the
// property.
HRESULT set_named_string(IMAPIProp* object, std::string_view name, const std::string& text) {
  HRESULT hr = S_OK;
  ULONG tag = get_named_string_tag(object, name, PT_STRING8, &hr);
  if (tag == PR_NULL) return hr;
  PV value{};
  value.lpszA = const_cast<LPSTR>(text.c_str());
  return set_prop(object, tag, value);
}

HRESULT set_named_strings(IMAPIProp* object, const std::vector<std::pair<std::string, std::string>>& values) {
  if (!object) return E_INVALIDARG;
  std::vector<SPropValue> props;
  // Bound by reference, since every SPropValue points into the caller's strings. With a copied
  // pair the pointers would dangle before SetProps runs.
  for (const auto& [name, text] : values) {
    SPropValue v{};
    v.ulPropTag = get_named_string_tag(object, name, PT_STRING8);
    v.Value.lpszA = const_cast<LPSTR>(text.c_str());
    // A name that cannot be resolved is left out while the rest are written. The result is that of
    // the one write, or S_OK when no value was left for it.
    if (v.ulPropTag != PR_NULL) props.push_back(v);
  }
  if (props.empty()) return S_OK;
  return object->SetProps(static_cast<ULONG>(props.size()), props.data(), nullptr);
}

// Unlike delete_named_prop_id this also saves the object, and with it any other change pending on
// it. If the removal fails, it returns before the save.
HRESULT delete_named_string_prop(IMAPIProp* object, std::string_view name) {
  HRESULT hr = S_OK;
  ULONG tag = get_named_string_tag(object, name, PT_STRING8, &hr);
  if (tag == PR_NULL) return hr;
  hr = delete_tag(object, tag);
  if (FAILED(hr)) return hr;
  return object->SaveChanges(KEEP_OPEN_READWRITE);
}

bool get_named_mv_string(IMAPIProp* object, std::string_view name, MapiBuffer<SPropValue>& value) {
  value.reset();
  ULONG tag = get_named_string_tag(object, name, PT_MV_STRING8);
  return tag != PR_NULL && get_prop(object, tag, value);
}

HRESULT set_named_mv_string(IMAPIProp* object, std::string_view name, const std::string& text) {
  HRESULT hr = S_OK;
  ULONG tag = get_named_string_tag(object, name, PT_MV_STRING8, &hr);
  if (tag == PR_NULL) return hr;
  return set_mv_string(object, tag, text);
}

// The counterpart of set_named_mv_string for `Keywords`; without that property the text is empty.
std::string get_keywords(IMAPIProp* object) {
  MapiBuffer<SPropValue> value;
  if (!get_named_mv_string(object, NamedProps::kKeywords, value)) return {};
  return mv_string_to_text(value->Value.MVszA);
}

// ===========================================================================
// Numeric named properties

bool get_named_prop_id(IMAPIProp* object, const GUID& set, LONG lid, ULONG type, MapiBuffer<SPropValue>& value) {
  value.reset();
  ULONG tag = named_id_tag(object, set, lid, type);
  return tag != PR_NULL && get_prop(object, tag, value);
}

HRESULT set_named_prop_id(IMAPIProp* object, const GUID& set, LONG lid, ULONG type, const PV& value) {
  HRESULT hr = S_OK;
  ULONG tag = named_id_tag(object, set, lid, type, &hr);
  if (tag == PR_NULL) return hr;
  return set_prop(object, tag, value);
}

HRESULT delete_named_prop_id(IMAPIProp* object, const GUID& set, LONG lid) {
  HRESULT hr = S_OK;
  // The type is left unspecified, so the caller need not know in which type the value was stored.
  ULONG tag = named_id_tag(object, set, lid, PT_UNSPECIFIED, &hr);
  if (tag == PR_NULL) return hr;
  return delete_tag(object, tag);
}

HRESULT set_named_mv_string_id(IMAPIProp* object, const GUID& set, LONG lid, const std::string& text) {
  HRESULT hr = S_OK;
  ULONG tag = named_id_tag(object, set, lid, PT_MV_STRING8, &hr);
  if (tag == PR_NULL) return hr;
  return set_mv_string(object, tag, text);
}

HRESULT set_named_mv_long_id(IMAPIProp* object, LONG lid, const std::vector<LONG>& values) {
  // lpl is not a pointer to const, so the values are copied instead of casting the caller's
  // vector.
  std::vector<LONG> copy(values);
  PV value{};
  value.MVl.cValues = static_cast<ULONG>(copy.size());
  value.MVl.lpl = copy.data();
  return set_named_prop_id(object, PSETID_Address, lid, PT_MV_LONG, value);
}

// ===========================================================================
// Text and buffer helpers

bool is_valid_email(std::string_view text) {
  // The first "@" separates the two parts. A second one ends up in the domain, where it is not an
  // allowed character, so the text is refused.
  size_t at = text.find('@');
  if (at == std::string_view::npos) return false;
  if (text.find("..") != std::string_view::npos) return false;
  std::string_view local = text.substr(0, at);
  std::string_view domain = text.substr(at + 1);
  size_t n = domain.size();
  // The shortest domain accepted looks like "a.bc". "ab.c" also has n = 4, but its dot is at n - 2
  // = 2, so the next test refuses it. The minimum length also keeps the index n - 2 within the
  // text.
  if (n < 4 || domain.find('.') == std::string_view::npos) return false;
  if (domain[0] == '.' || domain[n - 1] == '.' || domain[n - 2] == '.') return false;
  // Only these ASCII characters pass, in both parts, so a "+" before the "@" already makes the
  // address invalid.
  auto allowed = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
  };
  return std::all_of(local.begin(), local.end(), allowed) && std::all_of(domain.begin(), domain.end(), allowed);
}

void append_to_buffer(ULONG& count, std::vector<BYTE>& buffer, std::string_view kind, ULONG value) {
  // A "UCHAR" takes two bytes here and a "UBYTE" one. An unknown kind gets width 0 and changes
  // neither the buffer nor count.
  ULONG width = kind == "UCHAR" ? 2 : kind == "UBYTE" ? 1 : kind == "ULONG" ? 4 : 0;
  if (width == 0) return;
  // count is the write position and not the buffer's size: the buffer grows only when the value
  // would not fit, and bytes already there are overwritten.
  if (buffer.size() < size_t{count} + width) buffer.resize(size_t{count} + width);
  // Low byte first: 0x1234 as "UCHAR" with count 5 puts 0x34 at index 5 and 0x12 at index 6, and
  // count becomes 7. Higher bits that do not fit the width are dropped.
  for (ULONG i = 0; i < width; ++i) buffer[count + i] = static_cast<BYTE>(value >> (8 * i));
  count += width;
}

// ===========================================================================
// Recipients

std::vector<TRecipientEntry> get_recipients_in_order(IMessage* message) {
  using R = TRecipientEntry::TRole;
  std::vector<TRecipientEntry> out;
  if (!message) return out;
  ComPtr<IMAPITable> table;
  if (FAILED(message->GetRecipientTable(MAPI_DEFERRED_ERRORS, table.put()))) return out;
  RowSetPtr rows = query_all(table.get(), {PR_EMAIL_ADDRESS, PR_DISPLAY_NAME, PR_RECIPIENT_FLAGS, PR_RECIPIENT_TYPE,
                                           PR_RECIPIENT_TRACKSTATUS, PR_OBJECT_TYPE});
  // A missing number reads as 0, which is none of the object types, recipient types or flags
  // tested below.
  auto number = [](const SRow& row, ULONG i, ULONG tag) -> LONG {
    const SPropValue* v = column(row, i, tag);
    return v ? v->Value.l : 0;
  };
  for (ULONG i = 0; i < rows.size(); ++i) {
    const SRow& row = rows[i];
    const char* address = column_text(row, 0, PR_EMAIL_ADDRESS);
    const char* display_name = column_text(row, 1, PR_DISPLAY_NAME);
    LONG flags = number(row, 2, PR_RECIPIENT_FLAGS);
    LONG recipient_type = number(row, 3, PR_RECIPIENT_TYPE);
    LONG track = number(row, 4, PR_RECIPIENT_TRACKSTATUS);
    LONG object_type = number(row, 5, PR_OBJECT_TYPE);
    if (address) {
      // Flags of 3 mark the organizer, as add_recipient writes it, and leave the row out. A To
      // mail user with flags 1 and track status 4 becomes a User with "decline". A Bcc row with an
      // address is a Resource whatever its object type.
      if (object_type == MAPI_MAILUSER && recipient_type == MAPI_TO && flags != 3) {
        out.push_back({R::User, address, track == 3 ? "accept" : track == 4 ? "decline" : "none"});
      } else if (recipient_type == MAPI_BCC) {
        out.push_back({R::Resource, address, {}});
      }
    }
    // Not an else branch: a distribution list is taken by its display name and needs no address. A
    // Bcc list that has both therefore yields a Resource and a BccList entry.
    if (object_type == MAPI_DISTLIST && display_name) {
      if (recipient_type == MAPI_TO) out.push_back({R::List, display_name, {}});
      if (recipient_type == MAPI_BCC) out.push_back({R::BccList, display_name, {}});
    }
  }
  return out;
}

void get_recipients(IMessage* message, std::vector<std::string>& users, std::vector<std::string>& lists,
                    std::vector<std::string>& resources, std::vector<std::string>& bcc_lists) {
  using R = TRecipientEntry::TRole;
  for (TRecipientEntry& r : get_recipients_in_order(message)) {
    switch (r.role) {
      case R::User:
        // Each user takes two places, the address and then the answer, so user k is at 2k and 2k +
        // 1. Two users give four elements.
        users.push_back(std::move(r.text));
        users.push_back(std::move(r.status));
        break;
      case R::List: lists.push_back(std::move(r.text)); break;
      case R::Resource: resources.push_back(std::move(r.text)); break;
      case R::BccList: bcc_lists.push_back(std::move(r.text)); break;
    }
  }
}

std::string get_organizer_address(IMessage* message) {
  std::string address;
  if (!message) return address;
  ComPtr<IMAPITable> table;
  if (SUCCEEDED(message->GetRecipientTable(MAPI_DEFERRED_ERRORS, table.put()))) {
    RowSetPtr rows = query_all(
        table.get(), {PR_EMAIL_ADDRESS, PR_DISPLAY_NAME, PR_RECIPIENT_FLAGS, PR_RECIPIENT_TRACKSTATUS, PR_OBJECT_TYPE});
    for (ULONG i = 0; i < rows.size(); ++i) {
      const SPropValue* flags = column(rows[i], 2, PR_RECIPIENT_FLAGS);
      const SPropValue* type = column(rows[i], 4, PR_OBJECT_TYPE);
      const char* email = column_text(rows[i], 0, PR_EMAIL_ADDRESS);
      // The loop does not stop at a match, so with several organizer rows the last one decides.
      if (flags && type && flags->Value.l == 3 && type->Value.l == static_cast<LONG>(MAPI_MAILUSER))
        address = email ? email : "";
    }
  }
  // The sender's address stands in when there is no organizer row or when that row has no address.
  // If that is missing as well, the result is empty.
  if (address.empty()) get_string_prop(message, PR_SENDER_EMAIL_ADDRESS, address);
  return address;
}

void remove_all_recipients(IMessage* message) {
  if (!message) return;
  ComPtr<IMAPITable> table;
  if (FAILED(message->GetRecipientTable(MAPI_DEFERRED_ERRORS, table.put()))) return;
  // The row id is what MODRECIP_REMOVE goes by to find a recipient, so no other column is needed.
  RowSetPtr rows = query_all(table.get(), {PR_ROWID});
  if (rows.size() == 0) return;
  MapiBuffer<ADRLIST> list = adrlist_over(rows);
  if (list) message->ModifyRecipients(MODRECIP_REMOVE, list.get());
}

ComPtr<IAddrBook> open_address_book(IMAPISession* session) {
  ComPtr<IAddrBook> book;
  if (!session || FAILED(session->OpenAddressBook(0, nullptr, 0, book.put()))) book.reset();
  return book;
}

bool create_smtp_one_off(IAddrBook* book, const std::string& display_name, const std::string& address,
                         MapiBuffer<ENTRYID>& entry, ULONG& cb) {
  // Both outputs are emptied here and again on failure, so a length is not left behind without its
  // entry.
  entry.reset();
  cb = 0;
  if (!book) return false;
  char smtp[] = "SMTP";
  if (FAILED(book->CreateOneOff(const_cast<LPSTR>(display_name.c_str()), smtp, const_cast<LPSTR>(address.c_str()),
                                MAPI_SEND_NO_RICH_INFO, &cb, entry.put())) ||
      !entry) {
    entry.reset();
    cb = 0;
    return false;
  }
  return true;
}

void add_recipient(IMessage* message, IMAPISession* session, const std::string& display_name,
                   const std::string& address, ULONG object_type, const std::string& status, bool organizer,
                   bool bcc) {
  if (!message || !session) return;
  constexpr ULONG kProps = 8;
  AdrListPtr list;
  if (MAPIAllocateBuffer(static_cast<ULONG>(CbNewADRLIST(1)), reinterpret_cast<LPVOID*>(list.put())) != S_OK) return;
  // The count stays 0 until the entry has its property array, so a return in between does not
  // leave a list that claims an entry it lacks.
  list->cEntries = 0;
  LPSPropValue props = nullptr;
  // A block of its own, because an address list's entries hold their property arrays separately
  // from the list. The strings and the entry id are chained to this block and are freed with it.
  if (MAPIAllocateBuffer(kProps * sizeof(SPropValue), reinterpret_cast<LPVOID*>(&props)) != S_OK) return;
  std::fill(props, props + kProps, SPropValue{});
  list->cEntries = 1;
  list->aEntries[0] = ADRENTRY{0, kProps, props};

  props[0].ulPropTag = PR_DISPLAY_NAME;
  props[0].Value.lpszA = dup_string(display_name, props);
  props[1].ulPropTag = PR_ADDRTYPE;
  props[1].Value.lpszA = dup_string("SMTP", props);
  props[2].ulPropTag = PR_EMAIL_ADDRESS;
  props[2].Value.lpszA = dup_string(address, props);
  props[3].ulPropTag = PR_RECIPIENT_TYPE;
  props[3].Value.l = bcc ? MAPI_BCC : MAPI_TO;
  // Only the tag is set here. The value stays zero until the one-off entry has been made, and
  // every return before that leaves the message untouched.
  props[4].ulPropTag = PR_ENTRYID;
  props[5].ulPropTag = PR_OBJECT_TYPE;
  props[5].Value.l = static_cast<LONG>(object_type);
  props[6].ulPropTag = PR_RECIPIENT_TRACKSTATUS;
  // get_recipients_in_order reads 3 back as "accept" and 4 as "decline"; any other status is
  // stored as 0 and comes back as "none". The two mappings have to be changed together.
  props[6].Value.l = status == "accept" ? 3 : status == "decline" ? 4 : 0;
  props[7].ulPropTag = PR_RECIPIENT_FLAGS;
  props[7].Value.l = organizer ? 3 : 1;
  if (!props[0].Value.lpszA || !props[1].Value.lpszA || !props[2].Value.lpszA) return;

  ComPtr<IAddrBook> book = open_address_book(session);
  ULONG cb = 0;
  MapiBuffer<ENTRYID> one_off;
  if (!create_smtp_one_off(book.get(), display_name, address, one_off, cb)) return;
  LPBYTE eid = nullptr;
  // The one-off is copied into memory chained to props, as one_off frees its own block when this
  // function ends. Asking for at least one byte avoids an allocation of size 0.
  if (MAPIAllocateMore(cb ? cb : 1, props, reinterpret_cast<LPVOID*>(&eid)) != S_OK) return;
  std::memcpy(eid, one_off.get(), cb);
  props[4].Value.bin = SBinary{cb, eid};

  // The list is passed to be changed: resolving may replace the entry's property array, so props
  // must not be used from here on. If it fails, the recipient is not added.
  if (FAILED(book->ResolveName(0, 0, nullptr, list.get()))) return;
  message->ModifyRecipients(MODRECIP_ADD, list.get());
}

// ===========================================================================
// Distribution-list members

bool parse_one_off_entry(const BYTE* bytes, ULONG cb, TOneOffEntry& entry) {
  if (!bytes || cb < kOneOffMin) return false;
  const bool utf16 = (bytes[23] & 0x80) != 0;  // bit 15 of the flags word at 22
  ULONG pos = kOneOffHeader;
  // Filled aside and moved over at the end, so entry is unchanged when one of the three strings is
  // cut off. The strings are read in the order in which they are stored, each from where the last
  // one ended.
  TOneOffEntry read;
  if (!read_string(bytes, cb, utf16, pos, read.display_name) || !read_string(bytes, cb, utf16, pos, read.address_type) ||
      !read_string(bytes, cb, utf16, pos, read.address))
    return false;
  entry = std::move(read);
  return true;
}

std::vector<BYTE> make_wrapped_member_entry(int slot, const BYTE* contact_entry_id, ULONG cb) {
  std::vector<BYTE> entry;
  // A slot outside 1 to 3 gives an empty vector, which add_distlist_member takes as the sign to
  // store the plain one-off.
  if (slot < 1 || slot > 3) return entry;
  // Four zero bytes, the 16-byte id and the type byte make up the 21-byte header. For slot 3
  // offset 20 holds 0xE3, and the contact's entry id follows from offset 21.
  entry.assign(4, 0);
  entry.insert(entry.end(), std::begin(WRAPPED_CONTACT_ENTRY_UID.ab), std::end(WRAPPED_CONTACT_ENTRY_UID.ab));
  entry.push_back(kSlotTypes[slot - 1]);
  if (contact_entry_id) entry.insert(entry.end(), contact_entry_id, contact_entry_id + cb);
  return entry;
}

void get_distlist_members(IMAPISession* session, IMessage* message, std::vector<std::string>& names,
                          std::vector<std::string>& addresses, std::vector<std::string>& slots,
                          std::vector<std::string>& object_ids) {
  MapiBuffer<SPropValue> one_offs;
  // Without this property the lists stay as the caller passed them, whereas a missing members
  // property further down empties all four.
  if (!get_mv_binary(message, kLidDistListOneOffMembers, one_offs)) return;

  // Where each one-off element landed in the lists; a malformed element adds
  // to none of them, so the four lists stay in step.
  const SBinaryArray& entries = one_offs->Value.MVbin;
  std::vector<std::optional<size_t>> index(entries.cValues);
  for (ULONG i = 0; i < entries.cValues; ++i) {
    TOneOffEntry entry;
    if (!parse_one_off_entry(entries.lpbin[i].lpb, entries.lpbin[i].cb, entry)) continue;
    // If the second of three elements is malformed and the lists were empty, index holds 0,
    // nullopt and 1. The third member then updates place 1 and not place 2.
    index[i] = names.size();
    names.push_back(std::move(entry.display_name));
    addresses.push_back(std::move(entry.address));
    slots.emplace_back("0");
    object_ids.emplace_back("0");
  }

  MapiBuffer<SPropValue> members;
  if (!get_mv_binary(message, kLidDistListMembers, members)) {
    names.clear();
    addresses.clear();
    slots.clear();
    object_ids.clear();
    return;
  }
  const SBinaryArray& member_entries = members->Value.MVbin;
  // The two arrays are matched by position, so only the part that both have can be compared.
  const ULONG count = std::min(member_entries.cValues, entries.cValues);
  for (ULONG j = 0; j < count; ++j) {
    const SBinary& member = member_entries.lpbin[j];
    if (!index[j] || !member.lpb || member.cb < kWrappedHeader) continue;
    if (member.lpb[4] == MAPI_ONE_OFF_UID.ab[0]) continue;  // a plain one-off
    const size_t k = *index[j];
    slots[k] = slot_of_type(member.lpb[20], slots[k]);
    std::optional<std::string> objectid = member_contact_objectid(session, member);
    if (!objectid) continue;
    // A contact that opens but carries no object id is reported like a member without a contact,
    // with slot "0". One that does not open keeps its slot, and its object id stays "0".
    if (objectid->empty()) slots[k] = "0";
    else object_ids[k] = *objectid;
  }
}

HRESULT add_distlist_member(IMAPISession* session, IMessage* message, const std::string& name,
                            const std::string& address, const SBinary* contact_entry_id, const std::string& slot,
                            const std::string& contact_subject) {
  if (!session || !message) return MAPI_E_INVALID_PARAMETER;
  // An empty entry id is treated like none, so the member is stored as a plain one-off.
  if (contact_entry_id && (contact_entry_id->cb == 0 || !contact_entry_id->lpb)) contact_entry_id = nullptr;
  ComPtr<IAddrBook> book = open_address_book(session);
  if (!book) return MAPI_E_CALL_FAILED;

  std::string display = name;
  // For a contact the text has the form "subject (address)", the same that is_member_contact looks
  // for. Without a contact the address is appended only when slot is not "0"; otherwise the bare
  // name is used.
  if (contact_entry_id) display = contact_subject + " (" + address + ")";
  else if (slot != "0") display = name + " (" + address + ")";
  ULONG cb = 0;
  MapiBuffer<ENTRYID> one_off;
  if (!create_smtp_one_off(book.get(), display, address, one_off, cb)) return MAPI_E_CALL_FAILED;
  SBinary new_one_off{cb, reinterpret_cast<LPBYTE>(one_off.get())};

  // The old elements stay in front when both properties are there; the
  // one-off property's count governs both, and a member element missing from
  // a shorter members array is filled with its one-off. Without the one-off
  // property the list reads as empty, so nothing old is kept.
  MapiBuffer<SPropValue> old_one_offs;
  MapiBuffer<SPropValue> old_members;
  const bool have_one_offs = get_mv_binary(message, kLidDistListOneOffMembers, old_one_offs);
  const bool have_members = get_mv_binary(message, kLidDistListMembers, old_members);
  std::vector<SBinary> one_offs;
  std::vector<SBinary> members;
  if (have_one_offs && have_members) {
    const SBinaryArray& a = old_one_offs->Value.MVbin;
    const SBinaryArray& b = old_members->Value.MVbin;
    for (ULONG i = 0; i < a.cValues; ++i) {
      // Only pointer and length are copied. The bytes still belong to old_one_offs and
      // old_members, which therefore have to live until both properties are written.
      one_offs.push_back(a.lpbin[i]);
      members.push_back(i < b.cValues ? b.lpbin[i] : a.lpbin[i]);
    }
  }
  one_offs.push_back(new_one_off);

  std::vector<BYTE> wrapped;
  if (contact_entry_id) {
    // "2" gives 2. A text that is not exactly one character long gives 0, for which no wrapped
    // entry is made.
    int n = slot.size() == 1 ? slot[0] - '0' : 0;
    wrapped = make_wrapped_member_entry(n, contact_entry_id->lpb, contact_entry_id->cb);
  }
  // Each member needs an element in both arrays, so the one-off is repeated here when there is no
  // wrapped entry. wrapped and one_off own the bytes and must outlive the writes below.
  members.push_back(wrapped.empty() ? new_one_off : SBinary{static_cast<ULONG>(wrapped.size()), wrapped.data()});

  HRESULT hr = set_mv_binary(message, kLidDistListOneOffMembers, one_offs);
  // The second write and the save are carried out even after a failure; the result is the first
  // error met.
  if (HRESULT members_hr = set_mv_binary(message, kLidDistListMembers, members); SUCCEEDED(hr)) hr = members_hr;
  if (HRESULT saved = message->SaveChanges(KEEP_OPEN_READWRITE); SUCCEEDED(hr)) hr = saved;
  if (FAILED(hr))
    debug_write("The member " + address + " could not be added to the list: " +
                std::to_string(static_cast<int32_t>(hr)));
  return hr;
}

void clear_distlist_members(IMessage* message) {
  if (!message) return;
  ULONG one_offs = named_id_tag(message, PSETID_Address, kLidDistListOneOffMembers, PT_MV_BINARY);
  ULONG members = named_id_tag(message, PSETID_Address, kLidDistListMembers, PT_MV_BINARY);
  // If either tag is missing, neither property is deleted, so the two arrays that belong together
  // do not come apart here.
  if (one_offs == PR_NULL || members == PR_NULL) return;
  SizedSPropTagArray(2, tags) = {2, {one_offs, members}};
  message->DeleteProps(reinterpret_cast<LPSPropTagArray>(&tags), nullptr);
}

namespace {

// True when the contact's e-mail 1, 2 or 3 display name is its
// subject followed by " (address)".
bool is_member_contact(IMessage* contact, const std::string& address) {
  std::string subject;
  get_string_prop(contact, PR_SUBJECT, subject);
  // This is the text add_distlist_member composes for a member with a contact. The comparison is
  // exact, so a changed subject or a different spelling of the address no longer matches.
  const std::string expected = subject + " (" + address + ")";
  for (LONG lid : {0x8080, 0x8090, 0x80A0}) {
    MapiBuffer<SPropValue> value;
    if (get_named_prop_id(contact, PSETID_Address, lid, PT_STRING8, value) && value->Value.lpszA &&
        expected == value->Value.lpszA)
      return true;
  }
  return false;
}

void search_member_contact(IMAPIFolder* folder, ULONG tag, ComPtr<IMessage>& contact, const std::string& left_out_key,
                           const std::string& display_name, const std::string& address) {
  // The messages of the folder itself are not looked at, only those of its subfolders.
  ComPtr<IMAPITable> hierarchy = hierarchy_table(folder);
  if (!hierarchy) return;
  RowSetPtr children = query_all(hierarchy.get(), {PR_ENTRYID, PR_SUBFOLDERS, PR_DISPLAY_NAME});
  // The test of contact also ends the loops of the outer calls once a deeper one has found
  // something.
  for (ULONG i = 0; i < children.size() && !contact; ++i) {
    const SPropValue* eid = column(children[i], 0, PR_ENTRYID);
    if (!eid) continue;
    ComPtr<IMAPIFolder> child = open_folder(folder, eid->Value.bin, kOpenBestAccess);
    // Leaving out a child also leaves out everything below it, since the recursion starts from the
    // child.
    if (!child || get_entryid_hex(child.get()) == left_out_key) continue;

    ComPtr<IMAPITable> contents;
    if (SUCCEEDED(child->GetContentsTable(0, contents.put()))) {
      FullStringMatch restriction(tag, display_name);
      RowSetPtr rows = query_all(contents.get(), {PR_ENTRYID, tag}, restriction.get());
      for (ULONG r = 0; r < rows.size(); ++r) {
        const SPropValue* message_eid = column(rows[r], 0, PR_ENTRYID);
        if (!message_eid || !column(rows[r], 1, tag)) continue;
        ComPtr<IMessage> candidate = open_message(child.get(), message_eid->Value.bin, kOpenBestAccess);
        // Several contacts can share the display name the restriction looks for, so each candidate
        // is opened and checked for the address as well.
        if (candidate && is_member_contact(candidate.get(), address)) {
          contact = std::move(candidate);
          return;
        }
      }
    }
    const SPropValue* subfolders = column(children[i], 1, PR_SUBFOLDERS);
    if (subfolders && subfolders->Value.b)
      search_member_contact(child.get(), tag, contact, left_out_key, display_name, address);
  }
}

}  // namespace

void find_distlist_member_contact(IMAPIFolder* folder, ULONG tag, ComPtr<IMessage>& contact,
                                  const std::string& left_out_key, const std::string& display_name,
                                  const std::string& address) {
  // Has to be emptied first: the search stops as soon as contact holds something, so an old value
  // would end it before the first subfolder. Afterwards an empty contact means that none matched.
  // tag must be of type PT_STRING8, because it is compared with 8-bit text.
  contact.reset();
  if (folder) search_member_contact(folder, tag, contact, left_out_key, display_name, address);
}
