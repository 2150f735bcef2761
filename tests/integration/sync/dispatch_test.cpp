// The change dispatcher with its real block senders against the simulated
// server: contacts, lists and tasks created, changed, deleted and moved in the
// store reach the server; the write-backs' echoes are dropped once; the
// server's faults leave every change waiting or reported, never lost and
// never tied to the wrong server object.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "core/TRegs.h"
#include "core/Unit_GLOBALVARIABLE.h"
#include "core/items/TLibOlContact.h"
#include "core/items/TLibOlTask.h"
#include "core/items/Unit_Distribution.h"
#include "core/mapi/Unit_Mapi.h"
#include "core/mapi/named_props.h"
#include "platform/inet/inet.h"
#include "platform/mapi/store_admin.h"
#include "support/hooked_store.h"
#include "support/item_props.h"
#include "support/scenario.h"
#include "sync/Unit_messages.h"
#include "sync/durable_record.h"
#include "sync/thread_folder_element_retrieve.h"

using namespace std::chrono_literals;
using testing::IsEmpty;

namespace {

constexpr int64_t kContacts = 21;
constexpr int64_t kTasks = 22;
constexpr int64_t kOther = 23;
// Where the contacts' change requests go.
const std::string kContactsPath = std::string(cvtest::kContactsServlet) + "/foo.xml";

// Anna with a contacts folder (and a second one) and a tasks folder; Ben for
// the participants.
void Seed(cvtest::ServerState& s) {
  s.AddUser({.uid = "anna", .password = "secret", .forename = "Anna", .surename = "Berg",
             .mail = "anna.berg@example.org"});
  s.AddUser({.uid = "ben", .password = "secret", .forename = "Ben", .surename = "Ott", .mail = "ben@example.org"});
  const std::vector<cvtest::Permission> own = {{"admin_user", "anna", 128, 128, 128, 128}};
  s.AddFolder({.id = kContacts, .parent = 1, .module = "contact", .title = "Contacts", .owner = "anna",
               .default_folder = true, .permissions = own});
  s.AddFolder({.id = kTasks, .parent = 1, .module = "task", .title = "Tasks", .owner = "anna",
               .default_folder = true, .permissions = own});
  s.AddFolder({.id = kOther, .parent = kContacts, .module = "contact", .title = "Suppliers", .owner = "anna",
               .permissions = own});
}

class Dispatch : public ::testing::Test {
 protected:
  explicit Dispatch(std::string zone = "UTC") : sc_(cvtest::Scenario::Options{.seed = Seed, .time_zone = zone}) {}

  void SetUp() override {
    ASSERT_TRUE(sc_.ok());
    contacts_ = sc_.env().Special(PR_IPM_CONTACT_ENTRYID);
    tasks_ = sc_.env().Special(PR_IPM_TASK_ENTRYID);
    trash_ = sc_.env().Special(PR_IPM_WASTEBASKET_ENTRYID);
    ASSERT_EQ(set_named_string(contacts_.get(), NamedProps::kObjectId, std::to_string(kContacts)), S_OK);
    ASSERT_EQ(set_named_string(tasks_.get(), NamedProps::kObjectId, std::to_string(kTasks)), S_OK);
    other_ = cvtest::CreateSubfolder(contacts_.get(), "Suppliers");
    ASSERT_TRUE(other_);
    ASSERT_EQ(set_named_string(other_.get(), NamedProps::kObjectId, std::to_string(kOther)), S_OK);
    // The advise sink on the store, as the hook-in registers it.
    hooked_ = std::make_unique<cvtest::HookedStore>(sc_);
    ASSERT_TRUE(hooked_->ok());
    dispatcher_ = sc_.Worker<Threadmessages>(2000, sc_.Info(), sc_.Profile());
  }
  void TearDown() override {
    if (HasFailure())
      for (const auto& line : sc_.Lines()) std::printf("  | %s\n", line.c_str());
    dispatcher_.reset();
    hooked_.reset();
  }

  static void Settle() { cvtest::HookedStore::Settle(); }
  // The senders' answer lines, but for the status 0 of a request that was
  // not made.
  static bool Answered(const std::string& line) {
    for (const char* head : {"[ipm.contact] Response=", "[ipm.task] Response.", "[ipm.contact] Response distr."})
      if (line.starts_with(head) && line != std::string(head) + "0") return true;
    return false;
  }
  // Notifications in, then one dispatcher cycle; the requests it sent.
  size_t Dispatch1() { return cvtest::DispatchOnce(sc_, *dispatcher_, Answered); }
  // Cycles until the write-backs' echoes have come back and gone.
  void DispatchAll() { cvtest::DispatchUntilSettled(sc_, *dispatcher_, Answered); }

  ComPtr<IMessage> NewContact(IMAPIFolder* folder, const std::map<std::string, std::string>& fields) {
    TLibOlContact contact(sc_.session());
    ComPtr<IMessage> message;
    EXPECT_EQ(contact.CreateInFolder(folder, message), S_OK);
    SetContact(contact, fields);
    return message;
  }
  void SetContact(TLibOlContact& contact, const std::map<std::string, std::string>& fields) {
    for (const auto& [name, value] : fields) {
      const TContactField* f = FindContactField(name);
      ASSERT_TRUE(f) << name;
      contact.SetField(f->id, value);
    }
    contact.ComposeSubject();
    contact.ComposeFileAs();
    contact.UpdateEmailList();
    contact.Save(KEEP_OPEN_READWRITE);
  }
  void ChangeContact(IMessage* message, const std::map<std::string, std::string>& fields) {
    TLibOlContact contact(sc_.session());
    contact.Attach(Fresh(message).get());
    SetContact(contact, fields);
  }
  // Read through a fresh instance: an open one does not see the add-in's
  // saves.
  std::string ObjectIdOf(IMessage* message) {
    auto eid = cvtest::ReadBinary(message, PR_ENTRYID);
    std::string id;
    if (!eid) return id;
    auto fresh = open_store_message(sc_.store(), std::string_view(reinterpret_cast<const char*>(eid->data()), eid->size()));
    if (fresh) get_named_string(fresh.get(), NamedProps::kObjectId, id);
    return id;
  }
  ComPtr<IMessage> Fresh(IMessage* message) { return hooked_->Fresh(message); }
  std::optional<cvtest::ServerObject> ServerOf(IMessage* message) {
    const std::string id = ObjectIdOf(message);
    if (id.empty()) return std::nullopt;
    return sc_.state().Object(std::stoll(id));
  }
  void MoveTo(IMessage* message, IMAPIFolder* from, IMAPIFolder* to) {
    ASSERT_EQ(cvtest::HookedStore::Move(message, from, to), S_OK);
  }
  std::vector<std::string> Alerts() { return AlertList.Lines(); }

