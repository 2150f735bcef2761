// The directory load against the simulated server: the server's directory is
// seeded, one pass of TGroupUserRetrieve runs through the scenario harness,
// and the address book and the directory cache are compared with what the
// server holds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/Unit_GLOBALVARIABLE.h"
#include "core/Unit_debugging.h"
#include "core/Unit_groupuser.h"
#include "core/mapi/Unit_Mapi.h"
#include "core/TRegs.h"
#include "platform/i18n/i18n.h"
#include "platform/mapi/store_admin.h"
#include "platform/registry/registry.h"
#include "support/item_props.h"
#include "support/scenario.h"
#include "sync/TFolderAdviseSink.h"
#include "sync/Unit_Folders.h"
#include "sync/Unit_groupuser.h"
#include "sync/Unit_messages.h"

using cvtest::Scenario;
using testing::IsEmpty;
using namespace std::chrono_literals;

namespace {

constexpr char kContactClass[] = "IPM.Contact";
constexpr char kListClass[] = "IPM.DistList";

// A value of the directory cache read straight from the settings hive.
std::string CacheValue(std::string_view section, std::string_view ident) {
  using namespace cvplatform::registry;
  auto key = Key::Open(Hive::CurrentUser,
                       JoinKeyPath(JoinKeyPath(kSettingsKey, kRegGroupUserKey), section), false);
  return key ? key->ReadString(ident).value_or("") : "";
}

std::string Joined(const std::vector<std::string>& pieces) {
  std::string text;
  for (size_t i = 0; i < pieces.size(); ++i) text += (i ? "," : "") + pieces[i];
  return text;
}

// One entry of the address book as the store holds it.
struct TBookEntry {
  std::string message_class, subject, surname, given_name, display_name, note, categories, mail, file_as;
  std::vector<std::string> member_names, member_addresses;
  std::string entry_id_hex;
};

// The splash window of a test: records what the pass did with it.
struct TRecordingSplash : ISplashScreen {
  static inline std::vector<std::string> calls;
  void Show(const std::string& version) override {
    calls.push_back("show " + version + (SyncReady ? " ready" : " not ready"));
  }
  void Hide() override { calls.push_back(std::string("hide") + (SyncReady ? " ready" : " not ready")); }
};

class GroupUserLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sc_->ok());
    // A fresh profile's directory cache is empty: the harness's primed one goes.
    using namespace cvplatform::registry;
    if (auto key = Key::Open(Hive::CurrentUser, std::string(kSettingsKey), false))
      key->DeleteSubKey(kRegGroupUserKey);
    MapiSession = ComPtr<IMAPISession>::Share(sc_->session());
    TGroupUserRetrieve::SplashMilliseconds = 0;
    TRecordingSplash::calls.clear();
    SetSplashFactory([] { return std::make_unique<TRecordingSplash>(); });
    SyncReady = false;
    SettingsDialogOpen = false;
  }
  void TearDown() override {
    SetSplashFactory(nullptr);
    TGroupUserRetrieve::SplashMilliseconds = 1000;
    SettingsDialogOpen = false;
    MapiSession.reset();
  }

  // One start of the add-in: a new directory load, its pass run on this thread.
  void Start() {
    SyncReady = false;
    auto worker = sc_->Worker<TGroupUserRetrieve>(sc_->Info(), sc_->Profile());
    worker->RunOneCycle();
    EXPECT_TRUE(SyncReady);
  }

  // The requests that got past the authentication challenge.
  std::vector<cvtest::HttpRequest> Requests() {
    auto requests = sc_->server().Requests();
    std::erase_if(requests, [](const cvtest::HttpRequest& r) { return r.user.empty(); });
    return requests;
  }

  ComPtr<IMAPIFolder> SystemFolder() {
    ComPtr<IMAPIFolder> folder;
    open_top_folder_by_name(sc_->store(), cvplatform::i18n::Translate(kSystemFoldersName), folder);
    return folder;
  }
  ComPtr<IMAPIFolder> Subfolder(const char* english) {
    ComPtr<IMAPIFolder> found;
    if (auto system = SystemFolder()) find_subfolder_by_name(system.get(), found, cvplatform::i18n::Translate(english));
    return found;
  }
  std::optional<std::string> LastMod() {
    std::string text;
    auto system = SystemFolder();
    if (!system || !get_named_string(system.get(), "lastmod", text)) return std::nullopt;
    return text;
  }

  // The address book by `uid`.
  std::map<std::string, TBookEntry> Book() {
    std::map<std::string, TBookEntry> book;
    auto folder = Subfolder(kGlobalAddressbookName);
    if (!folder) return book;
    ComPtr<IMAPITable> table;
    if (FAILED(folder->GetContentsTable(0, table.put()))) return book;
    auto rows = cvtest::AllRows(table.get(), {PR_ENTRYID});
    for (ULONG i = 0; i < rows.size(); ++i) {
      const SBinary& eid = rows[i].lpProps[0].Value.bin;
      auto message = sc_->env().OpenMessage(std::vector<uint8_t>(eid.lpb, eid.lpb + eid.cb));
      if (!message) continue;
      TBookEntry e;
      auto str = [&](ULONG tag) { return cvtest::ReadStr(message.get(), tag).value_or(""); };
      auto addr = [&](LONG lid) {
        return cvtest::ReadStr(message.get(), cvtest::IdTag(message.get(), PSETID_Address, lid, PT_STRING8))
            .value_or("");
      };
      e.message_class = str(PR_MESSAGE_CLASS);
      e.subject = str(PR_SUBJECT);
      e.surname = str(PR_SURNAME);
      e.given_name = str(PR_GIVEN_NAME);
      e.display_name = str(PR_DISPLAY_NAME);
      e.note = str(PR_BODY);
      e.categories = get_keywords(message.get());
      e.mail = addr(0x8083);
      e.file_as = addr(0x8005);
      std::vector<std::string> slots, ids;
      get_distlist_members(sc_->session(), message.get(), e.member_names, e.member_addresses, slots, ids);
      e.entry_id_hex = get_entryid_hex(message.get());
      std::string uid;
      get_named_string(message.get(), "uid", uid);
      EXPECT_FALSE(book.count(uid)) << "two entries with uid " << uid;
      book[uid] = e;
    }
    return book;
  }

  // What the address book and the cache hold that the server's directory
  // does not say, one line per difference; only the listed groups are held
  // to their server members (others keep what an earlier load wrote).
  std::vector<std::string> Differences() {
    std::vector<std::string> d;
    auto book = Book();
    TGroupUser cache;
    auto& state = sc_->state();
    const std::string domain = cache.GetDomain();
    auto check = [&](const std::string& what, const std::string& local, const std::string& server) {
      if (local != server) d.push_back(what + ": \"" + local + "\" != \"" + server + "\"");
    };
    size_t expected = 0;
    for (const auto& u : state.Users()) {
      ++expected;
      const std::string name = u.forename.empty() ? u.surename : u.forename + " " + u.surename;
      const TBookEntry& e = book[u.uid];
      check(u.uid + " class", e.message_class, kContactClass);
      check(u.uid + " surname", e.surname, u.surename);
      check(u.uid + " given name", e.given_name, u.forename);
      check(u.uid + " display name", e.display_name, name);
      check(u.uid + " subject", e.subject, name);
      check(u.uid + " note", e.note, "CV internal user");
      check(u.uid + " categories", e.categories, "CV User");
      check(u.uid + " mail", e.mail, u.mail);
      check(u.uid + " cache name", cache.GetUserName(u.uid), name);
      check(u.uid + " cache mail", cache.GetUserMail(u.uid), u.mail);
      for (const auto& g : u.groups)
        if (!cache.IsUserInGroup(u.uid, g)) d.push_back(u.uid + " not in group " + g + " in the cache");
    }
    for (const auto& r : state.Resources()) {
      ++expected;
      const TBookEntry& e = book[r.uid];
      check(r.uid + " class", e.message_class, kContactClass);
      check(r.uid + " surname", e.surname, r.uid);
      check(r.uid + " display name", e.display_name, r.uid);
      check(r.uid + " note", e.note, "CV resource");
      check(r.uid + " categories", e.categories, "CV Resource");
      check(r.uid + " mail", e.mail, r.uid + "@" + domain);
    }
    std::vector<std::string> group_ids;
    cache.ReadGroups(group_ids);
    for (const auto& g : state.Groups()) {
      ++expected;
      const TBookEntry& e = book[g.uid];
      check(g.uid + " class", e.message_class, kListClass);
      check(g.uid + " display name", e.display_name, g.uid);
      check(g.uid + " categories", e.categories, "CV User");
      std::vector<std::string> names, addresses;
      for (const auto& m : g.members) {
        auto u = state.User(m);
        names.push_back(!u ? "" : u->forename.empty() ? u->surename : u->forename + " " + u->surename);
        addresses.push_back(u ? u->mail : "");
      }
      check(g.uid + " member names", Joined(e.member_names), Joined(names));
      check(g.uid + " member addresses", Joined(e.member_addresses), Joined(addresses));
    }
    for (const auto& g : state.ResourceGroups()) {
      ++expected;
      const TBookEntry& e = book[g.uid];
      check(g.uid + " class", e.message_class, kListClass);
      check(g.uid + " categories", e.categories, "CV Resource");
      std::vector<std::string> addresses;
      for (const auto& m : g.members) addresses.push_back(m + "@" + domain);
      check(g.uid + " member names", Joined(e.member_names), Joined(g.members));
      check(g.uid + " member addresses", Joined(e.member_addresses), Joined(addresses));
    }
    if (book.size() != expected)
      d.push_back("the address book holds " + std::to_string(book.size()) + " entries, the server " +
                  std::to_string(expected));
    return d;
  }

  cvtest::Stamp NewestUserStamp() {
    cvtest::Stamp newest = 0;
    for (const auto& u : sc_->state().Users()) newest = std::max(newest, u.last_modified);
    return newest;
  }

  std::unique_ptr<Scenario> sc_ = std::make_unique<Scenario>();
};

