/*
 * Walks a message store and the simulated server's state side by side and turns mismatches into
 * text lines. Both sides are keyed by the server id as decimal text: the store keeps it in a named
 * property, the server side makes it with std::to_string. Lookups then run in both directions, so
 * extra and missing entries both show. The fields of an item are left to a hook picked by object
 * kind from a process-wide table, which a mutex guards and ComparerScope changes for a limited
 * time.
 */
#include "support/compare.h"

#include <map>
#include <mutex>
#include <set>

#include "core/mapi/Unit_Mapi.h"
#include "support/item_props.h"
#include "support/store_fixture.h"

namespace cvtest {
namespace {

// A folder found below the IPM subtree. parent_objectid is the id of the folder it was reached
// through, not a property of its own, so it shows where the folder really sits.
struct LocalFolder {
  std::string objectid;
  std::string parent_objectid;
  std::string name;
  std::string owner;
  std::string permissions;
  std::string entry_hex;
};

// The type the store reports is checked before the static_cast, so T and expected_type have to
// name the same kind of object at every call. A failed open and a wrong type both give an empty
// pointer.
template <class T>
ComPtr<T> OpenAs(IMsgStore* store, const SBinary& eid, ULONG expected_type) {
  ComPtr<IUnknown> unk;
  ULONG type = 0;
  if (FAILED(store->OpenEntry(eid.cb, reinterpret_cast<LPENTRYID>(eid.lpb), nullptr, MAPI_BEST_ACCESS, &type,
                              unk.put())) ||
      type != expected_type)
    return {};
  return ComPtr<T>(static_cast<T*>(unk.detach()));
}

// The getter's result is not checked and v starts empty, so callers take an empty string to mean
// that the property is missing.
std::string Named(IMAPIProp* obj, std::string_view name) {
  std::string v;
  get_named_string(obj, name, v);
  return v;
}

std::string Subject(IMAPIProp* obj) {
  std::string v;
  get_string_prop(obj, PR_SUBJECT, v);
  return v;
}

// Walks depth first and appends a folder before its children. The folder's own objectid goes down
// as the children's parent id, so below a folder without one the parent id is empty.
void Collect(IMsgStore* store, IMAPIFolder* folder, const std::string& folder_objectid, const std::string& trash,
             std::vector<LocalFolder>& out) {
  ComPtr<IMAPITable> table;
  // A folder whose hierarchy does not open adds nothing here; its server counterparts then show up
  // as missing in CompareFolderTree.
  if (FAILED(folder->GetHierarchyTable(0, table.put())) || !table) return;
  RowSetPtr rows = AllRows(table.get(), {PR_ENTRYID});
  if (!rows) return;
  for (ULONG i = 0; i < rows->cRows; ++i) {
    const SPropValue& v = rows->aRow[i].lpProps[0];
    // A column that could not be read comes back with an error type in its tag, and its value is
    // then no entry id.
    if (PROP_TYPE(v.ulPropTag) != PT_BINARY) continue;
    ComPtr<IMAPIFolder> sub = OpenAs<IMAPIFolder>(store, v.Value.bin, MAPI_FOLDER);
    if (!sub) continue;
    std::string hex = get_entryid_hex(sub.get());
    // Leaving before the recursive call drops Deleted Items together with everything below it.
    if (hex == trash) continue;
    LocalFolder f;
    f.objectid = Named(sub.get(), "objectid");
    f.parent_objectid = folder_objectid;
    get_string_prop(sub.get(), PR_DISPLAY_NAME, f.name);
    f.owner = Named(sub.get(), "owner");
    f.permissions = Named(sub.get(), "permissions");
    f.entry_hex = hex;
    out.push_back(f);
    Collect(store, sub.get(), f.objectid, trash, out);
  }
}

// When the subtree does not open, ipm_objectid is left as the caller set it. CompareFolderTree
// passes it in empty, so that case is reported as a mismatch with "1".
std::vector<LocalFolder> LocalTree(IMsgStore* store, std::string& ipm_objectid) {
  std::vector<LocalFolder> out;
  ComPtr<IMAPIFolder> ipm = open_ipm_subtree(store);
  if (!ipm) return out;
  ipm_objectid = Named(ipm.get(), "objectid");
  ComPtr<IMAPIFolder> trash;
  std::string trash_hex;
  if (SUCCEEDED(open_wastebasket(store, trash)) && trash) trash_hex = get_entryid_hex(trash.get());
  Collect(store, ipm.get(), ipm_objectid, trash_hex, out);
  return out;
}

// Guards the map behind Comparers(), which takes no lock itself; its callers must hold this one.
std::mutex comparer_mu;

// Allocated on first use and not freed, so a ComparerScope that ends during static destruction
// still finds the map. Appointments and tasks have an entry from the start; for another kind the
// lookup gives an empty function until SetItemComparer adds one.
std::map<ObjectKind, ItemComparer>& Comparers() {
  static auto* m = new std::map<ObjectKind, ItemComparer>{
      {ObjectKind::Appointment,
       [](IMessage* local, const ServerObject& server, const ServerState&, const std::string& what,
          std::vector<std::string>& diffs) { CompareText(what, "title", Subject(local), server.Field("title"), diffs); }},
      {ObjectKind::Task,
       [](IMessage* local, const ServerObject& server, const ServerState&, const std::string& what,
          std::vector<std::string>& diffs) { CompareText(what, "title", Subject(local), server.Field("title"), diffs); }},
  };
  return *m;
}

std::string Quote(const std::string& s) { return "\"" + s + "\""; }

}  // namespace

// Compares byte for byte, without trimming or parsing: "07" and "7" differ. Callers have to bring
// both sides into one form first.
void CompareText(const std::string& what, const std::string& field, const std::string& local,
                 const std::string& server, std::vector<std::string>& diffs) {
  if (local != server) diffs.push_back(what + ": " + field + " local " + Quote(local) + " server " + Quote(server));
}

// An unknown uid gives an empty string. "Anna" and "Berg" give "Anna Berg"; without a forename the
// surename stands alone, with no leading space.
std::string DirectoryDisplayName(const ServerState& state, const std::string& uid) {
  auto u = state.User(uid);
  if (!u) return {};
  return u->forename.empty() ? u->surename : u->forename + " " + u->surename;
}

// Joins the parts of an entry with ":" and the entries with "#". Kind "user", folder 4, read 2,
// write 2, del 0 and entity "anna" give "user:4:2:2:0:anna". The result is compared as text, so
// the order of the entries counts.
std::string PermissionText(const std::vector<Permission>& permissions) {
  std::string text;
  for (const auto& p : permissions) {
    if (!text.empty()) text += "#";
    text += p.kind + ":" + std::to_string(p.folder) + ":" + std::to_string(p.read) + ":" + std::to_string(p.write) +
            ":" + std::to_string(p.del) + ":" + p.entity;
  }
  return text;
}

// An empty comparer is allowed and switches the field comparison of that kind off.
void SetItemComparer(ObjectKind kind, ItemComparer comparer) {
  std::lock_guard l(comparer_mu);
  Comparers()[kind] = std::move(comparer);
}

// Returns a copy, so the caller runs the hook after the lock is released and the hook may itself
// set or get comparers without a deadlock.
ItemComparer GetItemComparer(ObjectKind kind) {
  std::lock_guard l(comparer_mu);
  auto it = Comparers().find(kind);
  return it == Comparers().end() ? ItemComparer() : it->second;
}

// The initializer list saves the current hook before the body replaces it; the other way round the
// old one would be lost.
ComparerScope::ComparerScope(ObjectKind kind, ItemComparer comparer) : kind_(kind), before_(GetItemComparer(kind)) {
  SetItemComparer(kind, std::move(comparer));
}

// Puts back whatever was there at construction, even an empty function. Scopes of the same kind
// must therefore end in reverse order, or an outer scope's hook returns after that scope is gone.
ComparerScope::~ComparerScope() { SetItemComparer(kind_, std::move(before_)); }

std::vector<std::string> CompareFolderTree(IMsgStore* store, const ServerState& state, const std::string& user) {
  std::vector<std::string> diffs;
  std::string ipm_objectid;
  std::vector<LocalFolder> local = LocalTree(store, ipm_objectid);
  if (ipm_objectid != "1") diffs.push_back("IPM subtree: objectid local " + Quote(ipm_objectid) + " server \"1\"");

  // Holds pointers into local, which must not change from here on. Folders without an objectid are
  // left out, so purely local folders cause no difference.
  std::map<std::string, std::vector<const LocalFolder*>> by_id;
  for (const auto& f : local)
    if (!f.objectid.empty()) by_id[f.objectid].push_back(&f);

  // Ids that the reverse pass further down must not report as extra. The local roots are entered
  // by hand, so they need not appear among the server's folders.
  std::set<std::string> known = {"2", "3"};
  for (const auto& sf : state.FoldersAs(user)) {
    std::string id = std::to_string(sf.id);
    // Entered before the address book is skipped: a local folder with its id is then neither
    // compared nor reported as extra.
    known.insert(id);
    if (sf.type == "globaladdressbook") continue;  // the directory's folder, not part of the tree
    std::string what = "folder " + id + " " + Quote(sf.title);
    auto it = by_id.find(id);
    if (it == by_id.end()) {
      diffs.push_back(what + ": missing in the store");
      continue;
    }
    // Duplicates give one line, and the comparison goes on with the first folder the walk found.
    if (it->second.size() > 1) diffs.push_back(what + ": " + std::to_string(it->second.size()) + " local folders");
    const LocalFolder& lf = *it->second.front();
    CompareText(what, "parent", lf.parent_objectid, std::to_string(sf.parent), diffs);
    // The name of a default folder is not compared. For a shared folder "Contacts" owned by Anna
    // Berg the expected name is "Anna Berg - Contacts".
    if (!sf.default_folder) {
      std::string name = sf.type == "shared" ? DirectoryDisplayName(state, sf.owner) + " - " + sf.title : sf.title;
      CompareText(what, "name", lf.name, name, diffs);
    }
    CompareText(what, "owner", lf.owner, sf.owner, diffs);
    CompareText(what, "permissions", lf.permissions, PermissionText(sf.permissions), diffs);
  }
  for (const auto& [id, folders] : by_id) {
    if (known.count(id)) continue;
    for (const auto* f : folders) diffs.push_back("folder " + id + " " + Quote(f->name) + ": not on the server");
  }
  // Being in known keeps the roots off the list of extras but does not show that they exist, hence
  // this separate check.
  for (const char* root : {"2", "3"}) {
    if (!by_id.count(root)) diffs.push_back(std::string("root ") + root + ": missing in the store");
  }
  return diffs;
}

std::vector<std::string> CompareFolderItems(IMsgStore* store, const ServerState& state, const std::string& user,
                                            int64_t folder_id) {
  std::vector<std::string> diffs;
  const std::string fwhat = "folder " + std::to_string(folder_id);
  ComPtr<IMAPIFolder> ipm = open_ipm_subtree(store);
  ComPtr<IMAPIFolder> folder = ipm ? find_folder_by_objectid(ipm.get(), std::to_string(folder_id)) : nullptr;
  if (!folder) {
    diffs.push_back(fwhat + ": missing in the store");
    return diffs;
  }
  // Objects the user may not read stay out of the server map, so a local copy of one is reported
  // as not on the server. With the right to own objects alone, created_by decides.
  Rights rights = state.RightsOf(user, folder_id);
  std::map<std::string, ServerObject> server;
  for (auto& o : state.Objects(folder_id)) {
    if (o.recurrence_position != 0) continue;  // occurrences live inside their master
    bool readable = rights.read >= kRightAll || (rights.read >= kRightOwn && o.created_by == user);
    if (readable) server.emplace(std::to_string(o.id), std::move(o));
  }

  std::set<std::string> seen;
  ComPtr<IMAPITable> table;
  if (FAILED(folder->GetContentsTable(0, table.put())) || !table) {
    diffs.push_back(fwhat + ": contents do not open");
    return diffs;
  }
  RowSetPtr rows = AllRows(table.get(), {PR_ENTRYID});
  // If the rows cannot be read the loop does not run, seen stays empty and the last pass reports
  // all readable objects as missing.
  for (ULONG i = 0; rows && i < rows->cRows; ++i) {
    const SPropValue& v = rows->aRow[i].lpProps[0];
    if (PROP_TYPE(v.ulPropTag) != PT_BINARY) continue;
    ComPtr<IMessage> msg = OpenAs<IMessage>(store, v.Value.bin, MAPI_MESSAGE);
    if (!msg) continue;
    std::string id = Named(msg.get(), "objectid");
    if (id.empty()) {
      diffs.push_back(fwhat + ": item " + Quote(Subject(msg.get())) + " has no objectid");
      continue;
    }
    // The first item with an id is compared; later ones give a line and go no further.
    if (!seen.insert(id).second) {
      diffs.push_back(fwhat + ": two items with objectid " + id);
      continue;
    }
    auto it = server.find(id);
    if (it == server.end()) {
      diffs.push_back(fwhat + ": item " + id + " " + Quote(Subject(msg.get())) + " not on the server");
      continue;
    }
    // Without a hook for the kind, the presence of the item is all that is checked.
    if (auto hook = GetItemComparer(it->second.kind))
      hook(msg.get(), it->second, state, std::string(KindName(it->second.kind)) + " " + id, diffs);
  }
  for (const auto& [id, o] : server)
    if (!seen.count(id)) diffs.push_back(fwhat + ": " + KindName(o.kind) + " " + id + " missing in the store");
  return diffs;
}

// Matches attachments by id in both directions, then checks the item's own list of ids against the
// attachments actually found on it.
std::vector<std::string> CompareAttachments(IMessage* item, const ServerState& state, int64_t target) {
  std::vector<std::string> diffs;
  const std::string what = "object " + std::to_string(target);
  std::map<std::string, ServerAttachment> server;
  for (auto& a : state.AttachmentsOf(target)) server.emplace(std::to_string(a.id), std::move(a));
  std::set<std::string> held;
  ComPtr<IMAPITable> table;
  if (FAILED(item->GetAttachmentTable(0, table.put())) || !table) {
    diffs.push_back(what + ": the attachments do not open");
    return diffs;
  }
  RowSetPtr rows = AllRows(table.get(), {PR_ATTACH_NUM, PR_ATTACH_METHOD});
  for (ULONG i = 0; rows && i < rows->cRows; ++i) {
    const SPropValue* p = rows->aRow[i].lpProps;
    // The columns come in the order requested. A value that could not be read carries another tag,
    // so comparing whole tags skips that row. Attachments stored by other methods, such as
    // embedded messages, are not held against the server.
    if (p[0].ulPropTag != PR_ATTACH_NUM || p[1].ulPropTag != PR_ATTACH_METHOD || p[1].Value.l != ATTACH_BY_VALUE)
      continue;
    ComPtr<IAttach> attach;
    if (FAILED(item->OpenAttach(p[0].Value.ul, nullptr, MAPI_BEST_ACCESS, attach.put())) || !attach) continue;
    std::string name = ReadStr(attach.get(), PR_ATTACH_LONG_FILENAME).value_or("");
    if (name.empty()) name = ReadStr(attach.get(), PR_DISPLAY_NAME).value_or("");
    const std::string id = Named(attach.get(), "object_id");
    const std::string awhat = what + " attachment " + Quote(name);
    if (id.empty()) {
      diffs.push_back(awhat + ": no object_id");
      continue;
    }
    // Unlike a duplicate item, an attachment with a repeated id is still compared, since its name
    // or data may differ from the first one's.
    if (!held.insert(id).second) diffs.push_back(awhat + ": id " + id + " held twice");
    auto it = server.find(id);
    if (it == server.end()) {
      diffs.push_back(awhat + ": id " + id + " not on the server");
      continue;
    }
    CompareText(awhat, "name", name, it->second.name, diffs);
    // Data that cannot be read counts as empty, so it differs unless the server's data is empty
    // too.
    auto data = ReadBinary(attach.get(), PR_ATTACH_DATA_BIN).value_or(std::vector<uint8_t>());
    if (std::string(data.begin(), data.end()) != it->second.data)
      diffs.push_back(awhat + ": data differ (" + std::to_string(data.size()) + " bytes here, " +
                      std::to_string(it->second.data.size()) + " on the server)");
  }
  for (const auto& [id, a] : server)
    if (!held.count(id)) diffs.push_back(what + ": server attachment " + id + " " + Quote(a.name) + " not in the store");
  // `Attachments`: one value, the ids joined by CR LF.
  std::vector<std::string> listed;
  for (const std::string& value : ReadMvStr(item, NamedTag(item, L"Attachments", PT_MV_STRING8)).value_or(
           std::vector<std::string>())) {
    size_t start = 0;
    // For "12\r\n15" the first round takes "12" and moves start to 4, the second takes "15" and
    // sets start to 8, past the size of 6, which ends the loop. Empty pieces are dropped, so a
    // trailing CR LF adds no id.
    while (start <= value.size()) {
      size_t end = value.find("\r\n", start);
      if (end == std::string::npos) end = value.size();
      if (end > start) listed.push_back(value.substr(start, end - start));
      start = end + 2;
    }
  }
  std::set<std::string> listed_once(listed.begin(), listed.end());
  if (listed_once.size() != listed.size()) diffs.push_back(what + ": Attachments lists an id twice");
  // Compared as sets, so order does not matter and repeats are left to the check above. held also
  // contains ids the server lacks: the list must agree with the item, whatever the server says.
  if (listed_once != held) {
    std::string text;
    for (const auto& id : listed) text += (text.empty() ? "" : ",") + id;
    std::string expected;
    for (const auto& id : held) expected += (expected.empty() ? "" : ",") + id;
    diffs.push_back(what + ": Attachments \"" + text + "\", the attachments hold \"" + expected + "\"");
  }
  return diffs;
}

// A folder absent from the store gives one line from the tree and another from its items.
std::vector<std::string> CompareAll(IMsgStore* store, const ServerState& state, const std::string& user) {
  std::vector<std::string> diffs = CompareFolderTree(store, state, user);
  for (const auto& f : state.FoldersAs(user)) {
    // Folders of other modules are checked as part of the tree, but their items are not.
    if (f.module != "calendar" && f.module != "contact" && f.module != "task") continue;
    if (f.type == "globaladdressbook") continue;
    auto more = CompareFolderItems(store, state, user, f.id);
    diffs.insert(diffs.end(), more.begin(), more.end());
  }
  return diffs;
}

}  // namespace cvtest
