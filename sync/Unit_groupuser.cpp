#include "sync/Unit_groupuser.h"

#include <chrono>
#include <exception>
#include <optional>
#include <thread>
#include <utility>

#include "core/TxmlParserMS.h"
#include "core/Unit_TimeZone.h"
#include "core/Unit_debugging.h"
#include "core/items/TLibOlContact.h"
#include "core/items/Unit_Distribution.h"
#include "core/mapi/Unit_Mapi.h"
#include "core/mapi/named_props.h"
#include "platform/common/text.h"
#include "platform/i18n/i18n.h"
#include "sync/FetchAnswer.h"
#include "vocabulary/vocabulary.h"

namespace {

constexpr char kSplashVersion[] = "3.8.9";
constexpr char kMailAdmin[] = "mailadmin";

using NamedProps::kLastMod;
using NamedProps::kUid;

std::string RequestBody(const std::string& stamp) {
  return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><D:propfind xmlns:D=\"DAV:\" xmlns:cv=\"") +
         CvNamespaceUri +
         "\"><D:prop><cv:user>*</cv:user><cv:group>*</cv:group><cv:resource>*</cv:resource>"
         "<cv:resourcegroup>*</cv:resourcegroup><cv:lastsync>" +
         stamp + "</cv:lastsync></D:prop></D:propfind>";
}

// The texts of the children of a list element, in order.
std::vector<std::string> ChildTexts(const TxmlNode& list) {
  std::vector<std::string> texts;
  texts.reserve(list.Children.size());
  for (const auto& child : list.Children) texts.push_back(child->Text);
  return texts;
}

std::string JoinIds(const std::vector<std::string>& pieces) {
  std::string text;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) text += ",";
    text += pieces[i];
  }
  return text;
}

// The entry's `cv:uid`; empty when it has none.
std::string EntryId(const TxmlNode& entry) { return FetchElementText(entry, "cv:uid"); }

// The lists of one response and the elements each entry of them must carry
// (besides `cv:uid`, whose absence only skips the entry).
struct TListShape {
  const char* list;
  std::vector<const char*> elements;
};
const TListShape kShapes[] = {
    {"cv:users", {"cv:memberingroups", "cv:surename", "cv:forename", "cv:mail"}},
    {"cv:groups", {"cv:members"}},
    {"cv:resources", {}},
    {"cv:resourcegroups", {"cv:resourcegroupmembers"}},
};

// The `D:prop` element of every response of the answer, after checking that
// each carries the four lists and each entry with an id the elements the load
// reads; a missing element raises the reader's error before anything is
// written.
std::vector<const TxmlNode*> CheckedProps(const TxmlNode& root) {
  std::vector<const TxmlNode*> props;
  for (int i = 1; i <= root.ChildCount(); ++i) {
    const TxmlNode* prop = &FetchResponseProp(root, i);
    for (const TListShape& shape : kShapes) {
      const TxmlNode* list = prop->Find(shape.list);
      for (const auto& entry : list->Children) {
        if (EntryId(*entry).empty()) continue;
        for (const char* element : shape.elements) entry->Find(element);
      }
    }
    props.push_back(prop);
  }
  return props;
}

// The entry's id into `id`; false, and a line in the log, for an entry
// without one, which the load skips.
bool TakeEntryId(const TxmlNode& entry, const char* kind, std::string& id) {
  id = EntryId(entry);
  if (!id.empty()) return true;
  debug_write(std::string("Skipped a ") + kind + " without uid.");
  return false;
}

}  // namespace

std::atomic<int> TGroupUserRetrieve::SplashMilliseconds{1000};

// The values the load gives a contact.
struct TGroupUserRetrieve::TEntryTexts {
  std::string surname, given_name, display_name, note, categories, mail;
};

TGroupUserRetrieve::TGroupUserRetrieve(TURLInfo Info, std::string Profile)
    : TWorkerThread(std::move(Info), std::move(Profile), {.LogonFailedLine = "MAPILogonEx failed!"}),
      Cache(std::make_unique<TGroupUser>()) {
  if (Store) OpenSystemFolders();
}

TGroupUserRetrieve::~TGroupUserRetrieve() = default;

