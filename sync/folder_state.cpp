/*
 * Keeps the folder state last agreed with the server, and uses it to tell the user's own changes
 * and copied folders apart. Each access goes to the durable record when one is current and
 * otherwise to a map in memory; the two are not merged. Folders without a kept state fall back to
 * the named properties stored on them. ForgetServerIds strips those properties and the kept states
 * from a whole subtree, while IsCopiedFolder asks the kept states first and searches the store
 * only when they do not settle it.
 */
#include "sync/folder_state.h"

#include <algorithm>
#include <initializer_list>
#include <map>
#include <mutex>
#include <utility>

#include "core/Unit_debugging.h"
#include "core/mapi/Unit_Mapi.h"
#include "core/mapi/named_props.h"
#include "sync/durable_record.h"

namespace {

// The kept states of this process, by entry id.
struct TKeptStates {
  // Guards `states` and is not recursive, so a function holding it must not call another one here
  // that takes it.
  std::mutex mu;
  std::map<TEntryId, TFolderAgreed> states;
};
TKeptStates& Kept() {
  static TKeptStates kept;
  return kept;
}

// The named string properties that carry a folder's server state.
constexpr const char* kFolderIdProps[] = {NamedProps::kObjectId, NamedProps::kParentId, NamedProps::kName,
                                          NamedProps::kOwner,    NamedProps::kType,     NamedProps::kPermissions,
                                          NamedProps::kLastSync};
// An item's and an attachment's.
constexpr const char* kItemIdProps[] = {NamedProps::kObjectId, NamedProps::kRecId};
constexpr const char* kAttachmentIdProps[] = {NamedProps::kAttachmentObjectId, NamedProps::kLastModTime,
                                              NamedProps::kMd5Sum};

// Returns an empty id when the object has none to read, which AgreeFolderState ignores.
TEntryId EntryIdOf(IMAPIProp* object) {
  MapiBuffer<SPropValue> eid;
  if (!get_prop(object, PR_ENTRYID, eid)) return {};
  return TEntryId(reinterpret_cast<const char*>(eid->Value.bin.lpb), eid->Value.bin.cb);
}

// Deletes those of the named properties the object has; true when it had any.
bool DeleteNamed(IMAPIProp* object, std::initializer_list<std::pair<const char*, ULONG>> names) {
  std::vector<ULONG> tags;
  for (const auto& [name, type] : names) {
    ULONG tag = get_named_string_tag(object, name, type);
    if (tag == PR_NULL) continue;
    MapiBuffer<SPropValue> value;
    // Only properties really present are collected. The result therefore tells callers whether
    // there is a change to save, and untouched objects are not written.
    if (get_prop(object, tag, value)) tags.push_back(tag);
  }
  if (tags.empty()) return false;
  // Builds MAPI's tag array by hand, a count followed by the tags: two tags a and b become {2, a,
  // b}.
  std::vector<ULONG> buffer(tags.size() + 1);
  buffer[0] = static_cast<ULONG>(tags.size());
  std::copy(tags.begin(), tags.end(), buffer.begin() + 1);
  return SUCCEEDED(object->DeleteProps(reinterpret_cast<LPSPropTagArray>(buffer.data()), nullptr));
}

void ForgetItemIds(IMessage* item) {
  bool changed = false;
  for (const char* name : kItemIdProps) changed |= DeleteNamed(item, {{name, PT_STRING8}});
  changed |= DeleteNamed(item, {{NamedProps::kAttachments, PT_MV_STRING8}});
  ComPtr<IMAPITable> table;
  if (SUCCEEDED(item->GetAttachmentTable(0, table.put())) && table) {
    RowSetPtr rows = query_all_rows(table.get(), {PR_ATTACH_NUM});
    for (ULONG i = 0; i < rows.size(); ++i) {
      const SPropValue* num = row_column(rows[i], 0, PR_ATTACH_NUM);
      ComPtr<IAttach> attach;
      if (!num || FAILED(item->OpenAttach(static_cast<ULONG>(num->Value.l), nullptr, MAPI_MODIFY, attach.put())))
        continue;
      bool attach_changed = false;
      for (const char* name : kAttachmentIdProps) attach_changed |= DeleteNamed(attach.get(), {{name, PT_STRING8}});
      // An attachment's change has to be saved on the attachment first and then with its message,
      // so a successful save here also marks the item as changed.
      if (attach_changed && SUCCEEDED(attach->SaveChanges(KEEP_OPEN_READWRITE))) changed = true;
    }
  }
  if (changed) item->SaveChanges(KEEP_OPEN_READWRITE);
  // Nor is the item's server object named by a later deletion of it.
  if (std::shared_ptr<TDurableRecord> record = CurrentRecord()) record->ForgetItem(EntryIdOf(item));
}

// Both types hold only texts, but in a different order: here the module comes last, in the record
// it follows the object id. Keep the positions in step when adding a field.
TFolderAgreed FromRecord(const TAgreedFolder& f) { return {f.ObjectId, f.Title, f.Parent, f.Permissions, f.Module}; }

}  // namespace

