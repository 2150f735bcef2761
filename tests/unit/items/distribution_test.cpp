// The distribution-list wrapper against a temporary store.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/items/Unit_Distribution.h"
#include "core/mapi/Unit_Mapi.h"
#include "support/store_fixture.h"

namespace {

using Texts = std::vector<std::string>;

// Each test gets the store's contacts folder, edits a list there through the wrapper, and checks
// the result against the raw message properties or a freshly opened copy.
class Distribution : public cvtest::StoreFixture {
 protected:
  void SetUp() override {
    cvtest::StoreFixture::SetUp();
    contacts_ = env().Special(PR_IPM_CONTACT_ENTRYID);
    // A fatal failure in SetUp keeps the test body from running, so the tests use contacts_
    // without checking it again.
    ASSERT_TRUE(contacts_);
  }

  // Returns six strings in a fixed order, four tagged properties and then two named ones. A
  // missing property yields "<absent>", which keeps it distinct from one that exists but is empty.
  std::vector<std::string> NameProperties(IMessage* msg) {
    std::vector<std::string> out;
    for (ULONG tag : {PR_SUBJECT, PR_NORMALIZED_SUBJECT, PR_DISPLAY_NAME, PR_CONVERSATION_TOPIC})
      out.push_back(cvtest::ReadStr(msg, tag).value_or("<absent>"));
    for (LONG lid : {0x8053, 0x8005}) {
      MapiBuffer<SPropValue> value;
      out.push_back(get_named_prop_id(msg, PSETID_Address, lid, PT_STRING8, value) ? value->Value.lpszA : "<absent>");
    }
    return out;
  }