  // One run of the item retrieval over a folder (from scratch when full);
  // the echoes of its writes are left for the dispatcher.
  void Retrieve(IMAPIFolder* folder, bool full) {
    if (full) set_named_string(folder, NamedProps::kLastSync, "0");
    auto retrieval = sc_.Worker<thread_folder_element_retrieve>(sc_.Info(), 3000, sc_.Profile());
    auto eid = cvtest::EntryIdOf(folder);
    SelectedFolderQueue.Add(TEntryId(eid.begin(), eid.end()));
    Settle();
    ASSERT_EQ(MessageChangeQueue.Count(), 0u);
    ASSERT_TRUE(retrieval->RunOneCycle());
    Settle();
  }
  // One fetch of a folder by the item retrieval, and the echoes of its
  // writes consumed.
  void Fetch(IMAPIFolder* folder) {
    Retrieve(folder, true);
    // Its writes are the add-in's own: nothing goes back.
    EXPECT_EQ(Dispatch1(), 0u);
    EXPECT_TRUE(bypass_messages.Empty());
  }
  ComPtr<IMessage> LocalOf(IMAPIFolder* folder, int64_t id) {
    return find_message_by_named_string(folder, NamedProps::kObjectId, std::to_string(id));
  }
  // Every field, member and participant of after equals before's, but the
  // fields named.
  static void ExpectSameBut(const cvtest::ServerObject& before, const cvtest::ServerObject& after,
                            const std::map<std::string, std::string>& changed) {
    auto expected = before.fields;
    for (const auto& [name, value] : changed) expected[name] = value;
    // Elements the server keeps empty when they were sent empty; a task
    // without a reminder reads "0" here (the protocol's "no reminder").
    auto drop_empty = [](std::map<std::string, std::string> m) {
      std::erase_if(m, [](const auto& kv) { return kv.second.empty() || (kv.first == "alarm" && kv.second == "0"); });
      return m;
    };
    EXPECT_EQ(drop_empty(after.fields), drop_empty(expected));
    ASSERT_EQ(after.members.size(), before.members.size());
    for (size_t i = 0; i < before.members.size(); ++i) {
      EXPECT_EQ(after.members[i].address, before.members[i].address);
      EXPECT_EQ(after.members[i].displayname, before.members[i].displayname);
      EXPECT_EQ(after.members[i].emailfield, before.members[i].emailfield);
      EXPECT_EQ(after.members[i].id, before.members[i].id);
    }
    EXPECT_TRUE(after.participants == before.participants) << "object " << before.id;
  }

