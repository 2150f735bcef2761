/*
 * Keeps a groupware server's data in memory: a directory of users and groups, a folder tree,
 * objects with series and attachments, and the rights on folders. Methods guard the data with one
 * recursive mutex, so they can call each other while holding it. Changes to folders and objects
 * take their stamp from Touch(), which moves past stamps reported through Handed(), so a query for
 * later changes finds them. Deletions and moves leave tombstones. Stored objects are replaced by
 * changed copies instead of being edited, so an ObjectRef given out earlier keeps its contents.
 */
#include "server/server_state.h"

#include <algorithm>

#include "platform/common/clock.h"

namespace cvtest {
namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

// Rounds down, also before 1970: 1234 becomes 1000 and -1 becomes -1000. The inner + 1000 is
// needed because % keeps the sign of a negative value.
Stamp WholeSeconds(Stamp ms) { return ms - ((ms % 1000) + 1000) % 1000; }

// Treats the ids from kPrivateRoot to kAddressBookRoot as one range, so any id placed between them
// counts as a root, which cannot be changed or deleted.
bool IsRoot(int64_t id) { return id >= kPrivateRoot && id <= kAddressBookRoot; }


// Called when an id is added again, so that it is not reported as deleted while it exists. The
// kind is compared too, because a seed may give a folder and an object the same number.
void DropTombstone(ServerState::Data& d, int64_t id, bool is_folder) {
  std::erase_if(d.tombstones, [&](const Tombstone& t) { return t.id == id && t.is_folder == is_folder; });
}

// Puts a copy of the object with that stamp in its place.
void SetLastModified(ObjectRef& object, Stamp stamp) {
  // Readers may still hold the old ObjectRef outside the lock, hence a copy instead of an edit.
  auto changed = std::make_shared<ServerObject>(*object);
  changed->last_modified = stamp;
  object = std::move(changed);
}

}  // namespace

// These fields describe how a series repeats. ModifyOccurrence leaves them out when it copies the
// series into a single occurrence.
bool IsPatternField(const std::string& name) {
  return name == "days" || name == "recurrence_type" || name == "interval" || name == "month" ||
         name == "day_in_month" || name == "until";
}

const char* KindName(ObjectKind kind) {
  switch (kind) {
    case ObjectKind::Appointment:
      return "appointment";
    case ObjectKind::Task:
      return "task";
    case ObjectKind::Contact:
      return "contact";
    case ObjectKind::DistributionList:
      return "distributionlist";
  }
  return "";
}

// Days are UTC days, not local ones.
bool SameDay(Stamp a, Stamp b) {
  constexpr Stamp kDay = 86'400'000;
  // Division rounds toward zero, so a negative time with a remainder needs one day less: -1 gives
  // day -1 and 0 gives day 0. Without this the days before and after 1970 began would be one.
  auto day = [](Stamp t) { return t / kDay - (t % kDay < 0 ? 1 : 0); };
  return day(a) == day(b);
}

// Distribution lists have no module number of their own here and give 0.
int ModuleOf(ObjectKind kind) {
  switch (kind) {
    case ObjectKind::Appointment:
      return kModuleAppointment;
    case ObjectKind::Task:
      return kModuleTask;
    case ObjectKind::Contact:
      return kModuleContact;
    case ObjectKind::DistributionList:
      return 0;
  }
  return 0;
}

ServerState::ServerState() : d_(std::make_unique<Data>()) {
  // Writes to the map directly instead of through AddFolder, so the roots get no stamp from
  // Touch().
  auto root = [&](int64_t id, const char* type, const char* title, int64_t parent) {
    ServerFolder f;
    f.id = id;
    f.parent = parent;
    f.type = type;
    f.module = "unbound";
    f.title = title;
    d_->folders[id] = f;
  };
  root(kPrivateRoot, "private", "private", 0);
  root(kPublicRoot, "public", "public", 0);
  root(kSharedRoot, "shared", "shared", 0);
  root(kAddressBookRoot, "globaladdressbook", "system", 0);
  ServerFolder gab;
  gab.id = kGlobalAddressBook;
  gab.parent = kAddressBookRoot;
  gab.type = "globaladdressbook";
  gab.module = "contact";
  gab.title = "Global Address Book";
  gab.last_modified = gab.created = d_->manual_now;
  d_->folders[gab.id] = gab;
}

