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
#include "platform/common/clock.h"
#include "platform/common/text.h"
#include "sync/Unit_Folders.h"
#include "sync/durable_record.h"
#include "vocabulary/vocabulary.h"

namespace {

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

// Whether a request that was not answered with 207 failed on the way
// (no request made, a transport failure) or on the server's side for a
// while (401, 408, 429, 5xx): tried again for as long as it takes. Any other
// answer (a 200 or a redirect of a proxy, a 4xx) is the request rejected.
bool IsPassingFailure(int status) {
  return status <= 0 || status == 401 || status == 408 || status == 429 || (status >= 500 && status <= 599);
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
  // echoes. Whatever the notifications, a folder is sent only for a change
  // of its own state (see Decide).
  struct Notified {
    const TEntryId* entry;
    ComPtr<IMAPIFolder> folder;
    std::string key;
    size_t count;
  };
  std::vector<Notified> notified;
  std::map<std::string, size_t> position;
  std::vector<const TEntryId*> gone;
  for (const TEntryId& entry : taken) {
    ComPtr<IMAPIFolder> folder = open_folder_entry(Store.get(), entry, kOpenBestAccess);
    std::string key = binary_to_hex_text(entry);
    if (!folder) {
      // Deleted for good: its kept state names its server object.
      auto kept = KeptFolderState(entry);
      if (kept && !kept->ObjectId.empty() && position.try_emplace(key, SIZE_MAX).second) gone.push_back(&entry);
      continue;
    }
    key = get_entryid_hex(folder.get());
    auto [at, first] = position.try_emplace(key, notified.size());
    if (first)
      notified.push_back({&entry, std::move(folder), std::move(key), 1});
    else if (at->second != SIZE_MAX)
      ++notified[at->second].count;
  }
  std::vector<std::pair<const TEntryId*, TFolderSend>> chosen;
  for (const TEntryId* entry : gone) {
    TFolderSend send;
    send.What = TFolderSend::Kind::DeletionForGood;
    send.Agreed = *KeptFolderState(*entry);
    debug_write("[sfld] The folder \"" + send.Agreed.Title + "\" was deleted for good.");
    chosen.emplace_back(entry, std::move(send));
  }
  for (const Notified& n : notified) {
    IMAPIFolder* folder = n.folder.get();
    const std::string& key = n.key;
    std::string name = get_string_text(folder, PR_DISPLAY_NAME);
    debug_write("[sfld] working with=" + name);
    bool echo = false;
    if (RetryKeys.erase(key) > 0) {
      // A change that still waits for delivery: the echo of the earlier
      // attempt's own writes must not swallow it.
      bypass_folders.Remove(key);
    } else if (const size_t writes = bypass_folders.Writes(key); writes > 0) {
      bypass_folders.Remove(key);
      echo = n.count <= writes;
    }
    // The IPM subtree is never sent, nor the store's own Deleted Items and
    // Outbox: a message moved into or out of them changes them too, and
    // they are no folders of the user's to make on the server.
    if (key == DeletedItemsKey || key == OutboxKey) continue;
    if (get_named_text(folder, NamedProps::kObjectId) == "1") continue;
    TFolderSend send = Decide(folder, *n.entry, chosen.size());
    if (send.What == TFolderSend::Kind::Nothing) {
      if (echo) debug_write("[sfld] Subject=\"" + name + "\" bypass it.");
      continue;
    }
    chosen.emplace_back(n.entry, std::move(send));
  }
  debug_write("[sfld] preparing to send " + std::to_string(chosen.size()) + " folders.");

  // Creations sent before whose outcome stayed unknown: the server's folder
  // list is looked up first (once, since the earliest of their sendings).
  std::map<size_t, std::string> unknown;
  int64_t since = INT64_MAX;
  if (record) {
    for (size_t i = 0; i < chosen.size(); ++i) {
      const TFolderSend& send = chosen[i].second;
      if (send.What != TFolderSend::Kind::Change || !send.ObjectId.empty()) continue;
      std::optional<TPending> pending = record->Find(TPendingKind::Folder, *chosen[i].first);
      if (!pending || pending->SentAt <= 0) continue;
      since = std::min(since, pending->SentAt);
      unknown.emplace(i, std::move(pending->Sent));
    }
  }
  std::optional<std::vector<TListedFolder>> listed;
  if (!unknown.empty()) listed = FetchNewFolders(since - kSentClockLeewayMs);
  TStoreObjectIds held(Store.get());

  // Folders whose change waits for another attempt.
  std::vector<TEntryId> later;
  bool delivered = true;
  TChangeBody body;
  Sending.clear();
  for (size_t i = 0; i < chosen.size(); ++i) {
    debug_write("[sfld] array index=" + std::to_string(i + 1) + " of " + std::to_string(chosen.size()) + ".");
    const TEntryId& entry = *chosen[i].first;
    TFolderSend& send = chosen[i].second;
    if (auto sent = unknown.find(i); sent != unknown.end()) {
      if (!listed) {
        debug_write("[sfld] " + std::to_string(i) + ". The folder list could not be looked up; the folder waits.");
        later.push_back(entry);
        continue;
      }
      ComPtr<IMAPIFolder> folder = open_folder_entry(Store.get(), entry, kOpenBestAccess);
      if (folder && AdoptSentCreation(folder.get(), entry, send, sent->second, *listed, held)) {
        // A change made since the sending goes as a change of that folder.
        send = Decide(folder.get(), entry, i);
        if (send.What == TFolderSend::Kind::Nothing) continue;
      }
    }
    if (AddFolderSet(body, entry, send, i)) Sending.emplace(i, send);
  }
  if (!body.Empty()) {
    const int64_t sent_at = cvplatform::WallClockUnixMs();
    size_t new_folders = 0;
    for (const TChangeSet& set : body.Sets()) new_folders += !set.ClientId.empty();
    if (record) {
      // Recorded before the request leaves: a creation whose answer is lost
      // (or the host dies meanwhile) is looked up before it goes again.
      std::vector<std::pair<TEntryId, std::string>> sent;
      for (const TChangeSet& set : body.Sets())
        if (!set.ClientId.empty()) sent.emplace_back(set.EntryId, set.Sent);
      record->MarkSent(TPendingKind::Folder, sent, sent_at);
    }
    // The answer names new folders only by position: with several of them
    // in one request, a reordered answer would give each another's id, so
    // their ids are taken from the server's list instead.
    PairNewByList = new_folders > 1;
    ToPairByList.clear();
    debug_write("[sfld] Sending XML.");
    std::string answer;
    int status = TWorkerThread::NoRequest;
    try {
      status = SendChangeRequest(kFoldersChangePath, body.Text(), answer);
    } catch (const std::exception& e) {
      debug_write(std::string("[sfld] ") + e.what());
    }
    debug_write("[sfld] Response=" + std::to_string(status));
    TChangeWalk walk;
    // An answer that cannot be read confirms nothing: the folders go again,
    // as after an answer that broke off.
    if (status == 207) {
      walk = WalkChangeAnswer(answer, body, Store.get(), *this);
      if (walk.Unreadable) status = TWininet::AnswerIncomplete;
    }
    if (status == 207) {
      RetryWait = std::chrono::milliseconds(0);
      Rejections = 0;
      // New folders whose response names no id: looked up before they go again.
      for (size_t entry : walk.Unconfirmed)
        for (const TChangeSet& set : body.Sets())
          if (set.Entry == entry) later.push_back(set.EntryId);
      if (!ToPairByList.empty()) {
        std::optional<std::vector<TListedFolder>> made = FetchNewFolders(sent_at - kSentClockLeewayMs);
        TStoreObjectIds held_now(Store.get());
        for (const TChangeSet* set : ToPairByList) {
          ComPtr<IMAPIFolder> folder = open_folder_entry(Store.get(), set->EntryId, kOpenBestAccess);
          const TFolderSend* send = SentFor(*set);
          if (!folder || !send) continue;
          if (!made || !AdoptSentCreation(folder.get(), set->EntryId, *send, set->Sent, *made, held_now))
            later.push_back(set->EntryId);
        }
      }
    } else {
      delivered = false;
      if (!GiveUpRejected(body, status))
        for (const TChangeSet& set : body.Sets()) later.push_back(set.EntryId);
    }
  }
  Sending.clear();
  ToPairByList.clear();
  PairNewByList = false;
  if (!later.empty()) {
    KeepForLaterAttempt(later);
    delivered = false;
  }

  debug_write("[sfld] ------------------------");
  return delivered && !bypass_folders.Empty() && !taken.empty();
}

Threadfolders_send::TFolderSend Threadfolders_send::Decide(IMAPIFolder* folder, const TEntryId& entry, size_t index) {
  const std::string i = std::to_string(index);
  TFolderSend send;
  send.ContainerClass = get_string_text(folder, PR_CONTAINER_CLASS);
  const std::string module = ModuleOf(send.ContainerClass);
  if (module.empty() && !send.ContainerClass.empty()) return send;

  bool parent_readable = false;
  ComPtr<IMAPIFolder> parent = open_parent_folder(Store.get(), folder, kOpenBestAccess, &parent_readable);
  if (!parent_readable && !module.empty()) {
    debug_write("[sfld] folder is not an appointment, contact or calendar folder.");
    return send;
  }
  if (!parent) return send;

  send.ObjectId = get_named_text(folder, NamedProps::kObjectId);
  if (!send.ObjectId.empty() && !IsDecimalId(send.ObjectId)) {
    debug_write("[sfld] " + i + ". objectid \"" + send.ObjectId + "\" is not a number; not sent.");
    return send;
  }
  const std::optional<TFolderAgreed> kept = KeptFolderState(entry);
  send.Agreed = AgreedFolderState(folder, entry);
  send.Title = get_string_text(folder, PR_DISPLAY_NAME);
  send.Permissions = get_named_text(folder, NamedProps::kPermissions);
  send.ParentId = get_named_text(parent.get(), NamedProps::kObjectId);
  send.ParentType = get_named_text(parent.get(), NamedProps::kType);
  send.Default = IsDefaultFolder(get_entryid_hex(folder));
  const bool in_trash = get_entryid_hex(parent.get()) == DeletedItemsKey;

  // A synchronised folder moved into Deleted Items, or out of the
  // synchronised tree (below a folder the server does not know): deleted
  // on the server. One never known to the server: nothing to delete there.
  if (in_trash || (!send.Default && send.ParentId.empty() && !send.ObjectId.empty())) {
    if (send.ObjectId.empty()) return send;
    send.What = TFolderSend::Kind::Deletion;
    return send;
  }
  if (module.empty()) {
    debug_write("[sfld] mclass is empty.");
    return send;
  }
  send.Module = module;
  if (!send.Default && send.ParentId.empty()) return send;

  const TFolderOwnChange own =
      FolderOwnChange(send.Agreed, send.Title, send.ParentId, send.Permissions, send.Default);
  if (!send.Default && send.ParentType == "shared") {
    // Not the user's to change on the server: a rename of it cannot go
    // there, and the server's title comes back.
    if (own.Title && !send.ObjectId.empty()) {
      AddAlertLine("Failed to send folder \"" + send.Title + "\". The folder is shared with you; its name stays \"" +
                   send.Agreed.Title + "\".");
      RestoreAgreed(folder, send.Agreed, /*permissions=*/false);
    }
    return send;
  }
  // A new folder goes unless the server refused it as it is; a known one
  // only for a change of its own (not for its items' notifications, and
  // never over another user's change of it).
  if (send.ObjectId.empty() ? (!kept || own.Any()) : own.Any()) send.What = TFolderSend::Kind::Change;
  return send;
}

bool Threadfolders_send::AddFolderSet(TChangeBody& body, const TEntryId& entry, const TFolderSend& send,
                                      size_t index) {
  const std::string i = std::to_string(index);
  TChangeSet set;
  set.EntryId = entry;
  set.ObjectId = send.What == TFolderSend::Kind::DeletionForGood ? send.Agreed.ObjectId : send.ObjectId;
  set.Entry = index;
  if (send.What != TFolderSend::Kind::DeletionForGood) {
    debug_write("[sfld] msgstore.OpenEntry:0");
    debug_write("[sfld] the mclass:" + send.ContainerClass);
    if (!send.ContainerClass.empty()) debug_write("[sfld] " + i + ". folder is from the right type.");
  }

  if (send.What != TFolderSend::Kind::Change) {
    debug_write("[sfld] " + i + ". This was deleted");
    // The parent the server has it in: the one last agreed.
    const std::string folder_id = send.Agreed.Parent;
    if (!IsDecimalId(folder_id)) {
      debug_write("[sfld] " + i + ". folderid \"" + folder_id + "\" is not a number; not sent.");
      return false;
    }
    // A folder deleted for good no longer opens: its alert line names it by
    // its last agreed title.
    set.Deletion = true;
    if (send.What == TFolderSend::Kind::DeletionForGood) {
      set.Gone = true;
      set.AlertSubject = send.Agreed.Title;
    }
    const std::string objectid = set.ObjectId;
    body.BeginSet(std::move(set));
    body.Field("folder_id", folder_id);
    body.Field("object_id", objectid);
    body.Fixed("method", "DELETE");
    body.EndSet();
    return true;
  }

  debug_write("[sfld] " + i + ". parent type=\"" + send.ParentType + "\".");
  debug_write("[sfld] " + i + ". folder name=\"" + send.Title + "\".");
  debug_write("[sfld] " + i + ". folderid is not zero and we have not got a shared folder.");
  const std::string folder_id = send.Default ? "1" : send.ParentId;
  if (!IsDecimalId(folder_id)) {
    debug_write("[sfld] " + i + ". folderid \"" + folder_id + "\" is not a number; not sent.");
    return false;
  }
  debug_write("[sfld] " + i + ". folderid is =\"" + folder_id + "\".");
  debug_write("[sfld] " + i + ". objectid=" + send.ObjectId);

  // A new folder's set is known by its position (a folder set carries no
  // client id on the wire; the answer names none).
  if (send.ObjectId.empty()) set.ClientId = i;
  body.BeginSet(std::move(set));
  body.Field("folder_id", folder_id);
  body.FieldIfSet("object_id", send.ObjectId);
  body.Field("module", send.Module);
  body.Field("type", send.Default ? "private" : send.ParentType);
  body.Field("title", send.SentTitle());
  // The owner is not sent; the answer walk gives a folder without one the
  // login user, in its one write of the folder.
  if (send.ObjectId.empty()) debug_write("[sfld] " + i + ". no owner set.");
  if (send.Permissions.empty()) {
    // The answer walk writes the default entry (and registers that write).
    body.Raw(DefaultPermissionsElement(UserName.Get()));
    debug_write("[sfld] " + i + ". no permission set.");
  } else {
    body.Raw(PermissionsElement(send.Permissions));
  }
  body.EndSet();
  return true;
}

bool Threadfolders_send::GiveUpRejected(const TChangeBody& body, int status) {
  if (IsPassingFailure(status) || ++Rejections < kRejectedAttempts) return false;
  // The server rejects the request itself: given up, and the user told;
  // each folder is then treated as refused.
  debug_write("[sfld] The server rejected the folders " + std::to_string(Rejections) + " times; dropped.");
  for (const TChangeSet& set : body.Sets()) {
    ComPtr<IMAPIProp> folder = OpenObject(Store.get(), set);
    const std::string subject = !set.AlertSubject.empty() ? set.AlertSubject : AlertSubject(folder.get()).value_or("");
    AddRefusedAlert(AlertKind(), subject, std::to_string(status), "the server rejected the request");
    RefusedSet(set, folder.get());
  }
  Rejections = 0;
  RetryWait = std::chrono::milliseconds(0);
  WakesToSkip = 0;
  return true;
}

void Threadfolders_send::KeepForLaterAttempt(const std::vector<TEntryId>& entries) {
  std::shared_ptr<TDurableRecord> record = CurrentRecord();
  TDurableRecord::TGroup group(record.get());  // one write for the block
  for (const TEntryId& entry : entries) {
    RetryKeys.insert(binary_to_hex_text(entry));
    if (record) record->Record(TPendingKind::Folder, entry);
    FolderChangeQueue.Add(entry);
  }
  RetryWait = RetryWait.count() == 0 ? kFirstRetryWait : std::min(RetryWait * 2, kLongestRetryWait);
  // The worker wakes once per interval: the wait is let pass in wakes.
  WakesToSkip = Interval > 0 ? std::max(static_cast<int32_t>(RetryWait.count() / Interval) - 1, 0) : 0;
  debug_write("[sfld] " + std::to_string(entries.size()) + " folders wait " + std::to_string(RetryWait.count()) +
              " ms for the next attempt.");
}

ComPtr<IMAPIProp> Threadfolders_send::OpenObject(IMsgStore* store, const TChangeSet& set) {
  ComPtr<IMAPIFolder> folder = open_folder_entry(store, set.EntryId, kOpenBestAccess);
  return ComPtr<IMAPIProp>(folder.detach());
}

std::optional<std::string> Threadfolders_send::AlertSubject(IMAPIProp* object) {
  if (!object) return std::nullopt;
  return get_string_text(object, PR_DISPLAY_NAME);
}

const Threadfolders_send::TFolderSend* Threadfolders_send::SentFor(const TChangeSet& set) const {
  auto it = Sending.find(set.Entry);
  return it == Sending.end() ? nullptr : &it->second;
}

void Threadfolders_send::WriteBack(const TChangeResponse& response, IMAPIProp* object, bool) {
  const TFolderSend* send = SentFor(*response.Set);
  if (send && send->What != TFolderSend::Kind::Change) {
    // Deleted on the server: the folder (in Deleted Items, or out of the
    // synchronised tree) and its items keep no server id, so that nothing
    // of them is sent again, and a folder brought back is created anew.
    ForgetServerIds(static_cast<IMAPIFolder*>(object));
    return;
  }
  ComPtr<IMAPIFolder> parent = open_parent_folder(Store.get(), object, kOpenBestAccess);
  const std::string parent_id = parent ? get_named_text(parent.get(), NamedProps::kObjectId) : std::string();
  // A deleted folder (its parent is Deleted Items) gets nothing written.
  if (parent_id.empty()) return;
  std::string new_id;
  if (get_named_text(object, NamedProps::kObjectId).empty()) {
    if (PairNewByList) {
      ToPairByList.push_back(response.Set);
      return;
    }
    new_id = response.Href();
    TStoreObjectIds held(Store.get());
    if (!AcceptNewObjectId(response, new_id, object, *this, held)) return;
  }
  WriteServerState(object, response.Set->EntryId, send, parent_id, get_named_text(parent.get(), NamedProps::kType),
                   new_id);
}

void Threadfolders_send::WriteServerState(IMAPIProp* object, const TEntryId& entry, const TFolderSend* send,
                                          const std::string& parent_id, const std::string& parent_type,
                                          const std::string& new_id) {
  // Every change goes into one write, so that the folder's echo is one
  // notification.
  const std::string user = UserName.Get();
  std::vector<std::pair<std::string, std::string>> changes;
  auto update = [&](const char* property, const std::string& value) {
    if (get_named_text(object, property) != value) changes.emplace_back(property, value);
  };
  // A default folder's `name` is the server's title, not its display name.
  const bool is_default = send ? send->Default : IsDefaultFolder(get_entryid_hex(object));
  const std::string title = send ? send->SentTitle() : get_string_text(object, PR_DISPLAY_NAME);
  if (!is_default) update(NamedProps::kName, title);
  std::string objectid = get_named_text(object, NamedProps::kObjectId);
  const bool created = objectid.empty() && !new_id.empty();
  if (created) {
    update(NamedProps::kObjectId, new_id);
    objectid = new_id;
  }
  if (get_named_text(object, NamedProps::kOwner).empty()) update(NamedProps::kOwner, user);
  std::string permissions = get_named_text(object, NamedProps::kPermissions);
  if (permissions.empty()) {
    permissions = "admin_user:128:128:128:128:" + user;
    update(NamedProps::kPermissions, permissions);
  }
  update(NamedProps::kParentId, parent_id);
  update(NamedProps::kType, parent_type);
  debug_write("[sfld] Put in bypass_folders.");
  HRESULT hr = S_OK;
  if (!changes.empty()) {
    hr = set_named_strings(object, changes);
    if (SUCCEEDED(hr)) hr = object->SaveChanges(0);
  }
  // An echo key only for a write that happened: a user's later change of the
  // folder must not be taken for its echo.
  if (FAILED(hr)) {
    debug_write("[sfld] Error on writing the folder's ids: " + std::to_string(hr));
    return;
  }
  if (!changes.empty()) bypass_folders.Add(get_entryid_hex(object));
  if (!IsDecimalId(objectid)) return;
  AgreeFolderState(entry, {objectid, title, parent_id, permissions, ModuleOf(get_string_text(object, PR_CONTAINER_CLASS))});
  if (!created) return;
  // The creation's outcome is known now.
  if (std::shared_ptr<TDurableRecord> record = CurrentRecord()) record->ClearSent(TPendingKind::Folder, entry);
  // A folder new on the server: what it holds goes there too (the items and
  // subfolders of a copy, or of a folder moved in from outside the tree).
  QueueContents(static_cast<IMAPIFolder*>(object));
}

// --- creations with an unknown outcome -------------------------------------------

std::optional<std::vector<Threadfolders_send::TListedFolder>> Threadfolders_send::FetchNewFolders(int64_t since) {
  // A stamp of 0 would ask for every folder, none of them marked new.
  TFetchAnswer answer;
  const int status = SendFetchRequest(kFoldersServlet, ThreadFolders::BuildRequestBody(std::max<int64_t>(since, 1)),
                                      answer);
  debug_write("[sfld] Looked up the folders for creations sent before: " + std::to_string(status));
  if (status != 207 || !answer.body) return std::nullopt;
  std::vector<TListedFolder> listed;
  if (answer.body->Size() == 0) return listed;
  TxmlParserMS parser;
  std::unique_ptr<TxmlNode> root = parser.ParseStream(*answer.body);
  if (!root) {
    debug_write("[sfld] The folder list cannot be read.");
    return std::nullopt;
  }
  auto text = [](const TxmlNode& prop, const char* name) {
    const TxmlNode* child = prop.FindChild(name);
    return child ? child->Text : std::string();
  };
  for (const auto& response : root->Children) {
    const TxmlNode* href = response->FindChild("D:href");
    const TxmlNode* propstat = response->FindChild("D:propstat");
    const TxmlNode* prop = propstat ? propstat->FindChild("D:prop") : nullptr;
    // Only folders made since the stamp.
    if (!href || !prop || !cvplatform::SameTextIgnoringCase(text(*prop, "cv:object_status"), "new")) continue;
    if (!IsDecimalId(href->Text)) continue;
    listed.push_back({href->Text, text(*prop, "cv:title"), text(*prop, "cv:module"), text(*prop, "cv:folder_id"),
                      text(*prop, "cv:owner")});
  }
  return listed;
}

bool Threadfolders_send::AdoptSentCreation(IMAPIFolder* folder, const TEntryId& entry, const TFolderSend& send,
                                           const std::string& sent, std::vector<TListedFolder>& listed,
                                           TStoreObjectIds& held) {
  const std::map<std::string, std::string> fields = SentSetFields(sent);
  auto field = [&](const char* name) {
    auto it = fields.find(name);
    return it == fields.end() ? std::string() : it->second;
  };
  const std::string title = field("cv:title"), module = field("cv:module"), parent = field("cv:folder_id");
  if (title.empty() || !IsDecimalId(parent)) return false;
  // Made by this user: the server gives a new folder its creator as owner,
  // or, below another user's folder, that folder's owner.
  const std::string user = UserName.Get();
  ComPtr<IMAPIFolder> local_parent = open_parent_folder(Store.get(), folder, kOpenBestAccess);
  const std::string parent_owner = local_parent ? get_named_text(local_parent.get(), NamedProps::kOwner) : "";
  for (TListedFolder& there : listed) {
    if (there.Taken || there.Title != title || there.Module != module || there.Parent != parent) continue;
    if (!cvplatform::SameTextIgnoringCase(there.Owner, user) && (parent_owner.empty() || there.Owner != parent_owner))
      continue;
    // One server folder for one local folder: one a local folder holds
    // already is not this one.
    if (held.Holds(there.Id)) continue;
    there.Taken = true;
    held.Add(there.Id);
    debug_write("[sfld] The server made folder " + there.Id + " (\"" + title +
                "\") from the earlier sending; it is not sent again.");
    TFolderSend as_sent = send;
    as_sent.Title = title;
    WriteServerState(folder, entry, &as_sent, parent, field("cv:type"), there.Id);
    return get_named_text(folder, NamedProps::kObjectId) == there.Id;
  }
  debug_write("[sfld] Nothing on the server matches the earlier sending of \"" + title + "\"; it goes again.");
  return false;
}

void Threadfolders_send::Refused(const TChangeResponse& response, IMsgStore* store) {
  ComPtr<IMAPIProp> folder = OpenObject(store, *response.Set);
  RefusedSet(*response.Set, folder.get());
}

void Threadfolders_send::RefusedSet(const TChangeSet& set, IMAPIProp* object) {
  const TFolderSend* send = SentFor(set);
  if (!send) return;
  auto* folder = static_cast<IMAPIFolder*>(object);
  if (send->What == TFolderSend::Kind::DeletionForGood) {
    ForgetFolderState(set.EntryId);
    return;
  }
  if (!folder) return;
  if (send->What == TFolderSend::Kind::Deletion) {
    // The server keeps the folder: the local one (in Deleted Items, or out
    // of the tree) is the user's own from now on; a full fetch brings the
    // server's back.
    ForgetServerIds(folder);
    return;
  }
  if (send->ObjectId.empty()) {
    // A creation refused: not sent again until the user changes the folder.
    if (std::shared_ptr<TDurableRecord> record = CurrentRecord()) record->ClearSent(TPendingKind::Folder, set.EntryId);
    AgreeFolderState(set.EntryId, {"", send->Title, send->ParentId, send->Permissions, send->Module});
    return;
  }
  // A change refused: the folder returns to the state the server has, so
  // that it is not sent again unless the user changes it again. A move the
  // server refused stays where the user put it, and is not sent again.
  TFolderAgreed agreed = send->Agreed;
  RestoreAgreed(folder, agreed, KeptFolderState(set.EntryId).has_value());
  if (!agreed.Parent.empty() && send->ParentId != agreed.Parent) {
    agreed.Parent = send->ParentId;
    AgreeFolderState(set.EntryId, agreed);
  }
}

void Threadfolders_send::AcceptedGone(const TChangeResponse& response) {
  const TFolderSend* send = SentFor(*response.Set);
  if (send && send->What == TFolderSend::Kind::DeletionForGood) ForgetFolderState(response.Set->EntryId);
}

void Threadfolders_send::RestoreAgreed(IMAPIFolder* folder, const TFolderAgreed& agreed, bool permissions) {
  std::vector<SPropValue> values;
  const std::string title = get_string_text(folder, PR_DISPLAY_NAME);
  if (!agreed.Title.empty() && title != agreed.Title && !IsDefaultFolder(get_entryid_hex(folder))) {
    SPropValue v{};
    v.ulPropTag = PR_DISPLAY_NAME;
    v.Value.lpszA = const_cast<LPSTR>(agreed.Title.c_str());
    values.push_back(v);
    debug_write("[sfld] The folder \"" + title + "\" takes the server's title \"" + agreed.Title + "\" again.");
  }
  if (permissions && get_named_text(folder, NamedProps::kPermissions) != agreed.Permissions) {
    SPropValue v{};
    v.ulPropTag = get_named_string_tag(folder, NamedProps::kPermissions, PT_STRING8);
    v.Value.lpszA = const_cast<LPSTR>(agreed.Permissions.c_str());
    if (v.ulPropTag != PR_NULL) values.push_back(v);
  }
  if (values.empty()) return;
  if (SUCCEEDED(folder->SetProps(static_cast<ULONG>(values.size()), values.data(), nullptr)) &&
      SUCCEEDED(folder->SaveChanges(KEEP_OPEN_READWRITE)))
    bypass_folders.Add(get_entryid_hex(folder));
}

void Threadfolders_send::QueueContents(IMAPIFolder* folder) {
  ComPtr<IMAPITable> contents;
  if (SUCCEEDED(folder->GetContentsTable(0, contents.put())) && contents) {
    RowSetPtr rows = query_all_rows(contents.get(), {PR_ENTRYID});
    for (ULONG i = 0; i < rows.size(); ++i)
      if (const SPropValue* eid = row_column(rows[i], 0, PR_ENTRYID))
        MessageChangeQueue.Add(TEntryId(reinterpret_cast<const char*>(eid->Value.bin.lpb), eid->Value.bin.cb));
  }
  ComPtr<IMAPITable> hierarchy = open_hierarchy_table(folder);
  RowSetPtr subfolders = query_all_rows(hierarchy.get(), {PR_ENTRYID});
  for (ULONG i = 0; i < subfolders.size(); ++i)
    if (const SPropValue* eid = row_column(subfolders[i], 0, PR_ENTRYID))
      FolderChangeQueue.Add(TEntryId(reinterpret_cast<const char*>(eid->Value.bin.lpb), eid->Value.bin.cb));
}
