/*
 * Reads and writes the directory cache as string values in registry subkeys of one key in the
 * current user's hive. Each operation opens the key it needs afresh and keeps no values in the
 * object, so a lookup sees what the registry holds at that moment. The searches by name or mail
 * walk a whole section through ReadSection. IsAdministrator combines the entries of a permission
 * text with the group lists stored per user.
 */
#include "core/Unit_groupuser.h"

#include <algorithm>
#include <stdexcept>

#include "core/TRegs.h"
#include "core/Unit_Permissionparser.h"
#include "platform/common/text.h"

using cvplatform::registry::Hive;
using cvplatform::registry::JoinKeyPath;
using cvplatform::registry::Key;

// key_ has to be declared before store_ in the class: members are initialised in that order, and
// opening the store reads key_.
TGroupUser::TGroupUser()
    : key_(JoinKeyPath(kSettingsKey, kRegGroupUserKey)), store_(Key::Open(Hive::CurrentUser, key_, true)) {}

TGroupUser::~TGroupUser() = default;

std::string TGroupUser::ReadValue(std::string_view section, std::string_view ident) const {
  auto key = Key::Open(Hive::CurrentUser, JoinKeyPath(key_, section), false);
  // A missing section and a missing value both end as "", so callers cannot tell them from a
  // stored empty value.
  if (!key) return {};
  return key->ReadString(ident).value_or(std::string());
}

std::vector<std::pair<std::string, std::string>> TGroupUser::ReadSection(std::string_view section) const {
  auto key = Key::Open(Hive::CurrentUser, JoinKeyPath(key_, section), false);
  if (!key) return {};
  return key->Values();
}

std::string TGroupUser::GetUserName(std::string_view user_id) const { return ReadValue(kUsersName, user_id); }

std::string TGroupUser::GetUserMail(std::string_view user_id) const { return ReadValue(kUsersMail, user_id); }

std::string TGroupUser::GetDomain() const { return ReadValue(kInfo, kDomain); }

std::string TGroupUser::FindUserByName(std::string_view name) const {
  for (auto& [ident, value] : ReadSection(kUsersName))
    if (value == name) return ident;
  return {};
}

std::string TGroupUser::FindUserByMail(std::string_view mail) const {
  // An empty address would otherwise match the first user stored without one.
  if (mail.empty()) return {};
  for (auto& [ident, value] : ReadSection(kUsersMail))
    if (cvplatform::SameTextIgnoringCase(value, mail)) return ident;
  return {};
}

bool TGroupUser::IsUserInGroup(std::string_view user_id, std::string_view group_id) const {
  const std::string groups = ReadValue(kUsers, user_id);
  if (groups.empty()) return false;
  std::vector<std::string> pieces;
  SplitString(groups, ",", &pieces);
  // Whole pieces are compared: with "g1,g12" stored, "g1" and "G12" match but "g2" does not.
  return std::ranges::any_of(pieces,
                             [&](const std::string& piece) { return cvplatform::SameTextIgnoringCase(piece, group_id); });
}

// Only the kind and the entity decide; the four rights are read but not used. For
// "group:0:2:2:0:g3#admin_group:0:0:0:0:g3" the first entry is passed over, and the second gives
// true for a user whose stored groups are "g1,g3". An empty text has no entries and gives false.
bool TGroupUser::IsAdministrator(std::string_view user_id, std::string_view permissions) const {
  const TPermissions entries = TPermissions::CreateFromText(permissions);
  for (int32_t i = 0; i <= entries.LastIndex(); ++i) {
    std::string kind, folder, read, write, del, entity;
    try {
      entries.GetEntry(i, kind, folder, read, write, del, entity);
    } catch (const std::exception&) {
      // GetEntry throws for an entry with fewer than six fields; skipping it lets later entries
      // still count.
      continue;
    }
    if ((kind == "admin_user" && entity == user_id) || (kind == "admin_group" && IsUserInGroup(user_id, entity)))
      return true;
  }
  return false;
}

void TGroupUser::ReadUserNames(std::vector<std::string>& list) const {
  list.clear();
  for (auto& [ident, value] : ReadSection(kUsersName)) list.push_back(ident + "=" + value);
}

void TGroupUser::ReadGroups(std::vector<std::string>& list) const {
  list.clear();
  for (auto& [ident, value] : ReadSection(kGroups)) list.push_back(ident);
}

bool TGroupUser::WriteValue(std::string_view section, std::string_view ident, std::string_view value) {
  auto key = Key::Open(Hive::CurrentUser, JoinKeyPath(key_, section), true);
  return key && key->WriteString(ident, value);
}

bool TGroupUser::WriteValues(std::string_view section,
                             const std::vector<std::pair<std::string, std::string>>& values) {
  // Returning before the open keeps an empty list from creating the section's key.
  if (values.empty()) return true;
  auto key = Key::Open(Hive::CurrentUser, JoinKeyPath(key_, section), true);
  return key && key->WriteStrings(values);
}

bool TGroupUser::EraseSection(std::string_view section) {
  // Opened without creating: when there is no store there is no section to remove, which counts as
  // success.
  auto key = Key::Open(Hive::CurrentUser, key_, false);
  return !key || key->DeleteSubKey(section);
}

void TGroupUser::SplitString(std::string_view text, std::string_view separator, std::vector<std::string>* list) {
  TPermissions::SplitString(text, separator, list);
}