  cvtest::Scenario sc_;
  ComPtr<IMAPIFolder> contacts_, tasks_, trash_, other_;
  std::unique_ptr<cvtest::HookedStore> hooked_;
  std::unique_ptr<cvtest::CycleRunner<Threadmessages>> dispatcher_;
};

TEST_F(Dispatch, ContactsCreatedChangedMovedAndDeletedReachTheServer) {
  auto anna = NewContact(contacts_.get(), {{"first_name", "Maria"},
                                           {"last_name", "Lopez"},
                                           {"displayname", "Maria Lopez"},
                                           {"company", "Lopez & Co"},
                                           {"email1", "maria@lopez.example"},
                                           {"categories", "Customers;VIP"}});
  auto paper = NewContact(contacts_.get(), {{"first_name", "Paul"}, {"displayname", "Paper"}, {"company", "Paper"}});
  EXPECT_EQ(Dispatch1(), 1u);  // one block, one request
  auto server = ServerOf(anna.get());
  ASSERT_TRUE(server);
  EXPECT_EQ(server->folder, kContacts);
  EXPECT_EQ(server->Field("first_name"), "Maria");
  EXPECT_EQ(server->Field("last_name"), "Lopez");
  EXPECT_EQ(server->Field("company"), "Lopez & Co");
  EXPECT_EQ(server->Field("email1"), "maria@lopez.example");
  EXPECT_EQ(server->Field("categories"), "Customers,VIP");
  ASSERT_TRUE(ServerOf(paper.get()));
  EXPECT_EQ(ServerOf(paper.get())->Field("last_name"), "Paul");  // the given name stands in
  EXPECT_EQ(ServerOf(paper.get())->Field("first_name"), "");

  // The write-backs' notifications are the add-in's own: dropped once each,
  // nothing sent.
  EXPECT_EQ(Dispatch1(), 0u);
  EXPECT_TRUE(bypass_messages.Empty());
  EXPECT_THAT(sc_.CompareFolder(kContacts), IsEmpty());

  // A real change after them is sent.
  ChangeContact(anna.get(), {{"company", "Lopez GmbH"}});
  EXPECT_EQ(Dispatch1(), 1u);
  EXPECT_EQ(ServerOf(anna.get())->Field("company"), "Lopez GmbH");

  // Moved to another synchronised folder; then into Deleted Items.
  const std::string paper_id = ObjectIdOf(paper.get());
  MoveTo(paper.get(), contacts_.get(), other_.get());
  EXPECT_EQ(Dispatch1(), 1u);
  EXPECT_EQ(sc_.state().Object(std::stoll(paper_id))->folder, kOther);
  MoveTo(anna.get(), contacts_.get(), trash_.get());
  const std::string anna_id = ObjectIdOf(anna.get());
  EXPECT_EQ(Dispatch1(), 1u);
  EXPECT_FALSE(sc_.state().Object(std::stoll(anna_id)));
  EXPECT_THAT(sc_.CompareFolder(kContacts), IsEmpty());
  EXPECT_THAT(sc_.CompareFolder(kOther), IsEmpty());
  EXPECT_THAT(Alerts(), IsEmpty());
}

TEST_F(Dispatch, AnAddressTheCheckRefusesIsLeftOutAndTheServerKeepsItsOwn) {
  auto c = NewContact(contacts_.get(), {{"last_name", "Jung"}, {"email1", "anna+news@example.com"},
                                        {"email2", "jörg@example.de"}, {"email3", "ok@example.com"}});
  DispatchAll();
  auto server = ServerOf(c.get());
  ASSERT_TRUE(server);
  // New on the server: the refused ones are not there at all.
  EXPECT_FALSE(server->fields.contains("email1"));
  EXPECT_FALSE(server->fields.contains("email2"));
  EXPECT_EQ(server->Field("email3"), "ok@example.com");
  // The server has them (another client wrote them); a local edit elsewhere
  // leaves them.
  sc_.state().SetField(server->id, "email1", "anna+news@example.com");
  ChangeContact(c.get(), {{"nickname", "J"}});
  DispatchAll();
  EXPECT_EQ(ServerOf(c.get())->Field("email1"), "anna+news@example.com");
  EXPECT_EQ(ServerOf(c.get())->Field("nickname"), "J");
  // An address the user emptied is cleared on the server.
  ChangeContact(c.get(), {{"email3", ""}});
  DispatchAll();
  EXPECT_EQ(ServerOf(c.get())->Field("email3"), "");
  // The user is told once per address left out, however often it travels.
  EXPECT_THAT(Alerts(), testing::ElementsAre(
                            testing::HasSubstr(": The e-mail address \"anna+news@example.com\" of contact \"Jung\" was "
                                               "not sent: it does not pass the address check."),
                            testing::HasSubstr(": The e-mail address \"jörg@example.de\" of contact \"Jung\"")));
}

TEST_F(Dispatch, ListsTravelWithTheirMembersNamedWithoutTheirAddresses) {
  auto maria = NewContact(contacts_.get(), {{"first_name", "Maria"}, {"last_name", "Lopez"},
                                            {"displayname", "Maria Lopez"}, {"email1", "maria@lopez.example"}});
  DispatchAll();
  const std::string maria_id = ObjectIdOf(maria.get());
  ASSERT_FALSE(maria_id.empty());

  TLibOlDistribution list;
  ComPtr<IMessage> message;
  ASSERT_EQ(list.CreateInFolder(contacts_.get(), message), S_OK);
  list.SetDisplayName("Team \"A\"");
  list.SetCategories("Projects;Internal");
  auto maria_eid = cvtest::ReadBinary(maria.get(), PR_ENTRYID);
  SBinary maria_bin{static_cast<ULONG>(maria_eid->size()), maria_eid->data()};
  add_distlist_member(sc_.session(), message.get(), "Maria Lopez", "maria@lopez.example", &maria_bin, "1",
                      "Maria Lopez");
  add_distlist_member(sc_.session(), message.get(), "Partner Desk", "desk@partner.example", nullptr, "0", "");
  ASSERT_EQ(list.Save(), S_OK);
  DispatchAll();

  auto server = ServerOf(message.get());
  ASSERT_TRUE(server);
  EXPECT_EQ(server->kind, cvtest::ObjectKind::DistributionList);
  EXPECT_EQ(server->Field("displayname"), "Team \"A\"");
  EXPECT_EQ(server->Field("categories"), "Projects,Internal");
  ASSERT_EQ(server->members.size(), 2u);
  EXPECT_EQ(server->members[0].displayname, "Maria Lopez");
  EXPECT_EQ(server->members[0].address, "maria@lopez.example");
  EXPECT_EQ(server->members[0].emailfield, "1");
  EXPECT_EQ(server->members[0].id, maria_id);
  EXPECT_EQ(server->members[1].displayname, "Partner Desk");
  EXPECT_EQ(server->members[1].id, "0");
  EXPECT_EQ(server->members[1].emailfield, "0");

  // The member's contact gone: the member travels without cv:id and the
  // list still goes.
  {
    auto eid = cvtest::ReadBinary(maria.get(), PR_ENTRYID);
    SBinary bin{static_cast<ULONG>(eid->size()), eid->data()};
    ENTRYLIST gone{1, &bin};
    ASSERT_EQ(contacts_->DeleteMessages(&gone, 0, nullptr, 0), S_OK);
  }
  TLibOlDistribution renamed;
  renamed.Attach(Fresh(message.get()).get());
  renamed.SetDisplayName("Team B");
  ASSERT_EQ(renamed.Save(), S_OK);
  DispatchAll();
  server = ServerOf(message.get());
  EXPECT_EQ(server->Field("displayname"), "Team B");
  ASSERT_EQ(server->members.size(), 2u);
  EXPECT_EQ(server->members[0].id, "0");

  // Moved into another folder, then into Deleted Items.
  const int64_t id = server->id;
  MoveTo(message.get(), contacts_.get(), other_.get());
  DispatchAll();
  ASSERT_TRUE(sc_.state().Object(id));
  EXPECT_EQ(sc_.state().Object(id)->folder, kOther);
  EXPECT_EQ(sc_.state().Object(id)->members.size(), 2u);
  MoveTo(message.get(), other_.get(), trash_.get());
  DispatchAll();
  EXPECT_FALSE(sc_.state().Object(id));
  EXPECT_THAT(sc_.CompareFolder(kOther), IsEmpty());
  EXPECT_THAT(Alerts(), IsEmpty());
}

TEST_F(Dispatch, TasksTravelWithTheirParticipantsAnswersAndGroups) {
  TLibOlTask task(sc_.session());
  ComPtr<IMessage> message;
  ASSERT_EQ(task.CreateInFolder(tasks_.get(), message), S_OK);
  task.SetTitle("Quarterly report");
  task.SetStartDate("1767603600000");
  task.SetPriority("3");
  task.SetStatus("2");
  task.SetPercentComplete("40");
  task.SetCategories("Reports;Q1");
  // A group between two users: sent in recipient order.
  task.SetParticipants(std::vector<TTaskParticipant>{
      {"ben@example.org", "accept", false}, {"staff", "none", true}, {"carl@example.org", "decline", false}});
  task.Save(KEEP_OPEN_READWRITE);
  DispatchAll();

  auto server = ServerOf(message.get());
  ASSERT_TRUE(server);
  EXPECT_EQ(server->Field("title"), "Quarterly report");
  EXPECT_EQ(server->Field("start_date"), "1767603600000");
  EXPECT_EQ(server->Field("priority"), "3");
  EXPECT_EQ(server->Field("status"), "2");
  EXPECT_EQ(server->Field("categories"), "Reports,Q1");
  ASSERT_EQ(server->participants.size(), 3u);
  EXPECT_EQ(server->participants[0].tag, "user");
  EXPECT_EQ(server->participants[0].text, "ben@example.org");
  EXPECT_EQ(server->participants[0].confirm, "accept");
  EXPECT_EQ(server->participants[1].tag, "group");
  EXPECT_EQ(server->participants[1].text, "staff");
  EXPECT_EQ(server->participants[2].text, "carl@example.org");
  EXPECT_EQ(server->participants[2].confirm, "decline");
  EXPECT_THAT(sc_.CompareFolder(kTasks), IsEmpty());

  // Deleted.
  const std::string id = ObjectIdOf(message.get());
  MoveTo(message.get(), tasks_.get(), trash_.get());
  DispatchAll();
  EXPECT_FALSE(sc_.state().Object(std::stoll(id)));
}

// A task without dates goes up with empty date elements, which the server
// keeps and sends back: the fetch takes them as "no value", so the task stays
// one task, the stamp moves, and the server's later change arrives.
TEST_F(Dispatch, ATaskWithoutDatesComesBackAndFollowsTheServer) {
  TLibOlTask task(sc_.session());
  ComPtr<IMessage> message;
  ASSERT_EQ(task.CreateInFolder(tasks_.get(), message), S_OK);
  task.SetTitle("Someday");
  task.Save(KEEP_OPEN_READWRITE);
  DispatchAll();
  const std::string id = ObjectIdOf(message.get());
  ASSERT_FALSE(id.empty());

  Fetch(tasks_.get());
  EXPECT_THAT(sc_.CompareFolder(kTasks), IsEmpty());
  std::string stamp;
  get_named_string(tasks_.get(), NamedProps::kLastSync, stamp);
  EXPECT_NE(stamp, "0");

  sc_.Advance(5000);
  ASSERT_TRUE(sc_.state().SetField(std::stoll(id), "title", "Someday soon"));
  Retrieve(tasks_.get(), false);
  DispatchAll();
  auto local = LocalOf(tasks_.get(), std::stoll(id));
  ASSERT_TRUE(local);
  EXPECT_EQ(cvtest::ReadStr(local.get(), PR_SUBJECT), "Someday soon");
  std::string later;
  get_named_string(tasks_.get(), NamedProps::kLastSync, later);
  EXPECT_GT(std::stoll(later), std::stoll(stamp));
  EXPECT_THAT(sc_.CompareFolder(kTasks), IsEmpty());
  EXPECT_EQ(sc_.state().Object(std::stoll(id))->Field("title"), "Someday soon");
}

// A new task and a new list: one request each, the id written back in one
// save whose echo key takes its notification, so nothing goes again.
TEST_F(Dispatch, NewTasksAndListsAreSavedOnceWithTheirEchoKey) {
  TLibOlTask task(sc_.session());
  ComPtr<IMessage> task_item;
  ASSERT_EQ(task.CreateInFolder(tasks_.get(), task_item), S_OK);
  task.SetTitle("Quarterly report");
  task.Save(KEEP_OPEN_READWRITE);
  TLibOlDistribution list;
  ComPtr<IMessage> list_item;
  ASSERT_EQ(list.CreateInFolder(contacts_.get(), list_item), S_OK);
  list.SetDisplayName("Team");
  ASSERT_EQ(list.Save(), S_OK);
  Settle();
  sc_.TakeLines();
  EXPECT_EQ(Dispatch1(), 2u);
  EXPECT_EQ(Dispatch1(), 0u);
  const std::vector<std::string> lines = sc_.Lines();
  for (const std::string subject : {"Quarterly report", "Team"}) {
    SCOPED_TRACE(subject);
    // One save after the creation, and its notification dropped as the echo.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& l) { return l.starts_with("fnevObjectModified,5 - " + subject + " GOT"); }),
              1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "[smsg] Subject=\"" + subject + "\" This message was created from me, discard it."),
              1);
  }
  EXPECT_TRUE(bypass_messages.Empty());
  EXPECT_TRUE(MessageChangeQueue.Empty());
  EXPECT_EQ(sc_.state().Objects(kTasks).size(), 1u);
  EXPECT_EQ(sc_.state().Objects(kContacts).size(), 1u);
  EXPECT_FALSE(ObjectIdOf(task_item.get()).empty());
  EXPECT_FALSE(ObjectIdOf(list_item.get()).empty());
  EXPECT_THAT(Alerts(), IsEmpty());
}