ServerState::~ServerState() = default;

// --- clock -------------------------------------------------------------------

void ServerState::UseRealClock() {
  Lock l(mu_);
  d_->real_clock = true;
}

// Also leaves real-clock mode. The clock may be set back: the handed mark stays, so Touch() still
// gives stamps beyond it unless same-second changes are on.
void ServerState::SetClock(Stamp now) {
  Lock l(mu_);
  d_->real_clock = false;
  d_->manual_now = now;
}

void ServerState::Advance(int64_t ms) {
  Lock l(mu_);
  // The real clock cannot be moved, so the call has no effect in that mode.
  if (d_->real_clock) return;
  d_->manual_now += ms;
}

// Cut to whole seconds, so advancing a manual clock from 5000 to 5900 leaves Now() at 5000.
Stamp ServerState::Now() const {
  Lock l(mu_);
  return WholeSeconds(d_->real_clock ? cvplatform::WallClockUnixMs() : d_->manual_now);
}

// Gives the stamp for a change. If 5000 was handed out and the clock still says 5000, the result
// is 6000, so a client asking for changes after 5000 will find it. Touch() does not raise the
// handed mark itself: further changes at the same clock time get 6000 too, until Handed() reports
// that stamp.
Stamp ServerState::Touch() {
  Lock l(mu_);
  Stamp s = Now();
  // In this mode a change may share the second of the last handed stamp, but it is still not dated
  // before it.
  if (d_->same_second)
    s = std::max(s, d_->handed);
  else if (s <= d_->handed)
    s = d_->handed + 1000;
  d_->last_touch = std::max(d_->last_touch, s);
  return s;
}

void ServerState::SetSameSecondChanges(bool on) {
  Lock l(mu_);
  d_->same_second = on;
}

void ServerState::Handed(Stamp stamp) {
  Lock l(mu_);
  // The mark only rises; reporting an older stamp has no effect.
  d_->handed = std::max(d_->handed, stamp);
}

int64_t ServerState::NextId() {
  // Folders and objects draw from one counter, and numbers already used by either are skipped,
  // since seeds may choose their own ids.
  Lock l(mu_);
  while (d_->folders.count(d_->next_id) || d_->objects.count(d_->next_id)) ++d_->next_id;
  return d_->next_id++;
}

// --- directory -----------------------------------------------------------------

void ServerState::AddUser(DirUser user) {
  Lock l(mu_);
  if (!user.last_modified) user.last_modified = Touch();
  // Membership is kept on both sides. Groups already known get the uid, once; an unknown group
  // stays just in the user's own list.
  for (const auto& g : user.groups) {
    auto it = d_->groups.find(g);
    if (it != d_->groups.end() &&
        std::find(it->second.members.begin(), it->second.members.end(), user.uid) == it->second.members.end())
      it->second.members.push_back(user.uid);
  }
  d_->users[user.uid] = std::move(user);
}

void ServerState::AddGroup(DirGroup group) {
  Lock l(mu_);
  if (!group.last_modified) group.last_modified = Touch();
  // The mirror of AddUser: users already known get the group in their list, while unknown members
  // remain as names in the group.
  for (const auto& m : group.members) {
    auto it = d_->users.find(m);
    if (it != d_->users.end() &&
        std::find(it->second.groups.begin(), it->second.groups.end(), group.uid) == it->second.groups.end())
      it->second.groups.push_back(group.uid);
  }
  d_->groups[group.uid] = std::move(group);
}

void ServerState::AddResource(DirResource resource) {
  Lock l(mu_);
  if (!resource.last_modified) resource.last_modified = Touch();
  d_->resources[resource.uid] = std::move(resource);
}

void ServerState::AddResourceGroup(DirResourceGroup group) {
  Lock l(mu_);
  if (!group.last_modified) group.last_modified = Touch();
  d_->resource_groups[group.uid] = std::move(group);
}

