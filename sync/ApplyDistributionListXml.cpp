/*
 * Brings a local distribution list in line with one response of a fetch answer.
 * ApplyDistributionListXml compares the two first; for a new or differing list it sets the name,
 * empties the members and hands each cv:email element to AddMember. AddMember asks
 * TMemberLookup::Contact for the contact behind the member, which tries the caller's index, then
 * the contacts folders, then a server request that creates the contact locally. A member whose
 * lookup fails is stored without a contact, so it does not stop the rest. The folder list is read
 * once and serves both the local search and the fetch.
 */
#include "sync/ApplyDistributionListXml.h"

#include <exception>
#include <memory>
#include <optional>

#include "vocabulary/vocabulary.h"
#include "core/TWininet.h"
#include "core/TxmlParserMS.h"
#include "core/Unit_debugging.h"
#include "core/mapi/typed_props.h"
#include "core/number_text.h"
#include "core/items/TLibOlContact.h"
#include "core/items/Unit_Distribution.h"
#include "core/mapi/Unit_Mapi.h"
#include "platform/common/text.h"
#include "platform/i18n/i18n.h"
#include "sync/ApplyContactXml.h"
#include "sync/FetchAnswer.h"
#include "sync/TAttachmentDownload.h"
#include "sync/TWorkerThread.h"

namespace {

// Deeper folder trees than this are not searched (a loop guard).
constexpr int kMaxFolderDepth = 64;

void Log(const std::string& line) { debug_write(line); }

// Gives an empty id when object is null or its entry id cannot be read; AddMember takes an empty
// id to mean that there is no contact to link.
TEntryId EntryIdOf(IMAPIProp* object) {
  MapiBuffer<SPropValue> value;
  if (!object || FAILED(HrGetOneProp(object, PR_ENTRYID, value.put())) || !value) return {};
  return TEntryId(reinterpret_cast<const char*>(value->Value.bin.lpb), value->Value.bin.cb);
}

}  // namespace

// --- Member lookup -------------------------------------------------------------------

const std::vector<TMemberLookup::ContactFolder>& TMemberLookup::ContactFolders() {
  if (folders_listed_) return folders_;
  // Set before the walk, so a walk that fails is not tried again: later calls get the folders
  // found so far, possibly none.
  folders_listed_ = true;
  ComPtr<IMAPIFolder> ipm = open_ipm_subtree(store_);
  if (!ipm) {
    Log("Error on getRootFolder");
    return folders_;
  }
  // The store is asked only when no id is held already. If neither source gives one, trash_hex
  // stays empty and the walk does not leave out Deleted Items.
  std::string trash_hex = TrashEntryId.Get();
  if (trash_hex.empty()) {
    ComPtr<IMAPIFolder> trash;
    if (SUCCEEDED(open_wastebasket(store_, trash)) && trash) trash_hex = get_entryid_hex(trash.get());
  }
  const ULONG objectid_tag = get_named_string_tag(ipm.get(), NamedProps::kObjectId, PT_STRING8);
  ListContactFolders(ipm.get(), objectid_tag, trash_hex, cvplatform::i18n::Translate(kSystemFoldersName), 0);
  return folders_;
}