TEST_F(Dispatch, AServerErrorKeepsTheChangesUntilTheServerIsBack) {
  auto a = NewContact(contacts_.get(), {{"last_name", "Arndt"}});
  auto b = NewContact(contacts_.get(), {{"last_name", "Brandt"}});
  sc_.server().AddFault({.kind = cvtest::FaultKind::Status, .status = 500, .method = "PROPPATCH", .path = kContactsPath, .times = -1});
  EXPECT_EQ(Dispatch1(), 1u);
  EXPECT_TRUE(sc_.state().Objects(kContacts).empty());
  EXPECT_FALSE(MessageChangeQueue.Empty());  // the item retrieval waits
  EXPECT_EQ(Dispatch1(), 0u);                // the wait has not passed
  sc_.Advance(2000);
  EXPECT_EQ(Dispatch1(), 1u);  // still failing: the next wait is 4 s
  sc_.server().ClearFaults();
  sc_.Advance(2000);
  EXPECT_EQ(Dispatch1(), 0u);
  sc_.Advance(2000);
  DispatchAll();
  EXPECT_TRUE(MessageChangeQueue.Empty());
  EXPECT_EQ(sc_.state().Objects(kContacts).size(), 2u);
  EXPECT_THAT(sc_.CompareFolder(kContacts), IsEmpty());
  // Two failed requests, one line for their cause.
  EXPECT_THAT(Alerts(), testing::ElementsAre(testing::HasSubstr("failed on a request (HTTP 500).")));
}

