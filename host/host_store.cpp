/*
 * Opens the user's default mail profile and its default store through MAPI and answers the host's
 * lookups on it: folders by name, path or entry id, items by subject, and the folder tree and item
 * lists a window displays. The lookups share one pattern: get a hierarchy or contents table, read
 * it into rows and open objects from the binary entry ids found there. Folders and messages are
 * opened through OpenOfType(), which checks the object's kind before the pointer is cast.
 * OpenDefault() hands out a HostStore only once its store is open, so the lookups use store_
 * without testing it.
 */
#include "host/host_store.h"

#include <cstdio>
#include <ctime>
#include <deque>

#include "host/host.h"
#include "host/prop_values.h"

namespace cvhost {
namespace {

// The rows of a table with these columns.
RowSetPtr Rows(IMAPITable* table, std::initializer_list<ULONG> columns) {
  // Values come back in the order of the requested columns, so callers index lpProps by position.
  // A property that a row lacks still fills its slot, with type PT_ERROR, which is why callers
  // check the type before reading a value.
  RowSetPtr rows;
  std::vector<ULONG> cols(columns);
  MapiBuffer<SPropTagArray> tags;
  if (MAPIAllocateBuffer(static_cast<ULONG>(CbNewSPropTagArray(cols.size())), reinterpret_cast<void**>(tags.put())))
    return rows;
  tags->cValues = static_cast<ULONG>(cols.size());
  std::copy(cols.begin(), cols.end(), tags->aulPropTag);
  // A row limit of 0 reads the whole table. On failure the set is emptied, so callers' loops
  // simply see no rows.
  if (FAILED(HrQueryAllRows(table, tags.get(), nullptr, nullptr, 0, rows.put()))) rows.reset();
  return rows;
}

// The pointer belongs to the row or buffer that holds v and is valid only as long as that is.
// Another type, such as PT_ERROR for a missing property, reads as empty instead of following the
// wrong union member.
const char* Text(const SPropValue& v) { return PROP_TYPE(v.ulPropTag) == PT_STRING8 ? v.Value.lpszA : ""; }

// Looks for a profile row whose PR_DEFAULT_PROFILE is true. Failing to reach the table also
// answers false, which sends OpenDefault() on to create a profile.
bool HasDefaultProfile() {
  ComPtr<IProfAdmin> admin;
  ComPtr<IMAPITable> table;
  if (FAILED(MAPIAdminProfiles(0, admin.put())) || FAILED(admin->GetProfileTable(0, table.put()))) return false;
  auto rows = Rows(table.get(), {PR_DEFAULT_PROFILE});
  for (ULONG i = 0; i < rows.size(); ++i) {
    const SPropValue& v = rows[i].lpProps[0];
    if (PROP_TYPE(v.ulPropTag) == PT_BOOLEAN && v.Value.b) return true;
  }
  return false;
}

// Creates the profile (unless it exists) and makes it the default.
HRESULT MakeDefaultProfile(const std::string& name) {
  ComPtr<IProfAdmin> admin;
  HRESULT hr = MAPIAdminProfiles(0, admin.put());
  if (FAILED(hr)) return hr;
  // The profile calls take a non-const character pointer, so they get a writable copy.
  std::string n = name;
  hr = admin->CreateProfile(n.data(), nullptr, 0, 0);
  // A collision means that a profile of this name exists already; it is kept and only made the
  // default.
  if (FAILED(hr) && hr != MAPI_E_COLLISION) return hr;
  return admin->SetDefaultProfile(n.data(), 0);
}

// The subfolders of a folder with their display names.
std::vector<std::pair<std::string, ComPtr<IMAPIFolder>>> Children(IMsgStore* store, IMAPIFolder* folder) {
  // Each child is opened, not just listed. One that does not open is left out, and a folder whose
  // table cannot be had looks the same as one without subfolders.
  std::vector<std::pair<std::string, ComPtr<IMAPIFolder>>> out;
  ComPtr<IMAPITable> table;
  if (FAILED(folder->GetHierarchyTable(0, table.put()))) return out;
  auto rows = Rows(table.get(), {PR_ENTRYID, PR_DISPLAY_NAME});
  for (ULONG i = 0; i < rows.size(); ++i) {
    const SPropValue& eid = rows[i].lpProps[0];
    if (PROP_TYPE(eid.ulPropTag) != PT_BINARY) continue;
    if (auto child = OpenFolderById(store, eid.Value.bin.cb, eid.Value.bin.lpb))
      out.emplace_back(Text(rows[i].lpProps[1]), std::move(child));
  }
  return out;
}

// How a column shows its value.
enum class Show { Text, Time, YesNo, Count, TaskStatus };

// One column of an item list: heading, source property and rendering. The type matters only for
// SET:ID names that carry none of their own; ResolveTag() takes it as the fallback.
struct Column {
  const char* header;
  const char* property;  // named as a store dump names it
  ULONG type;            // of a named property
  Show show;
};

// The columns of a folder's item list, by the folder's container class.
std::vector<Column> ColumnsFor(const std::string& container_class) {
  // The class is compared whole, so a longer one that merely begins with "IPF.Contact" gets the
  // general columns at the end.
  if (container_class == "IPF.Contact")
    return {{"Name", "PR_DISPLAY_NAME", PT_STRING8, Show::Text},
            {"E-mail", "PSETID_Address:0x8083", PT_STRING8, Show::Text},
            {"Members", "PSETID_Address:0x8055", PT_MV_BINARY, Show::Count}};
  if (container_class == "IPF.Appointment")
    return {{"Subject", "PR_SUBJECT", PT_STRING8, Show::Text},
            {"Start", "PSETID_Appointment:0x820D", PT_SYSTIME, Show::Time},
            {"End", "PSETID_Appointment:0x820E", PT_SYSTIME, Show::Time},
            {"Recurring", "PSETID_Appointment:0x8223", PT_BOOLEAN, Show::YesNo}};
  if (container_class == "IPF.Task")
    return {{"Subject", "PR_SUBJECT", PT_STRING8, Show::Text},
            {"Due", "PSETID_Task:0x8105", PT_SYSTIME, Show::Time},
            {"Status", "PSETID_Task:0x8101", PT_LONG, Show::TaskStatus}};
  return {{"Subject", "PR_SUBJECT", PT_STRING8, Show::Text}, {"Class", "PR_MESSAGE_CLASS", PT_STRING8, Show::Text}};
}

// Turns one value into cell text. The value's real type is checked before its union member is
// read, so a missing property gives a blank cell.
std::string CellText(const SPropValue& v, Show show) {
  const ULONG type = PROP_TYPE(v.ulPropTag);
  switch (show) {
    case Show::Text:
      return type == PT_STRING8 ? v.Value.lpszA : "";
    case Show::Time: {
      if (type != PT_SYSTIME) return "";
      // FILETIME counts 100-nanosecond steps from 1601. Dividing by 10000000 gives seconds, and
      // 11644473600 seconds lie between 1601 and 1970: t = 116444736000000000 gives 0, shown as
      // 1970-01-01 00:00. The text is in UTC.
      const uint64_t t = (uint64_t{v.Value.ft.dwHighDateTime} << 32) | v.Value.ft.dwLowDateTime;
      std::time_t unix_seconds = static_cast<std::time_t>(t / 10000000 - 11644473600ULL);
      std::tm tm{};
      char buf[32] = "";
      if (gmtime_r(&unix_seconds, &tm)) std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
      return buf;
    }
    case Show::YesNo:
      return type == PT_BOOLEAN && v.Value.b ? "yes" : "";
    case Show::Count:
      return type == PT_MV_BINARY ? std::to_string(v.Value.MVbin.cValues) : "";
    case Show::TaskStatus: {
      static const char* const names[] = {"Not started", "In progress", "Completed", "Waiting", "Deferred"};
      if (type != PT_LONG) return "";
      // The range check guards the array index: 2 shows "Completed", while 7 or -1 shows as the
      // bare number.
      return v.Value.l >= 0 && v.Value.l < 5 ? names[v.Value.l] : std::to_string(v.Value.l);
    }
  }
  return "";
}

// Appends the descendants of a folder depth first. A row is pushed before those of its own
// children, so order and depth together are enough to rebuild the tree. A child that does not open
// keeps its row but gets no descendants.
void AddTree(IMsgStore* store, IMAPIFolder* folder, const std::string& path, int depth,
             std::vector<FolderRow>& out) {
  // Bounds the recursion: rows have depths 0 to 64, and deeper folders are left out.
  if (depth > 64) return;
  ComPtr<IMAPITable> table;
  if (FAILED(folder->GetHierarchyTable(0, table.put()))) return;
  auto rows = Rows(table.get(), {PR_ENTRYID, PR_DISPLAY_NAME});
  for (ULONG i = 0; i < rows.size(); ++i) {
    const SPropValue& eid = rows[i].lpProps[0];
    if (PROP_TYPE(eid.ulPropTag) != PT_BINARY) continue;
    FolderRow row;
    row.name = Text(rows[i].lpProps[1]);
    // A child "2024" of the top-level folder "Inbox" gets the path "Inbox/2024" and depth 1; a
    // top-level folder's path is its bare name, without a leading slash.
    row.path = path.empty() ? row.name : path + "/" + row.name;
    row.depth = depth;
    // Copied with its explicit length, because an entry id is binary and may contain zero bytes,
    // and because the row memory goes away with rows.
    row.entry_id.assign(reinterpret_cast<const char*>(eid.Value.bin.lpb), eid.Value.bin.cb);
    out.push_back(row);
    if (auto child = OpenFolderById(store, eid.Value.bin.cb, eid.Value.bin.lpb))
      AddTree(store, child.get(), row.path, depth + 1, out);
  }
}

// The object of the entry id, when it is of the expected kind. An entry of
// another kind is refused with a line: handing a message on as a folder (or
// the reverse) would call the wrong object.
ComPtr<IUnknown> OpenOfType(IMsgStore* store, ULONG cb, const BYTE* eid, ULONG expected) {
  ComPtr<IUnknown> unk;
  ULONG type = 0;
  // No interface is asked for, so the store returns the standard one for the object and reports
  // its kind in type, which the check below relies on. MAPI_BEST_ACCESS lets an object that can
  // only be read open as well.
  if (!store || FAILED(store->OpenEntry(cb, reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(eid)), nullptr,
                                        MAPI_BEST_ACCESS, &type, unk.put())) ||
      !unk)
    return nullptr;
  if (type != expected) {
    auto kind = [](ULONG t) -> std::string {
      return t == MAPI_FOLDER ? "a folder" : t == MAPI_MESSAGE ? "a message" : "an object of type " + std::to_string(t);
    };
    Say("the entry id names " + kind(type) + ", not " + kind(expected));
    return nullptr;
  }
  return unk;
}

}  // namespace