void TGroupUserRetrieve::OpenSystemFolders() {
  IpmSubtree = open_ipm_subtree(Store.get());
  if (!IpmSubtree) {
    debug_write("Error on getRootFolder");
    return;
  }
  const std::string system_name = cvplatform::i18n::Translate(kSystemFoldersName);
  const std::string global_name = cvplatform::i18n::Translate(kGlobalAddressbookName);
  const std::string shared_name = cvplatform::i18n::Translate(kSharedAddressbookName);

  TLockGuard lock(FolderSyncLock);
  open_top_folder_by_name(Store.get(), system_name, SystemFolder);
  if (!SystemFolder)
    create_server_folder(IpmSubtree.get(), system_name, "IPF.Note", "", "", "", "", "", SystemFolder);
  if (!SystemFolder) return;
  if (!find_subfolder_by_name(SystemFolder.get(), GlobalAddressBook, global_name))
    create_server_folder(SystemFolder.get(), global_name, "IPF.Contact", "", "", "", "", "", GlobalAddressBook);
  // Its object id comes from the folder-tree synchronisation.
  if (!find_subfolder_by_name(SystemFolder.get(), SharedAddressBook, shared_name))
    create_server_folder(SystemFolder.get(), shared_name, "IPF.Contact", "", "4", "", "", "", SharedAddressBook);
}

void TGroupUserRetrieve::Cycle() {
  // SyncReady is the gate of every periodic worker and nothing else sets it,
  // so the pass ends with it whatever became of the load.
  try {
    Load();
  } catch (const std::exception& e) {
    debug_write(std::string("Loading groups/users failed: ") + e.what());
  } catch (...) {
    debug_write("Loading groups/users failed.");
  }
  EndPass();
}

void TGroupUserRetrieve::Load() {
  if (!SystemFolder || !GlobalAddressBook) {
    debug_write("No address book folder: groups/users not loaded.");
    return;
  }
  std::string stamp_text = "0";
  if (!get_named_string(SystemFolder.get(), kLastMod, stamp_text) || stamp_text.empty()) stamp_text = "0";
  std::optional<int64_t> stamp = ParseServerTime(stamp_text);
  if (!stamp || *stamp < 0) {
    // A stamp that cannot be read would stop every later load; a full load
    // writes a good one.
    debug_write("The stamp lastmod is not a number: " + stamp_text + ". Loading everything.");
    stamp = 0;
    stamp_text = "0";
  }

  Info.Method = "PROPFIND";
  Info.Path = kGroupUserServlet;
  if (!PrepareRequest()) return;
  debug_write("Sending request for groupuser ...lastsync: " + stamp_text);
  show_status(3);
  TMemoryStream body(RequestBody(stamp_text));
  TMemoryStream answer;
  int status = SendRequest(body, answer);
  debug_write("Response gu: " + std::to_string(status));
  show_status(4);
  if (status != 207) return;

  int64_t newest = ParseResponse(answer, *stamp);
  if (newest > *stamp) {
    // The newest stamp itself, not one second past it: a user changed later
    // in that same second comes again next time instead of never.
    if (SUCCEEDED(set_named_string(SystemFolder.get(), kLastMod, std::to_string(newest))))
      SystemFolder->SaveChanges(KEEP_OPEN_READWRITE);
  }
}

void TGroupUserRetrieve::EndPass() {
  if (!SettingsDialogOpen) {
    try {
      if (auto splash = CreateSplashScreen()) {
        splash->Show(kSplashVersion);
        std::this_thread::sleep_for(std::chrono::milliseconds(SplashMilliseconds.load()));
        splash->Hide();
      }
    } catch (...) {
      debug_write("The splash window could not be shown.");
    }
  }
  // With the settings dialog open the splash is left out and the workers are
  // let go at once.
  SyncReady = true;
  show_status(1);
}

