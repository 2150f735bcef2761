#include "sync/Unit_Folders.h"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <utility>

#include "core/TRegs.h"
#include "core/TxmlParserMS.h"
#include "core/Unit_Permissionparser.h"
#include "core/Unit_TimeZone.h"
#include "core/Unit_debugging.h"
#include "core/Unit_groupuser.h"
#include "core/number_text.h"
#include "core/mapi/Unit_Mapi.h"
#include "core/mapi/named_props.h"
#include "sync/change_request.h"
#include "sync/folder_state.h"
#include "platform/common/text.h"
#include "platform/i18n/i18n.h"
#include "vocabulary/vocabulary.h"

namespace {

constexpr ULONG kOpenModify = MAPI_MODIFY | kOpenBestAccess;  // 0x19
constexpr ULONG kMoveWithSubfolders = FOLDER_MOVE | COPY_SUBFOLDERS;                 // 0x11

// Object ids of the local roots.
constexpr char kPrivateRootId[] = "1";
constexpr char kPublicRootId[] = "2";
constexpr char kSharedRootId[] = "3";
// The parent id of a collected folder whose parent carries no object id.
constexpr char kNoParentId[] = "-5";

// The key of an object id in the tables. An id of the server's answer that
// is not a decimal integer fails the cycle.
int32_t ServerKey(const std::string& id) {
  auto key = ParseItemInt32(id);
  if (!key) throw std::runtime_error("folder id \"" + id + "\" is not a decimal integer");
  return *key;
}

bool IsSynchronisedClass(const std::string& container_class) {
  return container_class == "IPF.Contact" || container_class == "IPF.Appointment" ||
         container_class == "IPF.Task" || container_class == "IPF.Note";
}

// The container class of a folder made from a server folder of that module.
std::string ContainerClassOf(const std::string& module) {
  if (module == "calendar") return "IPF.Appointment";
  if (module == "contact") return "IPF.Contact";
  if (module == "task") return "IPF.Task";
  return "IPF.Note";
}

bool IsDecimalOrEmpty(const std::string& text) { return text.empty() || IsDecimalId(text); }

// The permission text of a folder's cv:permissions element: one entry per
// child. An entry whose kind or entity holds a separator of the text, or
// whose rights are not decimal, would break the text for every later
// reader: it is left out and logged.
std::string PermissionText(const TxmlNode& permissions) {
  struct Entry {
    std::string kind, folder, read, write, del, entity;
  };
  std::vector<Entry> entries;
  for (const auto& child : permissions.Children) {
    Entry e{child->Name.size() > 3 ? child->Name.substr(3) : std::string(),
            child->GetAttribute("cv:folderpermission"),
            child->GetAttribute("cv:objectreadpermission"),
            child->GetAttribute("cv:objectwritepermission"),
            child->GetAttribute("cv:objectdeletepermission"),
            child->Text};
    auto breaks = [](const std::string& s) { return s.find_first_of(":#") != std::string::npos; };
    if (breaks(e.kind) || breaks(e.entity) || !IsDecimalOrEmpty(e.folder) || !IsDecimalOrEmpty(e.read) ||
        !IsDecimalOrEmpty(e.write) || !IsDecimalOrEmpty(e.del)) {
      debug_write("Permission entry left out: kind=\"" + e.kind + "\" entity=\"" + e.entity + "\" rights=" +
                  e.folder + "," + e.read + "," + e.write + "," + e.del);
      continue;
    }
    entries.push_back(std::move(e));
  }
  TPermissions text(static_cast<int32_t>(entries.size()));
  for (const Entry& e : entries) text.AddEntry(e.kind, e.folder, e.read, e.write, e.del, e.entity);
  return text.Text();
}

int64_t ReadStamp() {
  return ParseServerTime(TRegs().ReadString("", kRegLastSyncFolder)).value_or(0);
}

}  // namespace