// The downcast is valid only because OpenOfType() has compared the kind with MAPI_FOLDER; a null
// result stays null.
ComPtr<IMAPIFolder> OpenFolderById(IMsgStore* store, ULONG cb, const BYTE* eid) {
  return ComPtr<IMAPIFolder>(static_cast<IMAPIFolder*>(OpenOfType(store, cb, eid, MAPI_FOLDER).detach()));
}

ComPtr<IMessage> OpenMessageById(IMsgStore* store, ULONG cb, const BYTE* eid) {
  return ComPtr<IMessage>(static_cast<IMessage*>(OpenOfType(store, cb, eid, MAPI_MESSAGE).detach()));
}

// The cast to uint32_t prints a negative failure code as its bit pattern: MAPI_E_NOT_FOUND gives
// 0x8004010F.
std::string Hex(HRESULT hr) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", static_cast<uint32_t>(hr));
  return buf;
}

// Also reads other text properties through tag: OpenDefault() gets the profile name this way and
// View() the container class.
std::string DisplayName(IMAPIProp* object, ULONG tag) {
  MapiBuffer<SPropValue> v;
  if (!object || FAILED(HrGetOneProp(object, tag, v.put())) || !v) return "";
  return Text(*v);
}

std::unique_ptr<HostStore> HostStore::OpenDefault(const std::string& name, std::string& error) {
  // The constructor is private, so make_unique cannot be used. From here on an early return
  // destroys s, and the destructor undoes just the steps that were completed.
  std::unique_ptr<HostStore> s(new HostStore());
  if (FAILED(MAPIInitialize(nullptr))) {
    error = "the message store does not initialise";
    return nullptr;
  }
  s->initialized_ = true;
  if (!HasDefaultProfile()) {
    if (HRESULT hr = MakeDefaultProfile(name); FAILED(hr)) {
      error = "cannot create the profile \"" + name + "\" (" + Hex(hr) + ")";
      return nullptr;
    }
  }
  // With no profile name given, MAPI_USE_DEFAULT picks the default profile, so one must have been
  // set by now. MAPI_NEW_SESSION keeps this logon apart from a session that is already open.
  HRESULT hr = MAPILogonEx(0, nullptr, nullptr, MAPI_EXTENDED | MAPI_USE_DEFAULT | MAPI_NEW_SESSION | MAPI_NO_MAIL,
                           s->session_.put());
  if (FAILED(hr)) {
    error = "cannot log on to the default profile (" + Hex(hr) + ")";
    return nullptr;
  }
  // The default profile may be an existing one with a name other than `name`, so the real name is
  // read back. If that fails the name stays empty and the logon still stands.
  ComPtr<IProfSect> section;
  if (SUCCEEDED(s->session_->OpenProfileSection(const_cast<MAPIUID*>(&pbGlobalProfileSectionGuid), nullptr, 0,
                                                 section.put())))
    s->profile_ = DisplayName(section.get(), PR_PROFILE_NAME);

  ComPtr<IMAPITable> stores;
  RowSetPtr rows;
  if (SUCCEEDED(s->session_->GetMsgStoresTable(0, stores.put())))
    rows = Rows(stores.get(), {PR_ENTRYID, PR_DEFAULT_STORE});
  // Stops at the first default store that opens; when OpenMsgStore() fails, store_ stays empty and
  // the scan goes on.
  for (ULONG i = 0; i < rows.size() && !s->store_; ++i) {
    const SPropValue& eid = rows[i].lpProps[0];
    const SPropValue& def = rows[i].lpProps[1];
    if (PROP_TYPE(eid.ulPropTag) != PT_BINARY || PROP_TYPE(def.ulPropTag) != PT_BOOLEAN || !def.Value.b) continue;
    s->session_->OpenMsgStore(0, eid.Value.bin.cb, reinterpret_cast<LPENTRYID>(eid.Value.bin.lpb), nullptr,
                              MDB_WRITE, s->store_.put());
  }
  if (!s->store_) {
    error = "the profile \"" + s->profile_ + "\" has no default store that opens";
    return nullptr;
  }
  return s;
}

