// The profile registry: profile names, their message stores and profile
// sections, in DataHome()/mapi/profiles.db. A profile's files live in a
// folder named after its number, never after its name.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/mapi/detail/props.h"
#include "platform/mapi/detail/store.h"

namespace cvplatform::mapi::detail {

struct ProfileInfo {
  int64_t id = 0;
  std::string name;
  bool is_default = false;
};

struct StoreInfo {
  int64_t id = 0;
  Uid uid{};
  std::string display_name;
  bool is_default = false;
  std::filesystem::path file;
};

class Profiles {
 public:
  static std::vector<ProfileInfo> List();
  // Case-insensitive (ASCII) like the platform's profile names.
  static std::optional<ProfileInfo> Find(const std::string& name);
  static std::optional<ProfileInfo> Default();
  // A new profile with a new default store; MAPI_E_COLLISION when the name
  // is taken.
  static HRESULT Create(const std::string& name);
  static HRESULT Delete(const std::string& name);
  static HRESULT SetDefault(const std::string& name);

  static std::vector<StoreInfo> Stores(int64_t profile);

  static HRESULT LoadSection(int64_t profile, const MAPIUID& uid, PropMap* props);
  static HRESULT WriteSection(int64_t profile, const MAPIUID& uid, const PropMap& set, const std::vector<ULONG>& remove);
};

}  // namespace cvplatform::mapi::detail