TEST_F(GroupUserLoad, FirstStartLoadsTheWholeDirectory) {
  Start();

  EXPECT_TRUE(SystemFolder());
  EXPECT_TRUE(Subfolder(kGlobalAddressbookName));
  auto shared = Subfolder(kSharedAddressbookName);
  ASSERT_TRUE(shared);
  std::string parentid;
  EXPECT_TRUE(get_named_string(shared.get(), "parentid", parentid));
  EXPECT_EQ(parentid, "4");

  EXPECT_THAT(Differences(), IsEmpty());
  auto book = Book();
  EXPECT_EQ(book["ben"].file_as, "Okafor, Ben");
  EXPECT_EQ(book["mailadmin"].subject, "Mail Admin");

  EXPECT_EQ(TGroupUser().GetDomain(), "example.org");
  EXPECT_EQ(CacheValue("groups", "staff"), "anna,ben,carla");
  EXPECT_EQ(CacheValue("resourcegroups", "rooms"), "room-101,room-102");
  EXPECT_FALSE(CacheValue("Info", "LastUpdate").empty());
  EXPECT_EQ(LastMod(), std::to_string(NewestUserStamp()));

  // The request asked for everything.
  auto requests = Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "PROPFIND");
  EXPECT_EQ(requests[0].path, cvtest::kGroupUserServlet);
  EXPECT_THAT(requests[0].body, testing::HasSubstr("<cv:lastsync>0</cv:lastsync>"));

  // Every entry written has its echo key; the splash came before SyncReady.
  EXPECT_EQ(bypass_messages.Count(), book.size());
  for (const auto& [uid, e] : book) EXPECT_TRUE(bypass_messages.Contains(e.entry_id_hex)) << uid;
  EXPECT_EQ(TRecordingSplash::calls, (std::vector<std::string>{"show 3.8.9 not ready", "hide not ready"}));
}

