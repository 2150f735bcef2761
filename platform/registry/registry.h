// Settings hives: the stand-in for the registry. Keys are paths of
// case-insensitive names separated by "\"; values are strings with
// case-insensitive names, enumerated in the order they were first written.
// Key paths are data: they never become file paths.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cvplatform::registry {

enum class Hive {
  CurrentUser,   // $CVLINK_HOME/registry/user.db
  LocalMachine,  // $CVLINK_MACHINE_REGISTRY or /etc/cvlink/machine.db, read-only
};

// The file behind a hive, resolved afresh on every call.
std::filesystem::path HiveFile(Hive hive);

class HiveDb;

class Key {
 public:
  // Opens the key below the hive's root. With create, missing keys are made
  // (never in the read-only machine hive). nullopt when the hive or the key
  // cannot be opened.
  static std::optional<Key> Open(Hive hive, std::string_view path, bool create);
  // Opens a key of a hive file given directly, writable; used to set up the
  // machine hive (administration, tests).
  static std::optional<Key> OpenFile(const std::filesystem::path& file, std::string_view path, bool create);

  const std::string& path() const { return path_; }

  std::optional<std::string> ReadString(std::string_view name) const;
  bool WriteString(std::string_view name, std::string_view value);
  // Writes the values in order in one transaction: all of them or, on
  // failure, none.
  bool WriteStrings(const std::vector<std::pair<std::string, std::string>>& values);
  bool DeleteValue(std::string_view name);
  bool ValueExists(std::string_view name) const { return ReadString(name).has_value(); }
  // Names and values in insertion order; a rewritten value keeps its place.
  std::vector<std::string> ValueNames() const;
  std::vector<std::pair<std::string, std::string>> Values() const;
  std::vector<std::string> SubKeyNames() const;
  bool SubKeyExists(std::string_view name) const;
  // Removes a subkey with everything below it; true also when it was absent.
  bool DeleteSubKey(std::string_view name);

 private:
  static std::optional<Key> OpenIn(std::shared_ptr<HiveDb> hive, std::string_view path, bool create,
                                   bool writable);
  Key(std::shared_ptr<HiveDb> db, std::string path, bool writable)
      : db_(std::move(db)), path_(std::move(path)), writable_(writable) {}
  std::shared_ptr<HiveDb> db_;
  std::string path_;  // normalised: names joined by "\", no empty names
  bool writable_;
};

// Tells whether a hive may have changed: two stamps of a hive differ when
// anything was written to it in between, by this process or another.
struct ChangeStamp {
  uint64_t hive = 0;  // which opening of the hive file
  uint64_t writes = 0;
  int64_t data_version = 0;
  bool operator==(const ChangeStamp&) const = default;
};
// The hive's stamp now; nullopt when the hive cannot be opened.
std::optional<ChangeStamp> HiveChangeStamp(Hive hive);

// Joins and normalises key path pieces ("a\\b\\", "c" -> "a\\b\\c").
std::string JoinKeyPath(std::string_view a, std::string_view b);

}  // namespace cvplatform::registry
