// The smallest state for the change dispatcher's contacts: the login user
// anna with her default contacts folder, on the server and tied to the
// store's default contacts folder.
//
//   cvtest::Scenario sc(cvtest::Scenario::Options{.seed = cvtest::SeedContactsFolder});
//   ComPtr<IMAPIFolder> contacts = cvtest::LinkContactsFolder(sc);   // objectid 21, lastsync "0"
#pragma once

#include <cstdint>

#include "platform/mapi/mapi.h"
#include "server/server_state.h"

namespace cvtest {

class Scenario;

// The server id of the contacts folder.
inline constexpr int64_t kSeedContactsFolder = 21;

// anna/secret and her default contacts folder kSeedContactsFolder.
void SeedContactsFolder(ServerState& state);
// The store's default contacts folder with the server folder's objectid and
// the stamp "0"; nullptr when it cannot be opened or written.
ComPtr<IMAPIFolder> LinkContactsFolder(Scenario& sc);

}  // namespace cvtest
