/*
 * Turns a JSON seed into calls on a ServerState. LoadStateFile reads the file into a string and
 * LoadState parses it, then adds the parts in a fixed order: clock, directory, folders, objects.
 * The order matters, because the clock supplies the stamps of what follows and an object is
 * refused unless its folder is already there. The small readers in the unnamed namespace take a
 * place such as "objects[3]" along, so that a SeedError can say where the seed is wrong. There is
 * no rollback: what was added before an error stays in the state.
 */
#include "server/seed.h"

#include <chrono>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#ifndef CVLINK_SOURCE_DIR
// Fallback when the build defines no source directory. DemoSeedFile then yields a path relative to
// the working directory.
#define CVLINK_SOURCE_DIR "."
#endif

namespace cvtest {
namespace {

using json = nlohmann::json;

// Fields() turns the values of these names into milliseconds; other fields keep their text.
const std::set<std::string> kDateFields = {"start_date", "end_date", "until", "birthday", "anniversary",
                                           "date_completed"};

std::string Where(const std::string& part, size_t i) { return part + "[" + std::to_string(i) + "]"; }

// Takes a JSON integer as milliseconds unchanged, then tries the text as a UTC date, then as a
// number in quotes.
int64_t DateValue(const json& v, const std::string& where) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_string()) {
    // Must come before the digit test below: "2026-01-05" also consists of digits and dashes, and
    // stoll would stop at the first dash and return 2026.
    if (auto ms = ParseUtc(v.get<std::string>())) return *ms;
    std::string s = v.get<std::string>();
    if (!s.empty() && s.find_first_not_of("-0123456789") == std::string::npos) return std::stoll(s);
  }
  throw SeedError(where + ": not a date: " + v.dump());
}

// A missing key gives the fallback. Whole numbers and booleans become text, so a seed may write 1
// or "1" for the same field; null, fractions, lists and objects are refused.
std::string Text(const json& obj, const char* key, const std::string& where, std::string fallback = {}) {
  if (!obj.contains(key)) return fallback;
  const json& v = obj.at(key);
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  throw SeedError(where + "." + key + ": not a text");
}

// A missing key counts as an empty list, but one element that is not a string fails the whole
// list; numbers are not converted as they are in Text.
std::vector<std::string> Texts(const json& obj, const char* key, const std::string& where) {
  std::vector<std::string> out;
  if (!obj.contains(key)) return out;
  if (!obj.at(key).is_array()) throw SeedError(where + "." + key + ": not a list");
  for (const auto& v : obj.at(key)) {
    if (!v.is_string()) throw SeedError(where + "." + key + ": not a list of texts");
    out.push_back(v.get<std::string>());
  }
  return out;
}

// Stricter than Text and DateValue: a number in quotes is refused. The last_modified entries are
// read through here, so they need milliseconds as a plain number, not a date text.
int64_t Int(const json& obj, const char* key, const std::string& where, int64_t fallback) {
  if (!obj.contains(key)) return fallback;
  const json& v = obj.at(key);
  if (v.is_number_integer()) return v.get<int64_t>();
  throw SeedError(where + "." + key + ": not a whole number");
}

ObjectKind KindOf(const std::string& name, const std::string& where) {
  if (name == "appointment") return ObjectKind::Appointment;
  if (name == "task") return ObjectKind::Task;
  if (name == "contact") return ObjectKind::Contact;
  if (name == "distributionlist") return ObjectKind::DistributionList;
  throw SeedError(where + ".kind: unknown kind \"" + name + "\"");
}

// The "fields" object of an object or occurrence; dates converted.
std::map<std::string, std::string> Fields(const json& owner, const std::string& where) {
  std::map<std::string, std::string> out;
  if (!owner.contains("fields")) return out;
  const json& fields = owner.at("fields");
  if (!fields.is_object()) throw SeedError(where + ".fields: not an object");
  for (const auto& [name, value] : fields.items()) {
    // The state keeps field values as text, so a date ends up as digits: start_date "2026-01-05"
    // is stored as "1767571200000".
    out[name] = kDateFields.count(name) ? std::to_string(DateValue(value, where + ".fields." + name))
                                        : Text(fields, name.c_str(), where + ".fields");
  }
  return out;
}

// Returns a reference into root, so the result must not outlive root.
const json& List(const json& root, const char* key) {
  // Static because a reference to it is returned; a plain local would be gone by the time the
  // caller loops over it.
  static const json empty = json::array();
  if (!root.contains(key)) return empty;
  if (!root.at(key).is_array()) throw SeedError(std::string(key) + ": not a list");
  return root.at(key);
}

}  // namespace

