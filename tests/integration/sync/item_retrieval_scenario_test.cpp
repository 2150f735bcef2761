// The item retrieval against the simulated server's state: the realistic
// seed's contacts, lists and tasks fetched into the store and compared with
// the server; then the server's changes arrive with the next fetch.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/Unit_GLOBALVARIABLE.h"
#include "core/mapi/Unit_Mapi.h"
#include "support/item_props.h"
#include "support/scenario.h"
#include "sync/thread_folder_element_retrieve.h"

using testing::IsEmpty;

namespace {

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
  MapiSession.reset();
}

}  // namespace
