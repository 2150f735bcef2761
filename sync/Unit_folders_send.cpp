#include "sync/Unit_folders_send.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <utility>

#include "core/CvNamespace.h"
#include "core/TxmlParserMS.h"
#include "core/Unit_TimeZone.h"
#include "core/Unit_Permissionparser.h"
#include "core/Unit_debugging.h"
#include "core/items/ItemProperties.h"
#include "core/mapi/Unit_Mapi.h"

namespace {

constexpr ULONG kOpenBest = MAPI_DEFERRED_ERRORS | MAPI_BEST_ACCESS;  // 0x18

constexpr char kBodyHead[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><D:multistatus xmlns:D=\"DAV:\"><D:propertyupdate xmlns:D=\"DAV:\">";
constexpr char kBodyTail[] = "</D:propertyupdate></D:multistatus>";

std::string XmlEscapeText(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '"': out += "&quot;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&apos;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string SetOpen() { return std::string("<D:set xmlns:cv=\"") + CvNamespaceUri + "\"><D:prop>"; }
constexpr char kSetClose[] = "</D:prop></D:set>";

std::string Element(const char* name, const std::string& value) {
  return std::string("<cv:") + name + ">" + XmlEscapeText(value) + "</cv:" + name + ">";
}

bool IsDecimal(const std::string& text) { return ParseItemInt32(text).has_value(); }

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
    out += "<cv:" + kind + " cv:folderpermission=\"" + XmlEscapeText(folder) + "\" cv:objectreadpermission=\"" +
           XmlEscapeText(read) + "\" cv:objectwritepermission=\"" + XmlEscapeText(write) +
           "\" cv:objectdeletepermission=\"" + XmlEscapeText(del) + "\">" + XmlEscapeText(entity) + "</cv:" + kind +
           ">";
  }
  return out + "</cv:permissions>";
}

std::string DefaultPermissionsElement(const std::string& user) {
  return "<cv:permissions><cv:admin_user cv:folderpermission=\"128\" cv:objectwritepermission=\"128\" "
         "cv:objectreadpermission=\"128\" cv:objectdeletepermission=\"128\">" +
         XmlEscapeText(user) + "</cv:admin_user></cv:permissions>";
}