int64_t TGroupUserRetrieve::ParseResponse(TStream& answer, int64_t stamp) {
  if (answer.Size() == 0) return 0;
  debug_write("Register com.");
  debug_write("msxml3 parser connect.");
  TxmlParserMS parser;
  std::unique_ptr<TxmlNode> root = parser.ParseStream(answer);
  if (!root) {
    debug_write("The answer could not be read: groups/users not loaded.");
    return 0;
  }
  // Read the whole answer before the first write, so that a full load never
  // empties the address book for an answer it cannot apply.
  const std::vector<const TxmlNode*> props = CheckedProps(*root);

  TLockGuard lock(ItemSyncLock);
  const bool full = stamp == 0;
  if (full) {
    debug_write("Delete all old entries.");
    delete_all_messages(GlobalAddressBook.get());
    debug_write("Populate groupuser in ini file.");
    for (std::string_view section : {TGroupUser::kGroups, TGroupUser::kUsers, TGroupUser::kUsersMail,
                                      TGroupUser::kUsersName, TGroupUser::kResource, TGroupUser::kResourceGroups})
      Cache->EraseSection(section);
    Cache->WriteValue(TGroupUser::kInfo, TGroupUser::kLastUpdate, LocalDateTimeText());
  }

  debug_write("Starting parsing xml.");
  int64_t newest = 0;
  std::string domain;
  bool met_mailadmin = false;
  for (const TxmlNode* prop : props) {
    const TxmlNode* users = prop->Find("cv:users");
    if (int n = users->ChildCount(); n > 0) {
      debug_write("Start XML parsing. Got=\"" + std::to_string(n) + "\" users.");
      for (int r = 1; r <= n; ++r) {
        show_status_text("GU: Retrieving user " + std::to_string(r) + "/" + std::to_string(n));
        ApplyUser(*users->Child(r), full, domain, met_mailadmin, newest);
      }
      if (met_mailadmin) Pend(TGroupUser::kInfo, TGroupUser::kDomain, domain);
    }
    // The groups read the users' names and mails from the cache, the
    // resources the domain.
    WritePending();
    const TxmlNode* group_list = prop->Find("cv:groups");
    if (!group_list->Children.empty()) ReadMembers();
    for (const auto& group : group_list->Children) ApplyGroup(*group, full);
    const TxmlNode* resources = prop->Find("cv:resources");
    if (int n = resources->ChildCount(); n > 0) {
      debug_write("Start XML parsing. Got=\"" + std::to_string(n) + "\" resources.");
      for (const auto& resource : resources->Children) ApplyResource(*resource, full);
    }
    const TxmlNode* groups = prop->Find("cv:resourcegroups");
    if (int n = groups->ChildCount(); n > 0) {
      debug_write("Start XML parsing. Got=\"" + std::to_string(n) + "\" resourcegroups.");
      for (const auto& group : groups->Children) ApplyResourceGroup(*group, full);
    }
    WritePending();
  }
  return newest;
}

void TGroupUserRetrieve::Pend(std::string_view section, std::string_view id, std::string value) {
  pending_[section].emplace_back(id, std::move(value));
}

void TGroupUserRetrieve::WritePending() {
  for (auto& [section, values] : std::exchange(pending_, {}))
    if (!Cache->WriteValues(section, values))
      debug_write("The directory cache could not be written: " + std::string(section) + ".");
}

void TGroupUserRetrieve::ReadMembers() {
  member_names_.clear();
  member_mails_.clear();
  for (auto& [id, name] : Cache->ReadSection(TGroupUser::kUsersName))
    member_names_.emplace(cvplatform::AsciiLowerCase(id), std::move(name));
  for (auto& [id, mail] : Cache->ReadSection(TGroupUser::kUsersMail))
    member_mails_.emplace(cvplatform::AsciiLowerCase(id), std::move(mail));
}

namespace {

std::string Lookup(const std::unordered_map<std::string, std::string>& map, const std::string& id) {
  auto it = map.find(cvplatform::AsciiLowerCase(id));
  return it == map.end() ? std::string() : it->second;
}

}  // namespace

std::string TGroupUserRetrieve::MemberName(const std::string& id) const { return Lookup(member_names_, id); }

std::string TGroupUserRetrieve::MemberMail(const std::string& id) const { return Lookup(member_mails_, id); }

void TGroupUserRetrieve::ApplyUser(const TxmlNode& user, bool full, std::string& domain, bool& met_mailadmin,
                                   int64_t& newest) {
  std::string id;
  if (!TakeEntryId(user, "user", id)) return;
  Pend(TGroupUser::kUsers, id, JoinIds(ChildTexts(*user.Find("cv:memberingroups"))));

  TEntryTexts texts;
  texts.surname = user.Find("cv:surename")->Text;
  texts.given_name = user.Find("cv:forename")->Text;
  texts.display_name = texts.given_name.empty() ? texts.surname : texts.given_name + " " + texts.surname;
  Pend(TGroupUser::kUsersName, id, texts.display_name);
  texts.note = "CV internal user";
  texts.categories = "CV User";
  texts.mail = user.Find("cv:mail")->Text;
  Pend(TGroupUser::kUsersMail, id, texts.mail);
  if (id == kMailAdmin) {
    size_t at = texts.mail.find('@');
    domain = at == std::string::npos ? texts.mail : texts.mail.substr(at + 1);
    met_mailadmin = true;
  }
  WriteContact(id, full, texts);

  if (const TxmlNode* modified = user.FindChild("cv:last_modified")) {
    if (std::optional<int64_t> value = ParseServerTime(modified->Text); value && *value > newest) newest = *value;
  }
}

void TGroupUserRetrieve::ApplyResource(const TxmlNode& resource, bool full) {
  std::string id;
  if (!TakeEntryId(resource, "resource", id)) return;
  TEntryTexts texts;
  texts.surname = id;
  texts.display_name = id;
  texts.note = "CV resource";
  texts.categories = "CV Resource";
  texts.mail = id + "@" + Cache->GetDomain();
  WriteContact(id, full, texts);
  Pend(TGroupUser::kResource, id, "");
}

