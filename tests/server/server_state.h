// The simulated server's state: directory, folders with permissions, objects
// of the four kinds, attachments, a clock and tombstones. The servlets
// (servlets.h) answer from it; a test seeds it, changes it "as another user"
// and reads it back. Every call is thread-safe (one lock per state).
//
//   cvtest::ServerState state;                      // manual clock at kDefaultStart
//   state.AddUser({.uid = "anna", .password = "pw", .surename = "Berg", .mail = "anna@example.org"});
//   int64_t cal = state.AddFolder({.parent = 1, .module = "calendar", .title = "Calendar",
//                                  .owner = "anna", .default_folder = true});
//   int64_t id = state.AddObject({.folder = cal, .kind = ObjectKind::Appointment, .created_by = "anna",
//                                 .fields = {{"title", "Lunch"}, {"start_date", "..."}, {"end_date", "..."}}});
//   state.Advance(5000);                            // the clock moves 5 s
//   state.SetField(id, "title", "Dinner");          // as another user: new last_modified
//   state.DeleteObject(id);                         // leaves a tombstone
//   std::optional<ServerObject> o = state.Object(id);
//
// Stamps are milliseconds since 1970, whole seconds times 1000. Every change
// gets the clock's time (see Touch); a change never gets a stamp at or below
// one that an answer already handed out for that second, so a client that
// asks "since newest + 1000" never misses it. SetSameSecondChanges(true)
// lifts that guard, as a server does that records a change in the second
// of an answer it has just given: only a client that asks again from the
// newest stamp itself sees such a change.
//
// Folder ids 1, 2 and 3 are the private, public and shared roots, 4 the parent
// of the global address book; they are never listed. Types kept per folder are
// "private", "public" and "globaladdressbook"; "shared" is how another user's
// private folder looks to a user it is shared with (parent 3 unless its parent
// is shared with that user too).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace cvtest {

using Stamp = int64_t;

// 2026-01-05 09:00:00 UTC, a Monday: where a manual clock starts.
inline constexpr Stamp kDefaultStart = 1767603600000;

inline constexpr int64_t kPrivateRoot = 1;
inline constexpr int64_t kPublicRoot = 2;
inline constexpr int64_t kSharedRoot = 3;
inline constexpr int64_t kAddressBookRoot = 4;
// The global address book (type "globaladdressbook", module contact, below
// 4), there from the start.
inline constexpr int64_t kGlobalAddressBook = 5;

// Right values of a permission entry.
inline constexpr int kRightNone = 0;
inline constexpr int kRightOwn = 2;    // folder: visible; objects: own ones
inline constexpr int kRightAll = 4;    // folder: visible and create items; objects: all
inline constexpr int kRightOwner = 8;  // folder: also create subfolders
inline constexpr int kRightAdmin = 128;

struct DirUser {
  std::string uid{};
  std::string password{};
  std::string forename{};
  std::string surename{};
  std::string mail{};
  std::vector<std::string> groups{};  // group ids
  Stamp last_modified = 0;          // 0: the clock's time when added
};

struct DirGroup {
  std::string uid{};
  std::vector<std::string> members{};  // user ids
  Stamp last_modified = 0;
};

struct DirResource {
  std::string uid{};
  Stamp last_modified = 0;
};

struct DirResourceGroup {
  std::string uid{};
  std::vector<std::string> members{};  // resource ids
  Stamp last_modified = 0;
};

struct Permission {
  // admin_user, admin_group, user, group, owner, share_user, share_group
  std::string kind{};
  std::string entity{};  // user or group id
  int folder = 0, read = 0, write = 0, del = 0;
};

struct ServerFolder {
  int64_t id = 0;  // 0: the next free id
  int64_t parent = kPrivateRoot;
  std::string type{};    // "private", "public", "globaladdressbook"; empty: from the parent
  std::string module{};  // "calendar", "contact", "task", "unbound", ...
  std::string title{};
  std::string owner{};
  bool default_folder = false;
  std::vector<Permission> permissions{};
  Stamp last_modified = 0;
  Stamp created = 0;
};

enum class ObjectKind { Appointment, Task, Contact, DistributionList };
const char* KindName(ObjectKind kind);

struct Participant {
  std::string tag{};  // "user", "group", "resource"
  std::string text{};
  std::string confirm{};  // cv:confirm; empty: none
  bool operator==(const Participant&) const = default;
};

struct ListMember {
  std::string address{};
  std::string displayname{};
  std::string emailfield = "0";
  std::string id = "0";  // server id of the member's contact, "0" when none
};

