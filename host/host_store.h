// The host's own message store: the default profile (made, with a new store,
// when the user has none), the session logged on to it and its default store,
// and the folder and item lookups the explorer needs.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/host/callback.h"
#include "platform/mapi/mapi.h"

namespace cvhost {

using SelectedItem = cvplatform::host::Callback::SelectedItem;

// A folder of the tree below the IPM subtree, in the order a tree view
// shows it (depth first).
struct FolderRow {
  std::string path;  // display names joined by "/"
  std::string name;
  int depth = 0;     // 0: a child of the IPM subtree
  std::string entry_id;
};

// The item list of a folder as the explorer shows it: columns by the
// folder's kind (contacts, calendar, tasks, other), one row per item.
struct ItemView {
  std::vector<std::string> headers;
  std::vector<std::vector<std::string>> rows;
};

class HostStore {
 public:
  // Logs on to the default profile; when there is none, creates the profile
  // `name` with a new store and makes it the default first. nullptr with the
  // reason in error when that fails.
  static std::unique_ptr<HostStore> OpenDefault(const std::string& name, std::string& error);
  // Logs off: only once no thread of the add-in uses the session any more.
  ~HostStore();
  HostStore(const HostStore&) = delete;
  HostStore& operator=(const HostStore&) = delete;

  const std::string& profile() const { return profile_; }
  const ComPtr<IMAPISession>& session() const { return session_; }
  const ComPtr<IMsgStore>& store() const { return store_; }

  // A folder of the store named by the entry id in one of the store's
  // properties (PR_IPM_SUBTREE_ENTRYID, PR_IPM_OUTBOX_ENTRYID, ...).
  ComPtr<IMAPIFolder> SpecialFolder(ULONG tag) const;
  // The folder below the IPM subtree with this display name (the first one,
  // nearest the top), or, for a text with "/", the folder at that path of
  // display names. nullptr when there is none.
  ComPtr<IMAPIFolder> FindFolder(const std::string& name_or_path) const;
  // The folder a command names: a name or path as FindFolder takes it, or
  // "/" for the IPM subtree itself.
  ComPtr<IMAPIFolder> FolderByWord(const std::string& word) const;
  // The messages of a folder, in the table's order.
  std::vector<SelectedItem> Items(IMAPIFolder* folder) const;
  // The first message of the folder with this subject (or, lacking one,
  // display name), opened read-write; nullptr when there is none.
  ComPtr<IMessage> FindItem(IMAPIFolder* folder, const std::string& subject) const;
  // Every folder below the IPM subtree.
  std::vector<FolderRow> FolderTree() const;
  ItemView View(IMAPIFolder* folder) const;
  // The session's address book (one-off entries).
  ComPtr<IAddrBook> AddressBook() const;

 private:
  HostStore() = default;
  bool initialized_ = false;
  std::string profile_;
  ComPtr<IMAPISession> session_;
  ComPtr<IMsgStore> store_;
};

// The folder or the message with this entry id on the store (best access).
// nullptr when it does not open, or, with a line saying so, when the entry
// is an object of another kind.
ComPtr<IMAPIFolder> OpenFolderById(IMsgStore* store, ULONG cb, const BYTE* eid);
ComPtr<IMessage> OpenMessageById(IMsgStore* store, ULONG cb, const BYTE* eid);

// A result code as the host prints it: 0x followed by eight hex digits.
std::string Hex(HRESULT hr);

// The 8-bit display name of a folder or message; empty when it has none.
std::string DisplayName(IMAPIProp* object, ULONG tag = PR_DISPLAY_NAME);

}  // namespace cvhost