ThreadFolders::ThreadFolders(int32_t Interval, TURLInfo Info, std::string Profile)
    : TWorkerThread(std::move(Info), std::move(Profile),
                    {.Interval = Interval,
                     .FirstInterval = 1000,
                     .StopEventName = "Handle for closing folder thread",
                     .InitFailedLine = "Error.",
                     .LogonFailedLine = "MapiLOGONEx failed",
                     .LogConstructorSteps = true}) {
  if (Store) {
    IPMSubtree = open_ipm_subtree(Store.get());
    DefaultCalendar = open_default_folder(PR_IPM_APPOINTMENT_ENTRYID, Store.get());
    DefaultContacts = open_default_folder(PR_IPM_CONTACT_ENTRYID, Store.get());
    DefaultTasks = open_default_folder(PR_IPM_TASK_ENTRYID, Store.get());
    open_wastebasket(Store.get(), DeletedItems);
    if (DeletedItems) DeletedItemsKey = get_entryid_hex(DeletedItems.get());
  }
  if (!IPMSubtree) debug_write("Error on getRootFolder");
  debug_write("Contact default folder:" + (DefaultContacts ? get_entryid_hex(DefaultContacts.get()) : ""));
  debug_write("dfTask default folder:" + (DefaultTasks ? get_entryid_hex(DefaultTasks.get()) : ""));
  debug_write("dfCalendar default folder:" + (DefaultCalendar ? get_entryid_hex(DefaultCalendar.get()) : ""));
}

std::string ThreadFolders::BuildRequestBody(int64_t stamp) {
  return std::string("<?xml version=\"1.0\" encoding=\"utf-8\"?><D:propfind xmlns:D=\"DAV:\" xmlns:cv=\"") +
         CvNamespaceUri +
         "\"><D:prop><cv:objectmode>NEW_AND_MODIFIED</cv:objectmode><cv:objectmode>DELETED</cv:objectmode>"
         "<cv:lastsync>" +
         std::to_string(stamp) + "</cv:lastsync></D:prop></D:propfind>";
}

void ThreadFolders::Cycle() {
  debug_write("folders anfang");
  TLockGuard lock(FolderSyncLock);
  size_t queued = FolderChangeQueue.Count();
  debug_write("Found " + std::to_string(queued) + " elements!");
  if (queued > 0) {
    // The user's folder changes go to the server first.
    debug_write("There are still elements in the queue!");
    debug_write("folders ende");
    return;
  }
  WaitTime = Interval;

  int64_t stamp = ReadStamp();
  // The private root carries its object id from the first answer on. A store
  // without it holds no synchronised tree (a new store, or one the profile
  // cleaner emptied): the stamp of the tree that was there would leave out
  // every folder older than it, so the whole tree is fetched.
  if (stamp != 0 && IPMSubtree && get_named_text(IPMSubtree.get(), NamedProps::kObjectId).empty()) {
    debug_write("No synchronised folders in the store: fetching all.");
    stamp = 0;
  }
  TMemoryStream body(BuildRequestBody(stamp));
  TMemoryStream answer;
  Info.Path = kFoldersServlet;
  Info.Method = "PROPFIND";
  debug_write("Receiving folders from the CV");
  int status = SendRequest(body, answer);
  debug_write("- Receiving returned with statuscode=" + std::to_string(status) + " and lastsync=" +
              std::to_string(stamp) + " Starting with parsing");
  if (status == 207 && answer.Size() > 0) {
    stamp = ParseFolderResponse(answer, stamp);
    TRegs().WriteString("", kRegLastSyncFolder, std::to_string(stamp));
  }
  debug_write("- Returned from parsing. Added \"" + std::to_string(bypass_folders.Count()) +
              "\" in bypass_folders.");
  debug_write("folders ende");
}