bool ServerState::UpdateUser(const std::string& uid, const std::function<void(DirUser&)>& change) {
  Lock l(mu_);
  auto it = d_->users.find(uid);
  if (it == d_->users.end()) return false;
  // The callback edits the stored record in place with the lock held; the stamp is set afterwards
  // and overrides one set by the callback.
  change(it->second);
  it->second.last_modified = Touch();
  return true;
}

// Returns a copy, so the caller can read it after the lock is released, but changes to it do not
// reach the state.
std::optional<DirUser> ServerState::User(const std::string& uid) const {
  Lock l(mu_);
  auto it = d_->users.find(uid);
  if (it == d_->users.end()) return std::nullopt;
  return it->second;
}

std::vector<DirUser> ServerState::Users() const {
  Lock l(mu_);
  std::vector<DirUser> out;
  for (const auto& [k, v] : d_->users) out.push_back(v);
  return out;
}

std::vector<DirGroup> ServerState::Groups() const {
  Lock l(mu_);
  std::vector<DirGroup> out;
  for (const auto& [k, v] : d_->groups) out.push_back(v);
  return out;
}

std::vector<DirResource> ServerState::Resources() const {
  Lock l(mu_);
  std::vector<DirResource> out;
  for (const auto& [k, v] : d_->resources) out.push_back(v);
  return out;
}

std::vector<DirResourceGroup> ServerState::ResourceGroups() const {
  Lock l(mu_);
  std::vector<DirResourceGroup> out;
  for (const auto& [k, v] : d_->resource_groups) out.push_back(v);
  return out;
}

// A user with no stored password cannot log in, not even with an empty one.
bool ServerState::CheckPassword(const std::string& uid, const std::string& password) const {
  Lock l(mu_);
  auto it = d_->users.find(uid);
  return it != d_->users.end() && !it->second.password.empty() && it->second.password == password;
}

// Leaves last_modified alone, unlike UpdateUser, so a new password does not show up as a directory
// change.
bool ServerState::SetPassword(const std::string& uid, const std::string& password) {
  Lock l(mu_);
  auto it = d_->users.find(uid);
  if (it == d_->users.end()) return false;
  it->second.password = password;
  return true;
}

void ServerState::SetSieveScripts(const std::string& uid, std::vector<std::string> names) {
  Lock l(mu_);
  d_->sieve[uid] = std::move(names);
}

std::vector<std::string> ServerState::SieveScripts(const std::string& uid) const {
  Lock l(mu_);
  auto it = d_->sieve.find(uid);
  return it == d_->sieve.end() ? std::vector<std::string>{} : it->second;
}

// --- folders ---------------------------------------------------------------------

int64_t ServerState::AddFolder(ServerFolder folder) {
  Lock l(mu_);
  if (!folder.id) folder.id = NextId();
  // A new folder takes its parent's type, so one below the public root becomes "public". "shared"
  // is turned into "private" because it is how FolderAs shows a private folder to other users. An
  // unknown parent gives "private" too.
  if (folder.type.empty()) {
    auto p = d_->folders.find(folder.parent);
    folder.type = p == d_->folders.end() ? "private" : p->second.type;
    if (folder.type == "shared") folder.type = "private";
  }
  if (folder.module.empty()) folder.module = "unbound";
  if (!folder.last_modified) folder.last_modified = Touch();
  // Follows the stamp line above, so a folder without a creation time gets the same time for both.
  if (!folder.created) folder.created = folder.last_modified;
  DropTombstone(*d_, folder.id, true);
  int64_t id = folder.id;
  d_->folders[id] = std::move(folder);
  return id;
}

bool ServerState::UpdateFolder(int64_t id, const std::function<void(ServerFolder&)>& change) {
  Lock l(mu_);
  auto it = d_->folders.find(id);
  if (it == d_->folders.end() || IsRoot(id)) return false;
  change(it->second);
  // The map key does not change, so an id altered by the callback is put back.
  it->second.id = id;
  it->second.last_modified = Touch();
  return true;
}

bool ServerState::RenameFolder(int64_t id, const std::string& title) {
  return UpdateFolder(id, [&](ServerFolder& f) { f.title = title; });
}

