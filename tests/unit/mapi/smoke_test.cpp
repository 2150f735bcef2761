/*
 * Checks the ground that the larger store tests stand on: a new store opens its special folders
 * under the expected names and container classes, and a message saved in the subtree gives back
 * its subject.
 */
#include <gtest/gtest.h>

#include "support/store_fixture.h"

namespace {

using namespace cvtest;

class StoreSmoke : public StoreFixture {};

TEST_F(StoreSmoke, NewStoreHasItsSpecialFolders) {
  for (auto [tag, name, cls] : {std::tuple{PR_IPM_OUTBOX_ENTRYID, "Outbox", "IPF.Note"},
                                std::tuple{PR_IPM_WASTEBASKET_ENTRYID, "Deleted Items", "IPF.Note"},
                                std::tuple{PR_IPM_APPOINTMENT_ENTRYID, "Calendar", "IPF.Appointment"},
                                std::tuple{PR_IPM_CONTACT_ENTRYID, "Contacts", "IPF.Contact"},
                                std::tuple{PR_IPM_TASK_ENTRYID, "Tasks", "IPF.Task"}}) {
    auto f = env().Special(tag);
    // The first missing folder ends the whole test, since the two reads below need an open one.
    ASSERT_TRUE(f) << name;
    EXPECT_EQ(ReadStr(f.get(), PR_DISPLAY_NAME), name);
    EXPECT_EQ(ReadStr(f.get(), PR_CONTAINER_CLASS), cls);
  }
  auto ipm = env().Special(PR_IPM_SUBTREE_ENTRYID);
  ASSERT_TRUE(ipm);
  auto msg = CreateSavedMessage(ipm.get(), "hello");
  ASSERT_TRUE(msg);
  EXPECT_EQ(ReadStr(msg.get(), PR_SUBJECT), "hello");
}

}  // namespace
