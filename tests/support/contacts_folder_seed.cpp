/*
 * Seeds the server with one user and her contacts folder, then writes that folder's id into the
 * store's own contacts folder. The shared constant kSeedContactsFolder ties the two together.
 */
#include "support/contacts_folder_seed.h"

#include <string>

#include "core/mapi/Unit_Mapi.h"
#include "core/mapi/named_props.h"
#include "support/scenario.h"

namespace cvtest {

void SeedContactsFolder(ServerState& state) {
  state.AddUser({.uid = "anna", .password = "secret", .forename = "Anna", .surename = "Berg"});
  state.AddFolder({.id = kSeedContactsFolder, .parent = kPrivateRoot, .module = "contact", .title = "Contacts",
                   .owner = "anna", .default_folder = true,
                   .permissions = {{"admin_user", "anna", kRightAdmin, kRightAdmin, kRightAdmin, kRightAdmin}}});
}

ComPtr<IMAPIFolder> LinkContactsFolder(Scenario& sc) {
  ComPtr<IMAPIFolder> contacts = sc.env().Special(PR_IPM_CONTACT_ENTRYID);
  // Evaluated left to right, so nothing is written without a folder. If the second write fails,
  // the objectid already written stays.
  if (!contacts ||
      FAILED(set_named_string(contacts.get(), NamedProps::kObjectId, std::to_string(kSeedContactsFolder))) ||
      FAILED(set_named_string(contacts.get(), NamedProps::kLastSync, "0")))
    return {};
  return contacts;
}

}  // namespace cvtest