bool ServerState::MoveFolder(int64_t id, int64_t new_parent) {
  Lock l(mu_);
  if (!d_->folders.count(new_parent)) return false;
  // Climbs from the new parent to the top, where the parent is 0. With folder 30 inside 20, moving
  // 20 into 30 visits 30, then 20, and is refused; otherwise the two would form a loop cut off
  // from the tree. Moving a folder into itself fails at the first step.
  for (int64_t p = new_parent; p; p = d_->folders.count(p) ? d_->folders[p].parent : 0)
    if (p == id) return false;  // into its own subtree
  return UpdateFolder(id, [&](ServerFolder& f) { f.parent = new_parent; });
}

// Works from the bottom up: subfolders, then the objects held here, then the folder, with a
// tombstone for each.
bool ServerState::DeleteFolder(int64_t id) {
  Lock l(mu_);
  auto it = d_->folders.find(id);
  if (it == d_->folders.end() || IsRoot(id)) return false;
  // The ids are collected first because the recursive calls erase from the map being walked.
  std::vector<int64_t> children;
  for (const auto& [fid, f] : d_->folders)
    if (f.parent == id) children.push_back(fid);
  for (int64_t c : children) DeleteFolder(c);
  // Copied for the same reason: DeleteObject takes ids out of this very set.
  std::vector<int64_t> objects;
  if (auto held = d_->folder_objects.find(id); held != d_->folder_objects.end())
    objects.assign(held->second.begin(), held->second.end());
  for (int64_t o : objects) DeleteObject(o);
  Stamp s = Touch();
  // Has to precede the erase, since parent and owner are read from the folder.
  d_->tombstones.push_back({id, it->second.parent, true, s, it->second.owner});
  d_->folders.erase(id);
  return true;
}

std::optional<ServerFolder> ServerState::Folder(int64_t id) const {
  Lock l(mu_);
  auto it = d_->folders.find(id);
  if (it == d_->folders.end()) return std::nullopt;
  return it->second;
}

std::vector<ServerFolder> ServerState::Folders() const {
  Lock l(mu_);
  std::vector<ServerFolder> out;
  for (const auto& [id, f] : d_->folders)
    if (!IsRoot(id)) out.push_back(f);
  return out;
}

// Decides in order: roots, global address book, owner, then the permission entries. The first
// three return at once, so entries on such folders have no effect on the result. An unknown folder
// gives the default Rights.
Rights ServerState::RightsOf(const std::string& user, int64_t folder) const {
  Lock l(mu_);
  Rights r;
  auto it = d_->folders.find(folder);
  if (it == d_->folders.end()) return r;
  const ServerFolder& f = it->second;
  if (IsRoot(folder)) {
    // Every user keeps a private tree; the roots hold no objects.
    if (folder == kPrivateRoot) r.folder = kRightOwner;
    return r;
  }
  // The same for everybody; whether the user exists is not checked.
  if (f.type == "globaladdressbook") {
    r.folder = kRightOwn;
    r.read = kRightAll;
    return r;
  }
  // The test for an empty name keeps an anonymous caller from matching a folder that has no owner.
  if (!user.empty() && f.owner == user) {
    r = {kRightAdmin, kRightAdmin, kRightAdmin, kRightAdmin, true};
    return r;
  }
  auto user_it = d_->users.find(user);
  // Either side is enough: the group in the user's list or the user in the group's list.
  auto in_group = [&](const std::string& g) {
    if (user_it != d_->users.end()) {
      const auto& gs = user_it->second.groups;
      if (std::find(gs.begin(), gs.end(), g) != gs.end()) return true;
    }
    auto git = d_->groups.find(g);
    return git != d_->groups.end() &&
           std::find(git->second.members.begin(), git->second.members.end(), user) != git->second.members.end();
  };
  for (const auto& p : f.permissions) {
    bool group_kind = p.kind == "group" || p.kind == "admin_group" || p.kind == "share_group";
    bool match = group_kind ? in_group(p.entity) : p.entity == user;
    if (!match) continue;
    // Matching entries add up, right by right. If a user's own entry gives read 128 and write 0
    // and a group's gives read 0 and write 128, the user has 128 for both.
    r.folder = std::max(r.folder, p.folder);
    r.read = std::max(r.read, p.read);
    r.write = std::max(r.write, p.write);
    r.del = std::max(r.del, p.del);
    // Admin status comes from the kind of entry, not from the numbers in it.
    if (p.kind == "admin_user" || p.kind == "admin_group") r.admin = true;
  }
  return r;
}