  ComPtr<IMAPIFolder> contacts_;
};

TEST_F(Distribution, CreatedListIsSavedOnDestructionAttachedOneIsNot) {
  std::vector<uint8_t> eid;
  {
    TLibOlDistribution list;
    ComPtr<IMessage> msg;
    list.CreateInFolder(contacts_.get(), msg);
    ASSERT_TRUE(msg);
    EXPECT_EQ(msg.get(), list.GetMessage().get());
    list.SetDisplayName("Team");
    // The entry id is copied out while the message is open, because it is the only way back to the
    // item once the wrapper has gone.
    eid = cvtest::EntryIdOf(msg.get());
  }
  ComPtr<IMessage> saved = env().OpenMessage(eid);
  ASSERT_TRUE(saved);
  EXPECT_EQ(cvtest::ReadStr(saved.get(), PR_MESSAGE_CLASS), "IPM.DistList");
  EXPECT_EQ(cvtest::ReadLong(saved.get(), PR_MESSAGE_FLAGS).value_or(0) & MSGFLAG_READ, LONG{MSGFLAG_READ});
  EXPECT_EQ(cvtest::ReadStr(saved.get(), PR_SUBJECT), "Team");

  {
    TLibOlDistribution list;
    list.Attach(saved.get());
    list.SetDisplayName("Renamed");
  }
  // Drops the open message with its unsaved rename, so the next read comes from the store and
  // still finds "Team".
  saved.reset();
  EXPECT_EQ(cvtest::ReadStr(env().OpenMessage(eid).get(), PR_SUBJECT), "Team");
}

TEST_F(Distribution, DisplayNameAndCategories) {
  TLibOlDistribution list;
  ComPtr<IMessage> msg;
  list.CreateInFolder(contacts_.get(), msg);
  ASSERT_TRUE(msg);
  EXPECT_EQ(list.GetDisplayName(), "");
  list.SetDisplayName("Team");
  // One SetDisplayName call must fill all six name properties alike.
  EXPECT_EQ(NameProperties(msg.get()), Texts(6, "Team"));
  EXPECT_EQ(list.GetDisplayName(), "Team");

  EXPECT_EQ(list.GetCategories(), "");
  list.SetCategories("Work;Home");
  MapiBuffer<SPropValue> keywords;
  ASSERT_TRUE(get_named_mv_string(msg.get(), "Keywords", keywords));
  // The text is stored unsplit: "Work;Home" becomes one keyword, not two.
  ASSERT_EQ(keywords->Value.MVszA.cValues, 1u);
  EXPECT_STREQ(keywords->Value.MVszA.lppszA[0], "Work;Home");
  EXPECT_EQ(list.GetCategories(), "Work;Home");

  // Writes two separate keywords past the wrapper; reading joins them with "; ", giving "Work;
  // Home".
  LPSTR two[] = {const_cast<LPSTR>("Work"), const_cast<LPSTR>("Home")};
  PV pv{};
  pv.MVszA = SLPSTRArray{2, two};
  ASSERT_EQ(set_prop(msg.get(), get_named_string_tag(msg.get(), "Keywords", PT_MV_STRING8), pv), S_OK);
  EXPECT_EQ(list.GetCategories(), "Work; Home");
  EXPECT_EQ(list.Save(), S_OK);
}

TEST_F(Distribution, ClearUnsetFields) {
  std::vector<uint8_t> eid;
  {
    TLibOlDistribution list;
    ComPtr<IMessage> msg;
    list.CreateInFolder(contacts_.get(), msg);
    list.SetDisplayName("Team");
    list.SetCategories("Work");
    // Both fields were set in this pass: nothing to clear.
    EXPECT_FALSE(list.ClearUnsetFields());
    EXPECT_EQ(list.Save(), S_OK);
    eid = cvtest::EntryIdOf(msg.get());
  }

  // A later pass that sets neither field empties the name and removes the
  // categories.
  ComPtr<IMessage> msg = env().OpenMessage(eid);
  ASSERT_TRUE(msg);
  TLibOlDistribution list;
  // A new wrapper has had no setter called, so both stored fields count as unset even though the
  // message holds values.
  list.Attach(msg.get());
  EXPECT_TRUE(list.ClearUnsetFields());
  // The name properties stay present with empty text; "<absent>" here would fail.
  EXPECT_EQ(NameProperties(msg.get()), Texts(6, ""));
  EXPECT_EQ(list.GetCategories(), "");
  // Nothing left to clear.
  EXPECT_FALSE(list.ClearUnsetFields());
}

TEST_F(Distribution, Members) {
  ComPtr<IMessage> bob = cvtest::CreateSavedMessage(contacts_.get(), "Bob");
  ASSERT_TRUE(bob);
  ASSERT_EQ(set_named_string(bob.get(), "objectid", "42"), S_OK);
  ASSERT_EQ(bob->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
  std::vector<uint8_t> bob_eid = cvtest::EntryIdOf(bob.get());
  // Borrows the bytes of bob_eid, which must stay alive and unresized while bob_bin is in use.
  SBinary bob_bin{static_cast<ULONG>(bob_eid.size()), bob_eid.data()};

  TLibOlDistribution list;
  ComPtr<IMessage> msg;
  list.CreateInFolder(contacts_.get(), msg);
  ASSERT_TRUE(msg);
  add_distlist_member(session(), msg.get(), "Ann", "ann@x.org", nullptr, "0", "");
  add_distlist_member(session(), msg.get(), "Bob", "bob@x.org", &bob_bin, "1", "Bob");

  Texts names, addresses, slots, object_ids;
  list.GetMembers(session(), names, addresses, slots, object_ids);
  EXPECT_EQ(names, (Texts{"Ann", "Bob (bob@x.org)"}));
  EXPECT_EQ(addresses, (Texts{"ann@x.org", "bob@x.org"}));
  EXPECT_EQ(slots, (Texts{"0", "1"}));
  // Ann was added without an entry id and reports "0"; Bob reports 42, the objectid saved on his
  // contact, not his slot number 1.
  EXPECT_EQ(object_ids, (Texts{"0", "42"}));

  list.ClearMembers();
  // Emptied first so that names left from the earlier call cannot be mistaken for remaining
  // members.
  names.clear();
  list.GetMembers(session(), names, addresses, slots, object_ids);
  EXPECT_TRUE(names.empty());
}

}  // namespace