int64_t ThreadFolders::ParseFolderResponse(TMemoryStream& answer, int64_t stamp) {
  HoldStamp = false;
  TxmlParserMS parser;
  std::unique_ptr<TxmlNode> root = parser.ParseStream(answer);
  if (!root) raise_xml_error("the folder answer cannot be read");

  THashTable server(2 * root->ChildCount());
  std::vector<std::string> deleted;
  std::string addressbook_id;
  int64_t newest = stamp;
  TGroupUser directory;
  int number = 0;
  for (const auto& response : root->Children) {
    ++number;
    // An entry that cannot be read is skipped with one line; the rest of the
    // tree is mirrored and the stamp moves past it.
    try {
      std::string id = response->Find("D:href")->Text;
      TxmlNode* prop = response->Find("D:propstat/D:prop");
      if (cvplatform::AsciiLowerCase(prop->Find("cv:object_status")->Text) == "delete") {
        std::string deleted_id = prop->Find("cv:object_id")->Text;
        ServerKey(deleted_id);
        deleted.push_back(std::move(deleted_id));
        continue;
      }
      std::string type = prop->Find("cv:type")->Text;
      if (type != "private" && type != "shared" && type != "public") {
        if (type == "globaladdressbook") addressbook_id = id;
        continue;
      }
      std::string modified_text = prop->Find("cv:last_modified")->Text;
      std::optional<int64_t> modified = ParseServerTime(modified_text);
      if (!modified) throw std::runtime_error("cv:last_modified \"" + modified_text + "\" is not a number");

      auto s = std::make_unique<Tfolderstructure>();
      s->ObjectId = id;
      s->Owner = prop->Find("cv:owner")->Text;
      s->Default = cvplatform::AsciiLowerCase(prop->Find("cv:defaultfolder")->Text) == "true";
      std::string title = prop->Find("cv:title")->Text;
      s->ParentId = prop->Find("cv:folder_id")->Text;
      s->Module = prop->Find("cv:module")->Text;
      s->Type = type;
      s->Permissions = PermissionText(*prop->Find("cv:permissions"));
      const int32_t key = ServerKey(id);
      if (!IsDecimalId(s->ParentId)) throw std::runtime_error("cv:folder_id \"" + s->ParentId + "\" is not a number");
      s->Name = type == "shared" ? directory.GetUserName(s->Owner) + " - " + title : title;
      newest = std::max(newest, *modified);
      server.Add(key, std::move(s));
    } catch (const std::exception& e) {
      debug_write("Folder entry " + std::to_string(number) + " cannot be read and is skipped: " + e.what());
    }
  }

  if (!IPMSubtree) throw std::runtime_error("Error on getRootFolder");
  THashTable local(server.Count() + 131);
  CollectLocalFolders(IPMSubtree.get(), local);

  // The roots live for this answer only, also when a step throws.
  struct RootsReleaser {
    ThreadFolders& self;
    ~RootsReleaser() {
      self.PublicRoot.reset();
      self.SharedRoot.reset();
    }
  } release_roots{*this};
  // The states agreed in this pass are kept at its end, in one go: only
  // those that changed are written.
  Agreed.clear();
  struct AgreedKeeper {
    ThreadFolders& self;
    ~AgreedKeeper() {
      KeepAgreedFolderStates(self.Agreed);
      self.Agreed.clear();
    }
  } keep_agreed{*this};
  ApplyDeletions(local, deleted);
  OpenRoots(local);
  MarkPrivateRoot();
  MarkAddressBook(addressbook_id);
  if (PublicRoot && SharedRoot) {
    ReconcileFolders(local, server);
  } else if (server.Count() > 0) {
    HoldStamp = true;
  }

  if (HoldStamp) {
    debug_write("Not every folder could be placed; lastsync stays at " + std::to_string(stamp) + ".");
    return stamp;
  }
  // The newest time itself, not one second later: a change the server records
  // later in that same second comes with the next fetch (re-applying the
  // rest changes nothing).
  return newest > stamp ? newest : stamp;
}

