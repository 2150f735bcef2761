// cvstore: looks into the message stores below $CVLINK_HOME.
//
//   cvstore                      the default profile's store, everything
//   cvstore -p NAME              another profile
//   cvstore --tree               folders only
//   cvstore --items              folders and items, no properties
//   cvstore --associated         associated contents as well
//   cvstore --whole              binary values in full (else cut at 64 bytes)
//   cvstore --profiles           the profile names
#include <cstring>
#include <iostream>
#include <string>

#include "platform/mapi/inspect.h"
#include "platform/mapi/mapix.h"

namespace {

int Usage() {
  std::cerr << "usage: cvstore [-p PROFILE] [--tree | --items] [--associated] [--whole] | --profiles\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string profile;
  cvplatform::mapi::InspectOptions options;
  bool profiles = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if ((a == "-p" || a == "--profile") && i + 1 < argc) {
      profile = argv[++i];
    } else if (a == "--tree") {
      options.items = options.properties = false;
    } else if (a == "--items") {
      options.properties = false;
    } else if (a == "--associated") {
      options.associated = true;
    } else if (a == "--whole") {
      options.whole_binary = true;
    } else if (a == "--profiles") {
      profiles = true;
    } else {
      return Usage();
    }
  }
  if (FAILED(MAPIInitialize(nullptr))) return 1;
  const bool ok = profiles ? cvplatform::mapi::ListProfiles(std::cout)
                           : cvplatform::mapi::DescribeProfile(profile, std::cout, options);
  MAPIUninitialize();
  return ok ? 0 : 1;
}
