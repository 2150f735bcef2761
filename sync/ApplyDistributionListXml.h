// Distribution lists from the server: the apply of one fetched list and the
// lookup of the contacts its members stand for.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/Unit_GLOBALVARIABLE.h"
#include "platform/mapi/mapi.h"

class TLibOlDistribution;
class TxmlNode;

// Finds, or fetches from the server and creates, the local contact that a
// list member stands for: the contact whose `objectid` is the member's
// server id. One lookup serves one answer of one contacts folder.
class TMemberLookup {
 public:
  // Searches the folders of store; requests go through info, the worker's
  // own request record; contacts and members get their address-book entries
  // through address_book.
  TMemberLookup(IMsgStore* store, IMAPISession* address_book, TURLInfo& info)
      : store_(store), address_book_(address_book), info_(info) {}

  IMAPISession* AddressBook() const { return address_book_; }

  // The folder whose answer is being walked and its object index: a member
  // contact indexed there is found without a search, and one created there
  // is indexed, so that the same answer does not create it again.
  IMAPIFolder* WalkedFolder = nullptr;
  std::function<TEntryId(int32_t id)> FindInWalkedFolder;
  std::function<void(int32_t id, const TEntryId& entry_id)> ContactCreated;

  // The member's contact, opened; null when it is neither local nor
  // fetchable (the member is then kept as a plain address).
  ComPtr<IMessage> Contact(const std::string& id);

 private:
  struct ContactFolder {
    TEntryId entry_id;
    std::string objectid;
  };
  // The contacts folders below the IPM subtree, outside Deleted Items and the
  // add-in's system folders; listed once per lookup.
  const std::vector<ContactFolder>& ContactFolders();
  void ListContactFolders(IMAPIFolder* parent, ULONG objectid_tag, const std::string& trash_hex,
                          const std::string& system_name, int depth);
  ComPtr<IMessage> FindLocal(int32_t id, const std::string& text);
  ComPtr<IMessage> Fetch(const std::string& id);

  IMsgStore* store_;
  IMAPISession* address_book_;
  TURLInfo& info_;
  bool folders_listed_ = false;
  std::vector<ContactFolder> folders_;
};

// Copies the list of response `index` (1-based) of the fetch answer `root`
// into the list that `list` is bound to: its name, its categories and its
// members, rebuilt from the answer, each member tied to its contact where it
// stands for one (found or fetched through members). True when the list was
// saved: only then does the caller register its echo key. A failed save
// throws EResponseError: the object counts as not applied and comes again
// with the next fetch.
bool ApplyDistributionListXml(TLibOlDistribution& list, const TxmlNode& root, int index, TMemberLookup& members);