// Reads the direct children of parent and calls itself for those it can open, so a contacts folder
// is listed before the ones below it. The IPM subtree itself, at depth 0, is not listed. A table
// that cannot be read ends only its own branch.
void TMemberLookup::ListContactFolders(IMAPIFolder* parent, ULONG objectid_tag, const std::string& trash_hex,
                                       const std::string& system_name, int depth) {
  if (depth > kMaxFolderDepth) return;
  ComPtr<IMAPITable> table;
  if (FAILED(parent->GetHierarchyTable(0, table.put())) || !table) return;
  MapiBuffer<SPropTagArray> columns;
  if (FAILED(MAPIAllocateBuffer(static_cast<ULONG>(CbNewSPropTagArray(4)), reinterpret_cast<LPVOID*>(columns.put()))))
    return;
  // Without a tag for the object id the count leaves out the fourth column, although its slot is
  // still filled below.
  columns->cValues = objectid_tag == PR_NULL ? 3 : 4;
  columns->aulPropTag[0] = PR_ENTRYID;
  columns->aulPropTag[1] = PR_DISPLAY_NAME;
  columns->aulPropTag[2] = PR_CONTAINER_CLASS;
  columns->aulPropTag[3] = objectid_tag;
  RowSetPtr rows;
  if (FAILED(HrQueryAllRows(table.get(), columns.get(), nullptr, nullptr, 0, rows.put()))) return;
  for (ULONG r = 0; r < rows.size(); ++r) {
    const SRow& row = rows[r];
    const SPropValue* eid = PpropFindProp(row.lpProps, row.cValues, PR_ENTRYID);
    if (!eid) continue;
    const TEntryId entry_id(reinterpret_cast<const char*>(eid->Value.bin.lpb), eid->Value.bin.cb);
    // Skipping a row skips the whole tree below it, because the recursion comes at the end of the
    // loop body. The same holds for the system folder, whose name is compared exactly and at every
    // depth.
    if (!trash_hex.empty() && cvplatform::SameTextIgnoringCase(binary_to_hex_text(entry_id), trash_hex)) continue;
    const SPropValue* name = PpropFindProp(row.lpProps, row.cValues, PR_DISPLAY_NAME);
    if (name && name->Value.lpszA && system_name == name->Value.lpszA) continue;
    // Only the start of the class is compared, in lower case, so "IPF.Contact.Custom" counts as a
    // contacts folder too.
    const SPropValue* klass = PpropFindProp(row.lpProps, row.cValues, PR_CONTAINER_CLASS);
    if (klass && klass->Value.lpszA &&
        cvplatform::AsciiLowerCase(klass->Value.lpszA).starts_with("ipf.contact")) {
      const SPropValue* objectid =
          objectid_tag == PR_NULL ? nullptr : PpropFindProp(row.lpProps, row.cValues, objectid_tag);
      // A folder without a server id is kept with an empty one, because FindLocal can still search
      // it.
      folders_.push_back({entry_id, objectid && objectid->Value.lpszA ? objectid->Value.lpszA : ""});
    }
    // Folders of other classes are opened as well, since a contacts folder may lie below them.
    ComPtr<IMAPIFolder> child = open_folder_entry(store_, entry_id, MAPI_BEST_ACCESS);
    if (child) ListContactFolders(child.get(), objectid_tag, trash_hex, system_name, depth + 1);
  }
}

// Both parameters carry the same server id: the number is the key of the caller's index, the text
// is what the stored property is searched for. An indexed entry that does not open falls through
// to the folder search.
ComPtr<IMessage> TMemberLookup::FindLocal(int32_t id, const std::string& text) {
  if (FindInWalkedFolder) {
    TEntryId indexed = FindInWalkedFolder(id);
    if (!indexed.empty())
      if (ComPtr<IMessage> contact = open_message_entry(store_, indexed, kOpenBestAccess)) return contact;
  }
  for (const ContactFolder& f : ContactFolders()) {
    ComPtr<IMAPIFolder> folder = open_folder_entry(store_, f.entry_id, MAPI_BEST_ACCESS);
    if (!folder) continue;
    if (ComPtr<IMessage> contact = find_message_by_named_string(folder.get(), NamedProps::kObjectId, text)) {
      std::string klass;
      get_string_prop(contact.get(), PR_MESSAGE_CLASS, klass);
      // A list shares the folder and the id space: only a contact will do.
      if (!cvplatform::AsciiLowerCase(klass).starts_with("ipm.distlist")) return contact;
    }
  }
  return {};
}

// The number check has to come first: Fetch puts the text of the id into its XML request as it
// stands.
ComPtr<IMessage> TMemberLookup::Contact(const std::string& id) {
  std::optional<int32_t> number = ParseItemInt32(id);
  if (!number) {
    Log("[ipm.contact] Member with a bad id " + std::string("\"") + id + "\".");
    return {};
  }
  if (ComPtr<IMessage> contact = FindLocal(*number, id)) return contact;
  return Fetch(id);
}