// With a record open, a folder missing from it has no kept state; the map in memory is not asked
// as a second source.
std::optional<TFolderAgreed> KeptFolderState(const TEntryId& entry) {
  if (std::shared_ptr<TDurableRecord> record = CurrentRecord()) {
    std::optional<TAgreedFolder> f = record->FindFolder(entry);
    if (!f) return std::nullopt;
    return FromRecord(*f);
  }
  std::lock_guard lock(Kept().mu);
  auto it = Kept().states.find(entry);
  if (it == Kept().states.end()) return std::nullopt;
  return it->second;
}

TFolderAgreed AgreedFolderState(IMAPIFolder* folder, const TEntryId& entry) {
  if (auto kept = KeptFolderState(entry)) return *kept;
  // These properties are read only for a folder without a kept state. The module is not among them
  // and stays empty.
  return {get_named_text(folder, NamedProps::kObjectId), get_named_text(folder, NamedProps::kName),
          get_named_text(folder, NamedProps::kParentId), get_named_text(folder, NamedProps::kPermissions), ""};
}

void AgreeFolderState(const TEntryId& entry, const TFolderAgreed& state) {
  if (entry.empty()) return;
  if (std::shared_ptr<TDurableRecord> record = CurrentRecord()) {
    record->AgreeFolder({entry, state.ObjectId, state.Module, state.Title, state.Parent, state.Permissions});
    return;
  }
  std::lock_guard lock(Kept().mu);
  Kept().states[entry] = state;
}

// Reads all kept states once and writes just the differing ones, together when there is a record.
// Folders missing from `states` keep what they had; nothing is removed here.
void KeepAgreedFolderStates(const std::map<TEntryId, TFolderAgreed>& states) {
  if (states.empty()) return;
  std::map<TEntryId, TFolderAgreed> kept;
  if (std::shared_ptr<TDurableRecord> record = CurrentRecord()) {
    for (const TAgreedFolder& f : record->Folders()) kept.emplace(f.Entry, FromRecord(f));
  } else {
    // This lock covers only the copying. AgreeFolderState below takes the same mutex and would
    // deadlock if it were still held.
    std::lock_guard lock(Kept().mu);
    kept = Kept().states;
  }
  auto same = [](const TFolderAgreed& a, const TFolderAgreed& b) {
    return a.ObjectId == b.ObjectId && a.Title == b.Title && a.Parent == b.Parent && a.Permissions == b.Permissions &&
           a.Module == b.Module;
  };
  std::vector<TAgreedFolder> changed;
  for (const auto& [entry, state] : states) {
    auto it = kept.find(entry);
    if (it != kept.end() && same(it->second, state)) continue;
    changed.push_back({entry, state.ObjectId, state.Module, state.Title, state.Parent, state.Permissions});
  }
  if (std::shared_ptr<TDurableRecord> record = CurrentRecord()) {
    record->AgreeFolders(changed);
    return;
  }
  for (const TAgreedFolder& f : changed) AgreeFolderState(f.Entry, FromRecord(f));
}

void ForgetFolderState(const TEntryId& entry) {
  if (std::shared_ptr<TDurableRecord> record = CurrentRecord()) {
    record->ForgetFolder(entry);
    return;
  }
  std::lock_guard lock(Kept().mu);
  Kept().states.erase(entry);
}

// Can return several folders, since a copied folder may carry the same object id as its original.
// It walks all kept states, as neither store is indexed by object id.
std::vector<TEntryId> KeptFoldersWithObjectId(const std::string& objectid) {
  std::vector<TEntryId> out;
  if (std::shared_ptr<TDurableRecord> record = CurrentRecord()) {
    for (const TAgreedFolder& f : record->Folders())
      if (f.ObjectId == objectid) out.push_back(f.Entry);
    return out;
  }
  std::lock_guard lock(Kept().mu);
  for (const auto& [entry, state] : Kept().states)
    if (state.ObjectId == objectid) out.push_back(entry);
  return out;
}

// Clears only the states in memory; those in a durable record remain.
void ForgetAllFolderStates() {
  std::lock_guard lock(Kept().mu);
  Kept().states.clear();
}

// An empty agreed title or parent means that none is known, so it does not count as a change:
// agreed "" against "Work" gives false, agreed "Team" against "Work" true. Permissions have no
// such exception. Default folders are compared by permissions alone.
TFolderOwnChange FolderOwnChange(const TFolderAgreed& agreed, const std::string& display_name,
                                 const std::string& parent_id, const std::string& permissions, bool default_folder) {
  TFolderOwnChange change;
  if (!default_folder) {
    change.Title = !agreed.Title.empty() && display_name != agreed.Title;
    change.Parent = !agreed.Parent.empty() && parent_id != agreed.Parent;
  }
  change.Permissions = permissions != agreed.Permissions;
  return change;
}