TEST_F(GroupUserLoad, ASecondStartWithNothingChangedWritesNothing) {
  Start();
  const auto before = Book();
  const auto stamp = LastMod();
  TGroupUser().WriteValue(TGroupUser::kInfo, TGroupUser::kLastUpdate, "earlier");
  bypass_messages.Clear();
  sc_->server().ClearLog();

  Start();
  auto requests = Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_THAT(requests[0].body, testing::HasSubstr("<cv:lastsync>" + *stamp + "</cv:lastsync>"));
  EXPECT_EQ(LastMod(), stamp);
  EXPECT_THAT(Differences(), IsEmpty());
  auto after = Book();
  ASSERT_EQ(after.size(), before.size());
  for (const auto& [uid, e] : before) EXPECT_EQ(after[uid].entry_id_hex, e.entry_id_hex) << uid;
  // Nothing was written, so no echo key waits for a notification.
  EXPECT_TRUE(bypass_messages.Empty());
  // Only a full load stamps the cache.
  EXPECT_EQ(CacheValue("Info", "LastUpdate"), "earlier");
}

TEST_F(GroupUserLoad, AChangedUserIsUpdatedInPlaceAndListedGroupsRebuilt) {
  Start();
  const auto before = Book();

  sc_->Advance(5000);
  sc_->state().AddGroup({.uid = "sales", .members = {"carla", "ben"}});
  sc_->Advance(5000);
  sc_->state().UpdateUser("ben", [](cvtest::DirUser& u) {
    u.surename = "Okafor-Lund";
    u.mail = "ben.lund@example.org";
  });
  Start();

  auto after = Book();
  ASSERT_EQ(after.size(), before.size());
  EXPECT_EQ(after["ben"].entry_id_hex, before.at("ben").entry_id_hex);
  EXPECT_EQ(after["ben"].display_name, "Ben Okafor-Lund");
  EXPECT_EQ(after["ben"].file_as, "Okafor-Lund, Ben");
  EXPECT_EQ(after["ben"].mail, "ben.lund@example.org");
  EXPECT_EQ(after["sales"].member_addresses,
            (std::vector<std::string>{"carla.jansen@example.org", "ben.lund@example.org"}));
  EXPECT_EQ(TGroupUser().GetUserMail("ben"), "ben.lund@example.org");
  EXPECT_EQ(LastMod(), std::to_string(sc_->state().User("ben")->last_modified));
  EXPECT_THAT(Differences(), IsEmpty());
  EXPECT_TRUE(bypass_messages.Contains(after["ben"].entry_id_hex));
  EXPECT_TRUE(bypass_messages.Contains(after["sales"].entry_id_hex));

  // Carla changes later; no group is listed with her, so the lists keep her
  // old address until a group of hers changes.
  bypass_messages.Clear();
  sc_->Advance(5000);
  sc_->state().UpdateUser("carla", [](cvtest::DirUser& u) { u.mail = "carla@example.org"; });
  Start();
  after = Book();
  EXPECT_EQ(after["carla"].mail, "carla@example.org");
  EXPECT_EQ(after["sales"].member_addresses,
            (std::vector<std::string>{"carla.jansen@example.org", "ben.lund@example.org"}));
  EXPECT_EQ(bypass_messages.Count(), 1u);
  EXPECT_TRUE(bypass_messages.Contains(after["carla"].entry_id_hex));
}