// The server fails on one contact's set every time: after two failed
// attempts the block goes again one item per request, so the 49 others
// arrive; the one left gets one alert line and keeps waiting. Only its own
// folder's fetch waits for it.
TEST_F(Dispatch, OneItemTheServerAlwaysFailsOnHoldsBackOnlyItself) {
  for (int i = 0; i < 49; ++i) NewContact(contacts_.get(), {{"last_name", "Good " + std::to_string(i)}});
  auto bad = NewContact(contacts_.get(), {{"last_name", "Poison"}});
  sc_.server().AddFault({.kind = cvtest::FaultKind::Status, .status = 500, .method = "PROPPATCH",
                         .path = kContactsPath, .body_contains = "Poison"});
  EXPECT_EQ(Dispatch1(), 1u);
  sc_.Advance(2000);
  EXPECT_EQ(Dispatch1(), 1u);
  EXPECT_TRUE(sc_.state().Objects(kContacts).empty());
  sc_.Advance(4000);
  EXPECT_EQ(Dispatch1(), 50u);  // one request per item
  DispatchAll();
  EXPECT_EQ(sc_.state().Objects(kContacts).size(), 49u);
  // The server error is told once; the item that fails gets its own line.
  auto alerts = Alerts();
  ASSERT_EQ(alerts.size(), 2u);
  EXPECT_THAT(alerts[0], testing::HasSubstr("failed on a request (HTTP 500)."));
  EXPECT_THAT(alerts[1], testing::HasSubstr(": The contact \"Poison\" could not be sent: HTTP 500"));

  // A new change of another contact goes on its own, not with the failing one.
  auto late = NewContact(contacts_.get(), {{"last_name", "Late"}});
  EXPECT_EQ(Dispatch1(), 1u);
  EXPECT_FALSE(ObjectIdOf(late.get()).empty());
  DispatchAll();  // its echo

  // Other folders are fetched; the contacts folder waits for its change.
  const int64_t task = sc_.state().AddObject(
      {.folder = kTasks, .kind = cvtest::ObjectKind::Task, .created_by = "anna", .fields = {{"title", "Report"}}});
  Fetch(tasks_.get());
  EXPECT_TRUE(LocalOf(tasks_.get(), task));
  const size_t fetches = sc_.server().RequestCount();
  Retrieve(contacts_.get(), true);
  EXPECT_EQ(sc_.server().RequestCount(), fetches);
  EXPECT_EQ(SelectedFolderQueue.Count(), 1u);
  SelectedFolderQueue.TakeAll();

  // Retried at the longest wait, without a further alert line; once the
  // server takes it, the folder is fetched again.
  sc_.Advance(300000);
  EXPECT_EQ(Dispatch1(), 1u);
  EXPECT_EQ(Alerts().size(), 2u);
  sc_.server().ClearFaults();
  sc_.Advance(300000);
  DispatchAll();
  EXPECT_FALSE(ObjectIdOf(bad.get()).empty());
  EXPECT_TRUE(MessageChangeQueue.Empty());
  EXPECT_EQ(sc_.state().Objects(kContacts).size(), 51u);
  EXPECT_THAT(sc_.CompareFolder(kContacts), IsEmpty());
  EXPECT_EQ(Alerts().size(), 2u);
}

TEST_F(Dispatch, MissingCredentialsKeepTheChangesUntilTheyAreTyped) {
  TRegs regs;
  const std::string password = regs.ReadString("", kRegPassword);
  regs.WriteString("", kRegPassword, "");
  auto a = NewContact(contacts_.get(), {{"last_name", "Arndt"}});
  EXPECT_EQ(Dispatch1(), 0u);
  EXPECT_FALSE(MessageChangeQueue.Empty());
  regs.WriteString("", kRegPassword, password);
  sc_.Advance(2000);
  DispatchAll();
  EXPECT_THAT(sc_.CompareFolder(kContacts), IsEmpty());
  EXPECT_FALSE(ObjectIdOf(a.get()).empty());
}

TEST_F(Dispatch, StalledAndDroppedRequestsAreTriedAgain) {
  cvplatform::inet::SetStallTimeout(1s);
  auto a = NewContact(contacts_.get(), {{"last_name", "Arndt"}});
  sc_.server().AddFault({.kind = cvtest::FaultKind::Stall, .method = "PROPPATCH", .path = kContactsPath, .times = 1});
  Dispatch1();
  sc_.server().AddFault({.kind = cvtest::FaultKind::Drop, .method = "PROPPATCH", .path = kContactsPath, .times = 1});
  sc_.Advance(2000);
  Dispatch1();
  EXPECT_TRUE(ObjectIdOf(a.get()).empty());
  sc_.Advance(4000);
  DispatchAll();
  cvplatform::inet::SetStallTimeout(120s);
  EXPECT_THAT(sc_.CompareFolder(kContacts), IsEmpty());
  EXPECT_THAT(Alerts(), testing::ElementsAre(testing::HasSubstr("could not be reached (result -4)")));
}

TEST_F(Dispatch, RefusedSetsGiveOneAlertLineEachAndNoRetry) {
  auto a = NewContact(contacts_.get(), {{"last_name", "Arndt"}});
  auto b = NewContact(contacts_.get(), {{"last_name", "Brandt"}});
  sc_.sim().RefuseNextSets(cvtest::kContactsServlet, 1, "409", "Locked");
  DispatchAll();
  auto alerts = Alerts();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_THAT(alerts[0], testing::HasSubstr(": Failed to send contact \"Arndt\". HTTP=\"409\",Locked"));
  EXPECT_TRUE(ObjectIdOf(a.get()).empty());
  EXPECT_FALSE(ObjectIdOf(b.get()).empty());
  EXPECT_TRUE(MessageChangeQueue.Empty());
}

TEST_F(Dispatch, ARequestTheServerRejectsEndsAfterThreeAttemptsWithAlertLines) {
  auto a = NewContact(contacts_.get(), {{"last_name", "Arndt"}});
  sc_.server().AddFault({.kind = cvtest::FaultKind::Status, .status = 400, .method = "PROPPATCH", .path = kContactsPath, .times = -1});
  EXPECT_EQ(Dispatch1(), 1u);
  sc_.Advance(2000);
  EXPECT_EQ(Dispatch1(), 1u);
  sc_.Advance(4000);
  EXPECT_EQ(Dispatch1(), 1u);
  EXPECT_TRUE(MessageChangeQueue.Empty());
  auto alerts = Alerts();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_THAT(alerts[0], testing::HasSubstr("Failed to send contact \"Arndt\". HTTP=\"400\""));
  sc_.Advance(600000);
  EXPECT_EQ(Dispatch1(), 0u);
}

}  // namespace