void ThreadFolders::CollectLocalFolders(IMAPIFolder* folder, THashTable& local) {
  // Every row's parent is this folder.
  const std::string parent_objectid = get_named_text(folder, NamedProps::kObjectId);
  ComPtr<IMAPITable> table = open_hierarchy_table(folder);
  RowSetPtr rows = query_all_rows(table.get(), {PR_ENTRYID, PR_SUBFOLDERS, PR_DISPLAY_NAME});
  for (ULONG i = 0; i < rows.size(); ++i) {
    const SPropValue* eid = row_column(rows[i], 0, PR_ENTRYID);
    if (!eid) continue;
    ComPtr<IMAPIFolder> sub = open_folder_entry(folder, eid->Value.bin, kOpenBestAccess);
    if (!sub) continue;
    // Deleted Items and everything below it are not synchronised.
    if (binary_to_hex_text(eid->Value.bin.cb, eid->Value.bin.lpb) == DeletedItemsKey) continue;

    // What the tree needs of the folder, in one read.
    auto props = get_string_props(sub.get(), {get_named_string_tag(sub.get(), NamedProps::kObjectId, PT_STRING8),
                                              PR_CONTAINER_CLASS, PR_DISPLAY_NAME,
                                              get_named_string_tag(sub.get(), NamedProps::kPermissions, PT_STRING8),
                                              get_named_string_tag(sub.get(), NamedProps::kOwner, PT_STRING8)});
    std::string objectid = props[0].value_or("");
    std::string container_class = props[1].value_or("");
    if (IsSynchronisedClass(container_class)) {
      std::string parent_id = parent_objectid;
      if (parent_id.empty() && !objectid.empty()) parent_id = kNoParentId;
      std::string name = props[2].value_or("");
      debug_write("traverse folder: \"" + name + "\" objectid=" + objectid + ", parentid=" + parent_id +
                  ", title=" + name + ".");
      if (!objectid.empty() && !parent_id.empty()) {
        if (auto key = ParseItemInt32(objectid)) {
          local.Add(*key, std::make_unique<Tfldstructure_mapi>(TLocalFolderFields{
                              objectid, parent_id, name, props[3].value_or(""), props[4].value_or(""),
                              TEntryId(reinterpret_cast<const char*>(eid->Value.bin.lpb), eid->Value.bin.cb)}));
        } else {
          debug_write("traverse folder: \"" + name + "\" has no usable objectid.");
        }
      }
    } else if (!objectid.empty()) {
      delete_named_string_prop(sub.get(), NamedProps::kObjectId);
      debug_write("wrong folder. delete objectid.");
    }
    const SPropValue* subfolders = row_column(rows[i], 1, PR_SUBFOLDERS);
    if (subfolders && subfolders->Value.b) CollectLocalFolders(sub.get(), local);
  }
}

void ThreadFolders::ApplyDeletions(THashTable& local, const std::vector<std::string>& deleted) {
  for (const std::string& id : deleted) {
    auto* record = static_cast<Tfldstructure_mapi*>(local.Find(ServerKey(id)));
    if (!record) continue;
    ComPtr<IMAPIFolder> folder = open_folder_entry(Store.get(), record->EntryId, kOpenBestAccess);
    if (!folder) continue;
    ComPtr<IMAPIFolder> parent = open_parent_folder(Store.get(), folder.get(), kOpenModify);
    if (!parent) continue;
    MapiBuffer<SPropValue> eid;
    if (!get_prop(folder.get(), PR_ENTRYID, eid) || !DeletedItems) {
      debug_write("Trash is nil. Error.");
      continue;
    }
    auto entry = reinterpret_cast<LPENTRYID>(eid->Value.bin.lpb);
    HRESULT hr = parent->CopyFolder(eid->Value.bin.cb, entry, nullptr, DeletedItems.get(), nullptr, 0, nullptr,
                                    kMoveWithSubfolders);
    if (hr == MAPI_E_COLLISION) {
      // Deleted Items already holds a folder of that name: the folder goes in
      // under a name made unique by its object id.
      std::string unique = get_string_text(folder.get(), PR_DISPLAY_NAME) + " (" + id + ")";
      hr = parent->CopyFolder(eid->Value.bin.cb, entry, nullptr, DeletedItems.get(), unique.data(), 0, nullptr,
                              kMoveWithSubfolders);
    }
    if (FAILED(hr)) {
      debug_write("cant delete folder \"" + record->Name + "\". hr=" + std::to_string(static_cast<int32_t>(hr)));
      HoldStamp = true;
      continue;
    }
    // Deleted on the server: the folder and its items keep no server ids, so
    // that the folder sender finds nothing of them to send (the move's
    // notification reaches it), and a folder brought back is created anew.
    ForgetServerIds(folder.get());
    debug_write("Deleted the folder successfully.");
  }
}