// Creates the contact in the folder that the answer names. Most failed steps return null, but a
// response without its required elements, or with an href that is no number, raises
// EResponseError, which AddMember catches.
ComPtr<IMessage> TMemberLookup::Fetch(const std::string& id) {
  Log("[ipm.contact] Got one member from distrlist that need to be fetched cvid=\"" + id + "\".");
  std::string request = "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:propfind xmlns:D=\"DAV:\" xmlns:cv=\"";
  request += CvNamespaceUri;
  request += "\"><D:prop><cv:object_id>" + id + "</cv:object_id></D:prop></D:propfind>";
  if (!PrepareRequestRecord(info_)) return {};
  TFetchAnswer answer;
  const int status = SendFetchRecord(info_, kContactsServlet, request, answer);
  Log("[ipm.contact] Response=\"" + std::to_string(status) + "\"");
  // A propfind succeeds with 207 Multi-Status; any other code, 200 included, counts as a failure
  // here.
  if (status != 207) {
    show_status_text("Done. Resp:" + std::to_string(status));
    return {};
  }
  if (!answer.body || answer.body->Size() == 0) return {};

  // The first response of a readable answer is the contact asked for.
  if (!answer.check.accepted || answer.check.parts < 1) return {};
  TxmlParserMS parser;
  parser.BeginParts(*answer.body);
  std::unique_ptr<TxmlNode> root = parser.NextPart();
  if (!root) return {};
  const TxmlNode& prop = FetchResponseProp(*root, 1);
  const TxmlNode* folder_id = FetchElement(prop, "cv:folder_id");
  if (!folder_id) {
    Log("[ipm.contact] The answer names no folder.");
    return {};
  }
  const std::string href = FetchResponseHref(*root, 1);
  const int32_t contact_id = FetchId(href, "D:href");
  // Only the contact asked for: an answer naming another id would make a
  // second copy of that contact.
  if (std::optional<int32_t> asked = ParseItemInt32(id); !asked || contact_id != *asked) {
    Log("[ipm.contact] The answer names another contact \"" + href + "\" than \"" + id + "\".");
    return {};
  }
  Log("[ipm.contact] Found in folder=\"" + folder_id->Text + "\". Search folder.");

  ComPtr<IMAPIFolder> folder;
  for (const ContactFolder& f : ContactFolders()) {
    if (f.objectid == folder_id->Text) folder = open_folder_entry(store_, f.entry_id, MAPI_BEST_ACCESS);
  }
  // No other folder stands in for a missing one, so the contact is not created in the wrong place.
  if (!folder) {
    Log("[ipm.contact] Cant find the folder in the outlook tree.");
    return {};
  }
  Log("[ipm.contact] Found Found.");

  TLibOlContact contact(address_book_);
  ComPtr<IMessage> message;
  if (FAILED(contact.CreateInFolder(folder.get(), message)) || !message) return {};
  // Set before the apply: the attachment download compares this property with the id it is given,
  // and would otherwise mark the attachments as belonging to an occurrence. FindLocal later finds
  // the contact by it.
  set_named_string(message.get(), NamedProps::kObjectId, href);
  // The callback made by For holds a pointer to downloader, which therefore has to outlive the
  // apply.
  TAttachmentDownloader downloader(info_);
  bool saved = false;
  try {
    saved = ApplyContactXml(contact, *root, 1, downloader.For(TAttachmentModule::Contact));
  } catch (...) {
    // A half-filled contact is dropped before the exception goes on to AddMember.
    contact.Discard();
    throw;
  }
  // The new contact must be stored even when the apply reports no save of its own. It stays open
  // because its properties are read below and the caller gets the message.
  if (!saved) saved = SUCCEEDED(contact.Save(KEEP_OPEN_READWRITE));
  if (!saved) return {};
  // Read after the save, since a MAPI store need not give a new message its entry id earlier. The
  // change stamp below likewise has to describe the saved state.
  const TEntryId entry_id = EntryIdOf(message.get());
  bypass_messages.Add(binary_to_hex_text(entry_id), get_change_stamp(message.get()));
  const std::string folder_hex = get_entryid_hex(folder.get());
  bypass_folders.Add(folder_hex);
  // The caller's index covers only the walked folder; a contact created elsewhere is found through
  // the folder search next time.
  if (ContactCreated && WalkedFolder && cvplatform::SameTextIgnoringCase(folder_hex, get_entryid_hex(WalkedFolder)))
    ContactCreated(contact_id, entry_id);
  return message;
}

// --- The list ------------------------------------------------------------------

namespace {

// A contact is looked up only for a slot other than "0" with a real id: slot "1" with id "42" is
// looked up, while slot "0" with id "42" or slot "1" with id "0" is not.
void AddMember(IMessage* list, const TxmlNode& member, TMemberLookup& members) {
  const std::string& address = member.Text;
  const std::string slot = member.GetAttribute("cv:emailfield");
  const std::string name = member.GetAttribute("cv:displayname");
  const std::string id = member.GetAttribute("cv:id");
  ComPtr<IMessage> contact;
  if (slot != "0" && !id.empty() && id != "0") {
    try {
      contact = members.Contact(id);
    } catch (const std::exception& e) {
      // The member stays a plain address; the next arrival of the list
      // looks again.
      Log(std::string("[ipm.contact] Member lookup failed: ") + e.what());
      contact.reset();
    }
  }
  TEntryId entry_id;
  std::string subject;
  if (contact) {
    entry_id = EntryIdOf(contact.get());
    get_string_prop(contact.get(), PR_SUBJECT, subject);
  }
  // Points into entry_id without copying, so entry_id must live until the call below returns.
  SBinary bin{static_cast<ULONG>(entry_id.size()), reinterpret_cast<LPBYTE>(entry_id.data())};
  add_distlist_member(members.AddressBook(), list, name, address, entry_id.empty() ? nullptr : &bin, slot, subject);
}

}  // namespace

