// Lists the differences between what a message store holds and what the
// simulated server holds, as one user sees the server. Each difference is
// one readable line; an empty list means the two agree.
//
//   std::vector<std::string> d = cvtest::CompareFolderTree(store, state, "anna");
//   std::vector<std::string> d = cvtest::CompareFolderItems(store, state, "anna", folder_id);
//   EXPECT_THAT(d, testing::IsEmpty());
//
// The folder tree: every folder the user sees on the server (private,
// public, shared) has one local folder with that `objectid` below the IPM
// subtree (Deleted Items excepted), whose parent carries the server parent's
// id ("1" the IPM subtree, "2" and "3" the local roots) and whose display
// name, `owner` and `permissions` match (a shared folder's name is the
// owner's display name, " - " and the title); no other local folder carries
// an `objectid` but the roots 1, 2, 3 and the global address book.
//
// The items of one folder: every object of the server folder the user may
// read has one local item with its `objectid` (an occurrence is not an item:
// it is compared with its master through the kind's hook), and no local item
// with an `objectid` is missing on the server. Then the kind's hook compares
// the fields: the hooks that come with this file compare the subject with
// `cv:title` (appointments, tasks) or `cv:displayname` (contacts, lists);
// the engine's tests extend them with SetItemComparer.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/mapi/mapi.h"
#include "server/server_state.h"

namespace cvtest {

std::vector<std::string> CompareFolderTree(IMsgStore* store, const ServerState& state, const std::string& user);
std::vector<std::string> CompareFolderItems(IMsgStore* store, const ServerState& state, const std::string& user,
                                            int64_t folder_id);
// The tree and then the items of every synchronised item folder of the tree.
std::vector<std::string> CompareAll(IMsgStore* store, const ServerState& state, const std::string& user);

// The attachments of one item against the server's attachments of the
// object `target`: every attachment by value of the item carries (in
// `object_id`) the id of a server attachment of that object with the same
// name (its long file name, else its display name) and the same data; the
// server holds no other attachment of that object; and the item's
// `Attachments` lists exactly those ids, each once.
std::vector<std::string> CompareAttachments(IMessage* item, const ServerState& state, int64_t target);

// Compares one local item with its server object; appends a line per
// difference. "what" names the item in the lines ("appointment 123").
using ItemComparer = std::function<void(IMessage* local, const ServerObject& server, const ServerState& state,
                                        const std::string& what, std::vector<std::string>& diffs)>;
// Replaces the hook of a kind (process-wide; the returned guard restores the
// one before when it goes out of scope).
class ComparerScope {
 public:
  ComparerScope(ObjectKind kind, ItemComparer comparer);
  ~ComparerScope();
  ComparerScope(const ComparerScope&) = delete;
  ComparerScope& operator=(const ComparerScope&) = delete;

 private:
  ObjectKind kind_;
  ItemComparer before_;
};
void SetItemComparer(ObjectKind kind, ItemComparer comparer);
ItemComparer GetItemComparer(ObjectKind kind);

// One line "<what>: <field> local \"a\" server \"b\"" when a != b.
void CompareText(const std::string& what, const std::string& field, const std::string& local,
                 const std::string& server, std::vector<std::string>& diffs);

// The display name a user's directory entry gives ("forename surename").
std::string DirectoryDisplayName(const ServerState& state, const std::string& uid);
// The permission text of a server folder's entries.
std::string PermissionText(const std::vector<Permission>& permissions);

}  // namespace cvtest