struct ServerObject {
  int64_t id = 0;  // 0: the next free id
  int64_t folder = 0;
  ObjectKind kind = ObjectKind::Contact;
  std::string created_by{};
  // Plain fields by element name without prefix ("title", "start_date", ...).
  std::map<std::string, std::string> fields{};
  // Appointments: series id (the master's id; 0 single), position (0: master
  // or single), and for an occurrence its date in the series.
  int64_t recurrence_id = 0;
  int recurrence_position = 0;
  Stamp recurrence_date_position = 0;
  std::vector<Stamp> delete_exceptions{};  // masters: deleted occurrences
  bool has_participants = false;         // false: never sent, not answered
  std::vector<Participant> participants{};
  std::vector<ListMember> members{};  // distribution lists
  Stamp last_modified = 0;
  Stamp created = 0;

  std::string Field(const std::string& name) const {
    auto it = fields.find(name);
    return it == fields.end() ? std::string() : it->second;
  }
};

using ObjectRef = std::shared_ptr<const ServerObject>;

// Module numbers of attachments.
inline constexpr int kModuleAppointment = 1;
inline constexpr int kModuleTask = 4;
inline constexpr int kModuleContact = 7;

struct ServerAttachment {
  int64_t id = 0;  // 0: the next free id
  int module = 0;
  int64_t target = 0;  // object id
  std::string name{};
  std::string data{};
  Stamp last_modified = 0;
};

struct Tombstone {
  int64_t id = 0;
  int64_t folder = 0;  // objects: the folder it was in; folders: the parent
  bool is_folder = false;
  Stamp deleted = 0;
  std::string owner{};  // folders: for visibility of the deletion
};

// What a user may do in a folder.
struct Rights {
  int folder = 0, read = 0, write = 0, del = 0;
  bool admin = false;
  bool visible() const { return folder >= kRightOwn || admin; }
};

class ServerState {
 public:
  ServerState();
  ~ServerState();
  ServerState(const ServerState&) = delete;
  ServerState& operator=(const ServerState&) = delete;

  // --- clock ---------------------------------------------------------------
  // Manual (tests: at kDefaultStart) or real (the program).
  void UseRealClock();
  void SetClock(Stamp now);
  void Advance(int64_t ms);
  // The clock's time in whole seconds * 1000.
  Stamp Now() const;
  // Whether a change may get the stamp of an answer already handed out
  // (default: no, it gets the next second).
  void SetSameSecondChanges(bool on);

  // --- directory -----------------------------------------------------------
  void AddUser(DirUser user);
  void AddGroup(DirGroup group);  // also lists the group in its members' groups
  void AddResource(DirResource resource);
  void AddResourceGroup(DirResourceGroup group);
  // Changes a user (a new last_modified); false when unknown.
  bool UpdateUser(const std::string& uid, const std::function<void(DirUser&)>& change);
  std::optional<DirUser> User(const std::string& uid) const;
  std::vector<DirUser> Users() const;
  std::vector<DirGroup> Groups() const;
  std::vector<DirResource> Resources() const;
  std::vector<DirResourceGroup> ResourceGroups() const;
  bool CheckPassword(const std::string& uid, const std::string& password) const;
  bool SetPassword(const std::string& uid, const std::string& password);
  // Mail-rule scripts per user (XML-RPC "Imap.getSieveScriptList").
  void SetSieveScripts(const std::string& uid, std::vector<std::string> names);
  std::vector<std::string> SieveScripts(const std::string& uid) const;

  // --- folders -------------------------------------------------------------
  // Adds a folder and returns its id; the type defaults to the parent's
  // ("private" below 1, "public" below 2, "globaladdressbook" below 4).
  int64_t AddFolder(ServerFolder folder);
  // Changes a folder (a new last_modified); false when unknown.
  bool UpdateFolder(int64_t id, const std::function<void(ServerFolder&)>& change);
  bool RenameFolder(int64_t id, const std::string& title);
  bool MoveFolder(int64_t id, int64_t new_parent);
  // Deletes the folder, its subfolders and their objects (tombstones for all).
  bool DeleteFolder(int64_t id);
  std::optional<ServerFolder> Folder(int64_t id) const;
  // Every folder but the roots, by id.
  std::vector<ServerFolder> Folders() const;
  // The folder as user sees it (type "shared" and parent 3 for a folder
  // another user shares), nullopt when user may not see it.
  std::optional<ServerFolder> FolderAs(int64_t id, const std::string& user) const;
  // The folders user sees, by id.
  std::vector<ServerFolder> FoldersAs(const std::string& user) const;
  Rights RightsOf(const std::string& user, int64_t folder) const;
  // The user's default folder of a module ("calendar", "contact", "task").
  std::optional<int64_t> DefaultFolder(const std::string& user, const std::string& module) const;