// Whether a request that was not answered with 207 failed on the way or on
// the server's side (tried again for as long as it takes), rather than
// being rejected by the server itself.
bool IsPassingFailure(int status) {
  return status <= 0 || status == 401 || status == 408 || status == 429 || status < 400 || status >= 500;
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
  std::vector<TEntryId> taken = FolderChangeQueue.TakeAll();
  debug_write("[sfld] bypass_folders=" + std::to_string(bypass_folders.Count()) +
              " local.count=" + std::to_string(taken.size()));

  // Choosing: each folder once, echoes of the add-in's own writes dropped.
  std::vector<const TEntryId*> chosen;
  std::set<std::string> seen;
  for (const TEntryId& entry : taken) {
    ComPtr<IMAPIFolder> folder = open_folder_entry(Store.get(), as_sbinary(entry), kOpenBest);
    if (!folder) continue;
    std::string key = get_entryid_hex(folder.get());
    if (!seen.insert(key).second) continue;
    std::string name = get_string_text(folder.get(), PR_DISPLAY_NAME);
    debug_write("[sfld] working with=" + name);
    if (RetryKeys.erase(key) > 0) {
      // A change that still waits for delivery: the echo of the earlier
      // attempt's own writes must not swallow it.
      bypass_folders.Remove(key);
    } else if (bypass_folders.Contains(key)) {
      bypass_folders.Remove(key);
      // A rename by the user that came together with the echo of the
      // add-in's own write: its name differs from the one last exchanged
      // with the server, so it is sent all the same.
      std::string exchanged;
      if (!get_named_string(folder.get(), "name", exchanged) || exchanged == name ||
          get_named_text(folder.get(), "objectid").empty()) {
        debug_write("[sfld] Subject=\"" + name + "\" bypass it.");
        continue;
      }
    }
    if (get_named_text(folder.get(), "objectid") != "1") chosen.push_back(&entry);
  }
  debug_write("[sfld] preparing to send " + std::to_string(chosen.size()) + " folders.");

  bool delivered = true;
  if (!chosen.empty()) {
    std::string body = kBodyHead;
    std::vector<TEntryId> sent;
    for (size_t i = 0; i < chosen.size(); ++i) {
      debug_write("[sfld] array index=" + std::to_string(i + 1) + " of " + std::to_string(chosen.size()) + ".");
      ComPtr<IMAPIFolder> folder = open_folder_entry(Store.get(), as_sbinary(*chosen[i]), kOpenBest);
      if (!folder) continue;
      debug_write("[sfld] msgstore.OpenEntry:0");
      std::string set = BuildFolderSet(folder.get(), i);
      if (set.empty()) continue;
      body += set;
      sent.push_back(*chosen[i]);
    }
    if (!sent.empty()) {
      body += kBodyTail;
      TMemoryStream request(std::move(body));
      TMemoryStream answer;
      Info.Method = "PROPPATCH";
      Info.Path = "servlet/webdav.folders/foo.xml";
      debug_write("[sfld] Sending XML.");
      int status = TWorkerThread::NoRequest;
      try {
        status = SendRequest(request, answer);
      } catch (const std::exception& e) {
        debug_write(std::string("[sfld] ") + e.what());
        status = TWorkerThread::NoRequest;
      }
      debug_write("[sfld] Response=" + std::to_string(status));
      if (status == 207) {
        RetryWait = std::chrono::milliseconds(0);
        Rejections = 0;
        ProcessResponse(sent, answer);
      } else {
        KeepForLaterAttempt(sent, status);
        delivered = false;
      }
    }
  }

  debug_write("[sfld] ------------------------");
  return delivered && !bypass_folders.Empty() && !taken.empty();
}

std::string Threadfolders_send::BuildFolderSet(IMAPIFolder* folder, size_t index) {
  const std::string i = std::to_string(index);
  const std::string container_class = get_string_text(folder, PR_CONTAINER_CLASS);
  debug_write("[sfld] the mclass:" + container_class);
  const std::string module = ModuleOf(container_class);
  if (module.empty() && !container_class.empty()) return {};

  bool parent_readable = false;
  ComPtr<IMAPIFolder> parent = open_parent_folder(Store.get(), folder, kOpenBest, &parent_readable);
  if (!parent_readable && !module.empty()) {
    debug_write("[sfld] folder is not an appointment, contact or calendar folder.");
    return {};
  }
  if (!module.empty()) debug_write("[sfld] " + i + ". folder is from the right type.");
  if (!parent) return {};

  const std::string objectid = get_named_text(folder, "objectid");
  if (!objectid.empty() && !IsDecimal(objectid)) {
    debug_write("[sfld] " + i + ". objectid \"" + objectid + "\" is not a number; not sent.");
    return {};
  }
  if (get_entryid_hex(parent.get()) == DeletedItemsKey) {
    debug_write("[sfld] " + i + ". This was deleted");
    if (objectid.empty()) {
      // Never known to the server: nothing to delete there.
      debug_write("[sfld] " + i + ". no objectid, nothing to delete.");
      return {};
    }
    return SetOpen() + Element("folder_id", get_named_text(folder, "parentid")) + Element("object_id", objectid) +
           "<cv:method>DELETE</cv:method>" + kSetClose;
  }
  if (module.empty()) {
    debug_write("[sfld] mclass is empty.");
    return {};
  }

  const std::string name = get_string_text(folder, PR_DISPLAY_NAME);
  const std::string parent_id = get_named_text(parent.get(), "objectid");
  const std::string parent_type = get_named_text(parent.get(), "type");
  debug_write("[sfld] " + i + ". parent name=\"" + get_string_text(parent.get(), PR_DISPLAY_NAME) + "\".");
  debug_write("[sfld] " + i + ". folder name=\"" + name + "\".");
  debug_write("[sfld] " + i + ". parent type=\"" + parent_type + "\".");
  const std::string key = get_entryid_hex(folder);
  const bool is_default = IsDefaultFolder(key);
  if (!is_default && (parent_id.empty() || parent_type == "shared")) return {};

  debug_write("[sfld] " + i + ". folderid is not zero and we have not got a shared folder.");
  const std::string folder_id = is_default ? "1" : parent_id;
  if (!IsDecimal(folder_id)) {
    debug_write("[sfld] " + i + ". folderid \"" + folder_id + "\" is not a number; not sent.");
    return {};
  }
  debug_write("[sfld] " + i + ". folderid is =\"" + folder_id + "\".");
  debug_write("[sfld] " + i + ". objectid=" + objectid);

  const std::string user = UserName.Get();
  std::string set = SetOpen() + Element("folder_id", folder_id);
  if (!objectid.empty()) set += Element("object_id", objectid);
  set += Element("module", module);
  set += Element("type", is_default ? "private" : parent_type);
  set += Element("title", name);
  // The owner is not sent; the answer walk gives a folder without one the
  // login user, in its one write of the folder.
  if (get_named_text(folder, "owner").empty()) debug_write("[sfld] " + i + ". no owner set.");
  const std::string permissions = get_named_text(folder, "permissions");
  if (permissions.empty()) {
    // The answer walk writes the default entry (and registers that write).
    set += DefaultPermissionsElement(user);
    debug_write("[sfld] " + i + ". no permission set.");
  } else {
    set += PermissionsElement(permissions);
  }
  return set + kSetClose;
}

