// A readable dump of a profile's message store: the folder tree, the items
// with their properties (named properties by their names), attachments and
// recipients. Used by the cvstore command and by tests that look into a
// store.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "platform/com/com.h"

namespace cvplatform::mapi {

struct InspectOptions {
  bool items = true;       // list the messages of each folder
  bool properties = true;  // with every property
  bool associated = false;  // also the associated contents
  bool whole_binary = false;  // binary values in full (else cut at 64 bytes)
};

// Writes the default store of the profile (the default profile when the
// name is empty). Needs MAPIInitialize. False, with a line saying why, when
// the profile or its store does not open.
bool DescribeProfile(const std::string& profile, std::ostream& out, const InspectOptions& options = {});

// The property set a dump names by this name ("PSETID_Appointment",
// "PS_PUBLIC_STRINGS", ...); nullopt for a name it does not use.
std::optional<GUID> PropertySetByName(std::string_view name);

// The profiles, one line each, the default one marked.
bool ListProfiles(std::ostream& out);

}  // namespace cvplatform::mapi