namespace {

std::string CreatedResponse(const std::string& href, const std::string& client_id) {
  return "<D:response><D:href>" + href + "</D:href><D:propstat><D:prop><cv:client_id>" + client_id +
         "</cv:client_id></D:prop><D:status>200</D:status></D:propstat></D:response>";
}

TEST_F(Dispatch, ManyContactsGoInBlocksOfFifty) {
  for (int i = 0; i < 120; ++i) NewContact(contacts_.get(), {{"last_name", "Person " + std::to_string(i)}});
  EXPECT_EQ(Dispatch1(), 3u);
  DispatchAll();
  EXPECT_EQ(sc_.state().Objects(kContacts).size(), 120u);
  EXPECT_THAT(sc_.CompareFolder(kContacts), IsEmpty());
}

// Responses are paired with their sets by the client ids they echo, in
// whatever order they come; an answer that cannot be paired writes no id and
// tells the user.
TEST_F(Dispatch, AnswersArePairedByClientIdAndAnUnpairableOneWritesNoIds) {
  auto a = NewContact(contacts_.get(), {{"last_name", "Arndt"}});
  auto b = NewContact(contacts_.get(), {{"last_name", "Brandt"}});
  const std::string& path = kContactsPath;
  // The responses in the reverse order.
  sc_.server().Script(path, cvtest::HttpResponse::Xml(
                                207, cvtest::Multistatus(CreatedResponse("901", "1") + CreatedResponse("900", "0"))));
  EXPECT_EQ(Dispatch1(), 1u);
  EXPECT_EQ(ObjectIdOf(a.get()), "900");
  EXPECT_EQ(ObjectIdOf(b.get()), "901");
  EXPECT_THAT(Alerts(), IsEmpty());

  // One response for two sets, and a response echoing a client id the
  // request does not hold.
  DispatchAll();  // the echoes of a's and b's write-backs
  sc_.server().Script(path, cvtest::HttpResponse::Xml(207, cvtest::Multistatus(CreatedResponse("902", "0"))));
  auto c = NewContact(contacts_.get(), {{"last_name", "Cord"}});
  auto d = NewContact(contacts_.get(), {{"last_name", "Dorn"}});
  EXPECT_EQ(Dispatch1(), 1u);
  EXPECT_TRUE(ObjectIdOf(c.get()).empty());
  EXPECT_TRUE(ObjectIdOf(d.get()).empty());
  for (const std::string& answer : {CreatedResponse("902", "0") + CreatedResponse("903", "7")}) {
    sc_.server().Script(path, cvtest::HttpResponse::Xml(207, cvtest::Multistatus(answer)));
    ChangeContact(c.get(), {{"nickname", "C"}});
    ChangeContact(d.get(), {{"nickname", "D"}});
    EXPECT_EQ(Dispatch1(), 1u);
    EXPECT_TRUE(ObjectIdOf(c.get()).empty());
    EXPECT_TRUE(ObjectIdOf(d.get()).empty());
  }
  EXPECT_EQ(Alerts().size(), 2u);
}

TEST_F(Dispatch, AnUpdateWhoseAnswerWasLostIsSentAgain) {
  auto a = NewContact(contacts_.get(), {{"last_name", "Arndt"}});
  DispatchAll();
  const int64_t id = std::stoll(ObjectIdOf(a.get()));
  ChangeContact(a.get(), {{"company", "Arndt AG"}});
  // The server carries the change out; its answer is cut off.
  sc_.server().AddFault({.kind = cvtest::FaultKind::LoseAnswer, .method = "PROPPATCH", .path = kContactsPath,
                         .times = 1});
  EXPECT_EQ(Dispatch1(), 1u);
  EXPECT_EQ(sc_.state().Object(id)->Field("company"), "Arndt AG");
  EXPECT_FALSE(MessageChangeQueue.Empty());
  sc_.Advance(2000);
  DispatchAll();
  EXPECT_TRUE(MessageChangeQueue.Empty());
  EXPECT_EQ(sc_.state().Objects(kContacts).size(), 1u);
  EXPECT_EQ(sc_.state().Object(id)->Field("company"), "Arndt AG");
  EXPECT_THAT(sc_.CompareFolder(kContacts), IsEmpty());
}

// The server carries the updates out but answers them in another order, or
// leaves a response out: no item is tied to another's object, the user is
// told, and the server holds every change.
TEST_F(Dispatch, UpdatesAnsweredOutOfOrderOrIncompletelyWriteNoWrongIds) {
  auto a = NewContact(contacts_.get(), {{"last_name", "Arndt"}});
  auto b = NewContact(contacts_.get(), {{"last_name", "Brandt"}});
  auto c = NewContact(contacts_.get(), {{"last_name", "Cramer"}});
  DispatchAll();
  const cvtest::Fault faults[] = {
      {.kind = cvtest::FaultKind::ReorderResponses, .method = "PROPPATCH", .path = kContactsPath, .times = 1},
      {.kind = cvtest::FaultKind::DropResponse, .method = "PROPPATCH", .path = kContactsPath, .times = 1, .index = 1},
  };
  int round = 0;
  for (const cvtest::Fault& fault : faults) {
    const std::string company = "Firm " + std::to_string(++round);
    for (IMessage* m : {a.get(), b.get(), c.get()}) ChangeContact(m, {{"company", company}});
    sc_.server().AddFault(fault);
    DispatchAll();
    EXPECT_EQ(Alerts().size(), static_cast<size_t>(round));
    for (IMessage* m : {a.get(), b.get(), c.get()}) {
      auto server = ServerOf(m);
      ASSERT_TRUE(server);
      EXPECT_EQ(server->Field("company"), company);
      EXPECT_EQ(server->Field("last_name"), cvtest::ReadStr(Fresh(m).get(), PR_SURNAME).value_or(""));
    }
  }
  EXPECT_EQ(sc_.state().Objects(kContacts).size(), 3u);
  EXPECT_THAT(sc_.CompareFolder(kContacts), IsEmpty());
}

// The echo of the add-in's own write and a change of the user's to the same
// item in one pass of the dispatcher: the user's change goes to the server,
// along with what the add-in wrote.
TEST_F(Dispatch, AUsersChangeAfterTheRetrievalWroteTheItemIsSentWithTheServersChange) {
  auto& s = sc_.state();
  const int64_t id = s.AddObject({.folder = kContacts, .kind = cvtest::ObjectKind::Contact, .created_by = "anna",
                                  .fields = {{"displayname", "Maria Lopez"},
                                             {"first_name", "Maria"},
                                             {"last_name", "Lopez"},
                                             {"company", "Lopez & Co"}}});
  Fetch(contacts_.get());
  sc_.Advance(5000);
  s.SetField(id, "company", "Lopez GmbH");
  Retrieve(contacts_.get(), false);
  ASSERT_FALSE(bypass_messages.Empty()) << "the retrieval wrote the server's change";
  const cvtest::ServerObject before = *s.Object(id);
  auto item = LocalOf(contacts_.get(), id);
  ASSERT_TRUE(item);
  ChangeContact(item.get(), {{"nickname", "Mari"}});

  DispatchAll();
  ExpectSameBut(before, *s.Object(id), {{"nickname", "Mari"}});
  EXPECT_EQ(s.Object(id)->Field("company"), "Lopez GmbH");
  EXPECT_THAT(sc_.CompareFolder(kContacts), IsEmpty());
  EXPECT_TRUE(bypass_messages.Empty());
  EXPECT_THAT(Alerts(), IsEmpty());
}

// The retrieval's write of a server change notifies once, twice in one pass
// or once more after the pass: nothing goes back. A change of the user's
// after them still goes.
TEST_F(Dispatch, TheEchoOfTheRetrievalsWriteSendsNothingHoweverOftenItNotifies) {
  auto& s = sc_.state();
  const int64_t id = s.AddObject({.folder = kContacts, .kind = cvtest::ObjectKind::Contact, .created_by = "anna",
                                  .fields = {{"displayname", "Tom Schulz"}, {"last_name", "Schulz"}}});
  Fetch(contacts_.get());
  auto item = LocalOf(contacts_.get(), id);
  ASSERT_TRUE(item);
  auto eid = cvtest::EntryIdOf(item.get());
  const TEntryId entry(eid.begin(), eid.end());
  struct Case {
    const char* name;
    int more_in_pass;   // notifications beside the save's own, in its pass
    int after_pass;     // notifications after that pass, each in a pass of its own
  };
  for (const Case& c : {Case{"once", 0, 0}, Case{"twice in one pass", 1, 0}, Case{"again later", 0, 2}}) {
    SCOPED_TRACE(c.name);
    sc_.Advance(5000);
    s.SetField(id, "company", std::string("Schulz ") + c.name);
    Retrieve(contacts_.get(), false);
    const cvtest::ServerObject before = *s.Object(id);
    for (int i = 0; i < c.more_in_pass; ++i) MessageChangeQueue.Add(entry);
    EXPECT_EQ(Dispatch1(), 0u);
    for (int i = 0; i < c.after_pass; ++i) {
      MessageChangeQueue.Add(entry);
      EXPECT_EQ(Dispatch1(), 0u);
    }
    EXPECT_EQ(s.Object(id)->last_modified, before.last_modified);
    EXPECT_TRUE(bypass_messages.Empty());
  }
  ChangeContact(item.get(), {{"nickname", "Tom"}});
  EXPECT_EQ(Dispatch1(), 1u);
  EXPECT_EQ(s.Object(id)->Field("nickname"), "Tom");
  EXPECT_EQ(s.Object(id)->Field("company"), "Schulz again later");
  EXPECT_THAT(sc_.CompareFolder(kContacts), IsEmpty());
}

// The user saves a new contact again while its creation travels: the
// write-back of its id leaves no echo key, so the later change is sent too.
TEST_F(Dispatch, AChangeMadeWhileTheItemsRequestTravelsIsSentAfterIt) {
  auto c = NewContact(contacts_.get(), {{"last_name", "Jung"}, {"company", "Jung AG"}});
  sc_.sim().servlets().OnNextChangeRequest(cvtest::kContactsServlet, [&] { ChangeContact(c.get(), {{"nickname", "J"}}); });
  DispatchAll();
  auto server = ServerOf(c.get());
  ASSERT_TRUE(server);
  EXPECT_EQ(server->Field("company"), "Jung AG");
  EXPECT_EQ(server->Field("nickname"), "J");
  EXPECT_THAT(sc_.CompareFolder(kContacts), IsEmpty());
  EXPECT_THAT(Alerts(), IsEmpty());
}

// Round trips: what the item retrieval brought in goes back unchanged but
// for the one field the user changed, in zones east and west of UTC.
class RoundTrip : public Dispatch, public testing::WithParamInterface<const char*> {
 protected:
  RoundTrip() : Dispatch(GetParam()) {}
};

TEST_P(RoundTrip, ContactsListsAndTasksComeBackAsTheyWereButForTheUsersChange) {
  auto& s = sc_.state();
  const int64_t maria = s.AddObject({.folder = kContacts, .kind = cvtest::ObjectKind::Contact, .created_by = "anna",
                                     .fields = {{"displayname", "Maria Lopez"},
                                                {"first_name", "Maria"},
                                                {"last_name", "Lopez"},
                                                {"email1", "anna+news@example.com"},
                                                {"email2", "jörg@example.de"},
                                                {"email3", "maria@lopez.example"},
                                                {"birthday", "482716800000"},
                                                {"anniversary", "1057017600000"},
                                                {"categories", "Customers,VIP"},
                                                {"defaultaddress", "1"},
                                                {"street", "Lindenallee 4"},
                                                {"city", "Berlin"}}});
  const int64_t tom = s.AddObject({.folder = kContacts, .kind = cvtest::ObjectKind::Contact, .created_by = "anna",
                                   .fields = {{"displayname", "Tom Schulz"},
                                              {"first_name", "Tom"},
                                              {"last_name", "Schulz"},
                                              {"email1", "tom@schulz.example"}}});
  const int64_t list = s.AddObject(
      {.folder = kContacts,
       .kind = cvtest::ObjectKind::DistributionList,
       .created_by = "anna",
       .fields = {{"displayname", "Project Team"}, {"last_name", "Project Team"}, {"categories", "Projects"}},
       .members = {{"tom@schulz.example", "Tom Schulz", "1", std::to_string(tom)},
                   {"desk@partner.example", "Partner Desk", "0", "0"}}});
  const int64_t task = s.AddObject({.folder = kTasks, .kind = cvtest::ObjectKind::Task, .created_by = "anna",
                                    .fields = {{"title", "Quarterly report"},
                                               {"start_date", "1767571200000"},
                                               {"end_date", "1768521600000"},
                                               {"priority", "3"},
                                               {"status", "2"},
                                               {"percent_complete", "40"},
                                               {"categories", "Reports"}},
                                    .has_participants = true,
                                    .participants = {{"user", "ben@example.org", "accept"},
                                                     {"user", "carl@example.org", "decline"},
                                                     {"group", "staff", ""}}});
  Fetch(contacts_.get());
  Fetch(tasks_.get());
  const auto maria_before = *s.Object(maria), tom_before = *s.Object(tom), list_before = *s.Object(list),
             task_before = *s.Object(task);

  auto maria_item = LocalOf(contacts_.get(), maria);
  ASSERT_TRUE(maria_item);
  ChangeContact(maria_item.get(), {{"nickname", "Mari"}});
  auto list_item = LocalOf(contacts_.get(), list);
  ASSERT_TRUE(list_item);
  {
    TLibOlDistribution wrapper;
    wrapper.Attach(list_item.get());
    wrapper.SetDisplayName("Project Team 2");
    ASSERT_EQ(wrapper.Save(), S_OK);
  }
  auto task_item = LocalOf(tasks_.get(), task);
  ASSERT_TRUE(task_item);
  {
    TLibOlTask wrapper;
    wrapper.Attach(task_item.get());
    wrapper.SetNote("Numbers by Friday.");
    wrapper.Save(KEEP_OPEN_READWRITE);
  }
  DispatchAll();
  ExpectSameBut(maria_before, *s.Object(maria), {{"nickname", "Mari"}});
  ExpectSameBut(tom_before, *s.Object(tom), {});
  ExpectSameBut(list_before, *s.Object(list), {{"displayname", "Project Team 2"}, {"last_name", "Project Team 2"}});
  ExpectSameBut(task_before, *s.Object(task), {{"note", "Numbers by Friday."}});
  // Maria's two addresses the check refuses stay the server's, and the user
  // is told.
  EXPECT_THAT(Alerts(), testing::ElementsAre(
                            testing::HasSubstr("The e-mail address \"anna+news@example.com\" of contact \"Maria Lopez\""),
                            testing::HasSubstr("The e-mail address \"jörg@example.de\" of contact \"Maria Lopez\"")));
}

INSTANTIATE_TEST_SUITE_P(Zones, RoundTrip, testing::Values("W. Europe Standard Time", "Eastern Standard Time"));

}  // namespace