void Threadfolders_send::KeepForLaterAttempt(const std::vector<TEntryId>& sent, int status) {
  if (!IsPassingFailure(status) && ++Rejections >= kRejectedAttempts) {
    // The server rejects the request itself: given up, and the user told.
    debug_write("[sfld] The server rejected the folders " + std::to_string(Rejections) + " times; dropped.");
    for (const TEntryId& entry : sent) {
      if (auto folder = open_folder_entry(Store.get(), as_sbinary(entry), kOpenBest))
        AddAlert(folder.get(), std::to_string(status), "the request was rejected");
    }
    Rejections = 0;
    RetryWait = std::chrono::milliseconds(0);
    WakesToSkip = 0;
    return;
  }
  for (const TEntryId& entry : sent) {
    SBinary eid = as_sbinary(entry);
    RetryKeys.insert(binary_to_hex_text(eid.cb, eid.lpb));
    FolderChangeQueue.Add(entry);
  }
  RetryWait = RetryWait.count() == 0 ? kFirstRetryWait : std::min(RetryWait * 2, kLongestRetryWait);
  // The worker wakes once per interval: the wait is let pass in wakes.
  WakesToSkip = Interval > 0 ? static_cast<int32_t>(RetryWait.count() / Interval) - 1 : 0;
  WakesToSkip = std::max(WakesToSkip, 0);
  debug_write("[sfld] " + std::to_string(sent.size()) + " folders wait " + std::to_string(RetryWait.count()) +
              " ms for the next attempt.");
}

void Threadfolders_send::AddAlert(IMAPIFolder* folder, const std::string& status, const std::string& description) {
  AlertList.Add(LocalDateTimeText() + ": Failed to send folder \"" + get_string_text(folder, PR_DISPLAY_NAME) +
                "\". HTTP=\"" + status + "\"," + description);
}