TEST_F(GroupUserLoad, AGroupEmptiedOnTheServerIsSavedEmpty) {
  Start();
  const std::string staff = Book().at("staff").entry_id_hex;
  ASSERT_FALSE(Book().at("staff").member_names.empty());
  bypass_messages.Clear();
  // An existing group loses all its members; a new one comes without any.
  sc_->Advance(5000);
  sc_->state().AddGroup({.uid = "staff", .members = {}});
  sc_->state().AddGroup({.uid = "sales", .members = {}});
  Start();

  // Read back through a session of its own: both lists were saved empty,
  // the existing one in place, and each has the echo key of its save.
  auto book = Book();
  EXPECT_EQ(book["staff"].entry_id_hex, staff);
  for (const char* id : {"staff", "sales"}) {
    SCOPED_TRACE(id);
    EXPECT_THAT(book[id].member_names, IsEmpty());
    EXPECT_EQ(book[id].display_name, id);
    EXPECT_TRUE(bypass_messages.Contains(book[id].entry_id_hex));
    EXPECT_EQ(CacheValue("groups", id), "");
  }
  EXPECT_EQ(bypass_messages.Count(), 2u);
}

TEST_F(GroupUserLoad, AUserChangedLaterInTheSameSecondComesNextTime) {
  Start();
  const cvtest::Stamp newest = NewestUserStamp();
  // Another user, stamped by the server with the very second the first
  // load ended on: only a load that asks from that second again sees it.
  sc_->state().SetSameSecondChanges(true);
  sc_->state().AddUser({.uid = "dora", .forename = "Dora", .surename = "Vik", .mail = "dora@example.org"});
  ASSERT_EQ(sc_->state().User("dora")->last_modified, newest);
  Start();
  EXPECT_EQ(Book()["dora"].mail, "dora@example.org");
  EXPECT_EQ(LastMod(), std::to_string(newest));
}

