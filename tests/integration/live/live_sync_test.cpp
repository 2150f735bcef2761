// The whole system as a user meets it: the real host with the add-in and all
// its workers against the simulated server, driven command by command. The
// tests wait on the add-in's own report that its work has settled
// (wait-idle), never on fixed times, and compare the store with the server
// once the host has ended.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "core/Unit_GLOBALVARIABLE.h"
#include "core/Unit_TimeZone.h"
#include "core/number_text.h"
#include "sync/change_request.h"
#include "core/items/TLibOlAppointment.h"
#include "core/mapi/Unit_Mapi.h"
#include "core/mapi/iMAPIUtils.h"
#include "core/mapi/named_props.h"
#include "core/mapi/typed_props.h"
#include "server/seed.h"
#include "vocabulary/vocabulary.h"
#include "server/servlets.h"
#include "support/calendar_dates.h"
#include "support/compare.h"
#include "support/compare_items.h"
#include "support/host_script.h"
#include "support/live_host.h"
#include "support/memory_message.h"
#include "support/store_fixture.h"
#include "support/temp_home.h"
#include "support/temp_runtime_dir.h"

namespace fs = std::filesystem;
using testing::IsEmpty;

namespace {

class LiveSync : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(cvtest::HostProgram())) GTEST_SKIP() << "cvhost is not built (a build without Qt)";
    cvtest::SeedDemo(sim_.state());
    sim_.state().UseRealClock();
    // The host's zone, for the comparison of dates and patterns.
    saved_zone_ = TimeZoneName.Get();
    TimeZoneName.Set(get_current_zone_name());
  }
  void TearDown() override { TimeZoneName.Set(saved_zone_); }

  // The host's first start: the machine's settings, the credentials dialog
  // answered, the add-in started with an explorer window, its first folder
  // pass awaited.
  std::string FirstStart(cvtest::LiveHost& host) {
    return host.Run("trace\nmachine-setting cvip " + sim_.BaseUrl() +
                    "\nmachine-setting useproxy n\n"
                    "answer Edit2=anna Edit3=secret OK\n"
                    "start\nexplorer\nwait-idle 60000\n");
  }
  // Keeps the dispatcher from its pass while the user works: a fetch of
  // Suppliers that the server holds until its stalls are released. False
  // when the fetch was not held.
  bool HoldDispatcher(cvtest::LiveHost& host) {
    sim_.server().AddFault({.kind = cvtest::FaultKind::Stall, .method = "PROPFIND", .path = cvtest::kContactsServlet,
                            .times = 1, .body_contains = "<cv:folder_id>23</cv:folder_id>"});
    host.Run("folder Contacts/Suppliers\n");
    return sim_.server().WaitForStalls(1, 60000);
  }
  // A later start: the settings are there.
  static std::string Restart(cvtest::LiveHost& host) {
    return host.Run("trace\nstart\nexplorer\nwait-idle 60000\n");
  }

  // Store and server compared field by field, attachments, series and list
  // members included, as anna sees the server; the host has ended.
  std::vector<std::string> Compare() {
    std::vector<std::string> diffs;
    cvtest::FieldComparers fields;
    if (!WithStore([&](IMsgStore* store) { diffs = cvtest::CompareAll(store, sim_.state(), "anna"); }))
      diffs.push_back("the host's store does not open");
    return diffs;
  }

  // Runs read with the host's default store, opened in this process; false
  // when it does not open. The host has ended.
  static bool WithStore(const std::function<void(IMsgStore*)>& read) {
    bool opened = false;
    if (FAILED(MAPIInitialize(nullptr))) return false;
    {
      ComPtr<IMAPISession> session;
      if (SUCCEEDED(MAPILogonEx(0, nullptr, nullptr, cvtest::kWorkerLogonFlags | MAPI_USE_DEFAULT, session.put()))) {
        // List members that are contacts open through the session.
        MapiSession = ComPtr<IMAPISession>::Share(session.get());
        if (auto store = cvtest::StoreEnv::OpenDefaultStore(session.get())) {
          opened = true;
          read(store.get());
        }
        MapiSession.reset();
        session->Logoff(0, 0, 0);
      }
    }
    MAPIUninitialize();
    return opened;
  }

  cvtest::TempHome home_;
  cvtest::TempRuntimeDir run_;
  cvtest::SimulatedServer sim_;
  std::string saved_zone_;
};

TEST_F(LiveSync, FirstSyncOfTheRealisticSeedMatchesTheServer) {
  cvtest::LiveHost host;
  ASSERT_TRUE(host.Running());
  std::string out = FirstStart(host);
  ASSERT_TRUE(cvtest::HostSaid(out, "wait-idle: idle")) << out;
  out = host.VisitAllFolders();
  EXPECT_TRUE(cvtest::HostSaid(out, "wait-idle: idle")) << out;
  // The window lists what arrived, with the columns of each kind.
  out = host.Run("folder Contacts\nlist\nfolder Calendar\nlist\n");
  EXPECT_TRUE(cvtest::HostSaidInOrder(
      out, {"list: Name | E-mail | Members", "list: Tom Schulz | tom.schulz@example.net | ", "list: Project Team |  | 3",
            "list: Subject | Start | End | Recurring", "list: Weekly team meeting | 2026-01-05 10:00 | 2026-01-05 11:00 | yes"}))
      << out;
  EXPECT_EQ(host.Finish(), 0) << host.Output();
  EXPECT_THAT(Compare(), IsEmpty()) << host.Output();
}