void Threadfolders_send::ProcessResponse(const std::vector<TEntryId>& sent, TMemoryStream& answer) {
  if (answer.Size() == 0) return;
  std::string variant;
  TxmlParserMS::StreamToVariant(answer, variant);
  TxmlParserMS parser;
  std::unique_ptr<TxmlNode> root = parser.Parse(variant);
  if (!root) raise_xml_error("the folder answer cannot be read");

  // Response n belongs to folder n only when the answer has one response per
  // set and every known folder's response names its own id; otherwise no id
  // is written back, rather than one folder given another's.
  const int count = root->ChildCount();
  bool trusted = count == static_cast<int>(sent.size());
  for (int n = 1; trusted && n <= count; ++n) {
    auto folder = open_folder_entry(Store.get(), as_sbinary(sent[static_cast<size_t>(n - 1)]), kOpenBest);
    TxmlNode* href = root->Child(n)->FindChild("D:href");
    std::string objectid = folder ? get_named_text(folder.get(), "objectid") : std::string();
    if (!objectid.empty() && href && href->Text != objectid) trusted = false;
  }
  if (!trusted) {
    debug_write("[sfld] The answer's " + std::to_string(count) + " responses do not pair with the " +
                std::to_string(sent.size()) + " folders sent; nothing written back.");
    AlertList.Add(LocalDateTimeText() + ": Failed to send folder \"" + std::to_string(sent.size()) +
                  " folders\". HTTP=\"207\",the answer does not pair with the request");
    return;
  }

  const std::string user = UserName.Get();
  for (int n = 1; n <= count; ++n) {
    const TEntryId& entry = sent[static_cast<size_t>(n - 1)];
    try {
      TxmlNode* response = root->Child(n);
      std::string id = response->Find("D:href")->Text;
      std::string status = response->Find("D:propstat/D:status")->Text;
      if (status != "200") {
        std::string description = response->Find("D:propstat/D:responsedescription")->Text;
        debug_write("[sfld] Response for " + std::to_string(n) + " is " + status + ":" + description);
        if (auto folder = open_folder_entry(Store.get(), as_sbinary(entry), kOpenBest))
          AddAlert(folder.get(), status, description);
        continue;
      }
      debug_write("[sfld] Response for " + std::to_string(n) + " is 200.");
      ComPtr<IMAPIFolder> folder = open_folder_entry(Store.get(), as_sbinary(entry), kOpenBest);
      if (!folder) {
        debug_write("[sfld] Error on msgstore.openentry." + std::to_string(static_cast<int32_t>(MAPI_E_NOT_FOUND)));
        continue;
      }
      ComPtr<IMAPIFolder> parent = open_parent_folder(Store.get(), folder.get(), kOpenBest);
      const std::string parent_id = parent ? get_named_text(parent.get(), "objectid") : std::string();
      if (parent_id.empty()) continue;  // a deleted folder: its parent is Deleted Items

      // Every change goes into one write, so that the folder's echo is one
      // notification.
      std::vector<std::pair<std::string, std::string>> changes;
      auto update = [&](const char* property, const std::string& value) {
        if (get_named_text(folder.get(), property) != value) changes.emplace_back(property, value);
      };
      update("name", get_string_text(folder.get(), PR_DISPLAY_NAME));
      if (get_named_text(folder.get(), "objectid").empty()) {
        if (IsDecimal(id)) {
          update("objectid", id);
        } else {
          debug_write("[sfld] Response for " + std::to_string(n) + " names no usable id: \"" + id + "\".");
        }
      }
      if (get_named_text(folder.get(), "owner").empty()) update("owner", user);
      if (get_named_text(folder.get(), "permissions").empty()) update("permissions", "admin_user:128:128:128:128:" + user);
      update("parentid", parent_id);
      update("type", get_named_text(parent.get(), "type"));
      debug_write("[sfld] Put in bypass_folders.");
      if (!changes.empty()) {
        set_named_strings(folder.get(), changes);
        folder->SaveChanges(0);
        bypass_folders.Add(get_entryid_hex(folder.get()));
      }
    } catch (const std::exception& e) {
      // One response without its elements ends only its own handling.
      debug_write("[sfld] Response for " + std::to_string(n) + ": " + e.what());
    }
  }
}