// The folder as this user sees it, or nullopt when it is a root, unknown or not visible to the
// user. The changes are made to a copy; the stored folder keeps its type and parent.
std::optional<ServerFolder> ServerState::FolderAs(int64_t id, const std::string& user) const {
  Lock l(mu_);
  if (IsRoot(id)) return std::nullopt;
  auto it = d_->folders.find(id);
  if (it == d_->folders.end()) return std::nullopt;
  if (!RightsOf(user, id).visible()) return std::nullopt;
  ServerFolder f = it->second;
  if (f.type == "private" && f.owner != user) {
    f.type = "shared";
    // The default mark belongs to the owner; another user must not take this folder for their own
    // default.
    f.default_folder = false;
    // Asks how the parent looks to the same user. If ben may see both anna's folder 20 and its
    // child 30, then 30 stays below 20 and 20 hangs below the shared root. If he may see just 30,
    // it hangs there directly. The recursion ends at a root, for which FolderAs gives nullopt.
    auto parent = FolderAs(f.parent, user);
    if (!parent || parent->type != "shared") f.parent = kSharedRoot;
  }
  return f;
}

std::vector<ServerFolder> ServerState::FoldersAs(const std::string& user) const {
  Lock l(mu_);
  std::vector<ServerFolder> out;
  for (const auto& [id, f] : d_->folders)
    if (auto v = FolderAs(id, user)) out.push_back(*v);
  return out;
}

// Returns the first match in map order; nothing here stops a user from having several defaults for
// a module.
std::optional<int64_t> ServerState::DefaultFolder(const std::string& user, const std::string& module) const {
  Lock l(mu_);
  for (const auto& [id, f] : d_->folders)
    if (f.default_folder && f.owner == user && f.module == module) return id;
  return std::nullopt;
}

// --- objects -----------------------------------------------------------------------

int64_t ServerState::AddObject(ServerObject object) {
  Lock l(mu_);
  if (!object.id) object.id = NextId();
  // A recurrence_id equal to the object's own id marks a series master, and the occurrence methods
  // test for that. Tasks with a recurrence_type are not marked, and an occurrence arrives with its
  // master's id already set.
  if (object.kind == ObjectKind::Appointment && object.recurrence_id == 0 &&
      !object.Field("recurrence_type").empty())
    object.recurrence_id = object.id;  // a series master's id is its series id
  if (!object.last_modified) object.last_modified = Touch();
  if (!object.created) object.created = object.last_modified;
  DropTombstone(*d_, object.id, false);
  int64_t id = object.id;
  // Adding an existing id replaces the object. It must leave the set of its old folder first, or
  // that folder would go on listing it.
  if (auto old = d_->objects.find(id); old != d_->objects.end()) d_->folder_objects[old->second->folder].erase(id);
  d_->folder_objects[object.folder].insert(id);
  d_->objects[id] = std::make_shared<const ServerObject>(std::move(object));
  return id;
}

// Edits a copy and swaps it in at the end, so earlier ObjectRefs are unaffected, and a callback
// that throws leaves the stored object as it was.
bool ServerState::UpdateObject(int64_t id, const std::function<void(ServerObject&)>& change) {
  Lock l(mu_);
  auto it = d_->objects.find(id);
  if (it == d_->objects.end()) return false;
  auto changed = std::make_shared<ServerObject>(*it->second);
  const int64_t folder = changed->folder;
  change(*changed);
  changed->id = id;
  changed->last_modified = Touch();
  // A move has to show in both folders: the index sets are updated, and a tombstone tells readers
  // of the old folder that the object is gone.
  if (changed->folder != folder) {
    d_->folder_objects[folder].erase(id);
    d_->folder_objects[changed->folder].insert(id);
    d_->tombstones.push_back({id, folder, false, changed->last_modified, {}});
    // Covers moving back. After 20 to 21 and back to 20, the tombstone for 20 is dropped and the
    // one for 21 remains.
    std::erase_if(d_->tombstones, [&](const Tombstone& t) {
      return !t.is_folder && t.id == id && t.folder == changed->folder;
    });
  }
  it->second = std::move(changed);
  return true;
}