void ThreadFolders::OpenRoots(THashTable& local) {
  auto open_or_create = [&](const char* id, const char* english, const char* type) {
    ComPtr<IMAPIFolder> root;
    if (auto* record = static_cast<Tfldstructure_mapi*>(local.Find(ServerKey(id)))) {
      root = open_folder_entry(Store.get(), record->EntryId, kOpenBestAccess);
    } else {
      std::string name = cvplatform::i18n::Translate(english);
      HRESULT hr = create_server_folder(IPMSubtree.get(), name, "IPF.Note", id, "-1", "", "", type, root);
      if (!root) debug_write("cant create foldername \"" + name + "\". hr=" + std::to_string(static_cast<int32_t>(hr)));
    }
    return root;
  };
  PublicRoot = open_or_create(kPublicRootId, kPublicFoldersName, "public");
  SharedRoot = open_or_create(kSharedRootId, kSharedFoldersName, "shared");
}

void ThreadFolders::MarkPrivateRoot() {
  if (!get_named_text(IPMSubtree.get(), NamedProps::kObjectId).empty()) return;
  set_named_strings(IPMSubtree.get(), {{NamedProps::kObjectId, kPrivateRootId},
                                       {NamedProps::kParentId, "-1"},
                                       {NamedProps::kPermissions, ""},
                                       {NamedProps::kName, ""},
                                       {NamedProps::kOwner, ""},
                                       {NamedProps::kType, "private"}});
  // The subtree stays open for writing: it is the parent of later creations.
  IPMSubtree->SaveChanges(KEEP_OPEN_READWRITE);
}

void ThreadFolders::MarkAddressBook(const std::string& addressbook_id) {
  ComPtr<IMAPIFolder> system;
  open_top_folder_by_name(Store.get(), cvplatform::i18n::Translate(kSystemFoldersName), system);
  if (!system) {
    debug_write("Cant find \"Internal addressbook\" folder.");
    return;
  }
  ComPtr<IMAPIFolder> addressbook;
  if (!find_subfolder_by_name(system.get(), addressbook, cvplatform::i18n::Translate(kSharedAddressbookName))) {
    debug_write("Cant find \"global addressbook\" folder!");
    return;
  }
  if (!addressbook_id.empty()) set_named_string(addressbook.get(), NamedProps::kObjectId, addressbook_id);
}

void ThreadFolders::ReconcileFolders(THashTable& local, THashTable& server) {
  THashTable moves(server.Count());
  THashTable targets(server.Count());
  std::vector<int32_t> handling;
  for (THashEntry* e = server.First(); e; e = server.Next()) {
    HandleServerFolder(static_cast<Tfolderstructure&>(*e->Value), local, server, moves, targets, handling);
  }
  MoveFolders(local, moves, targets);
}

Tfldstructure_mapi* ThreadFolders::HandleServerFolder(Tfolderstructure& s, THashTable& local, THashTable& server,
                                                      THashTable& moves, THashTable& targets,
                                                      std::vector<int32_t>& handling) {
  if (auto* l = static_cast<Tfldstructure_mapi*>(local.Find(ServerKey(s.ObjectId))))
    return UpdateLocalFolder(s, *l, local, moves, targets);
  return CreateLocalFolder(s, local, server, moves, targets, handling);
}