// A stamp that is no number would fail every later start; the load starts
// over instead.
TEST_F(GroupUserLoad, AStampThatIsNoNumberGivesAFullLoad) {
  Start();
  auto system = SystemFolder();
  ASSERT_TRUE(SUCCEEDED(set_named_string(system.get(), "lastmod", "12x")));
  ASSERT_TRUE(SUCCEEDED(system->SaveChanges(KEEP_OPEN_READWRITE)));
  sc_->server().ClearLog();
  Start();
  auto requests = Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_THAT(requests[0].body, testing::HasSubstr("<cv:lastsync>0</cv:lastsync>"));
  EXPECT_EQ(LastMod(), std::to_string(NewestUserStamp()));
  EXPECT_THAT(Differences(), IsEmpty());
}

TEST_F(GroupUserLoad, WithoutCredentialsNoRequestIsMadeAndTheWorkersAreLetGo) {
  TRegs().WriteString("", kRegPassword, "");
  Start();
  EXPECT_THAT(sc_->server().Requests(), IsEmpty());
  EXPECT_TRUE(Book().empty());
  EXPECT_FALSE(LastMod());
  EXPECT_EQ(TRecordingSplash::calls.size(), 2u);
}

TEST_F(GroupUserLoad, WithTheSettingsDialogOpenThereIsNoSplashButTheWorkersAreLetGo) {
  SettingsDialogOpen = true;
  Start();
  EXPECT_THAT(TRecordingSplash::calls, IsEmpty());
  EXPECT_THAT(Differences(), IsEmpty());
}