// What the user changes in the store, as host commands: a new contact, a
// changed contact, a contact deleted the mail client's way, a new task and a
// completed one.
const char kLocalChanges[] =
    "create Contacts IPM.Contact \"Erik Lund\" PR_GIVEN_NAME=Erik PR_SURNAME=Lund "
    "PSETID_Address:0x8083=erik@example.org\n"
    "change Contacts \"Tom Schulz\" PR_COMPANY_NAME=\"Schulz Logistics\"\n"
    "move Contacts \"Maria Lopez\" \"Deleted Items\"\n"
    "create Tasks IPM.Task \"Call the printer\" PSETID_Task:0x8101=0\n"
    "change Tasks \"Renew parking permit\" PSETID_Task:0x8101=2 PSETID_Task:0x8102:DOUBLE=1.0 "
    "PSETID_Task:0x811C:BOOLEAN=true\n";

// What another user changes on the server meanwhile, on other objects.
void ServerChanges(cvtest::ServerState& state) {
  state.SetField(1004, "email1", "sales@paper.example");
  state.AddObject({.folder = 22, .kind = cvtest::ObjectKind::Task, .created_by = "anna",
                   .fields = {{"title", "Book the venue"}, {"status", "0"}}});
  state.DeleteObject(1010);
  state.SetField(1030, "position", "Head of Sales");
}

// The user's changes have reached the server.
void ExpectLocalChangesOnTheServer(const cvtest::ServerState& state) {
  bool erik = false, printer = false;
  for (const auto& o : state.Objects(21)) erik = erik || o.Field("last_name") == "Lund";
  for (const auto& o : state.Objects(22)) printer = printer || o.Field("title") == "Call the printer";
  EXPECT_TRUE(erik);
  EXPECT_TRUE(printer);
  EXPECT_EQ(state.Object(1002)->Field("company"), "Schulz Logistics");
  EXPECT_FALSE(state.Object(1001).has_value());
  EXPECT_EQ(state.Object(1011)->Field("status"), "3");  // the server counts from 1
}

class LiveSyncOrder : public LiveSync, public ::testing::WithParamInterface<bool> {};

// Both sides change things while the add-in runs; whichever side's changes
// come first, both end up on both sides.
TEST_P(LiveSyncOrder, ChangesOnBothSidesMeet) {
  const bool server_first = GetParam();
  cvtest::LiveHost host;
  ASSERT_TRUE(host.Running());
  ASSERT_TRUE(cvtest::HostSaid(FirstStart(host), "wait-idle: idle")) << host.Output();
  ASSERT_TRUE(cvtest::HostSaid(host.VisitAllFolders(), "wait-idle: idle")) << host.Output();

  if (server_first) ServerChanges(sim_.state());
  host.Run(kLocalChanges);
  if (!server_first) ServerChanges(sim_.state());
  // The store's changes go out first; the folders then fetch the server's.
  EXPECT_TRUE(cvtest::HostSaid(host.Run("wait-idle 60000\n"), "wait-idle: idle")) << host.Output();
  EXPECT_TRUE(cvtest::HostSaid(host.VisitAllFolders(), "wait-idle: idle")) << host.Output();
  EXPECT_EQ(host.Finish(), 0) << host.Output();

  ExpectLocalChangesOnTheServer(sim_.state());
  EXPECT_THAT(Compare(), IsEmpty()) << host.Output();
}

INSTANTIATE_TEST_SUITE_P(Order, LiveSyncOrder, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "ServerFirst" : "StoreFirst"; });

