#include "sync/durable_record.h"
#include "sync/Unit_folders_send.h"

#include <algorithm>
#include <exception>
#include <map>
#include <utility>

#include "core/Unit_Permissionparser.h"
#include "core/TWininet.h"
#include "core/Unit_debugging.h"
#include "core/Unit_groupuser.h"
#include "core/mapi/Unit_Mapi.h"
#include "core/mapi/named_props.h"
#include "vocabulary/vocabulary.h"

namespace {

constexpr ULONG kOpenBest = MAPI_DEFERRED_ERRORS | MAPI_BEST_ACCESS;  // 0x18

// A permission kind becomes an element name: letters, digits and "_" only.
bool IsElementName(const std::string& kind) {
  if (kind.empty() || (kind[0] >= '0' && kind[0] <= '9')) return false;
  return std::all_of(kind.begin(), kind.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// The module a folder of this container class is sent as; "" for none.
std::string ModuleOf(const std::string& container_class) {
  if (container_class == "IPF.Appointment") return "calendar";
  if (container_class == "IPF.Task") return "task";
  if (container_class == "IPF.Contact") return "contact";
  if (container_class == "IPF.Note") return "unbound";
  return {};
}

// The permissions element of a folder's permission text. Entries the text
// cannot be split into six fields are left out and logged.
std::string PermissionsElement(const std::string& text) {
  std::string out = "<cv:permissions>";
  TPermissions permissions = TPermissions::CreateFromText(text);
  for (int32_t i = 0; i <= permissions.LastIndex(); ++i) {
    std::string kind, folder, read, write, del, entity;
    try {
      permissions.GetEntry(i, kind, folder, read, write, del, entity);
    } catch (const std::exception&) {
      debug_write("[sfld] permission entry " + std::to_string(i) + " cannot be read; left out.");
      continue;
    }
    if (!IsElementName(kind)) {
      debug_write("[sfld] permission kind \"" + kind + "\" left out.");
      continue;
    }
    out += "<cv:" + kind + " cv:folderpermission=\"" + XmlEscape(folder) + "\" cv:objectreadpermission=\"" +
           XmlEscape(read) + "\" cv:objectwritepermission=\"" + XmlEscape(write) +
           "\" cv:objectdeletepermission=\"" + XmlEscape(del) + "\">" + XmlEscape(entity) + "</cv:" + kind + ">";
  }
  return out + "</cv:permissions>";
}

// The entry a folder without permissions is sent with: the login user as
// its administrator (attribute order as the server expects it).
std::string DefaultPermissionsElement(const std::string& user) {
  return "<cv:permissions><cv:admin_user cv:folderpermission=\"128\" cv:objectwritepermission=\"128\" "
         "cv:objectreadpermission=\"128\" cv:objectdeletepermission=\"128\">" +
         XmlEscape(user) + "</cv:admin_user></cv:permissions>";
}

// Whether a request that was not answered with 207 failed on the way or on
// the server's side (tried again for as long as it takes), rather than
// being rejected by the server itself (any other 4xx status).
bool IsPassingFailure(int status) {
  return status < 400 || status == 401 || status == 408 || status == 429 || status >= 500;
}

}  // namespace

Threadfolders_send::Threadfolders_send(int32_t Interval, TURLInfo Info, std::string Profile)
    : TWorkerThread(std::move(Info), std::move(Profile),
                    {.Interval = Interval,
                     .StopEventName = "Handle for sending folders modifications",
                     .StopFlag = true,
                     .LogonFailedLine = "MAPILogonEx failed!"}) {
  if (!Store) return;
  auto key_of = [&](ULONG tag) {
    ComPtr<IMAPIFolder> folder = open_default_folder(tag, Store.get());
    return folder ? get_entryid_hex(folder.get()) : std::string();
  };
  DefaultCalendarKey = key_of(PR_IPM_APPOINTMENT_ENTRYID);
  DefaultTasksKey = key_of(PR_IPM_TASK_ENTRYID);
  DefaultContactsKey = key_of(PR_IPM_CONTACT_ENTRYID);
  ComPtr<IMAPIFolder> trash;
  open_wastebasket(Store.get(), trash);
  if (trash) DeletedItemsKey = get_entryid_hex(trash.get());
  ComPtr<IMAPIFolder> outbox;
  open_outbox(Store.get(), outbox);
  if (outbox) OutboxKey = get_entryid_hex(outbox.get());
}

bool Threadfolders_send::IsDefaultFolder(const std::string& key) const {
  return !key.empty() && (key == DefaultCalendarKey || key == DefaultTasksKey || key == DefaultContactsKey);
}

void Threadfolders_send::Cycle() {
  // After an undelivered change the next attempt waits; its entries stay
  // queued meanwhile, so the folder-tree fetch waits too.
  if (WakesToSkip > 0) {
    --WakesToSkip;
    return;
  }
  debug_write("folders send anfang");
  TLockGuard lock(FolderSyncLock);
  while (true) {
    if (StopRequested()) return;
    if (!Repetition()) break;
  }
  debug_write("folders send ende");
}

bool Threadfolders_send::Repetition() {
  debug_write("[sfld] before locklist");
  // The durable record's mark before the take: what is recorded after it
  // stays recorded. What this pass took leaves the record at its end unless
  // it waits for another attempt (recorded again).
  std::shared_ptr<TDurableRecord> record = CurrentRecord();
  const uint64_t mark = record ? record->Mark() : 0;
  std::vector<TEntryId> taken = FolderChangeQueue.TakeAll();
  struct TRecordDone {
    TDurableRecord* record;
    const std::vector<TEntryId>& taken;
    uint64_t mark;
    ~TRecordDone() {
      if (record) record->Remove(TPendingKind::Folder, taken, mark);
    }
  } record_done{record.get(), taken, mark};
  debug_write("[sfld] bypass_folders=" + std::to_string(bypass_folders.Count()) +
              " local.count=" + std::to_string(taken.size()));

  // Choosing: each folder once. Of a folder's notifications in this take,
  // as many as its echo key counts writes of the add-in's own are their
  // echoes; one beyond those is a change of the user's that came with them,
  // and the folder is sent.
  struct Notified {
    const TEntryId* entry;
    ComPtr<IMAPIFolder> folder;
    std::string key;
    size_t count;
  };
  std::vector<Notified> notified;
  std::map<std::string, size_t> position;
  std::vector<TAgreedFolder> gone;
  for (const TEntryId& entry : taken) {
    ComPtr<IMAPIFolder> folder = open_folder_entry(Store.get(), entry, kOpenBest);
    if (!folder) {
      // Deleted outright: its deletion is sent from the record's last state.
      std::optional<TAgreedFolder> agreed = record ? record->FindFolder(entry) : std::nullopt;
      if (agreed && IsDecimalId(agreed->ObjectId) &&
          std::none_of(gone.begin(), gone.end(), [&](const TAgreedFolder& g) { return g.Entry == entry; }))
        gone.push_back(std::move(*agreed));
      continue;
    }
    std::string key = get_entryid_hex(folder.get());
    auto [at, first] = position.try_emplace(key, notified.size());
    if (first)
      notified.push_back({&entry, std::move(folder), std::move(key), 1});
    else
      ++notified[at->second].count;
  }
  std::vector<const TEntryId*> chosen;
  for (const Notified& n : notified) {
    IMAPIFolder* folder = n.folder.get();
    const std::string& key = n.key;
    std::string name = get_string_text(folder, PR_DISPLAY_NAME);
    debug_write("[sfld] working with=" + name);
    if (RetryKeys.erase(key) > 0) {
      // A change that still waits for delivery: the echo of the earlier
      // attempt's own writes must not swallow it.
      bypass_folders.Remove(key);
    } else if (const size_t writes = bypass_folders.Writes(key); writes > 0) {
      bypass_folders.Remove(key);
      // A rename by the user also shows in its name, which differs from the
      // one last exchanged with the server: it is sent all the same.
      std::string exchanged;
      if (n.count <= writes &&
          (!get_named_string(folder, NamedProps::kName, exchanged) || exchanged == name ||
           get_named_text(folder, NamedProps::kObjectId).empty())) {
        debug_write("[sfld] Subject=\"" + name + "\" bypass it.");
        continue;
      }
    }
    // The IPM subtree is never sent, nor the store's own Deleted Items and
    // Outbox: a message moved into or out of them changes them too, and
    // they are no folders of the user's to make on the server.
    if (key == DeletedItemsKey || key == OutboxKey) continue;
    if (get_named_text(folder, NamedProps::kObjectId) != "1") chosen.push_back(n.entry);
  }
  debug_write("[sfld] preparing to send " + std::to_string(chosen.size()) + " folders.");

  bool delivered = true;
  TChangeBody body;
  for (size_t i = 0; i < chosen.size(); ++i) {
    debug_write("[sfld] array index=" + std::to_string(i + 1) + " of " + std::to_string(chosen.size()) + ".");
    ComPtr<IMAPIFolder> folder = open_folder_entry(Store.get(), *chosen[i], kOpenBest);
    if (!folder) continue;
    debug_write("[sfld] msgstore.OpenEntry:0");
    AddFolderSet(body, folder.get(), *chosen[i], i);
  }
  for (const TAgreedFolder& g : gone) {
    debug_write("[sfld] The folder \"" + g.Title + "\" was deleted for good.");
    TChangeSet set;
    set.EntryId = g.Entry;
    set.ObjectId = g.ObjectId;
    set.Entry = chosen.size();
    set.Deletion = true;
    set.Gone = true;
    set.AlertSubject = g.Title;
    body.BeginSet(std::move(set));
    body.Field("folder_id", g.Parent);
    body.Field("object_id", g.ObjectId);
    body.Fixed("method", "DELETE");
    body.EndSet();
  }
  if (!body.Empty()) {
    debug_write("[sfld] Sending XML.");
    std::string answer;
    int status = TWorkerThread::NoRequest;
    try {
      status = SendChangeRequest(kFoldersChangePath, body.Text(), answer);
    } catch (const std::exception& e) {
      debug_write(std::string("[sfld] ") + e.what());
    }
    debug_write("[sfld] Response=" + std::to_string(status));
    // An answer that cannot be read confirms nothing: the folders go again,
    // as after an answer that broke off.
    if (status == 207 && WalkChangeAnswer(answer, body, Store.get(), *this).Unreadable)
      status = TWininet::AnswerIncomplete;
    if (status == 207) {
      RetryWait = std::chrono::milliseconds(0);
      Rejections = 0;
    } else {
      KeepForLaterAttempt(body, status);
      delivered = false;
    }
  }

  debug_write("[sfld] ------------------------");
  return delivered && !bypass_folders.Empty() && !taken.empty();
}

bool Threadfolders_send::MayChangeOnServer(IMAPIFolder* folder) {
  const std::string user = UserName.Get();
  if (get_named_text(folder, NamedProps::kOwner) == user) return true;
  const std::string permissions = get_named_text(folder, NamedProps::kPermissions);
  // Without permissions the server's answer decides.
  return permissions.empty() || TGroupUser().IsAdministrator(user, permissions);
}

bool Threadfolders_send::AddFolderSet(TChangeBody& body, IMAPIFolder* folder, const TEntryId& entry,
                                      size_t index) {
  const std::string i = std::to_string(index);
  const std::string container_class = get_string_text(folder, PR_CONTAINER_CLASS);
  debug_write("[sfld] the mclass:" + container_class);
  const std::string module = ModuleOf(container_class);
  if (module.empty() && !container_class.empty()) return false;

  bool parent_readable = false;
  ComPtr<IMAPIFolder> parent = open_parent_folder(Store.get(), folder, kOpenBest, &parent_readable);
  if (!parent_readable && !module.empty()) {
    debug_write("[sfld] folder is not an appointment, contact or calendar folder.");
    return false;
  }
  if (!module.empty()) debug_write("[sfld] " + i + ". folder is from the right type.");
  if (!parent) return false;

  const std::string objectid = get_named_text(folder, NamedProps::kObjectId);
  if (!objectid.empty() && !IsDecimalId(objectid)) {
    debug_write("[sfld] " + i + ". objectid \"" + objectid + "\" is not a number; not sent.");
    return false;
  }
  TChangeSet set;
  set.EntryId = entry;
  set.ObjectId = objectid;
  set.Entry = index;

  if (get_entryid_hex(parent.get()) == DeletedItemsKey) {
    debug_write("[sfld] " + i + ". This was deleted");
    if (objectid.empty()) {
      // Never known to the server: nothing to delete there.
      debug_write("[sfld] " + i + ". no objectid, nothing to delete.");
      return false;
    }
    body.BeginSet(std::move(set));
    body.Field("folder_id", get_named_text(folder, NamedProps::kParentId));
    body.Field("object_id", objectid);
    body.Fixed("method", "DELETE");
    body.EndSet();
    return true;
  }
  if (module.empty()) {
    debug_write("[sfld] mclass is empty.");
    return false;
  }

  const std::string name = get_string_text(folder, PR_DISPLAY_NAME);
  const std::string parent_id = get_named_text(parent.get(), NamedProps::kObjectId);
  const std::string parent_type = get_named_text(parent.get(), NamedProps::kType);
  debug_write("[sfld] " + i + ". parent name=\"" + get_string_text(parent.get(), PR_DISPLAY_NAME) + "\".");
  debug_write("[sfld] " + i + ". folder name=\"" + name + "\".");
  debug_write("[sfld] " + i + ". parent type=\"" + parent_type + "\".");
  const bool is_default = IsDefaultFolder(get_entryid_hex(folder));
  if (!is_default && (parent_id.empty() || parent_type == "shared")) return false;
  if (!objectid.empty() && !MayChangeOnServer(folder) && name == get_named_text(folder, NamedProps::kName) &&
      parent_id == get_named_text(folder, NamedProps::kParentId)) {
    // Notified for its items, neither renamed nor moved, and not the user's
    // to change: nothing of it to send, and the server would refuse it.
    debug_write("[sfld] " + i + ". the folder is not the user's to change and has not changed; not sent.");
    return false;
  }

  debug_write("[sfld] " + i + ". folderid is not zero and we have not got a shared folder.");
  const std::string folder_id = is_default ? "1" : parent_id;
  if (!IsDecimalId(folder_id)) {
    debug_write("[sfld] " + i + ". folderid \"" + folder_id + "\" is not a number; not sent.");
    return false;
  }
  debug_write("[sfld] " + i + ". folderid is =\"" + folder_id + "\".");
  debug_write("[sfld] " + i + ". objectid=" + objectid);

  body.BeginSet(std::move(set));
  body.Field("folder_id", folder_id);
  body.FieldIfSet("object_id", objectid);
  body.Field("module", module);
  body.Field("type", is_default ? "private" : parent_type);
  body.Field("title", name);
  // The owner is not sent; the answer walk gives a folder without one the
  // login user, in its one write of the folder.
  if (get_named_text(folder, NamedProps::kOwner).empty()) debug_write("[sfld] " + i + ". no owner set.");
  const std::string permissions = get_named_text(folder, NamedProps::kPermissions);
  if (permissions.empty()) {
    // The answer walk writes the default entry (and registers that write).
    body.Raw(DefaultPermissionsElement(UserName.Get()));
    debug_write("[sfld] " + i + ". no permission set.");
  } else {
    body.Raw(PermissionsElement(permissions));
  }
  body.EndSet();
  return true;
}

void Threadfolders_send::KeepForLaterAttempt(const TChangeBody& body, int status) {
  if (!IsPassingFailure(status) && ++Rejections >= kRejectedAttempts) {
    // The server rejects the request itself: given up, and the user told.
    debug_write("[sfld] The server rejected the folders " + std::to_string(Rejections) + " times; dropped.");
    for (const TChangeSet& set : body.Sets()) {
      ComPtr<IMAPIProp> folder = OpenObject(Store.get(), set);
      AddRefusedAlert(AlertKind(), AlertSubject(folder.get()).value_or(""), std::to_string(status),
                      "the server rejected the request");
    }
    Rejections = 0;
    RetryWait = std::chrono::milliseconds(0);
    WakesToSkip = 0;
    return;
  }
  std::shared_ptr<TDurableRecord> record = CurrentRecord();
  for (const TChangeSet& set : body.Sets()) {
    RetryKeys.insert(binary_to_hex_text(static_cast<ULONG>(set.EntryId.size()),
                                        reinterpret_cast<const BYTE*>(set.EntryId.data())));
    if (record) record->Record(TPendingKind::Folder, set.EntryId);
    FolderChangeQueue.Add(set.EntryId);
  }
  RetryWait = RetryWait.count() == 0 ? kFirstRetryWait : std::min(RetryWait * 2, kLongestRetryWait);
  // The worker wakes once per interval: the wait is let pass in wakes.
  WakesToSkip = Interval > 0 ? std::max(static_cast<int32_t>(RetryWait.count() / Interval) - 1, 0) : 0;
  debug_write("[sfld] " + std::to_string(body.Sets().size()) + " folders wait " +
              std::to_string(RetryWait.count()) + " ms for the next attempt.");
}

ComPtr<IMAPIProp> Threadfolders_send::OpenObject(IMsgStore* store, const TChangeSet& set) {
  ComPtr<IMAPIFolder> folder = open_folder_entry(store, set.EntryId, kOpenBest);
  return ComPtr<IMAPIProp>(folder.detach());
}

std::optional<std::string> Threadfolders_send::AlertSubject(IMAPIProp* object) {
  if (!object) return std::nullopt;
  return get_string_text(object, PR_DISPLAY_NAME);
}

void Threadfolders_send::WriteBack(const TChangeResponse& response, IMAPIProp* object, bool) {
  ComPtr<IMAPIFolder> parent = open_parent_folder(Store.get(), object, kOpenBest);
  const std::string parent_id = parent ? get_named_text(parent.get(), NamedProps::kObjectId) : std::string();
  // A deleted folder (its parent is Deleted Items) gets nothing written.
  if (parent_id.empty()) return;

  // Every change goes into one write, so that the folder's echo is one
  // notification.
  const std::string user = UserName.Get();
  std::vector<std::pair<std::string, std::string>> changes;
  auto update = [&](const char* property, const std::string& value) {
    if (get_named_text(object, property) != value) changes.emplace_back(property, value);
  };
  update(NamedProps::kName, get_string_text(object, PR_DISPLAY_NAME));
  if (get_named_text(object, NamedProps::kObjectId).empty()) {
    const std::string id = response.Href();
    TStoreObjectIds held(Store.get());
    if (!AcceptNewObjectId(response, id, object, *this, held)) return;
    update(NamedProps::kObjectId, id);
  }
  if (get_named_text(object, NamedProps::kOwner).empty()) update(NamedProps::kOwner, user);
  if (get_named_text(object, NamedProps::kPermissions).empty()) update(NamedProps::kPermissions, "admin_user:128:128:128:128:" + user);
  update(NamedProps::kParentId, parent_id);
  update(NamedProps::kType, get_named_text(parent.get(), NamedProps::kType));
  debug_write("[sfld] Put in bypass_folders.");
  if (!changes.empty()) {
    HRESULT hr = set_named_strings(object, changes);
    if (SUCCEEDED(hr)) hr = object->SaveChanges(0);
    // An echo key only for a write that happened: a user's later change of
    // the folder must not be taken for its echo.
    if (FAILED(hr)) {
      debug_write("[sfld] Error on writing the folder's ids: " + std::to_string(hr));
      return;
    }
    bypass_folders.Add(get_entryid_hex(object));
  }
  // The state both sides now agree on, by which a later deletion for good
  // is sent.
  const std::string objectid = get_named_text(object, NamedProps::kObjectId);
  std::shared_ptr<TDurableRecord> record = CurrentRecord();
  if (!record || objectid.empty()) return;
  MapiBuffer<SPropValue> eid;
  if (!get_prop(object, PR_ENTRYID, eid)) return;
  record->AgreeFolder({TEntryId(reinterpret_cast<const char*>(eid->Value.bin.lpb), eid->Value.bin.cb), objectid,
                       ModuleOf(get_string_text(object, PR_CONTAINER_CLASS)), get_string_text(object, PR_DISPLAY_NAME),
                       parent_id, get_named_text(object, NamedProps::kPermissions)});
}
