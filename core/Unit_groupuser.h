// The directory cache: the server's users, groups, resources and resource
// groups as the directory load last wrote them, kept below the settings key of
// the current user in the subkey "groupuser". It is used like a sectioned
// settings file: each section is a subkey, each entry a string value of it,
// named by its identifier (names ignore case, entries keep the order they were
// first written in).
//
// No lock: every operation is one or a few registry calls and each call is
// atomic, so a reader sees a value either whole or not at all. While a load is
// writing, a reader may see a user's name before the user's mail address, or
// an empty section right after a full load erased it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/registry/registry.h"

class TGroupUser {
 public:
  // Sections and the entries of "Info".
  static constexpr std::string_view kUsers = "users";                    // user id -> group ids joined by ","
  static constexpr std::string_view kUsersName = "users_name";           // user id -> display name
  static constexpr std::string_view kUsersMail = "users_mail";           // user id -> mail address
  static constexpr std::string_view kGroups = "groups";                  // group id -> member ids joined by ","
  static constexpr std::string_view kResource = "resource";              // resource id -> ""
  static constexpr std::string_view kResourceGroups = "resourcegroups";  // resource-group id -> resource ids
  static constexpr std::string_view kInfo = "Info";                      // never erased
  static constexpr std::string_view kDomain = "Domain";
  static constexpr std::string_view kLastUpdate = "LastUpdate";

  // Opens the store and keeps it open while the object lives, so that a
  // load's many writes share one open store; keys missing there are created
  // on the first write.
  TGroupUser();
  ~TGroupUser();
  TGroupUser(const TGroupUser&) = delete;
  TGroupUser& operator=(const TGroupUser&) = delete;

  // Readers give "" for a missing section or identifier.
  std::string GetUserName(std::string_view user_id) const;
  std::string GetUserMail(std::string_view user_id) const;
  std::string GetDomain() const;
  // The first user id of "users_name", in the store's order, whose display
  // name equals name exactly (letter case counts); "" when none.
  std::string FindUserByName(std::string_view name) const;
  // The first user id of "users_mail" whose mail address equals mail,
  // letter case ignored; "" when none.
  std::string FindUserByMail(std::string_view mail) const;
  // Whether one of the group ids listed for the user equals group_id, letter
  // case ignored.
  bool IsUserInGroup(std::string_view user_id, std::string_view group_id) const;
  // Whether a folder's permission text makes the user its administrator:
  // an admin_user entry naming them, or an admin_group entry of one of their
  // groups. Entries that cannot be read count for nothing.
  bool IsAdministrator(std::string_view user_id, std::string_view permissions) const;
  // Replaces the list's contents with one "<user id>=<display name>" line per
  // entry of "users_name".
  void ReadUserNames(std::vector<std::string>& list) const;
  // Replaces the list's contents with the group ids of "groups".
  void ReadGroups(std::vector<std::string>& list) const;

  // Writes one value, creating what is missing; false when the store cannot
  // be written.
  bool WriteValue(std::string_view section, std::string_view ident, std::string_view value);
  // Writes the values of one section in order, all in one registry call
  // (all of them or none); false when the store cannot be written.
  bool WriteValues(std::string_view section, const std::vector<std::pair<std::string, std::string>>& values);
  // The section's identifiers and values in the store's order; empty for a
  // missing section.
  std::vector<std::pair<std::string, std::string>> ReadSection(std::string_view section) const;
  // Removes a section with all its values; true also when it was absent.
  bool EraseSection(std::string_view section);

  // Appends the pieces of text between occurrences of the first character of
  // separator, empty pieces included; nothing when list is null or text or
  // separator is empty (the permission text's splitting).
  static void SplitString(std::string_view text, std::string_view separator, std::vector<std::string>* list);

 private:
  std::string ReadValue(std::string_view section, std::string_view ident) const;

  std::string key_;  // the store's key path below the current user's hive
  // The store's own key, held open (empty when the hive cannot be opened).
  std::optional<cvplatform::registry::Key> store_;
};