namespace {

// Whether the list already holds what the answer says: its name, its
// categories and its members (address, slot, contact id, and the name of
// plain members). A list fetched again unchanged is then left alone.
bool ListMatches(TLibOlDistribution& list, const TxmlNode& prop, const TxmlNode* member_list, IMAPISession* session) {
  if (list.GetDisplayName() != FetchElementText(prop, "cv:displayname")) return false;
  // Without a member list the apply changes nothing but the name, so the name alone decides.
  if (!member_list) return true;
  const TxmlNode* categories = FetchElement(prop, "cv:categories");
  if (list.GetCategories() != (categories ? CategoriesFromServer(categories->Text) : std::string())) return false;
  std::vector<std::string> names, addresses, slots, ids;
  // The four vectors run in parallel: one index describes one member. Members are compared by
  // position, so a changed order counts as a difference.
  list.GetMembers(session, names, addresses, slots, ids);
  size_t n = 0;
  for (const auto& child : member_list->Children) {
    if (!cvplatform::SameTextIgnoringCase(child->Name, "cv:email")) continue;
    if (n >= addresses.size()) return false;
    const std::string slot = child->GetAttribute("cv:emailfield");
    std::string id = child->GetAttribute("cv:id");
    // Follows the rule in AddMember, where such a member gets no contact.
    if (slot == "0" || id.empty()) id = "0";
    if (addresses[n] != child->Text || slots[n] != slot || ids[n] != id) return false;
    if (id == "0") {
      std::string name = child->GetAttribute("cv:displayname");
      // A plain member with a slot is expected with its address appended: "Ann" with text "X" is
      // compared as "Ann (X)", but with slot "0" as "Ann".
      if (slot != "0") name += " (" + child->Text + ")";
      if (names[n] != name) return false;
    }
    ++n;
  }
  // Catches members held beyond the answer's: with three held and two listed, n ends at 2 and the
  // list is rebuilt.
  return n == addresses.size();
}

}  // namespace

bool ApplyDistributionListXml(TLibOlDistribution& list, const TxmlNode& root, int index, TMemberLookup& members) {
  const TxmlNode& prop = FetchResponseProp(root, index);
  ComPtr<IMessage> existing = list.GetMessage();
  const TxmlNode* answer_members = FetchElement(prop, "cv:distributionlist");
  // A new list is always written.
  if (existing && !list.IsNew() && ListMatches(list, prop, answer_members, members.AddressBook())) return false;
  list.SetDisplayName(FetchElementText(prop, "cv:displayname"));
  if (const TxmlNode* member_list = answer_members) {
    for (const auto& child : prop.Children) {
      if (!cvplatform::SameTextIgnoringCase(child->Name, "cv:categories")) continue;
      // Empty categories are not written: the clear pass then removes the
      // list's old ones, as the server no longer has any.
      if (!child->Text.empty()) list.SetCategories(CategoriesFromServer(child->Text));
    }
    // Comes after the comparison, which reads the old members, and before the loop, which adds the
    // answer's members anew.
    list.ClearMembers();
    ComPtr<IMessage> message = list.GetMessage();
    // Contacts fetched in this loop are saved before the list is. They remain if the list's save
    // fails, and the next attempt can find them locally.
    for (const auto& child : member_list->Children) {
      if (cvplatform::SameTextIgnoringCase(child->Name, "cv:email")) AddMember(message.get(), *child, members);
    }
    // Has to follow the setters, as it removes what they left unset. It is skipped without a
    // member list, so the old categories then stay.
    list.ClearUnsetFields();
  }
  // A list without members in the answer keeps its members, but its new
  // name is saved all the same.
  if (HRESULT hr = list.Save(); FAILED(hr)) {
    Log("[ipm.contact] Error on saving the list: " + std::to_string(hr));
    throw EResponseError("the list " + FetchResponseHref(root, index) + " could not be saved");
  }
  return true;
}