bool ServerState::SetField(int64_t id, const std::string& name, const std::string& value) {
  return UpdateObject(id, [&](ServerObject& o) { o.fields[name] = value; });
}

bool ServerState::MoveObject(int64_t id, int64_t folder) {
  Lock l(mu_);
  // Checked here because UpdateObject would accept any folder number. Moving to the same folder
  // just renews the stamp.
  if (!d_->folders.count(folder)) return false;
  return UpdateObject(id, [&](ServerObject& o) { o.folder = folder; });
}

bool ServerState::DeleteObject(int64_t id) {
  Lock l(mu_);
  auto it = d_->objects.find(id);
  if (it == d_->objects.end()) return false;
  // Deleting a master takes its changed occurrences along. They carry the master's id and not
  // their own, so the recursion goes one level deep.
  if (it->second->recurrence_id == id) {
    std::vector<int64_t> occurrences;
    for (const auto& [oid, o] : d_->objects)
      if (oid != id && o->recurrence_id == id) occurrences.push_back(oid);
    for (int64_t o : occurrences) DeleteObject(o);
  }
  // Attachments go with their object and get no tombstones of their own.
  std::erase_if(d_->attachments, [&](const auto& a) { return a.second.target == id; });
  d_->tombstones.push_back({id, it->second->folder, false, Touch(), {}});
  d_->folder_objects[it->second->folder].erase(id);
  d_->objects.erase(id);
  return true;
}

std::optional<ServerObject> ServerState::Object(int64_t id) const {
  Lock l(mu_);
  auto it = d_->objects.find(id);
  if (it == d_->objects.end()) return std::nullopt;
  return *it->second;
}

// Copies after ObjectRefs has released the lock, which works because stored objects are replaced
// and not edited.
std::vector<ServerObject> ServerState::Objects(int64_t folder, Stamp since) const {
  std::vector<ServerObject> out;
  for (const ObjectRef& o : ObjectRefs(folder, since)) out.push_back(*o);
  return out;
}

std::vector<ObjectRef> ServerState::ObjectRefs(int64_t folder, Stamp since) const {
  Lock l(mu_);
  std::vector<ObjectRef> out;
  auto held = d_->folder_objects.find(folder);
  if (held == d_->folder_objects.end()) return out;
  out.reserve(held->second.size());
  for (int64_t id : held->second) {
    // at() relies on the folder sets and the object map agreeing; an id left in a set after its
    // object was erased would throw here.
    const ObjectRef& o = d_->objects.at(id);
    // The bound is inclusive: with since 5000, an object stamped 5000 is returned. Passing 0 gives
    // everything stamped from 1970 on.
    if (o->last_modified >= since) out.push_back(o);
  }
  return out;
}

// Returns the id of the changed occurrence, or 0 if master is not a series master.
int64_t ServerState::ModifyOccurrence(int64_t master, Stamp date, const std::map<std::string, std::string>& fields) {
  Lock l(mu_);
  auto m = d_->objects.find(master);
  if (m == d_->objects.end() || m->second->recurrence_id != master) return 0;
  for (const auto& [id, o] : d_->objects) {
    // Compares by day, so a second change with another hour of the same UTC day updates the
    // existing occurrence instead of creating a twin.
    if (id != master && o->recurrence_id == master && SameDay(o->recurrence_date_position, date)) {
      UpdateObject(id, [&](ServerObject& occ) {
        for (const auto& [k, v] : fields) occ.fields[k] = v;
      });
      return id;
    }
  }
  const ServerObject& series = *m->second;
  ServerObject occ;
  occ.folder = series.folder;
  occ.kind = ObjectKind::Appointment;
  occ.created_by = series.created_by;
  // A new occurrence starts as the series without its pattern; the given fields are laid over that
  // below and win.
  for (const auto& [k, v] : series.fields)
    if (!IsPatternField(k)) occ.fields[k] = v;
  for (const auto& [k, v] : fields) occ.fields[k] = v;
  occ.has_participants = series.has_participants;
  occ.participants = series.participants;
  occ.recurrence_id = master;
  occ.recurrence_date_position = date;
  // One past the highest position in the series: with 1 and 2 present the new occurrence gets 3.
  int position = 0;
  for (const auto& [id, o] : d_->objects)
    if (o->recurrence_id == master) position = std::max(position, o->recurrence_position);
  occ.recurrence_position = position + 1;
  return AddObject(std::move(occ));
}