Tfldstructure_mapi* ThreadFolders::UpdateLocalFolder(Tfolderstructure& s, Tfldstructure_mapi& l, THashTable& local,
                                                     THashTable& moves, THashTable& targets) {
  const int32_t key = ServerKey(s.ObjectId);
  debug_write("folder: objectid exists");
  ComPtr<IMAPIFolder> folder = open_folder_entry(Store.get(), l.EntryId, kOpenBestAccess);
  if (folder) {
    const std::string folder_key = binary_to_hex_text(l.EntryId);
    // Each folder is written once (one notification, one echo key).
    std::vector<std::pair<std::string, std::string>> changes;
    std::vector<const char*> lines;
    HRESULT written = S_OK;
    if (s.Default) {
      // One of the server's default folders: its properties follow the
      // server, its display name and place stay Outlook's.
      debug_write("folder: defaultflag is on.");
      const std::pair<const char*, std::string> fields[] = {{NamedProps::kObjectId, s.ObjectId},       {NamedProps::kParentId, s.ParentId},
                                                           {NamedProps::kPermissions, s.Permissions}, {NamedProps::kOwner, s.Owner},
                                                           {NamedProps::kType, "private"},            {NamedProps::kName, s.Name}};
      const char* field_lines[] = {"folder: objectid is not equal.", "folder: parentid is not equal.",
                                   "folder: permissions is not equal.", "folder: owner is not equal.", nullptr,
                                   "folder: title is not equal."};
      for (size_t i = 0; i < std::size(fields); ++i) {
        if (get_named_text(folder.get(), fields[i].first) == fields[i].second) continue;
        changes.emplace_back(fields[i].first, fields[i].second);
        if (field_lines[i]) lines.push_back(field_lines[i]);
      }
      if (!changes.empty()) written = set_named_strings(folder.get(), changes);
    } else {
      debug_write("folder: defaultflag is not on.");
      // A change of the user's own that the server does not have yet, while
      // the server still has the agreed value: on its way to the server (the
      // folder sender sends it), not something to undo. A refused change has
      // been undone by the sender already.
      bool renamed_here = false, permitted_here = false;
      if (l.Name != s.Name || l.Permissions != s.Permissions) {
        const TFolderAgreed agreed = AgreedFolderState(folder.get(), l.EntryId);
        const TFolderOwnChange own = FolderOwnChange(agreed, l.Name, agreed.Parent, l.Permissions, false);
        renamed_here = l.Name != s.Name && own.Title && agreed.Title == s.Name;
        permitted_here = l.Permissions != s.Permissions && own.Permissions && agreed.Permissions == s.Permissions;
      }
      if (renamed_here) debug_write("folder: title changed here, kept until it is sent.");
      if (l.Name != s.Name && !renamed_here) {
        changes.emplace_back(NamedProps::kName, s.Name);
        lines.push_back("folder: title is not equal.");
      }
      if (l.Permissions != s.Permissions && !permitted_here) {
        changes.emplace_back(NamedProps::kPermissions, s.Permissions);
        lines.push_back("folder: permissions is not equal.");
      }
      if (l.Owner != s.Owner) {
        changes.emplace_back(NamedProps::kOwner, s.Owner);
        lines.push_back("folder: owner is not equal.");
      }
      if (!changes.empty()) {
        std::vector<SPropValue> values;
        for (const auto& [property, value] : changes) {
          SPropValue v{};
          v.ulPropTag = get_named_string_tag(folder.get(), property, PT_STRING8);
          v.Value.lpszA = const_cast<LPSTR>(value.c_str());
          if (v.ulPropTag != PR_NULL) values.push_back(v);
        }
        if (l.Name != s.Name && !renamed_here) {
          SPropValue v{};
          v.ulPropTag = PR_DISPLAY_NAME;
          v.Value.lpszA = const_cast<LPSTR>(s.Name.c_str());
          values.push_back(v);
        }
        written = folder->SetProps(static_cast<ULONG>(values.size()), values.data(), nullptr);
        if (SUCCEEDED(written)) written = folder->SaveChanges(KEEP_OPEN_READWRITE);
      }
      if (l.ParentId != s.ParentId) {
        moves.Add(key, std::make_unique<Tfldstructure_mapi>(static_cast<const TLocalFolderFields&>(l)));
        targets.Add(key, std::make_unique<Tfolderstructure>(static_cast<const TServerFolderFields&>(s)));
        debug_write("folder: parentid is not equal, move it later.");
      }
    }
    // An echo key only for a write that happened; a write that failed keeps
    // the stamp, so that the server's values come again.
    if (!changes.empty() && SUCCEEDED(written)) bypass_folders.Add(folder_key);
    if (FAILED(written)) {
      debug_write("folder: Error on writing: " + std::to_string(written));
      HoldStamp = true;
    } else {
      // Agreed with the server from now on; the parent once the folder has
      // moved there.
      Agreed[l.EntryId] = TFolderAgreed{s.ObjectId, s.Name, s.Default || l.ParentId == s.ParentId ? s.ParentId : l.ParentId,
                                   s.Permissions, s.Module};
    }
    for (const char* line : lines) debug_write(line);
    folder.reset();
  }
  debug_write("folders: objectid=" + s.ObjectId + ", parentid=" + s.ParentId + ", title=" + s.Name);

  // Later steps see the server's values.
  auto record = std::make_unique<Tfldstructure_mapi>(s, l.EntryId);
  (void)local.Remove(key);
  auto* result = record.get();
  local.Add(key, std::move(record));
  return result;
}