// What the user changed while the server could not take it survives a quit:
// the next session finds it in the profile's durable record and sends it.
TEST_F(Dispatch, ChangesPendingAtQuitArriveAfterTheRestart) {
  auto kept = NewContact(contacts_.get(), {{"last_name", "Jung"}, {"company", "Jung AG"}});
  DispatchAll();
  ASSERT_TRUE(ServerOf(kept.get()));

  sc_.server().AddFault({.kind = cvtest::FaultKind::Status, .status = 503, .method = "PROPPATCH"});
  ChangeContact(kept.get(), {{"company", "Jung GmbH"}});
  auto fresh = NewContact(contacts_.get(), {{"last_name", "Lund"}});
  Dispatch1();
  EXPECT_EQ(ServerOf(kept.get())->Field("company"), "Jung AG");

  // Quit: the dispatcher and its queues go; the record stays in its file.
  dispatcher_.reset();
  std::shared_ptr<TDurableRecord> record = CurrentRecord();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->Pending(TPendingKind::Message).size(), 2u);
  MessageChangeQueue.TakeAll();
  SetCurrentRecord(nullptr);
  record.reset();

  // The next start, with the server back.
  sc_.server().ClearFaults();
  record = TDurableRecord::Open(*TDurableRecord::FileOf(sc_.Profile()));
  ASSERT_TRUE(record);
  SetCurrentRecord(record);
  RequeuePending(*record);
  EXPECT_EQ(MessageChangeQueue.Count(), 2u);
  dispatcher_ = sc_.Worker<Threadmessages>(2000, sc_.Info(), sc_.Profile());
  DispatchAll();
  EXPECT_EQ(ServerOf(kept.get())->Field("company"), "Jung GmbH");
  ASSERT_TRUE(ServerOf(fresh.get()));
  EXPECT_THAT(sc_.CompareFolder(kContacts), IsEmpty());
  EXPECT_THAT(record->Pending(TPendingKind::Message), IsEmpty());
  // Nothing refused; the server error was told.
  EXPECT_THAT(Alerts(), testing::ElementsAre(testing::HasSubstr("failed on a request (HTTP 503).")));
}