// A full load whose answer fails leaves the address book and the cache as an
// earlier load wrote them.
TEST_F(GroupUserLoad, AFailedFullLoadLeavesAddressBookAndCache) {
  Start();
  const auto before = Book();
  ASSERT_FALSE(before.empty());
  // The stamp gone: the next start is a full load.
  ASSERT_TRUE(SUCCEEDED(delete_named_string_prop(SystemFolder().get(), "lastmod")));
  const std::string users = Joined(before.at("staff").member_names);

  struct Case {
    const char* what;
    std::function<void()> arrange;
  } cases[] = {
      {"status 500", [&] { sc_->server().AddFault({.kind = cvtest::FaultKind::Status, .status = 500, .method = "", .path = "", .times = 1}); }},
      {"malformed", [&] { sc_->server().AddFault({.kind = cvtest::FaultKind::Malformed, .status = 207, .method = "", .path = "", .times = 1}); }},
      {"a list missing",
       [&] {
         sc_->server().Script(cvtest::kGroupUserServlet,
                              cvtest::HttpResponse::Xml(207, cvtest::Multistatus(
                                                                 "<D:response><D:href>0</D:href><D:propstat><D:prop>"
                                                                 "<cv:users/><cv:groups/><cv:resources/>"
                                                                 "</D:prop></D:propstat></D:response>")));
       }},
      {"a user without mail",
       [&] {
         sc_->server().Script(cvtest::kGroupUserServlet,
                              cvtest::HttpResponse::Xml(207, cvtest::Multistatus(
                                                                 "<D:response><D:href>0</D:href><D:propstat><D:prop>"
                                                                 "<cv:users><cv:user><cv:uid>x</cv:uid><cv:memberingroups/>"
                                                                 "<cv:surename>X</cv:surename><cv:forename/>"
                                                                 "</cv:user></cv:users><cv:groups/><cv:resources/>"
                                                                 "<cv:resourcegroups/></D:prop></D:propstat></D:response>")));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    Start();
    auto after = Book();
    EXPECT_EQ(after.size(), before.size());
    EXPECT_FALSE(after.count("x"));
    EXPECT_EQ(TGroupUser().GetUserName("anna"), "Anna Berg");
    EXPECT_EQ(CacheValue("groups", "staff"), "anna,ben,carla");
    EXPECT_FALSE(LastMod());
    sc_->server().ClearFaults();
  }
}

TEST_F(GroupUserLoad, AnEntryWithoutIdIsSkippedAndTheRestApplied) {
  sc_->server().Script(
      cvtest::kGroupUserServlet,
      cvtest::HttpResponse::Xml(
          207, cvtest::Multistatus(
                   "<D:response><D:href>0</D:href><D:propstat><D:prop><cv:users>"
                   "<cv:user><cv:memberingroups/><cv:surename>Nobody</cv:surename></cv:user>"
                   "<cv:user><cv:uid></cv:uid><cv:memberingroups/><cv:surename>Empty</cv:surename>"
                   "<cv:forename/><cv:mail/></cv:user>"
                   "<cv:user><cv:uid>eva</cv:uid><cv:memberingroups><cv:group>team</cv:group></cv:memberingroups>"
                   "<cv:surename>Ek</cv:surename><cv:forename>Eva</cv:forename><cv:mail>eva@example.org</cv:mail>"
                   "<cv:last_modified>1700000000000</cv:last_modified></cv:user>"
                   "</cv:users><cv:groups><cv:group><cv:members><cv:user>eva</cv:user></cv:members></cv:group>"
                   "<cv:group><cv:uid>team</cv:uid><cv:members><cv:user>eva</cv:user><cv:user>ghost</cv:user>"
                   "</cv:members></cv:group></cv:groups>"
                   "<cv:resources><cv:resource><cv:uid>van</cv:uid></cv:resource></cv:resources>"
                   "<cv:resourcegroups/></D:prop></D:propstat></D:response>")));
  Start();
  auto book = Book();
  EXPECT_EQ(book.size(), 3u);
  EXPECT_EQ(book["eva"].display_name, "Eva Ek");
  // A member the cache does not know gets an empty name and address.
  EXPECT_EQ(book["team"].member_names, (std::vector<std::string>{"Eva Ek", ""}));
  // No "mailadmin" yet: the resource's address is its id and "@".
  EXPECT_EQ(book["van"].mail, "van@");
  EXPECT_EQ(LastMod(), "1700000000000");
  EXPECT_TRUE(sc_->HasLine("Skipped a user without uid."));
  EXPECT_TRUE(sc_->HasLine("Skipped a group without uid."));
}

// The load on its own thread as the hook-in starts it, with the folder-tree
// worker, the dispatcher and the advise sink on theirs: no periodic worker
// asks the server anything before the load has ended, the locks are taken in
// their order, and every write of the load has its echo key in place before
// the dispatcher sees its notification, which drops the key.
TEST_F(GroupUserLoad, ConcurrencyWithThePeriodicWorkersAtTheGate) {
  TLockOrder::ResetViolations();
  SetSplashFactory(nullptr);
  TrashEntryId.Set(get_entryid_hex(sc_->env().Special(PR_IPM_WASTEBASKET_ENTRYID).get()));
  ComPtr<IMAPIAdviseSink> sink(new TFolderAdviseSink());
  ULONG connection = 0;
  ASSERT_EQ(sc_->store()->Advise(0, nullptr, TFolderAdviseSink::kEventMask, sink.get(), &connection), S_OK);

  SyncReady = false;
  std::shared_ptr<TWorkerThread> load = TThread::Create<TGroupUserRetrieve>(sc_->Info(), sc_->Profile());
  std::shared_ptr<TWorkerThread> folders = TThread::Create<ThreadFolders>(60000, sc_->Info(), sc_->Profile());
  std::shared_ptr<TWorkerThread> dispatcher = TThread::Create<Threadmessages>(5, sc_->Info(), sc_->Profile());

  EXPECT_TRUE(load->WaitFor(30s));
  EXPECT_TRUE(SyncReady);
  // The folder tree's first cycle has run, and the dispatcher has taken every
  // notification of the load.
  EXPECT_TRUE(cvtest::WaitUntil([&] { return sc_->CompareTree().empty(); }, 30s));
  cvplatform::mapi::WaitForNotifications();
  EXPECT_TRUE(cvtest::WaitUntil([] { return MessageChangeQueue.Empty() && bypass_messages.Empty(); }, 30s));

  folders->SignalStop();
  dispatcher->SignalStop();
  std::array<TThread*, 2> both{folders.get(), dispatcher.get()};
  EXPECT_TRUE(TThread::WaitForAll(both, 10s));
  load.reset();
  folders.reset();
  dispatcher.reset();
  sc_->store()->Unadvise(connection);
  cvplatform::mapi::WaitForNotifications();
  TrashEntryId.Set("");

  EXPECT_THAT(Differences(), IsEmpty());
  EXPECT_THAT(sc_->CompareTree(), IsEmpty());
  // The load's request (with its login round) came before any other.
  auto requests = sc_->server().Requests();
  auto others = std::find_if(requests.begin(), requests.end(),
                             [](const cvtest::HttpRequest& r) { return r.path != cvtest::kGroupUserServlet; });
  EXPECT_NE(others, requests.begin());
  EXPECT_NE(others, requests.end());
  for (auto it = others; it != requests.end(); ++it) EXPECT_NE(it->path, cvtest::kGroupUserServlet);
  EXPECT_EQ(TLockOrder::Violations(), 0u) << TLockOrder::FirstViolation();
}

}  // namespace