Tfldstructure_mapi* ThreadFolders::CreateLocalFolder(Tfolderstructure& s, THashTable& local, THashTable& server,
                                                     THashTable& moves, THashTable& targets,
                                                     std::vector<int32_t>& handling) {
  const int32_t key = ServerKey(s.ObjectId);
  // A chain of parents that leads back to this folder places none of them.
  if (std::find(handling.begin(), handling.end(), key) != handling.end()) return nullptr;
  handling.push_back(key);
  struct Pop {
    std::vector<int32_t>& v;
    ~Pop() { v.pop_back(); }
  } pop{handling};

  auto add_record = [&](IMAPIFolder* folder) {
    TEntryId entry_id;
    MapiBuffer<SPropValue> eid;
    if (get_prop(folder, PR_ENTRYID, eid))
      entry_id.assign(reinterpret_cast<const char*>(eid->Value.bin.lpb), eid->Value.bin.cb);
    auto record = std::make_unique<Tfldstructure_mapi>(s, std::move(entry_id));
    auto* result = record.get();
    local.Add(key, std::move(record));
    return result;
  };

  const std::string container_class = ContainerClassOf(s.Module);
  if (s.ParentId == kPrivateRootId && s.Default) {
    // Outlook's own default folder takes the server's default folder over.
    debug_write("foldername:" + s.Name);
    IMAPIFolder* own = container_class == "IPF.Appointment" ? DefaultCalendar.get()
                       : container_class == "IPF.Contact"   ? DefaultContacts.get()
                       : container_class == "IPF.Task"      ? DefaultTasks.get()
                                                            : nullptr;
    if (own) {
      const std::string server_title = s.Name;
      s.Name = get_string_text(own, PR_DISPLAY_NAME);
      HRESULT hr = set_named_strings(own, {{NamedProps::kObjectId, s.ObjectId},
                                           {NamedProps::kParentId, s.ParentId},
                                           {NamedProps::kPermissions, s.Permissions},
                                           {NamedProps::kOwner, s.Owner},
                                           {NamedProps::kName, s.Name},
                                           {NamedProps::kType, "private"}});
      if (FAILED(hr)) {
        // Not taken over: no echo to expect, and the next fetch brings the
        // folder again.
        debug_write("cant take over foldername \"" + s.Name + "\". hr=" + std::to_string(static_cast<int32_t>(hr)));
        HoldStamp = true;
        return nullptr;
      }
      bypass_folders.Add(get_entryid_hex(own));
      auto* record = add_record(own);
      // The server keeps its own title of the folder: that is what is agreed
      // (and what a change of the folder is sent with).
      Agreed[record->EntryId] = {s.ObjectId, server_title, s.ParentId, s.Permissions, s.Module};
      return record;
    }
    // A default folder of a module Outlook has no default folder for is
    // created like any other folder.
  }

  ComPtr<IMAPIFolder> parent;
  std::string type = s.Type;
  if (s.ParentId == kPrivateRootId || s.ParentId == kPublicRootId || s.ParentId == kSharedRootId) {
    parent = OpenParentFolder(s.ParentId, local);
    type = s.ParentId == kPrivateRootId ? "private" : s.ParentId == kPublicRootId ? "public" : "shared";
  } else {
    auto parent_key = ParseItemInt32(s.ParentId);
    auto* p = parent_key ? static_cast<Tfldstructure_mapi*>(local.Find(*parent_key)) : nullptr;
    if (!p && parent_key) {
      // The parent comes later in the answer: ancestors first.
      if (auto* ps = static_cast<Tfolderstructure*>(server.Find(*parent_key)))
        p = HandleServerFolder(*ps, local, server, moves, targets, handling);
    }
    if (!p) {
      debug_write("cant create foldername \"" + s.Name + "\". parent " + s.ParentId + " is missing.");
      HoldStamp = true;
      return nullptr;
    }
    parent = open_folder_entry(Store.get(), p->EntryId, kOpenBestAccess);
  }

  ComPtr<IMAPIFolder> created;
  HRESULT hr = parent ? create_server_folder(parent.get(), s.Name, container_class, s.ObjectId, s.ParentId,
                                             s.Permissions, s.Owner, type, created)
                      : MAPI_E_NOT_FOUND;
  if (!created) {
    debug_write("cant create foldername \"" + s.Name + "\". hr=" + std::to_string(static_cast<int32_t>(hr)));
    if (hr == MAPI_E_COLLISION) {
      // A folder of the user's own holds the name. Tried again in the next
      // passes; after three the user is told once and the stamp moves on
      // (the folder comes again when it changes or the tree is fetched whole).
      const int passes = ++CollisionPasses[s.ObjectId];
      if (passes < kCollisionPasses) {
        HoldStamp = true;
      } else if (passes == kCollisionPasses) {
        AddAlertLine("Failed to create folder \"" + s.Name + "\": a folder of that name exists already.");
      }
    } else {
      HoldStamp = true;
    }
    return nullptr;
  }
  CollisionPasses.erase(s.ObjectId);
  debug_write("foldername:" + s.Name);
  bypass_folders.Add(get_entryid_hex(created.get()));
  auto* record = add_record(created.get());
  Agreed[record->EntryId] = {s.ObjectId, s.Name, s.ParentId, s.Permissions, s.Module};
  return record;
}