// Items deleted outright (not moved to Deleted Items) leave the server too:
// one the user made here and one that came from the server. One the server
// deleted first is not sent back.
TEST_F(Dispatch, ItemsDeletedForGoodLeaveTheServer) {
  const int64_t theirs = sc_.state().AddObject({.folder = kContacts, .kind = cvtest::ObjectKind::Contact,
                                                .created_by = "anna", .fields = {{"last_name", "Ott"}}});
  const int64_t gone_there = sc_.state().AddObject({.folder = kContacts, .kind = cvtest::ObjectKind::Contact,
                                                    .created_by = "anna", .fields = {{"last_name", "Weg"}}});
  Fetch(contacts_.get());
  auto mine = NewContact(contacts_.get(), {{"last_name", "Jung"}});
  DispatchAll();
  const std::string mine_id = ObjectIdOf(mine.get());
  ASSERT_FALSE(mine_id.empty());

  sc_.state().DeleteObject(gone_there);
  Retrieve(contacts_.get(), false);
  ASSERT_FALSE(LocalOf(contacts_.get(), gone_there));
  auto ott = LocalOf(contacts_.get(), theirs);
  ASSERT_TRUE(ott);
  for (IMessage* m : {mine.get(), ott.get()}) {
    auto eid = cvtest::EntryIdOf(m);
    SBinary bin{static_cast<ULONG>(eid.size()), eid.data()};
    ENTRYLIST list{1, &bin};
    ASSERT_EQ(contacts_->DeleteMessages(&list, 0, nullptr, 0), S_OK);
  }
  mine.reset();
  ott.reset();
  DispatchAll();
  EXPECT_FALSE(sc_.state().Object(std::stoll(mine_id)));
  EXPECT_FALSE(sc_.state().Object(theirs));
  EXPECT_THAT(sc_.CompareFolder(kContacts), IsEmpty());
  EXPECT_THAT(Alerts(), IsEmpty());
  EXPECT_THAT(CurrentRecord()->Pending(TPendingKind::Message), IsEmpty());
}

// The server makes new contacts but its answer is lost, and the add-in is
// restarted before the next attempt: the next attempt finds them on the
// server and sends nothing again. Two identical ones stay two.
TEST_F(Dispatch, CreationsWhoseAnswerWasLostAreFoundNotMadeTwice) {
  auto twin1 = NewContact(contacts_.get(), {{"last_name", "Zwilling"}});
  auto twin2 = NewContact(contacts_.get(), {{"last_name", "Zwilling"}});
  auto other = NewContact(contacts_.get(), {{"last_name", "Einzeln"}, {"company", "Solo"}});
  sc_.server().AddFault({.kind = cvtest::FaultKind::LoseAnswer, .method = "PROPPATCH", .times = 1});
  Dispatch1();
  ASSERT_EQ(sc_.state().Objects(kContacts).size(), 3u);
  EXPECT_TRUE(ObjectIdOf(twin1.get()).empty());

  // Restart: the record is all that is left of the attempt.
  dispatcher_.reset();
  MessageChangeQueue.TakeAll();
  RequeuePending(*CurrentRecord());
  dispatcher_ = sc_.Worker<Threadmessages>(2000, sc_.Info(), sc_.Profile());
  sc_.Advance(3000);  // the retry wait
  DispatchAll();

  EXPECT_EQ(sc_.state().Objects(kContacts).size(), 3u);
  const std::string id1 = ObjectIdOf(twin1.get()), id2 = ObjectIdOf(twin2.get());
  EXPECT_FALSE(id1.empty());
  EXPECT_FALSE(id2.empty());
  EXPECT_NE(id1, id2);
  EXPECT_EQ(ServerOf(other.get())->Field("company"), "Solo");
  EXPECT_THAT(sc_.CompareFolder(kContacts), IsEmpty());
  for (const std::string& line : Alerts()) EXPECT_THAT(line, testing::Not(testing::HasSubstr("contact"))) << line;
  // No further request: the creations were taken, not sent again.
  const size_t before = sc_.server().RequestCount();
  DispatchAll();
  EXPECT_EQ(sc_.server().RequestCount(), before);
}