// Removes a changed occurrence on that date, if there is one, and notes the date on the master.
// Here the date must match to the millisecond, not just by day.
bool ServerState::DeleteOccurrence(int64_t master, Stamp date) {
  Lock l(mu_);
  auto m = d_->objects.find(master);
  if (m == d_->objects.end() || m->second->recurrence_id != master) return false;
  std::vector<int64_t> modified;
  for (const auto& [id, o] : d_->objects)
    if (id != master && o->recurrence_id == master && o->recurrence_date_position == date) modified.push_back(id);
  for (int64_t id : modified) DeleteObject(id);
  // Runs even if the date is already noted; it is not added twice, but the master gets a new
  // stamp.
  return UpdateObject(master, [&](ServerObject& o) {
    if (std::find(o.delete_exceptions.begin(), o.delete_exceptions.end(), date) == o.delete_exceptions.end())
      o.delete_exceptions.push_back(date);
  });
}

std::vector<ServerObject> ServerState::Occurrences(int64_t master) const {
  Lock l(mu_);
  std::vector<ServerObject> out;
  for (const auto& [id, o] : d_->objects)
    if (id != master && o->recurrence_id == master) out.push_back(*o);
  // The map is not ordered by date, so the occurrences are sorted by their place in the series.
  std::sort(out.begin(), out.end(), [](const ServerObject& a, const ServerObject& b) {
    return a.recurrence_date_position < b.recurrence_date_position;
  });
  return out;
}

// --- attachments ---------------------------------------------------------------------

int64_t ServerState::AddAttachment(ServerAttachment attachment) {
  Lock l(mu_);
  // Attachments have their own counter, so an attachment may carry the same number as an object.
  if (!attachment.id) {
    while (d_->attachments.count(d_->next_attachment)) ++d_->next_attachment;
    attachment.id = d_->next_attachment++;
  }
  // Taken even if the attachment names its own stamp, because the object it hangs on is stamped as
  // well; that is how readers of the folder notice the change.
  Stamp s = Touch();
  if (!attachment.last_modified) attachment.last_modified = s;
  if (auto it = d_->objects.find(attachment.target); it != d_->objects.end()) SetLastModified(it->second, s);
  int64_t id = attachment.id;
  d_->attachments[id] = std::move(attachment);
  return id;
}

bool ServerState::DeleteAttachment(int64_t id) {
  Lock l(mu_);
  auto it = d_->attachments.find(id);
  if (it == d_->attachments.end()) return false;
  // No tombstone is written for an attachment; the object's new stamp is the sign that something
  // changed.
  if (auto o = d_->objects.find(it->second.target); o != d_->objects.end()) SetLastModified(o->second, Touch());
  d_->attachments.erase(it);
  return true;
}

std::optional<ServerAttachment> ServerState::Attachment(int64_t id) const {
  Lock l(mu_);
  auto it = d_->attachments.find(id);
  if (it == d_->attachments.end()) return std::nullopt;
  return it->second;
}

std::vector<ServerAttachment> ServerState::AttachmentsOf(int64_t target) const {
  Lock l(mu_);
  std::vector<ServerAttachment> out;
  for (const auto& [id, a] : d_->attachments)
    if (a.target == target) out.push_back(a);
  return out;
}

// The whole list, folders and objects mixed and in the order they were recorded; filtering by time
// or folder is left to the caller.
std::vector<Tombstone> ServerState::Tombstones() const {
  Lock l(mu_);
  return d_->tombstones;
}

}  // namespace cvtest