ComPtr<IMAPIFolder> ThreadFolders::OpenParentFolder(const std::string& parent_id, THashTable& local) {
  if (parent_id == kPrivateRootId) return IPMSubtree;
  if (parent_id == kPublicRootId) return PublicRoot;
  if (parent_id == kSharedRootId) return SharedRoot;
  auto key = ParseItemInt32(parent_id);
  auto* record = key ? static_cast<Tfldstructure_mapi*>(local.Find(*key)) : nullptr;
  if (!record || record->EntryId.empty()) return {};
  return open_folder_entry(Store.get(), record->EntryId, kOpenBestAccess);
}

void ThreadFolders::MoveFolders(THashTable& local, THashTable& moves, THashTable& targets) {
  if (moves.Count() == 0 || targets.Count() == 0) return;
  // Both tables have the same keys and bucket count, so they walk in step.
  THashEntry* m = moves.First();
  THashEntry* t = targets.First();
  for (; m && t; m = moves.Next(), t = targets.Next()) {
    auto& move = static_cast<Tfldstructure_mapi&>(*m->Value);
    auto& target = static_cast<Tfolderstructure&>(*t->Value);
    ComPtr<IMAPIFolder> folder = open_folder_entry(Store.get(), move.EntryId, kOpenBestAccess);
    MapiBuffer<SPropValue> parent_eid;
    if (!folder || !get_prop(folder.get(), PR_PARENT_ENTRYID, parent_eid)) {
      debug_write("Error on flds and fl.");
      continue;
    }
    ComPtr<IMAPIFolder> parent = open_folder_entry(Store.get(), parent_eid->Value.bin, kOpenBestAccess);
    if (!parent) {
      debug_write("Error on msgstore.openentry foo.");
      continue;
    }
    const std::string key = binary_to_hex_text(move.EntryId);
    ComPtr<IMAPIFolder> destination = OpenParentFolder(target.ParentId, local);
    if (!destination) {
      debug_write("ERROR on moving: folder:" + move.Name + " (no target " + target.ParentId + ")");
      HoldStamp = true;
      continue;
    }
    auto entry = reinterpret_cast<LPENTRYID>(const_cast<char*>(move.EntryId.data()));
    HRESULT hr = parent->CopyFolder(static_cast<ULONG>(move.EntryId.size()), entry, nullptr, destination.get(),
                                    nullptr, 0, nullptr, kMoveWithSubfolders);
    if (FAILED(hr)) {
      debug_write("ERROR on moving: folder:" + move.Name);
      HoldStamp = true;
      continue;
    }
    // The folder's own record of its parent follows the move (a later
    // deletion sends it); that write is the one echo of the move (the move
    // itself is notified as a move, which the advise sink does not queue).
    if (auto moved = open_folder_entry(Store.get(), move.EntryId, kOpenBestAccess);
        moved && SUCCEEDED(set_named_string(moved.get(), NamedProps::kParentId, target.ParentId)))
      bypass_folders.Add(key);
    if (auto agreed = Agreed.find(move.EntryId); agreed != Agreed.end()) agreed->second.Parent = target.ParentId;
  }
}