// The order matters: the store belongs to the session, so it is released before the logoff, and
// MAPIUninitialize() comes last, once the MAPI objects held here are gone.
HostStore::~HostStore() {
  store_.reset();
  if (session_) session_->Logoff(0, 0, 0);
  session_.reset();
  if (initialized_) MAPIUninitialize();
}

ComPtr<IMAPIFolder> HostStore::SpecialFolder(ULONG tag) const {
  MapiBuffer<SPropValue> eid;
  if (FAILED(HrGetOneProp(store_.get(), tag, eid.put())) || !eid || PROP_TYPE(eid->ulPropTag) != PT_BINARY)
    return nullptr;
  return OpenFolderById(store_.get(), eid->Value.bin.cb, eid->Value.bin.lpb);
}

ComPtr<IMAPIFolder> HostStore::FindFolder(const std::string& name_or_path) const {
  ComPtr<IMAPIFolder> top = SpecialFolder(PR_IPM_SUBTREE_ENTRYID);
  if (!top || name_or_path.empty()) return nullptr;
  // One slash is enough to make the text a path, walked from the IPM subtree one name at a time. A
  // part without a match leaves at null, which ends the loop and gives nullptr. Among siblings of
  // the same name the first in table order is taken.
  if (name_or_path.find('/') != std::string::npos) {
    ComPtr<IMAPIFolder> at = top;
    size_t begin = 0;
    while (at && begin <= name_or_path.size()) {
      size_t end = name_or_path.find('/', begin);
      if (end == std::string::npos) end = name_or_path.size();
      std::string part = name_or_path.substr(begin, end - begin);
      begin = end + 1;
      // Leading, trailing and doubled slashes give empty parts, which are skipped: "/Inbox/" leads
      // to the top-level "Inbox".
      if (part.empty()) continue;
      ComPtr<IMAPIFolder> next;
      for (auto& [name, child] : Children(store_.get(), at.get())) {
        if (name == part) {
          next = std::move(child);
          break;
        }
      }
      at = std::move(next);
    }
    return at;
  }
  // Breadth first: the match nearest the top wins.
  std::deque<ComPtr<IMAPIFolder>> queue{top};
  // seen counts the folders whose children have been read; the cap of 100000 bounds the search.
  for (size_t seen = 0; !queue.empty() && seen < 100000; ++seen) {
    ComPtr<IMAPIFolder> folder = std::move(queue.front());
    queue.pop_front();
    for (auto& [name, child] : Children(store_.get(), folder.get())) {
      if (name == name_or_path) return std::move(child);
      queue.push_back(std::move(child));
    }
  }
  return nullptr;
}

