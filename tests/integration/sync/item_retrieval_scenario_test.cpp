// The item retrieval against the simulated server's state: the realistic
// seed's contacts, lists and tasks fetched into the store and compared with
// the server; then the server's changes arrive with the next fetch.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/Unit_GLOBALVARIABLE.h"
#include "core/items/TAttachment.h"
#include "core/items/Unit_Distribution.h"
#include "core/mapi/Unit_Mapi.h"
#include "platform/mapi/streamadapter.h"
#include "core/mapi/named_props.h"
#include "support/hooked_store.h"
#include "support/item_props.h"
#include "support/scenario.h"
#include "sync/TAttachmentDownload.h"
#include "sync/ThreadsendingAttachments.h"
#include "sync/Unit_messages.h"
#include "sync/thread_folder_element_retrieve.h"

using testing::ElementsAre;
using testing::IsEmpty;

namespace {

// A change the server records in the second of the stamp it has just handed
// out comes with the next fetch: the folder's stamp is that second itself.
TEST(ItemRetrievalScenario, AChangeInTheSecondOfTheLastAnswerComesNextTime) {
  cvtest::Scenario sc;
  ASSERT_TRUE(sc.ok());
  MapiSession = ComPtr<IMAPISession>::Share(sc.session());
  ComPtr<IMAPIFolder> contacts = sc.env().Special(PR_IPM_CONTACT_ENTRYID);
  set_named_string(contacts.get(), "objectid", "21");
  auto worker = sc.Worker<thread_folder_element_retrieve>(sc.Info(), 3000, sc.Profile());
  auto fetch = [&] {
    auto e = cvtest::EntryIdOf(contacts.get());
    SelectedFolderQueue.Add(TEntryId(e.begin(), e.end()));
    ASSERT_TRUE(worker->RunOneCycle());
  };
  sc.Advance(5000);
  int64_t changed = 0;
  for (const auto& o : sc.state().Objects(21))
    if (o.kind == cvtest::ObjectKind::Contact) changed = o.id;
  ASSERT_TRUE(changed);
  sc.state().SetField(changed, "city", "Before");
  fetch();
  const int64_t handed = sc.state().Object(changed)->last_modified;
  sc.state().SetSameSecondChanges(true);
  sc.state().SetField(changed, "city", "After");
  ASSERT_EQ(sc.state().Object(changed)->last_modified, handed);
  fetch();
  ComPtr<IMessage> local = find_message_by_named_string(contacts.get(), "objectid", std::to_string(changed));
  ASSERT_TRUE(local);
  std::string city;
  get_string_prop(local.get(), PR_HOME_ADDRESS_CITY, city);
  EXPECT_EQ(city, "After");
  EXPECT_THAT(sc.CompareFolder(21), IsEmpty());
  MapiSession.reset();
}

TEST(ItemRetrievalScenario, TheSeedsContactsListsAndTasksArriveAndTheServersChangesFollow) {
  cvtest::Scenario sc;
  ASSERT_TRUE(sc.ok());
  MapiSession = ComPtr<IMAPISession>::Share(sc.session());
  // The local folders of anna's contacts (with the list), suppliers and tasks.
  ComPtr<IMAPIFolder> contacts = sc.env().Special(PR_IPM_CONTACT_ENTRYID);
  ComPtr<IMAPIFolder> tasks = sc.env().Special(PR_IPM_TASK_ENTRYID);
  ComPtr<IMAPIFolder> suppliers = cvtest::CreateSubfolder(contacts.get(), "Suppliers");
  ASSERT_TRUE(contacts && tasks && suppliers);
  cvtest::PutStr(suppliers.get(), PR_CONTAINER_CLASS, "IPF.Contact");
  set_named_string(contacts.get(), "objectid", "21");
  set_named_string(tasks.get(), "objectid", "22");
  set_named_string(suppliers.get(), "objectid", "23");
  auto worker = sc.Worker<thread_folder_element_retrieve>(sc.Info(), 3000, sc.Profile());
  auto fetch = [&] {
    for (IMAPIFolder* f : {contacts.get(), tasks.get(), suppliers.get()}) {
      auto e = cvtest::EntryIdOf(f);
      SelectedFolderQueue.Add(TEntryId(e.begin(), e.end()));
    }
    ASSERT_TRUE(worker->RunOneCycle());
  };

  fetch();
  EXPECT_THAT(sc.CompareFolder(21), IsEmpty());
  EXPECT_THAT(sc.CompareFolder(22), IsEmpty());
  EXPECT_THAT(sc.CompareFolder(23), IsEmpty());

  // Another user changes a contact's field, deletes the other contact and
  // completes a task.
  sc.Advance(5000);
  int64_t changed = 0, removed = 0, task = 0;
  for (const auto& o : sc.state().Objects(21)) {
    if (o.kind != cvtest::ObjectKind::Contact) continue;
    (changed ? removed : changed) = o.id;
  }
  for (const auto& o : sc.state().Objects(22)) task = o.id;
  ASSERT_TRUE(changed && removed && task);
  sc.state().SetField(changed, "city", "Elsewhere");
  sc.state().DeleteObject(removed);
  sc.state().SetField(task, "status", "3");
  bypass_messages.Clear();
  fetch();
  EXPECT_THAT(sc.CompareFolder(21), IsEmpty());
  EXPECT_THAT(sc.CompareFolder(22), IsEmpty());
  ComPtr<IMessage> local = find_message_by_named_string(contacts.get(), "objectid", std::to_string(changed));
  ASSERT_TRUE(local);
  std::string city;
  get_string_prop(local.get(), PR_HOME_ADDRESS_CITY, city);
  EXPECT_EQ(city, "Elsewhere");
  EXPECT_FALSE(find_message_by_named_string(contacts.get(), "objectid", std::to_string(removed)));
  // Nothing but the changed contact and the completed task was written.
  EXPECT_EQ(bypass_messages.Count(), 2u);

  // A field removed, a list member added and an attachment added; then the
  // attachment's content replaced.
  int64_t list = 0;
  for (const auto& o : sc.state().Objects(21))
    if (o.kind == cvtest::ObjectKind::DistributionList) list = o.id;
  ASSERT_TRUE(list);
  sc.Advance(5000);
  sc.state().UpdateObject(list, [](cvtest::ServerObject& o) {
    o.members.push_back({"newcomer@example.org", "Newcomer", "0", "0"});
  });
  // The list still names the deleted contact as a member, so every answer
  // that holds the list writes it again: the contact's changes come a
  // second later, so that the fetch after the next one leaves the list out.
  sc.Advance(1000);
  sc.state().UpdateObject(changed, [](cvtest::ServerObject& o) { o.fields.erase("company"); });
  const cvtest::ServerAttachment card{
      .module = cvtest::ModuleOf(cvtest::ObjectKind::Contact), .target = changed, .name = "card.txt", .data = "one"};
  const int64_t file = sc.state().AddAttachment(card);
  bypass_messages.Clear();
  fetch();
  EXPECT_THAT(sc.CompareFolder(21), IsEmpty());
  local = find_message_by_named_string(contacts.get(), "objectid", std::to_string(changed));
  ASSERT_TRUE(local);
  EXPECT_EQ(cvtest::ReadStr(local.get(), PR_COMPANY_NAME).value_or(""), "");
  EXPECT_THAT(cvtest::CompareAttachments(local.get(), sc.state(), changed), IsEmpty());
  {
    ComPtr<IMessage> local_list = find_message_by_named_string(contacts.get(), "objectid", std::to_string(list));
    ASSERT_TRUE(local_list);
    TLibOlDistribution wrapper;
    wrapper.Attach(local_list.get());
    std::vector<std::string> names, addresses, slots, ids;
    wrapper.GetMembers(sc.session(), names, addresses, slots, ids);
    EXPECT_THAT(addresses, testing::Contains("newcomer@example.org"));
    EXPECT_EQ(addresses.size(), sc.state().Object(list)->members.size());
  }
  EXPECT_EQ(bypass_messages.Count(), 2u);

  sc.Advance(5000);
  cvtest::ServerAttachment replaced = card;
  replaced.id = file;
  replaced.data = "two";
  sc.state().AddAttachment(replaced);
  bypass_messages.Clear();
  fetch();
  local = find_message_by_named_string(contacts.get(), "objectid", std::to_string(changed));
  ASSERT_TRUE(local);
  EXPECT_THAT(cvtest::CompareAttachments(local.get(), sc.state(), changed), IsEmpty());
  EXPECT_EQ(bypass_messages.Count(), 1u);
  MapiSession.reset();
}

// The server ids of the attachments an item holds ("" for one of the user's
// own, not uploaded yet), in table order.
std::vector<std::string> AttachmentIds(IMessage* message) {
  std::vector<std::string> ids;
  TAttachment loaded;
  loaded.Open(message);
  if (!loaded.HasAttachments()) return ids;
  for (int i = 0; i < loaded.GetCount(); ++i) {
    loaded.OpenAttachment(i);
    ids.push_back(loaded.GetObjectId());
  }
  return ids;
}

// The kinds that carry attachments, with the demo seed's folder of each.
struct AttachmentKind {
  const char* what;
  ULONG folder_tag;
  int64_t folder;
  cvtest::ObjectKind kind;
};
const AttachmentKind kAttachmentKinds[] = {
    {"contact", PR_IPM_CONTACT_ENTRYID, 21, cvtest::ObjectKind::Contact},
    {"task", PR_IPM_TASK_ENTRYID, 22, cvtest::ObjectKind::Task},
    {"appointment", PR_IPM_APPOINTMENT_ENTRYID, 20, cvtest::ObjectKind::Appointment}};

// A single object of the kind in its folder that has no attachment; 0 when none.
int64_t WithoutAttachments(const cvtest::ServerState& state, const AttachmentKind& k) {
  int64_t id = 0;
  for (const auto& o : state.Objects(k.folder))
    if (o.kind == k.kind && o.recurrence_id == 0 && state.AttachmentsOf(o.id).empty()) id = o.id;
  return id;
}

// Attachments removed on the server go from the item, the last one too
// (its answer then has no cv:attachments at all); the user's own attachment
// that has not been uploaded stays.
TEST(ItemRetrievalScenario, AttachmentsRemovedOnTheServerGoUpToTheLastOne) {
  cvtest::Scenario sc;
  ASSERT_TRUE(sc.ok());
  MapiSession = ComPtr<IMAPISession>::Share(sc.session());
  auto worker = sc.Worker<thread_folder_element_retrieve>(sc.Info(), 3000, sc.Profile());
  for (const AttachmentKind& k : kAttachmentKinds) {
    SCOPED_TRACE(k.what);
    ComPtr<IMAPIFolder> folder = sc.env().Special(k.folder_tag);
    ASSERT_TRUE(folder);
    set_named_string(folder.get(), "objectid", std::to_string(k.folder));
    const int64_t id = WithoutAttachments(sc.state(), k);
    ASSERT_NE(id, 0);
    const int module = cvtest::ModuleOf(k.kind);
    const int64_t first = sc.state().AddAttachment({.module = module, .target = id, .name = "a.txt", .data = "one"});
    const int64_t second = sc.state().AddAttachment({.module = module, .target = id, .name = "b.txt", .data = "two"});
    auto fetch = [&] {
      auto e = cvtest::EntryIdOf(folder.get());
      SelectedFolderQueue.Add(TEntryId(e.begin(), e.end()));
      EXPECT_TRUE(worker->RunOneCycle());
      return find_message_by_named_string(folder.get(), "objectid", std::to_string(id));
    };
    ComPtr<IMessage> local = fetch();
    ASSERT_TRUE(local);
    EXPECT_THAT(AttachmentIds(local.get()),
                testing::UnorderedElementsAre(std::to_string(first), std::to_string(second)));

    sc.Advance(5000);
    sc.state().DeleteAttachment(first);
    local = fetch();
    EXPECT_THAT(AttachmentIds(local.get()), testing::ElementsAre(std::to_string(second)));

    // The user adds a file of their own; then the server's last one goes.
    {
      TAttachment mine;
      mine.Open(local.get());
      TMemoryStream content(std::string("mine"));
      ComPtr<IStream> data = TStreamAdapter::Create(content);
      ASSERT_EQ(mine.CreateFromStream("mine.txt", "", "", data.get()), S_OK);
      ASSERT_EQ(local->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    }
    sc.Advance(5000);
    sc.state().DeleteAttachment(second);
    local = fetch();
    EXPECT_THAT(AttachmentIds(local.get()), testing::ElementsAre(""));
    // Nothing more goes with the next answer of the unchanged object.
    bypass_messages.Clear();
    sc.Advance(5000);
    sc.state().SetField(id, "note", "touched");
    local = fetch();
    EXPECT_THAT(AttachmentIds(local.get()), testing::ElementsAre(""));
  }
  MapiSession.reset();
}

// An attachment fetched from the server and then removed by the user is
// deleted on the server by the senders; the fetches in between and after do
// not bring it back, also while its deletion waits for another attempt.
TEST(ItemRetrievalScenario, AnAttachmentTheUserRemovesIsDeletedOnTheServerAndNotFetchedAgain) {
  cvtest::Scenario sc;
  ASSERT_TRUE(sc.ok());
  cvtest::HookedStore hooked(sc);
  ASSERT_TRUE(hooked.ok());
  auto retrieval = sc.Worker<thread_folder_element_retrieve>(sc.Info(), 3000, sc.Profile());
  auto dispatcher = sc.Worker<Threadmessages>(2000, sc.Info(), sc.Profile());
  auto sender = sc.Worker<ThreadsendingAttachments>(2000, sc.Info(), sc.Profile());
  // The senders' runs until every echo of their writes came back and went.
  auto send = [&] {
    for (int i = 0; i < 3; ++i) {
      cvtest::HookedStore::Settle();
      EXPECT_TRUE(dispatcher->RunOneCycle());
    }
    EXPECT_TRUE(sender->RunOneCycle());
    cvtest::HookedStore::Settle();
    EXPECT_TRUE(dispatcher->RunOneCycle());
    EXPECT_TRUE(MessageChangeQueue.Empty() && bypass_messages.Empty());
  };
  // The verbs of the attachment requests since the last call; a first
  // attempt without credentials that the client repeated with them is left out.
  auto attachment_requests = [&] {
    std::vector<std::string> methods;
    const auto log = sc.server().Requests();
    for (size_t i = 0; i < log.size(); ++i) {
      const auto& r = log[i];
      if (!r.path.starts_with(cvtest::kAttachmentsServlet)) continue;
      if (r.user.empty() && i + 1 < log.size() && log[i + 1].method == r.method && log[i + 1].target == r.target)
        continue;
      methods.push_back(r.method);
    }
    sc.server().ClearLog();
    return methods;
  };
  for (const AttachmentKind& k : kAttachmentKinds) {
    SCOPED_TRACE(k.what);
    ComPtr<IMAPIFolder> folder = sc.env().Special(k.folder_tag);
    ASSERT_TRUE(folder);
    ASSERT_EQ(set_named_string(folder.get(), NamedProps::kObjectId, std::to_string(k.folder)), S_OK);
    const int64_t id = WithoutAttachments(sc.state(), k);
    ASSERT_NE(id, 0);
    const int64_t file = sc.state().AddAttachment(
        {.module = cvtest::ModuleOf(k.kind), .target = id, .name = "plan.txt", .data = "the plan"});
    auto fetch = [&] {
      cvtest::HookedStore::Settle();
      ASSERT_TRUE(MessageChangeQueue.Empty());
      auto e = cvtest::EntryIdOf(folder.get());
      SelectedFolderQueue.Add(TEntryId(e.begin(), e.end()));
      EXPECT_TRUE(retrieval->RunOneCycle());
      // Its writes are the add-in's own: nothing goes back.
      cvtest::HookedStore::Settle();
      EXPECT_TRUE(dispatcher->RunOneCycle());
      EXPECT_TRUE(MessageChangeQueue.Empty() && bypass_messages.Empty());
    };
    auto local = [&] { return find_message_by_named_string(folder.get(), "objectid", std::to_string(id)); };

    fetch();
    ASSERT_TRUE(local());
    EXPECT_THAT(cvtest::CompareAttachments(local().get(), sc.state(), id), IsEmpty());
    EXPECT_THAT(ListedAttachmentIds(local().get()), ElementsAre(std::to_string(file)));

    // The user removes it; the first deletion does not get through.
    {
      ComPtr<IMessage> item = local();
      ASSERT_EQ(item->DeleteAttach(0, 0, nullptr, 0), S_OK);
      ASSERT_EQ(item->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    }
    sc.server().AddFault({.kind = cvtest::FaultKind::Status, .status = 503, .method = "DELETE",
                          .path = cvtest::kAttachmentsServlet, .times = 1});
    attachment_requests();
    send();
    EXPECT_THAT(attachment_requests(), ElementsAre("DELETE"));
    ASSERT_TRUE(sc.state().Attachment(file));

    // The server changes the object meanwhile: its answer still lists the
    // attachment, which is not fetched again.
    sc.Advance(5000);
    sc.state().SetField(id, "note", "still listed");
    fetch();
    EXPECT_THAT(attachment_requests(), IsEmpty());
    EXPECT_THAT(AttachmentIds(local().get()), IsEmpty());
    EXPECT_THAT(ListedAttachmentIds(local().get()), ElementsAre(std::to_string(file)));

    // The deletion's next attempt goes through.
    sc.Advance(ThreadsendingAttachments::kLongestRetryWait.count());
    send();
    EXPECT_THAT(attachment_requests(), ElementsAre("DELETE"));
    EXPECT_THAT(sc.state().AttachmentsOf(id), IsEmpty());
    sc.Advance(5000);
    sc.state().SetField(id, "note", "gone");
    fetch();
    EXPECT_THAT(attachment_requests(), IsEmpty());
    EXPECT_THAT(cvtest::CompareAttachments(local().get(), sc.state(), id), IsEmpty());
  }
}

}  // namespace
