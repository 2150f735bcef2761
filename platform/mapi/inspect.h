// A readable dump of a profile's message store: the folder tree, the items
// with their properties (named properties by their names), attachments and
// recipients. Used by the cvstore command and by tests that look into a
// store.
#pragma once

#include <ostream>
#include <string>

namespace cvplatform::mapi {

struct InspectOptions {
  bool items = true;       // list the messages of each folder
  bool properties = true;  // with every property
  bool associated = false;  // also the associated contents
};

// Writes the default store of the profile (the default profile when the
// name is empty). Needs MAPIInitialize. False, with a line saying why, when
// the profile or its store does not open.
bool DescribeProfile(const std::string& profile, std::ostream& out, const InspectOptions& options = {});

// The profiles, one line each, the default one marked.
bool ListProfiles(std::ostream& out);

}  // namespace cvplatform::mapi