  // --- objects -------------------------------------------------------------
  int64_t AddObject(ServerObject object);
  // Changes an object as another user would (a new last_modified).
  bool UpdateObject(int64_t id, const std::function<void(ServerObject&)>& change);
  bool SetField(int64_t id, const std::string& name, const std::string& value);
  bool MoveObject(int64_t id, int64_t folder);
  // Deletes the object (a series with its occurrences and attachments).
  bool DeleteObject(int64_t id);
  std::optional<ServerObject> Object(int64_t id) const;
  // The objects of a folder (deleted ones not) changed at or after since,
  // by id.
  std::vector<ServerObject> Objects(int64_t folder, Stamp since = 0) const;
  // The same objects as the state holds them, without copies: a change
  // replaces an object and never alters one, so these stay as they were
  // when taken, whatever changes the state after (an answer's snapshot).
  std::vector<ObjectRef> ObjectRefs(int64_t folder, Stamp since = 0) const;
  // A modified occurrence of a series: created, or the one on that day
  // changed (its date position stays); returns its id.
  int64_t ModifyOccurrence(int64_t master, Stamp date, const std::map<std::string, std::string>& fields);
  // Deletes the occurrence at date: listed in the master's deleteexceptions;
  // a modified occurrence at that date is deleted too.
  bool DeleteOccurrence(int64_t master, Stamp date);
  // The modified occurrences of a series, by date.
  std::vector<ServerObject> Occurrences(int64_t master) const;

  // --- attachments ---------------------------------------------------------
  int64_t AddAttachment(ServerAttachment attachment);  // the target's last_modified moves too
  bool DeleteAttachment(int64_t id);
  std::optional<ServerAttachment> Attachment(int64_t id) const;
  std::vector<ServerAttachment> AttachmentsOf(int64_t target) const;

  // --- deletions -----------------------------------------------------------
  std::vector<Tombstone> Tombstones() const;

  // The state's lock, for the servlets that read and change several things
  // in one step; the calls above take it themselves (it is recursive).
  std::recursive_mutex& Mutex() const { return mu_; }
  // The stamp a change made now gets (see the top of this file); called by
  // every change under the lock.
  Stamp Touch();
  // Records that an answer handed out stamp (see the top of this file).
  void Handed(Stamp stamp);
  // The next free id for a folder or object.
  int64_t NextId();
  // Direct access under Mutex(), for the servlets.
  struct Data;
  Data& data() { return *d_; }
  const Data& data() const { return *d_; }

 private:
  mutable std::recursive_mutex mu_;
  std::unique_ptr<Data> d_;
};

struct ServerState::Data {
  bool real_clock = false;
  Stamp manual_now = kDefaultStart;
  Stamp last_touch = 0;
  Stamp handed = 0;
  bool same_second = false;
  int64_t next_id = 100;
  int64_t next_attachment = 1;
  std::map<std::string, DirUser> users;
  std::map<std::string, DirGroup> groups;
  std::map<std::string, DirResource> resources;
  std::map<std::string, DirResourceGroup> resource_groups;
  std::map<std::string, std::vector<std::string>> sieve;
  std::map<int64_t, ServerFolder> folders;  // the roots included
  // Objects are never changed in place: a change puts a changed copy in
  // place of the old one, which answers under way still hold.
  std::map<int64_t, ObjectRef> objects;
  // The ids of every folder's objects, as a server indexes them: a request
  // for one folder does not walk the whole account.
  std::map<int64_t, std::set<int64_t>> folder_objects;
  std::map<int64_t, ServerAttachment> attachments;
  std::vector<Tombstone> tombstones;
};

// The recurrence pattern's fields of a series ("days", "recurrence_type",
// "interval", "month", "day_in_month", "until"): an occurrence has none.
bool IsPatternField(const std::string& name);

// Two stamps on the same calendar day (UTC). An occurrence is known by its
// day: clients write its date position as that day's 00:00 UTC.
bool SameDay(Stamp a, Stamp b);

// The server id of an attachment module's object kind: appointment 1, task 4,
// contact 7 (lists have none); 0 for anything else.
int ModuleOf(ObjectKind kind);

}  // namespace cvtest