// Every fault of the server, one after the other, while both sides change
// things: during the fault the add-in keeps what it could not send; once the
// fault is gone the two sides converge and nothing is lost.
TEST_F(LiveSync, FaultsDuringALiveSyncLoseNothing) {
  using cvtest::Fault;
  using cvtest::FaultKind;
  struct Case {
    const char* what;
    std::vector<Fault> faults;
    int refused_sets = 0;
    // The add-in cannot know whether the server took the change (the
    // server refused it, or its answer says nothing): it tells the user in
    // an alert line instead of trying again, and the user makes it again.
    bool told = false;
  };
  // Each fault takes the next two requests of its kind: the change request
  // of the user's change and a fetch of the server's.
  auto both = [](Fault f) {
    Fault send = f, fetch = f;
    send.method = "PROPPATCH";
    fetch.method = "PROPFIND";
    send.times = fetch.times = 2;
    return std::vector<Fault>{send, fetch};
  };
  const std::vector<Case> cases = {
      {"status 500", both({.kind = FaultKind::Status, .status = 500})},
      {"stall", both({.kind = FaultKind::Stall})},
      {"dropped connection", both({.kind = FaultKind::Drop})},
      {"lost answer", both({.kind = FaultKind::LoseAnswer})},
      {"refused sets", {}, 1, true},
      {"malformed", both({.kind = FaultKind::Malformed}), 0, true},
      {"omitted element", both({.kind = FaultKind::OmitElement, .element = "cv:last_modified"})},
      {"reordered responses", both({.kind = FaultKind::ReorderResponses})},
      {"empty 207", both({.kind = FaultKind::EmptyMultistatus}), 0, true},
  };
  cvtest::LiveHost host;
  ASSERT_TRUE(host.Running());
  ASSERT_TRUE(cvtest::HostSaid(FirstStart(host), "wait-idle: idle")) << host.Output();
  ASSERT_TRUE(cvtest::HostSaid(host.VisitAllFolders(), "wait-idle: idle")) << host.Output();

  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ++round;
    const std::string company = "Firm " + std::to_string(round);
    const std::string job = "Job " + std::to_string(round);
    for (const Fault& f : c.faults) sim_.server().AddFault(f);
    if (c.refused_sets) sim_.RefuseNextSets(cvtest::kContactsServlet, c.refused_sets, "409", "Locked");
    host.Run("change Contacts \"Tom Schulz\" PR_COMPANY_NAME=\"" + company + "\"\n");
    sim_.state().SetField(1004, "position", job);
    // The add-in meets the fault; with the fault still on it settles
    // (nothing left to do) or keeps the change waiting for a later attempt.
    host.Run("folder Contacts\nfolder Contacts/Suppliers\nwait-idle 3000\n");
    sim_.server().ClearFaults();
    // Once the fault is gone, a change still waiting goes out; one the user
    // was told of is the user's to make again.
    EXPECT_TRUE(cvtest::HostSaid(host.Run("wait-idle 60000\n"), "wait-idle: idle")) << host.Output();
    if (c.told) {
      host.Run("change Contacts \"Tom Schulz\" PR_COMPANY_NAME=\"" + company + "\"\n");
      EXPECT_TRUE(cvtest::HostSaid(host.Run("wait-idle 60000\n"), "wait-idle: idle")) << host.Output();
    }
    EXPECT_TRUE(cvtest::HostSaid(host.Run("folder Contacts\nfolder Contacts/Suppliers\nwait-idle 60000\n"),
                                 "wait-idle: idle"))
        << host.Output();
    EXPECT_EQ(sim_.state().Object(1002)->Field("company"), company);
  }
  EXPECT_TRUE(cvtest::HostSaid(host.VisitAllFolders(), "wait-idle: idle")) << host.Output();
  EXPECT_EQ(host.Finish(), 0) << host.Output();
  EXPECT_THAT(Compare(), IsEmpty()) << host.Output();
}