// Works through the folder, its messages and then its subfolders by recursion. The result counts
// only folders that had properties deleted, not the messages.
size_t ForgetServerIds(IMAPIFolder* folder) {
  if (!folder) return 0;
  size_t written = 0;
  bool changed = false;
  for (const char* name : kFolderIdProps) changed |= DeleteNamed(folder, {{name, PT_STRING8}});
  if (changed) {
    folder->SaveChanges(KEEP_OPEN_READWRITE);
    ++written;
  }
  ForgetFolderState(EntryIdOf(folder));

  ComPtr<IMAPITable> contents;
  if (SUCCEEDED(folder->GetContentsTable(0, contents.put())) && contents) {
    RowSetPtr rows = query_all_rows(contents.get(), {PR_ENTRYID});
    for (ULONG i = 0; i < rows.size(); ++i) {
      const SPropValue* eid = row_column(rows[i], 0, PR_ENTRYID);
      if (!eid) continue;
      ULONG type = 0;
      ComPtr<IUnknown> opened;
      // With deferred errors a successful open does not yet prove the object usable, and the cast
      // below is valid only for a message, so the pointer and the type are checked too.
      if (FAILED(folder->OpenEntry(eid->Value.bin.cb, reinterpret_cast<LPENTRYID>(eid->Value.bin.lpb), nullptr,
                                   MAPI_MODIFY | MAPI_DEFERRED_ERRORS, &type, opened.put())) ||
          !opened || type != MAPI_MESSAGE)
        continue;
      ForgetItemIds(static_cast<IMessage*>(opened.get()));
    }
  }
  ComPtr<IMAPITable> hierarchy = open_hierarchy_table(folder);
  RowSetPtr subfolders = query_all_rows(hierarchy.get(), {PR_ENTRYID});
  for (ULONG i = 0; i < subfolders.size(); ++i) {
    const SPropValue* eid = row_column(subfolders[i], 0, PR_ENTRYID);
    if (!eid) continue;
    if (ComPtr<IMAPIFolder> sub = open_folder_entry(folder, eid->Value.bin, MAPI_MODIFY | kOpenBestAccess))
      written += ForgetServerIds(sub.get());
  }
  return written;
}

namespace {

// Whether a folder of the subtree other than `self` carries the object id.
bool SubtreeCarries(IMAPIFolder* folder, const std::string& objectid, const std::string& self,
                    const std::string& trash, int depth) {
  // Bounds the recursion; the top folder is depth 0.
  if (depth > 64) return false;
  ComPtr<IMAPITable> table = open_hierarchy_table(folder);
  RowSetPtr rows = query_all_rows(table.get(), {PR_ENTRYID, PR_SUBFOLDERS});
  for (ULONG i = 0; i < rows.size(); ++i) {
    const SPropValue* eid = row_column(rows[i], 0, PR_ENTRYID);
    if (!eid) continue;
    const std::string key = binary_to_hex_text(eid->Value.bin);
    // Skipping a folder also skips everything below it, so nothing inside the wastebasket or
    // beneath the folder in question counts as the original.
    if (key == trash || key == self) continue;
    ComPtr<IMAPIFolder> sub = open_folder_entry(folder, eid->Value.bin, kOpenBestAccess);
    if (!sub) continue;
    if (get_named_text(sub.get(), NamedProps::kObjectId) == objectid) return true;
    const SPropValue* has = row_column(rows[i], 1, PR_SUBFOLDERS);
    // The flag saves opening the hierarchy table of a folder without subfolders.
    if (has && has->Value.b && SubtreeCarries(sub.get(), objectid, self, trash, depth + 1)) return true;
  }
  return false;
}

}  // namespace

bool IsCopiedFolder(IMsgStore* store, IMAPIFolder* folder, const std::string& objectid) {
  if (!store || !folder || objectid.empty()) return false;
  const TEntryId self = EntryIdOf(folder);
  // The kept states know the folder that carries the id.
  for (const TEntryId& other : KeptFoldersWithObjectId(objectid)) {
    // Reaching the folder's own kept state means that it is the one known under this id, so it is
    // no copy.
    if (other == self) return false;
    ComPtr<IMAPIFolder> original = open_store_folder(store, other);
    // A kept state may outlast its folder, so the other folder must still open and still carry the
    // id before this one is called a copy.
    if (original && get_named_text(original.get(), NamedProps::kObjectId) == objectid) return true;
  }
  ComPtr<IMAPIFolder> top = open_ipm_subtree(store);
  if (!top) return false;
  ComPtr<IMAPIFolder> trash;
  open_wastebasket(store, trash);
  // Reached when no kept state decided. Entry ids are passed as hex text because the search
  // compares them in that form.
  return SubtreeCarries(top.get(), objectid, binary_to_hex_text(self), trash ? get_entryid_hex(trash.get()) : "",
                        0);
}