void TGroupUserRetrieve::ApplyGroup(const TxmlNode& group, bool full) {
  std::string id;
  if (!TakeEntryId(group, "group", id)) return;
  const std::vector<std::string> members = ChildTexts(*group.Find("cv:members"));
  std::vector<std::string> names, addresses;
  for (const std::string& member : members) {
    // Users come before groups, so the names and addresses of this load are
    // in the cache already; an unknown member gets empty ones.
    names.push_back(MemberName(member));
    addresses.push_back(MemberMail(member));
  }
  WriteList(id, full, "CV User", names, addresses);
  Pend(TGroupUser::kGroups, id, JoinIds(members));
}

void TGroupUserRetrieve::ApplyResourceGroup(const TxmlNode& group, bool full) {
  std::string id;
  if (!TakeEntryId(group, "resource group", id)) return;
  const std::vector<std::string> members = ChildTexts(*group.Find("cv:resourcegroupmembers"));
  const std::string domain = Cache->GetDomain();
  std::vector<std::string> addresses;
  for (const std::string& member : members) addresses.push_back(member + "@" + domain);
  WriteList(id, full, "CV Resource", members, addresses);
  Pend(TGroupUser::kResourceGroups, id, JoinIds(members));
}

void TGroupUserRetrieve::WriteContact(const std::string& id, bool full, const TEntryTexts& texts) {
  // The e-mail slot's one-off entry is made through the host's session.
  TLibOlContact contact(MapiSession.get());
  ComPtr<IMessage> message;
  if (!full) message = find_message_by_named_string(GlobalAddressBook.get(), kUid, id);
  if (message) {
    contact.Attach(message.get());
    // An entry that already holds these values is left alone: no write, no
    // echo key.
    std::string surname, given_name, display_name, note, categories, mail, uid;
    contact.GetSurname(surname);
    contact.GetGivenName(given_name);
    contact.GetDisplayName(display_name);
    contact.GetNote(note);
    contact.GetCategories(categories);
    contact.GetEmail1(mail);
    get_named_string(message.get(), kUid, uid);
    if (surname == texts.surname && given_name == texts.given_name && display_name == texts.display_name &&
        note == texts.note && categories == texts.categories && mail == texts.mail && uid == id)
      return;
  } else if (FAILED(contact.CreateInFolder(GlobalAddressBook.get(), message)) || !message) {
    debug_write("Could not create the contact of " + id + ".");
    return;
  }
  contact.SetSurname(texts.surname);
  contact.SetGivenName(texts.given_name);
  contact.SetDisplayName(texts.display_name);
  contact.SetNote(texts.note);
  contact.SetCategories(texts.categories);
  // The e-mail slot's display name carries the subject, so the subject
  // comes first.
  contact.ComposeSubject();
  contact.ComposeFileAs();
  contact.SetEmail1(texts.mail);
  set_named_string(message.get(), kUid, id);
  contact.UpdateEmailList();
  if (SUCCEEDED(contact.Save(FORCE_SAVE)))
    bypass_messages.Add(get_entryid_hex(message.get()), get_change_stamp(message.get()));
}

void TGroupUserRetrieve::WriteList(const std::string& id, bool full, const std::string& categories,
                                   const std::vector<std::string>& names,
                                   const std::vector<std::string>& addresses) {
  TLibOlDistribution list;
  ComPtr<IMessage> message;
  if (!full) message = find_message_by_named_string(GlobalAddressBook.get(), kUid, id);
  if (message) {
    list.Attach(message.get());
    std::vector<std::string> old_names, old_addresses, slots, object_ids;
    list.GetMembers(Session.get(), old_names, old_addresses, slots, object_ids);
    if (list.GetDisplayName() == id && list.GetCategories() == categories && old_names == names &&
        old_addresses == addresses)
      return;
    list.ClearMembers();
  } else if (FAILED(list.CreateInFolder(GlobalAddressBook.get(), message)) || !message) {
    debug_write("Could not create the list of " + id + ".");
    return;
  }
  list.SetDisplayName(id);
  list.SetCategories(categories);
  // Members are written through the worker's own session.
  for (size_t i = 0; i < names.size(); ++i)
    add_distlist_member(Session.get(), message.get(), names[i], addresses[i], nullptr, "0", "");
  set_named_string(message.get(), kUid, id);
  // Saved here in every case: a list that lost all its members has had no
  // save from the member writes.
  if (FAILED(list.Save())) return;
  // Saved: no closing save of the wrapper after the echo key took the stamp.
  list.Attach(message.get());
  bypass_messages.Add(get_entryid_hex(message.get()), get_change_stamp(message.get()));
}