ComPtr<IMAPIFolder> HostStore::FolderByWord(const std::string& word) const {
  return word == "/" ? SpecialFolder(PR_IPM_SUBTREE_ENTRYID) : FindFolder(word);
}

ComPtr<IMessage> HostStore::FindItem(IMAPIFolder* folder, const std::string& subject) const {
  ComPtr<IMAPITable> table;
  if (!folder || FAILED(folder->GetContentsTable(0, table.put()))) return nullptr;
  auto rows = Rows(table.get(), {PR_ENTRYID, PR_SUBJECT, PR_DISPLAY_NAME});
  for (ULONG i = 0; i < rows.size(); ++i) {
    const SPropValue* p = rows[i].lpProps;
    if (PROP_TYPE(p[0].ulPropTag) != PT_BINARY) continue;
    // The display name stands in only when the row has no 8-bit subject at all; a subject that is
    // present but empty is compared as empty. The comparison is exact, including case.
    const std::string name = PROP_TYPE(p[1].ulPropTag) == PT_STRING8 ? Text(p[1]) : Text(p[2]);
    if (name == subject) return OpenMessageById(store_.get(), p[0].Value.bin.cb, p[0].Value.bin.lpb);
  }
  return nullptr;
}

std::vector<FolderRow> HostStore::FolderTree() const {
  std::vector<FolderRow> rows;
  // The subtree folder itself gets no row; its children start at depth 0.
  if (auto top = SpecialFolder(PR_IPM_SUBTREE_ENTRYID)) AddTree(store_.get(), top.get(), "", 0, rows);
  return rows;
}

