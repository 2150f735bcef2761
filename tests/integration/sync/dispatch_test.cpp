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
#include "platform/inet/inet.h"
#include "platform/mapi/store_admin.h"
#include "support/scenario.h"
#include "sync/TFolderAdviseSink.h"
#include "sync/Unit_messages.h"

using namespace std::chrono_literals;
using testing::IsEmpty;

namespace {

constexpr int64_t kContacts = 21;
constexpr int64_t kTasks = 22;
constexpr int64_t kOther = 23;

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
    TrashEntryId.Set(get_entryid_hex(sc_.env().Special(PR_IPM_WASTEBASKET_ENTRYID).get()));
    contacts_ = sc_.env().Special(PR_IPM_CONTACT_ENTRYID);
    tasks_ = sc_.env().Special(PR_IPM_TASK_ENTRYID);
    trash_ = sc_.env().Special(PR_IPM_WASTEBASKET_ENTRYID);
    ASSERT_EQ(set_named_string(contacts_.get(), "objectid", std::to_string(kContacts)), S_OK);
    ASSERT_EQ(set_named_string(tasks_.get(), "objectid", std::to_string(kTasks)), S_OK);
    other_ = cvtest::CreateSubfolder(contacts_.get(), "Suppliers");
    ASSERT_TRUE(other_);
    ASSERT_EQ(set_named_string(other_.get(), "objectid", std::to_string(kOther)), S_OK);
    // The advise sink on the store, as the hook-in registers it.
    MapiSession = ComPtr<IMAPISession>::Share(sc_.session());
    sink_ = ComPtr<IMAPIAdviseSink>(new TFolderAdviseSink());
    ASSERT_EQ(sc_.store()->Advise(0, nullptr, TFolderAdviseSink::kEventMask, sink_.get(), &connection_), S_OK);
    Settle();
    dispatcher_ = sc_.Worker<Threadmessages>(2000, sc_.Info(), sc_.Profile());
  }
  void TearDown() override {
    if (HasFailure())
      for (const auto& line : sc_.Lines()) std::printf("  | %s\n", line.c_str());
    dispatcher_.reset();
    if (connection_) sc_.store()->Unadvise(connection_);
    cvplatform::mapi::WaitForNotifications();
    MapiSession.reset();
    TrashEntryId.Set("");
  }

  // Lets the store's notifications reach the queue, then forgets those of
  // the folders.
  static void Settle() {
    cvplatform::mapi::WaitForNotifications();
    FolderChangeQueue.TakeAll();
  }
  // Notifications in, then one dispatcher cycle; the requests it sent.
  size_t Dispatch1() {
    Settle();
    const size_t before = sc_.Lines().size();
    EXPECT_TRUE(dispatcher_->RunOneCycle());
    // The requests the senders made: their answer lines, but for the
    // status 0 of a request that was not made.
    auto lines = sc_.Lines();
    size_t sent = 0;
    for (size_t i = before; i < lines.size(); ++i) {
      for (const char* head : {"[ipm.contact] Response=", "[ipm.task] Response.", "[ipm.contact] Response distr."})
        if (lines[i].starts_with(head) && lines[i] != std::string(head) + "0") ++sent;
    }
    return sent;
  }
  // Cycles until the write-backs' echoes have come back and gone.
  void DispatchAll() {
    Dispatch1();
    for (int i = 0; i < 3 && !(MessageChangeQueue.Empty() && bypass_messages.Empty()); ++i) Dispatch1();
  }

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
    auto eid = cvtest::GetBinary(message, PR_ENTRYID);
    std::string id;
    if (!eid) return id;
    auto fresh = open_store_message(sc_.store(), std::string_view(reinterpret_cast<const char*>(eid->data()), eid->size()));
    if (fresh) get_named_string(fresh.get(), "objectid", id);
    return id;
  }
  ComPtr<IMessage> Fresh(IMessage* message) {
    auto eid = cvtest::GetBinary(message, PR_ENTRYID);
    return open_store_message(sc_.store(), std::string_view(reinterpret_cast<const char*>(eid->data()), eid->size()));
  }
  std::optional<cvtest::ServerObject> ServerOf(IMessage* message) {
    const std::string id = ObjectIdOf(message);
    if (id.empty()) return std::nullopt;
    return sc_.state().Object(std::stoll(id));
  }
  void MoveTo(IMessage* message, IMAPIFolder* from, IMAPIFolder* to) {
    auto eid = cvtest::GetBinary(message, PR_ENTRYID);
    ASSERT_TRUE(eid);
    SBinary bin{static_cast<ULONG>(eid->size()), eid->data()};
    ENTRYLIST list{1, &bin};
    ASSERT_EQ(from->CopyMessages(&list, nullptr, to, 0, nullptr, MESSAGE_MOVE), S_OK);
  }
  std::vector<std::string> Alerts() { return AlertList.Lines(); }

  cvtest::Scenario sc_;
  ComPtr<IMAPIFolder> contacts_, tasks_, trash_, other_;
  ComPtr<IMAPIAdviseSink> sink_;
  ULONG connection_ = 0;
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
  auto maria_eid = cvtest::GetBinary(maria.get(), PR_ENTRYID);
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
    auto eid = cvtest::GetBinary(maria.get(), PR_ENTRYID);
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
  task.SetParticipants(std::vector<TTaskParticipant>{
      {"ben@example.org", "accept", false}, {"carl@example.org", "decline", false}, {"staff", "none", true}});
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
  EXPECT_EQ(server->participants[1].confirm, "decline");
  EXPECT_EQ(server->participants[2].tag, "group");
  EXPECT_EQ(server->participants[2].text, "staff");
  EXPECT_THAT(sc_.CompareFolder(kTasks), IsEmpty());

  // Deleted.
  const std::string id = ObjectIdOf(message.get());
  MoveTo(message.get(), tasks_.get(), trash_.get());
  DispatchAll();
  EXPECT_FALSE(sc_.state().Object(std::stoll(id)));
}

TEST_F(Dispatch, AServerErrorKeepsTheChangesUntilTheServerIsBack) {
  auto a = NewContact(contacts_.get(), {{"last_name", "Arndt"}});
  auto b = NewContact(contacts_.get(), {{"last_name", "Brandt"}});
  sc_.server().AddFault({.kind = cvtest::FaultKind::Status, .status = 500, .method = "PROPPATCH"});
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
  EXPECT_THAT(Alerts(), IsEmpty());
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
  sc_.server().AddFault({.kind = cvtest::FaultKind::Stall, .method = "PROPPATCH", .times = 1});
  Dispatch1();
  sc_.server().AddFault({.kind = cvtest::FaultKind::Drop, .method = "PROPPATCH", .times = 1});
  sc_.Advance(2000);
  Dispatch1();
  EXPECT_TRUE(ObjectIdOf(a.get()).empty());
  sc_.Advance(4000);
  DispatchAll();
  cvplatform::inet::SetStallTimeout(120s);
  EXPECT_THAT(sc_.CompareFolder(kContacts), IsEmpty());
  EXPECT_THAT(Alerts(), IsEmpty());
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
  sc_.server().AddFault({.kind = cvtest::FaultKind::Status, .status = 400, .method = "PROPPATCH"});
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