std::optional<int64_t> ParseUtc(const std::string& text) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  char tail = 0;
  // The length and the spare %c together refuse trailing text: a bare date must stop after three
  // conversions.
  bool date_only = text.size() == 10 && std::sscanf(text.c_str(), "%4d-%2d-%2d%c", &y, &mo, &d, &tail) == 3;
  // Here the seventh conversion has to succeed and be the Z, so a time without a zone mark is
  // refused.
  bool full = text.size() == 20 && std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &s,
                                               &tail) == 7 && tail == 'Z';
  if (!date_only && !full) return std::nullopt;
  using namespace std::chrono;
  year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // ok() knows month lengths and leap years, so 2026-02-30 gives nullopt instead of rolling over
  // into March. A leap second (60) is refused as well.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return std::nullopt;
  auto t = sys_days(ymd) + hours(h) + minutes(mi) + seconds(s);
  return duration_cast<milliseconds>(t.time_since_epoch()).count();
}

void LoadState(ServerState& state, const std::string& json_text) {
  json root;
  try {
    root = json::parse(json_text);
  } catch (const json::exception& e) {
    throw SeedError(std::string("not JSON: ") + e.what());
  }
  if (!root.is_object()) throw SeedError("the seed is not a JSON object");
  // Taken after parsing and held to the end, so the load is one step for other threads that lock.
  // The state's methods lock again themselves, which their recursive mutex allows.
  std::lock_guard lock(state.Mutex());
  // Has to come first: entries without last_modified are stamped by Touch() from this clock.
  // Without a "clock" the state keeps the one it has.
  if (root.contains("clock")) state.SetClock(DateValue(root.at("clock"), "clock"));

  const json& users = List(root, "users");
  for (size_t i = 0; i < users.size(); ++i) {
    const json& u = users[i];
    std::string w = Where("users", i);
    DirUser d;
    d.uid = Text(u, "uid", w);
    // The uid is the key of the user map, so an empty one is refused.
    if (d.uid.empty()) throw SeedError(w + ": uid missing");
    d.password = Text(u, "password", w);
    d.forename = Text(u, "forename", w);
    d.surename = Text(u, "surename", w);
    d.mail = Text(u, "mail", w);
    d.groups = Texts(u, "groups", w);
    // 0 stands for "not named" and makes AddUser choose the stamp; the other last_modified reads
    // work the same way.
    d.last_modified = Int(u, "last_modified", w, 0);
    state.AddUser(std::move(d));
  }
  // The users are in place by now, so AddGroup can enter the group in the users it names.
  const json& groups = List(root, "groups");
  for (size_t i = 0; i < groups.size(); ++i) {
    std::string w = Where("groups", i);
    DirGroup g;
    g.uid = Text(groups[i], "uid", w);
    g.members = Texts(groups[i], "members", w);
    g.last_modified = Int(groups[i], "last_modified", w, 0);
    state.AddGroup(std::move(g));
  }
  const json& resources = List(root, "resources");
  for (size_t i = 0; i < resources.size(); ++i) {
    std::string w = Where("resources", i);
    state.AddResource({Text(resources[i], "uid", w), Int(resources[i], "last_modified", w, 0)});
  }
  const json& rgroups = List(root, "resourcegroups");
  for (size_t i = 0; i < rgroups.size(); ++i) {
    std::string w = Where("resourcegroups", i);
    state.AddResourceGroup(
        {Text(rgroups[i], "uid", w), Texts(rgroups[i], "members", w), Int(rgroups[i], "last_modified", w, 0)});
  }
  if (root.contains("sieve")) {
    if (!root.at("sieve").is_object()) throw SeedError("sieve: not an object");
    for (const auto& [uid, names] : root.at("sieve").items()) {
      std::vector<std::string> list;
      for (const auto& n : names) list.push_back(n.get<std::string>());
      state.SetSieveScripts(uid, list);
    }
  }

  const json& folders = List(root, "folders");
  for (size_t i = 0; i < folders.size(); ++i) {
    const json& f = folders[i];
    std::string w = Where("folders", i);
    ServerFolder sf;
    sf.id = Int(f, "id", w, 0);
    sf.parent = Int(f, "parent", w, kPrivateRoot);
    // A parent must be a built-in folder or stand earlier in the list than its children.
    if (!state.Folder(sf.parent)) throw SeedError(w + ".parent: no folder " + std::to_string(sf.parent));
    // AddFolder would silently replace a folder with the same id. Id 0 is exempt because it asks
    // for a free one.
    if (sf.id && state.Folder(sf.id)) throw SeedError(w + ".id: folder " + std::to_string(sf.id) + " exists");
    // Left empty, the type is taken from the parent by AddFolder.
    sf.type = Text(f, "type", w);
    sf.module = Text(f, "module", w, "unbound");
    sf.title = Text(f, "title", w);
    sf.owner = Text(f, "owner", w);
    sf.default_folder = f.value("default", false);
    sf.last_modified = Int(f, "last_modified", w, 0);
    // A "permissions" key, even with an empty list, replaces the full-rights entry that the owner
    // gets otherwise.
    if (f.contains("permissions")) {
      for (const auto& p : f.at("permissions")) {
        Permission perm;
        perm.kind = Text(p, "kind", w);
        perm.entity = Text(p, "entity", w);
        perm.folder = static_cast<int>(Int(p, "folder", w, 0));
        perm.read = static_cast<int>(Int(p, "read", w, 0));
        perm.write = static_cast<int>(Int(p, "write", w, 0));
        perm.del = static_cast<int>(Int(p, "delete", w, 0));
        sf.permissions.push_back(std::move(perm));
      }
    } else if (!sf.owner.empty()) {
      sf.permissions.push_back({"admin_user", sf.owner, kRightAdmin, kRightAdmin, kRightAdmin, kRightAdmin});
    }
    state.AddFolder(std::move(sf));
  }

  const json& objects = List(root, "objects");
  for (size_t i = 0; i < objects.size(); ++i) {
    const json& o = objects[i];
    std::string w = Where("objects", i);
    ServerObject so;
    so.id = Int(o, "id", w, 0);
    so.folder = Int(o, "folder", w, 0);
    if (!state.Folder(so.folder)) throw SeedError(w + ".folder: no folder " + std::to_string(so.folder));
    if (so.id && state.Object(so.id)) throw SeedError(w + ".id: object " + std::to_string(so.id) + " exists");
    so.kind = KindOf(Text(o, "kind", w, "contact"), w);
    // The folder was found above and the lock is still held, so the dereference cannot hit an
    // empty optional.
    so.created_by = Text(o, "created_by", w, state.Folder(so.folder)->owner);
    so.last_modified = Int(o, "last_modified", w, 0);
    so.fields = Fields(o, w);
    if (o.contains("participants")) {
      // Set for an empty list too, which keeps "no participants" apart from "not mentioned".
      so.has_participants = true;
      for (const auto& p : o.at("participants"))
        so.participants.push_back({Text(p, "tag", w, "user"), Text(p, "text", w), Text(p, "confirm", w)});
    }
    if (o.contains("members")) {
      for (const auto& m : o.at("members"))
        so.members.push_back(
            {Text(m, "address", w), Text(m, "displayname", w), Text(m, "emailfield", w, "0"), Text(m, "id", w, "0")});
    }
    // The returned id matters when the seed gave none: occurrences and attachments below are tied
    // to it.
    int64_t id = state.AddObject(std::move(so));
    if (o.contains("occurrences")) {
      for (const auto& occ : o.at("occurrences")) {
        if (!occ.contains("date")) throw SeedError(w + ".occurrences: date missing");
        // ModifyOccurrence returns 0 unless the object is a series master, which AddObject makes
        // of an appointment with a recurrence_type.
        if (!state.ModifyOccurrence(id, DateValue(occ.at("date"), w + ".occurrences.date"),
                                    Fields(occ, w + ".occurrences")))
          throw SeedError(w + ".occurrences: the object is no series");
      }
    }
    // Runs after the changes, so a date listed in both places ends up deleted.
    if (o.contains("deleted_occurrences")) {
      for (const auto& d : o.at("deleted_occurrences"))
        if (!state.DeleteOccurrence(id, DateValue(d, w + ".deleted_occurrences")))
          throw SeedError(w + ".deleted_occurrences: the object is no series");
    }
    if (o.contains("attachments")) {
      for (const auto& a : o.at("attachments")) {
        ServerAttachment sa;
        sa.module = ModuleOf(state.Object(id)->kind);
        sa.target = id;
        sa.name = Text(a, "name", w + ".attachments");
        sa.data = Text(a, "data", w + ".attachments");
        state.AddAttachment(std::move(sa));
      }
    }
  }
}

void LoadStateFile(ServerState& state, const std::filesystem::path& file) {
  // Binary mode hands the bytes to the parser without newline conversion.
  std::ifstream in(file, std::ios::binary);
  if (!in) throw SeedError("cannot read " + file.string());
  std::stringstream text;
  text << in.rdbuf();
  LoadState(state, text.str());
}

std::filesystem::path DemoSeedFile() {
  return std::filesystem::path(CVLINK_SOURCE_DIR) / "tests" / "server" / "seeds" / "demo.json";
}

void SeedDemo(ServerState& state) { LoadStateFile(state, DemoSeedFile()); }

}  // namespace cvtest