ItemView HostStore::View(IMAPIFolder* folder) const {
  ItemView view;
  if (!folder) return view;
  const std::vector<Column> columns = ColumnsFor(DisplayName(folder, PR_CONTAINER_CLASS));
  std::vector<ULONG> tags;
  for (const Column& c : columns) {
    view.headers.push_back(c.header);
    std::string error;
    // The ids of named properties are assigned at run time, so the tags are resolved against this
    // folder and not fixed in the column table.
    const ULONG tag = ResolveTag(folder, c.property, c.type, error);
    // A name that does not resolve shows an empty column.
    tags.push_back(tag ? tag : PROP_TAG(PT_STRING8, 0x6700));
  }
  ComPtr<IMAPITable> table;
  // From here on a failure returns the headings without rows, so the caller still gets the
  // folder's columns.
  if (FAILED(folder->GetContentsTable(0, table.put()))) return view;
  MapiBuffer<SPropTagArray> cols;
  if (MAPIAllocateBuffer(static_cast<ULONG>(CbNewSPropTagArray(tags.size() + 1)), reinterpret_cast<void**>(cols.put())))
    return view;
  // One column more than is shown: the extra subject sits at index columns.size(), which is
  // lpProps[3] for the three contact columns.
  cols->cValues = static_cast<ULONG>(tags.size() + 1);
  std::copy(tags.begin(), tags.end(), cols->aulPropTag);
  cols->aulPropTag[tags.size()] = PR_SUBJECT;  // a name for a contact without a display name
  RowSetPtr rows;
  if (FAILED(HrQueryAllRows(table.get(), cols.get(), nullptr, nullptr, 0, rows.put()))) return view;
  for (ULONG i = 0; i < rows.size(); ++i) {
    std::vector<std::string> row;
    for (size_t c = 0; c < columns.size(); ++c) row.push_back(CellText(rows[i].lpProps[c], columns[c].show));
    // ColumnsFor() gives at least two columns, so row[0] exists. Where the first column is the
    // subject already, the fallback changes nothing.
    if (row[0].empty()) row[0] = CellText(rows[i].lpProps[columns.size()], Show::Text);
    view.rows.push_back(std::move(row));
  }
  return view;
}

ComPtr<IAddrBook> HostStore::AddressBook() const {
  ComPtr<IAddrBook> book;
  if (session_) session_->OpenAddressBook(0, nullptr, 0, book.put());
  return book;
}

std::vector<SelectedItem> HostStore::Items(IMAPIFolder* folder) const {
  std::vector<SelectedItem> items;
  ComPtr<IMAPITable> table;
  if (!folder || FAILED(folder->GetContentsTable(0, table.put()))) return items;
  auto rows = Rows(table.get(), {PR_ENTRYID, PR_MESSAGE_FLAGS, PR_MESSAGE_CLASS, PR_SUBJECT});
  for (ULONG i = 0; i < rows.size(); ++i) {
    const SPropValue* p = rows[i].lpProps;
    // Without an entry id the item could not be opened later, so the row is dropped. Other missing
    // values only leave the flags at 0 or the texts empty.
    if (PROP_TYPE(p[0].ulPropTag) != PT_BINARY) continue;
    SelectedItem item;
    item.entry_id.assign(reinterpret_cast<const char*>(p[0].Value.bin.lpb), p[0].Value.bin.cb);
    item.flags = PROP_TYPE(p[1].ulPropTag) == PT_LONG ? static_cast<ULONG>(p[1].Value.l) : 0;
    item.message_class = Text(p[2]);
    item.subject = Text(p[3]);
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace cvhost