// A host assignment of a named property as the mail client wrote it on
// message ("" when it is not there): "PSETID_Appointment:0x8216:BINARY=...".
std::string Assignment(IMessage* message, const TItemProp& prop) {
  char name[64];
  std::snprintf(name, sizeof name, "%s:0x%04X:", prop.set == &PSETID_Common ? "PSETID_Common" : "PSETID_Appointment",
                static_cast<unsigned>(prop.lid));
  switch (prop.type()) {
    case PT_BOOLEAN:
      if (auto v = ReadItemBool(message, prop)) return name + std::string("BOOLEAN=") + (*v ? "true" : "false");
      return {};
    case PT_LONG:
      if (auto v = ReadItemLong(message, prop)) return name + std::string("LONG=") + std::to_string(*v);
      return {};
    case PT_SYSTIME:
      if (auto v = ReadItemFileTime(message, prop)) {
        const std::time_t t = static_cast<std::time_t>(*v / 10'000'000 - 11'644'473'600LL);
        std::tm tm{};
        gmtime_r(&t, &tm);
        char text[32];
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
        return name + std::string("SYSTIME=\"") + text + "\"";
      }
      return {};
    case PT_BINARY: {
      MapiBuffer<SPropValue> v;
      if (!get_named_prop_id(message, *prop.set, prop.lid, PT_BINARY, v) || PROP_TYPE(v->ulPropTag) != PT_BINARY)
        return {};
      return name + std::string("BINARY=") +
             binary_to_hex_text(v->Value.bin.cb, reinterpret_cast<const BYTE*>(v->Value.bin.lpb));
    }
    default:
      return {};
  }
}

// The fields of a weekly series as the mail client writes them when the user
// makes one: its times, and its pattern with the week days `days` (the
// server's day bits) until `until`.
std::string WeeklySeriesFields(int64_t start, int64_t end, const std::string& days, int64_t until) {
  auto message = cvtest::MemoryMessage::Create();
  TLibOlAppointment a;
  a.Attach(message.get());
  a.CreateRecurrence("weekly");
  a.SetStartDate(std::to_string(start));
  a.SetEndDate(std::to_string(end));
  a.SetInterval("1");
  a.SetDays(days);
  a.SetUntil(std::to_string(until));
  a.UpdateRecurrenceOffsets();
  std::string fields;
  using namespace NamedProps;
  for (const TItemProp& prop : {kAppointmentRecur, kRecurring, kRecurrenceType, kStartWhole, kEndWhole, kClipStart,
                                kClipEnd, kCommonStart, kCommonEnd}) {
    const std::string assignment = Assignment(message.get(), prop);
    if (!assignment.empty()) fields += " " + assignment;
  }
  return fields;
}

// The server's object of a folder with that title.
std::optional<cvtest::ServerObject> ObjectTitled(const cvtest::ServerState& state, int64_t folder,
                                                 const std::string& title) {
  for (auto& o : state.Objects(folder))
    if (o.Field("title") == title || o.Field("displayname") == title) return o;
  return std::nullopt;
}

std::vector<std::string> AttachmentNames(const cvtest::ServerState& state, int64_t target) {
  std::vector<std::string> names;
  for (const auto& a : state.AttachmentsOf(target)) names.push_back(a.name + "=" + a.data);
  return names;
}

// The user makes and changes appointments (a single one, a series, one
// modified occurrence of a series the server made) and attaches and removes
// files; once the add-in is idle the server holds all of it. Then another
// user changes the same appointments and attachments on the server, and the
// store follows.
TEST_F(LiveSync, AppointmentsAndAttachmentsGoBothWays) {
  using cvtest::UtcMs;
  const fs::path figures = home_.dir() / "figures.txt", card = home_.dir() / "card.txt";
  std::ofstream(figures) << "Q1 12.5\nQ2 14.0\n";
  std::ofstream(card) << "Tom Schulz, Schulz Logistics\n";

  cvtest::LiveHost host;
  ASSERT_TRUE(host.Running());
  ASSERT_TRUE(cvtest::HostSaid(FirstStart(host), "wait-idle: idle")) << host.Output();
  ASSERT_TRUE(cvtest::HostSaid(host.VisitAllFolders(), "wait-idle: idle")) << host.Output();

  // New appointments: the server gives them their ids.
  std::string out = host.Run(
      "create Calendar IPM.Appointment \"Budget review\" PSETID_Appointment:0x820D=\"2026-01-15 09:00\" "
      "PSETID_Appointment:0x820E=\"2026-01-15 10:00\" PSETID_Appointment:0x8208=Boardroom\n"
      "create Calendar IPM.Appointment Standup" +
      WeeklySeriesFields(UtcMs(2026, 1, 6, 8), UtcMs(2026, 1, 6, 8, 15), "4", UtcMs(2026, 2, 24)) +
      "\nwait-idle 60000\n");
  ASSERT_TRUE(cvtest::HostSaid(out, "wait-idle: idle")) << out;
  // Changes of them, of an occurrence, and of attachments.
  out = host.Run("change Calendar \"Budget review\" PSETID_Appointment:0x8208=\"Room 2\"\n"
                 "change Calendar Standup PR_BODY=\"Ten minutes\"\n"
                 "change-occurrence Calendar \"Weekly team meeting\" 1 PR_SUBJECT=\"Weekly team meeting (short)\"\n"
                 "attach Calendar \"Budget review\" " + figures.string() + "\n"
                 "attach Contacts \"Tom Schulz\" " + card.string() + "\n"
                 "detach Calendar \"Weekly team meeting\" agenda.txt\n"
                 "wait-idle 60000\n");
  ASSERT_TRUE(cvtest::HostSaid(out, "wait-idle: idle")) << out;

  cvtest::ServerState& s = sim_.state();
  const auto budget = ObjectTitled(s, 20, "Budget review");
  const auto standup = ObjectTitled(s, 20, "Standup");
  ASSERT_TRUE(budget && standup) << host.Output();
  EXPECT_EQ(budget->Field("location"), "Room 2");
  EXPECT_EQ(budget->Field("start_date"), std::to_string(UtcMs(2026, 1, 15, 9)));
  EXPECT_EQ(standup->Field("recurrence_type"), "weekly");
  EXPECT_EQ(standup->Field("days"), "4");
  EXPECT_EQ(standup->Field("note"), "Ten minutes");
  const auto occurrences = s.Occurrences(1022);
  ASSERT_EQ(occurrences.size(), 1u);
  EXPECT_EQ(occurrences[0].Field("title"), "Weekly team meeting (short)");
  EXPECT_EQ(AttachmentNames(s, budget->id), std::vector<std::string>{"figures.txt=Q1 12.5\nQ2 14.0\n"});
  EXPECT_EQ(AttachmentNames(s, 1002), std::vector<std::string>{"card.txt=Tom Schulz, Schulz Logistics\n"});
  EXPECT_THAT(AttachmentNames(s, 1022), IsEmpty());

  // Another user changes them on the server.
  s.SetField(budget->id, "title", "Budget review (final)");
  s.ModifyOccurrence(standup->id, UtcMs(2026, 1, 13, 8), {{"title", "Standup (retro)"}});
  s.ModifyOccurrence(1022, occurrences[0].recurrence_date_position, {{"title", "Weekly team meeting (long)"}});
  s.AddAttachment({.module = cvtest::kModuleAppointment, .target = 1022, .name = "minutes.txt", .data = "Decided.\n"});
  for (const auto& a : s.AttachmentsOf(1002)) s.DeleteAttachment(a.id);
  EXPECT_TRUE(cvtest::HostSaid(host.VisitAllFolders(), "wait-idle: idle")) << host.Output();
  EXPECT_EQ(host.Finish(), 0) << host.Output();
  EXPECT_THAT(Compare(), IsEmpty()) << host.Output();
}

// The host killed in the middle of a sync, then started again: the store
// opens, the two sides converge, and what the server confirmed stays.
TEST_F(LiveSync, AHostKilledMidSyncComesBackAndConverges) {
  {
    cvtest::LiveHost host;
    ASSERT_TRUE(host.Running());
    ASSERT_TRUE(cvtest::HostSaid(FirstStart(host), "wait-idle: idle")) << host.Output();
    // Every folder's fetch asked for at once; killed while they run.
    std::string script;
    for (const auto& path : host.FolderPaths()) script += "folder \"" + path + "\"\n";
    host.Run(script);
    host.Kill();
  }
  {
    cvtest::LiveHost host;
    ASSERT_TRUE(host.Running());
    ASSERT_TRUE(cvtest::HostSaid(Restart(host), "wait-idle: idle")) << host.Output();
    ASSERT_TRUE(cvtest::HostSaid(host.VisitAllFolders(), "wait-idle: idle")) << host.Output();
    // A change of the user's, confirmed by the server; killed at once.
    host.Run("create Contacts IPM.Contact \"Erik Lund\" PR_GIVEN_NAME=Erik PR_SURNAME=Lund\n"
             "wait-idle 60000\n");
    host.Kill();
  }
  bool confirmed = false;
  for (const auto& o : sim_.state().Objects(21)) confirmed = confirmed || o.Field("last_name") == "Lund";
  EXPECT_TRUE(confirmed);
  {
    cvtest::LiveHost host;
    ASSERT_TRUE(host.Running());
    ASSERT_TRUE(cvtest::HostSaid(Restart(host), "wait-idle: idle")) << host.Output();
    ASSERT_TRUE(cvtest::HostSaid(host.VisitAllFolders(), "wait-idle: idle")) << host.Output();
    EXPECT_EQ(host.Finish(), 0) << host.Output();
  }
  int lunds = 0;
  for (const auto& o : sim_.state().Objects(21)) lunds += o.Field("last_name") == "Lund";
  EXPECT_EQ(lunds, 1);
  EXPECT_THAT(Compare(), IsEmpty());
}

// --- the host killed during a send ---

// Where the host is killed in a send of 200 new contacts, which goes in four
// requests of 50; each case stops the host in the second request's course,
// so the first is done and the last two are not sent yet.
enum class KillPoint {
  // The 200 are saved and recorded, the dispatcher waits behind a fetch the
  // server holds (both take the item lock): no request has left.
  BeforeTheRequest,
  // The server holds the second request before carrying it out.
  WhileTheServerHoldsIt,
  // The server carried out the second request and holds its answer.
  AfterTheServerCarriedItOut,
  // The host read the second answer; the store holds the save of its first
  // id (the first store write after the answer).
  AfterTheAnswer,
  // 25 ids of the second answer are saved; the store holds the 26th save.
  DuringTheWriteBack,
};

struct KillCase {
  const char* name;
  KillPoint point;
  // What the server and the store hold of the 200 when the host is killed.
  int on_server;
  int with_id;
};

void PrintTo(const KillCase& c, std::ostream* os) { *os << c.name; }

class LiveSyncKill : public LiveSync, public ::testing::WithParamInterface<KillCase> {
 protected:
  static constexpr int kContacts = 200;
  static std::string Name(int i) {
    char name[16];
    std::snprintf(name, sizeof name, "Kill-%03d", i);
    return name;
  }
  // The server's contacts of the send, by name: how many objects each.
  std::map<std::string, int> OnServer() {
    std::map<std::string, int> names;
    for (const auto& o : sim_.state().Objects(21))
      if (o.Field("displayname").rfind("Kill-", 0) == 0) ++names[o.Field("displayname")];
    return names;
  }
  // The store's contacts of the send: subject and `objectid` ("" without).
  static std::vector<std::pair<std::string, std::string>> InStore() {
    std::vector<std::pair<std::string, std::string>> items;
    WithStore([&](IMsgStore* store) {
      ComPtr<IMAPIFolder> ipm = open_ipm_subtree(store);
      ComPtr<IMAPIFolder> folder = ipm ? find_folder_by_objectid(ipm.get(), "21") : nullptr;
      ComPtr<IMAPITable> table;
      if (!folder || FAILED(folder->GetContentsTable(0, table.put())) || !table) return;
      RowSetPtr rows = cvtest::AllRows(table.get(), {PR_ENTRYID});
      for (ULONG i = 0; rows && i < rows->cRows; ++i) {
        const SPropValue& v = rows->aRow[i].lpProps[0];
        if (PROP_TYPE(v.ulPropTag) != PT_BINARY) continue;
        ComPtr<IMessage> item =
            open_store_message(store, std::string_view(reinterpret_cast<const char*>(v.Value.bin.lpb), v.Value.bin.cb));
        if (!item) continue;
        std::string subject;
        get_string_prop(item.get(), PR_SUBJECT, subject);
        if (subject.rfind("Kill-", 0) != 0) continue;
        items.emplace_back(subject, get_named_text(item.get(), NamedProps::kObjectId));
      }
    });
    return items;
  }
};

// The host killed at each point of the send and started again on the same
// data home with the server well: each of the 200 is on the server once, and
// the store holds each once with its server object's id.
TEST_P(LiveSyncKill, ASendKilledAtAnyPointEndsWithEachContactOnceOnEachSide) {
  using cvtest::Fault;
  using cvtest::FaultKind;
  const KillCase& c = GetParam();
  cvtest::GroupwareServer& server = sim_.server();
  // The path of the contacts' change requests, as the server sees it.
  const std::string kChanges = "/" + kContactsChangePath;
  {
    cvtest::LiveHost host;
    ASSERT_TRUE(host.Running());
    ASSERT_TRUE(cvtest::HostSaid(FirstStart(host), "wait-idle: idle")) << host.Output();
    // The dispatcher held while the user makes the contacts: all 200 go in
    // one pass.
    ASSERT_TRUE(HoldDispatcher(host)) << host.Output();
    std::string script;
    for (int i = 1; i <= kContacts; ++i)
      script += "create Contacts IPM.Contact " + Name(i) + " PR_GIVEN_NAME=Kill PR_SURNAME=" + Name(i) + "\n";
    // Every notification of them handled, so each is in the durable record.
    host.Run(script + "wait-idle 1\n");
    for (const auto& r : server.Requests())
      ASSERT_FALSE(r.method == "PROPPATCH" && r.path == kChanges) << "sent too early";

    // The second request of the send (the first goes through).
    const Fault second{.kind = FaultKind::Stall, .method = "PROPPATCH", .path = kChanges, .times = 1,
                       .after = 1};
    switch (c.point) {
      case KillPoint::BeforeTheRequest:
        break;
      case KillPoint::WhileTheServerHoldsIt:
      case KillPoint::AfterTheServerCarriedItOut: {
        Fault f = second;
        if (c.point == KillPoint::AfterTheServerCarriedItOut) f.kind = FaultKind::StallAfter;
        server.AddFault(f);
        server.ReleaseStalls();
        ASSERT_TRUE(server.WaitForStalls(2, 120000)) << host.Output();
        break;
      }
      case KillPoint::AfterTheAnswer:
      case KillPoint::DuringTheWriteBack: {
        // The first request's write-back is 50 saves, one id each.
        const int pass = c.point == KillPoint::AfterTheAnswer ? 50 : 75;
        host.Run("hold-saves Kill- " + std::to_string(pass) + "\n");
        server.ReleaseStalls();
        ASSERT_TRUE(host.WaitFor("hold-saves: holding the save of")) << host.Output();
        break;
      }
    }
    host.Kill();
  }
  server.ClearFaults();
  // The point was hit: what each side held at the kill.
  EXPECT_EQ(OnServer().size(), static_cast<size_t>(c.on_server));
  const auto before = InStore();
  EXPECT_EQ(before.size(), static_cast<size_t>(kContacts));
  EXPECT_EQ(std::count_if(before.begin(), before.end(), [](const auto& item) { return !item.second.empty(); }),
            c.with_id);

  {
    cvtest::LiveHost host;
    ASSERT_TRUE(host.Running());
    ASSERT_TRUE(cvtest::HostSaid(Restart(host), "wait-idle: idle")) << host.Output();
    // The folder fetched: a server object no item holds would come in as a
    // second item.
    ASSERT_TRUE(cvtest::HostSaid(host.Run("folder Contacts\nwait-idle 120000\n"), "wait-idle: idle")) << host.Output();
    EXPECT_EQ(host.Finish(), 0) << host.Output();
  }
  const auto names = OnServer();
  EXPECT_EQ(names.size(), static_cast<size_t>(kContacts));
  for (const auto& [name, n] : names) EXPECT_EQ(n, 1) << name;
  const auto after = InStore();
  EXPECT_EQ(after.size(), static_cast<size_t>(kContacts));
  for (const auto& [subject, id] : after) {
    const auto object = IsDecimalId(id) ? sim_.state().Object(std::stoll(id)) : std::nullopt;
    EXPECT_TRUE(object && object->Field("displayname") == subject) << subject << " holds \"" << id << "\"";
  }
  std::vector<std::string> diffs;
  cvtest::FieldComparers fields;
  EXPECT_TRUE(WithStore([&](IMsgStore* store) { diffs = cvtest::CompareFolderItems(store, sim_.state(), "anna", 21); }));
  EXPECT_THAT(diffs, IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Points, LiveSyncKill,
    ::testing::Values(KillCase{"BeforeTheRequest", KillPoint::BeforeTheRequest, 0, 0},
                      KillCase{"WhileTheServerHoldsIt", KillPoint::WhileTheServerHoldsIt, 50, 50},
                      KillCase{"AfterTheServerCarriedItOut", KillPoint::AfterTheServerCarriedItOut, 100, 50},
                      KillCase{"AfterTheAnswer", KillPoint::AfterTheAnswer, 100, 50},
                      KillCase{"DuringTheWriteBack", KillPoint::DuringTheWriteBack, 100, 75}),
    [](const auto& info) { return std::string(info.param.name); });

// The host killed while its attachment sender writes the second of three
// items, whose file the server already took, and started again: each file is
// on the server once, and each item carries its file's server id.
TEST_F(LiveSync, AnUploadKilledBeforeItsItemWasSavedIsNotSentAgain) {
  cvtest::GroupwareServer& server = sim_.server();
  const fs::path file = home_.dir() / "notes.txt";
  std::ofstream(file) << "Met on Tuesday.\n";
  auto object_of = [&](const std::string& name) {
    for (const auto& o : sim_.state().Objects(21))
      if (o.Field("displayname") == name) return o.id;
    return int64_t{0};
  };
  {
    cvtest::LiveHost host;
    ASSERT_TRUE(host.Running());
    ASSERT_TRUE(cvtest::HostSaid(FirstStart(host), "wait-idle: idle")) << host.Output();
    // The dispatcher held while the user makes the three contacts with their
    // files: they go in one pass, each written back once.
    ASSERT_TRUE(HoldDispatcher(host)) << host.Output();
    std::string script;
    for (const char* name : {"Att-1", "Att-2", "Att-3"})
      script += std::string("create Contacts IPM.Contact ") + name + " PR_GIVEN_NAME=Att PR_SURNAME=" + name +
                "\nattach Contacts " + name + " " + file.string() + "\n";
    host.Run(script + "wait-idle 1\n");
    // Att-2's first save by the add-in (its id) goes through; the next (the
    // attachment sender's) is held, after its upload.
    host.Run("hold-saves Att-2 1\n");
    server.ReleaseStalls();
    ASSERT_TRUE(host.WaitFor("hold-saves: holding the save of \"Att-2\"")) << host.Output();
    host.Kill();
  }
  server.ClearFaults();
  ASSERT_EQ(sim_.state().AttachmentsOf(object_of("Att-2")).size(), 1u);
  {
    cvtest::LiveHost host;
    ASSERT_TRUE(host.Running());
    ASSERT_TRUE(cvtest::HostSaid(Restart(host), "wait-idle: idle")) << host.Output();
    ASSERT_TRUE(cvtest::HostSaid(host.Run("folder Contacts\nwait-idle 120000\n"), "wait-idle: idle")) << host.Output();
    EXPECT_EQ(host.Finish(), 0) << host.Output();
  }
  for (const char* name : {"Att-1", "Att-2", "Att-3"}) {
    SCOPED_TRACE(name);
    ASSERT_NE(object_of(name), 0);
    EXPECT_EQ(AttachmentNames(sim_.state(), object_of(name)), std::vector<std::string>{"notes.txt=Met on Tuesday.\n"});
  }
  // The contacts, their files with their ids included, as on the server.
  std::vector<std::string> diffs;
  cvtest::FieldComparers fields;
  EXPECT_TRUE(WithStore([&](IMsgStore* store) { diffs = cvtest::CompareFolderItems(store, sim_.state(), "anna", 21); }));
  EXPECT_THAT(diffs, IsEmpty());
}

// --- the folder tree through the host's commands ---

// Folders of the demo seed.
constexpr int64_t kCalendar = 20;
constexpr int64_t kContacts = 21;
constexpr int64_t kSuppliers = 23;
constexpr int64_t kProjects = 24;

// The folder change requests the server was sent.
std::vector<std::string> FolderChanges(cvtest::SimulatedServer& sim) {
  std::vector<std::string> out;
  for (const auto& r : sim.server().Requests())
    if (r.method == "PROPPATCH" && !r.user.empty() && r.path.find(cvtest::kFoldersServlet) != std::string::npos)
      out.push_back(r.body);
  return out;
}
std::string Title(cvtest::SimulatedServer& sim, int64_t id) {
  auto f = sim.state().Folder(id);
  return f ? f->title : "<gone>";
}
std::optional<cvtest::ServerFolder> FolderTitled(cvtest::SimulatedServer& sim, const std::string& title) {
  for (const auto& f : sim.state().Folders())
    if (f.title == title) return f;
  return std::nullopt;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Another user renames a folder and gives ben rights on another while the
// user adds, changes and deletes items in both; a default folder's title on
// the server differs from the mail client's name. No folder is sent; the
// next start brings the other user's changes into the store.
TEST_F(LiveSync, ItemWorkSendsNoFolderAndAnotherUsersFolderChangesStay) {
  sim_.state().RenameFolder(kCalendar, "Kalender");
  cvtest::LiveHost host;
  ASSERT_TRUE(host.Running());
  ASSERT_TRUE(cvtest::HostSaid(FirstStart(host), "wait-idle: idle")) << host.Output();
  ASSERT_TRUE(cvtest::HostSaid(host.VisitAllFolders(), "wait-idle: idle")) << host.Output();

  sim_.state().RenameFolder(kSuppliers, "Vendors");
  sim_.state().UpdateFolder(kContacts, [](cvtest::ServerFolder& f) {
    f.permissions.push_back({"share_user", "ben", 4, 4, 2, 0});
  });
  std::string out = host.Run(
      "create Contacts/Suppliers IPM.Contact \"Erik Lund\" PR_GIVEN_NAME=Erik PR_SURNAME=Lund\n"
      "create Contacts IPM.Contact \"Lea Berg\" PR_GIVEN_NAME=Lea PR_SURNAME=Berg\n"
      "wait-idle 60000\n"
      "change Contacts/Suppliers \"Erik Lund\" PR_COMPANY_NAME=Lund\n"
      "move Contacts \"Lea Berg\" \"Deleted Items\"\n"
      "create Calendar IPM.Appointment Review \"PSETID_Appointment:0x820D=2026-01-07 10:00\" "
      "\"PSETID_Appointment:0x820E=2026-01-07 11:00\"\n"
      "wait-idle 60000\n");
  EXPECT_TRUE(cvtest::HostSaid(out, "wait-idle: idle")) << out;
  EXPECT_THAT(FolderChanges(sim_), IsEmpty());
  EXPECT_EQ(Title(sim_, kSuppliers), "Vendors");
  EXPECT_EQ(Title(sim_, kCalendar), "Kalender");
  bool ben = false;
  const auto contacts = sim_.state().Folder(kContacts);
  for (const auto& p : contacts->permissions) ben = ben || p.entity == "ben";
  EXPECT_TRUE(ben);
  EXPECT_EQ(host.Finish(), 0) << host.Output();

  cvtest::LiveHost again;
  ASSERT_TRUE(cvtest::HostSaid(Restart(again), "wait-idle: idle")) << again.Output();
  ASSERT_TRUE(cvtest::HostSaid(again.VisitAllFolders(), "wait-idle: idle")) << again.Output();
  EXPECT_THAT(FolderChanges(sim_), IsEmpty());
  EXPECT_EQ(again.Finish(), 0) << again.Output();
  EXPECT_THAT(Compare(), IsEmpty()) << again.Output();
}

// The user deletes folders (into Deleted Items, and for good), moves one
// below another synchronised folder and copies one with its items, renames
// the copy and changes an item in it: the server follows, the original of
// the copy is never touched, and nothing comes back.
TEST_F(LiveSync, DeletedMovedAndCopiedFoldersReachTheServer) {
  cvtest::LiveHost host;
  ASSERT_TRUE(host.Running());
  ASSERT_TRUE(cvtest::HostSaid(FirstStart(host), "wait-idle: idle")) << host.Output();
  ASSERT_TRUE(cvtest::HostSaid(host.VisitAllFolders(), "wait-idle: idle")) << host.Output();
  const auto supplier = sim_.state().Object(1004);
  ASSERT_TRUE(supplier);

  std::string out = host.Run(
      "create-folder / Old IPF.Task\n"
      "create-folder / Gone IPF.Task\n"
      "wait-idle 60000\n");
  ASSERT_TRUE(FolderTitled(sim_, "Old") && FolderTitled(sim_, "Gone")) << out;
  const int64_t old = FolderTitled(sim_, "Old")->id, gone = FolderTitled(sim_, "Gone")->id;
  out = host.Run(
      "delete-folder Old\n"
      "delete-folder Gone for-good\n"
      "move-folder Projects Contacts\n"
      "copy-folder Contacts/Suppliers Contacts \"Suppliers copy\"\n"
      "wait-idle 60000\n"
      "rename-folder \"Contacts/Suppliers copy\" Partners\n"
      "wait-idle 60000\n"
      "change Contacts/Partners \"Paper & Co\" PR_COMPANY_NAME=\"Paper Partners\"\n"
      "wait-idle 60000\n");
  EXPECT_TRUE(cvtest::HostSaid(out, "wait-idle: idle")) << out;

  EXPECT_FALSE(sim_.state().Folder(old));
  EXPECT_FALSE(sim_.state().Folder(gone));
  ASSERT_TRUE(sim_.state().Folder(kProjects));
  EXPECT_EQ(sim_.state().Folder(kProjects)->parent, kContacts);
  // The original and its contact are as they were.
  EXPECT_EQ(Title(sim_, kSuppliers), "Suppliers");
  EXPECT_EQ(sim_.state().Folder(kSuppliers)->parent, kContacts);
  EXPECT_EQ(sim_.state().Object(1004)->fields, supplier->fields);
  // The copy is a folder of its own, with its own contact.
  auto partners = FolderTitled(sim_, "Partners");
  ASSERT_TRUE(partners) << out;
  EXPECT_NE(partners->id, kSuppliers);
  EXPECT_EQ(partners->parent, kContacts);
  auto copied = sim_.state().Objects(partners->id);
  ASSERT_EQ(copied.size(), 1u);
  EXPECT_NE(copied[0].id, 1004);
  EXPECT_EQ(copied[0].Field("company"), "Paper Partners");
  EXPECT_EQ(host.Finish(), 0) << host.Output();

  cvtest::LiveHost again;
  ASSERT_TRUE(cvtest::HostSaid(Restart(again), "wait-idle: idle")) << again.Output();
  ASSERT_TRUE(cvtest::HostSaid(again.VisitAllFolders(), "wait-idle: idle")) << again.Output();
  EXPECT_EQ(again.Finish(), 0) << again.Output();
  EXPECT_THAT(Compare(), IsEmpty()) << again.Output();
}

// The server refuses a rename: the user is told once, the folder has the
// server's title again, and the items the user then adds to it send nothing.
TEST_F(LiveSync, ARefusedRenameIsToldOnceAndNotSentAgain) {
  cvtest::LiveHost host;
  ASSERT_TRUE(host.Running());
  ASSERT_TRUE(cvtest::HostSaid(FirstStart(host), "wait-idle: idle")) << host.Output();
  sim_.RefuseNextSets(cvtest::kFoldersServlet, 1, "403", "Permission denied");
  std::string out = host.Run(
      "rename-folder Projects Mine\n"
      "wait-idle 60000\n"
      "create Projects IPM.Appointment Kickoff \"PSETID_Appointment:0x820D=2026-01-08 10:00\" "
      "\"PSETID_Appointment:0x820E=2026-01-08 11:00\"\n"
      "wait-idle 60000\n"
      "folder Projects\n");
  EXPECT_TRUE(cvtest::HostSaid(out, "wait-idle: idle")) << out;
  EXPECT_EQ(Count(out, "Failed to send folder"), 0u);  // the alert list, not the trace
  EXPECT_EQ(Count(host.Output(), "[sfld] Response for 1 is 403"), 1u) << host.Output();
  EXPECT_EQ(FolderChanges(sim_).size(), 1u);
  EXPECT_EQ(Title(sim_, kProjects), "Projects");
  EXPECT_TRUE(cvtest::HostSaid(host.VisitAllFolders(), "wait-idle: idle")) << host.Output();
  EXPECT_EQ(host.Finish(), 0) << host.Output();
  EXPECT_THAT(Compare(), IsEmpty()) << host.Output();
}

}  // namespace
