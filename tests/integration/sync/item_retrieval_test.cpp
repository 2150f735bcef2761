// The item retrieval's cycle against a scripted server: one cycle run
// synchronously on the test's thread, the store checked afterwards.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "core/TRegs.h"
#include "core/TWininet.h"
#include "core/Unit_groupuser.h"
#include "core/items/TAttachment.h"
#include "core/items/TLibOlTask.h"
#include "core/items/Unit_Distribution.h"
#include "core/Unit_GLOBALVARIABLE.h"
#include "core/Unit_debugging.h"
#include "core/mapi/Unit_Mapi.h"
#include "platform/host/object_model.h"
#include "platform/inet/inet.h"
#include "server/groupware_server.h"
#include "support/item_props.h"
#include "support/retrieve_probe.h"
#include "support/store_fixture.h"
#include "support/test_worker.h"
#include "sync/thread_folder_element_retrieve.h"

namespace {

using cvtest::RetrieveProbe;

// Builds one object of a multistatus answer. The arguments go into the XML unescaped, so fields
// must be well-formed elements, while modified may be any text: tests pass "not a number" to get
// an object whose stamp cannot be read. The flag "false" makes it a plain contact.
std::string ContactResponse(const std::string& id, const std::string& modified, const std::string& fields) {
  return "<D:response><D:href>" + id + "</D:href><D:propstat><D:prop><cv:object_status>CHANGE</cv:object_status>" +
         "<cv:last_modified>" + modified + "</cv:last_modified><cv:distributionlist_flag>false" +
         "</cv:distributionlist_flag>" + fields + "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat>" +
         "</D:response>";
}

// Lists come from the same servlet and folder as contacts; what tells them apart is the flag
// "true". The member entries, if a test wants them, are part of fields.
std::string ListResponse(const std::string& id, const std::string& modified, const std::string& fields) {
  return "<D:response><D:href>" + id + "</D:href><D:propstat><D:prop><cv:object_status>CHANGE</cv:object_status>" +
         "<cv:last_modified>" + modified + "</cv:last_modified><cv:distributionlist_flag>true" +
         "</cv:distributionlist_flag>" + fields + "</D:prop></D:propstat></D:response>";
}

// A task carries no cv:distributionlist_flag, the element without which a contact cannot be
// applied.
std::string TaskResponse(const std::string& id, const std::string& modified, const std::string& fields) {
  return "<D:response><D:href>" + id + "</D:href><D:propstat><D:prop><cv:object_status>CHANGE</cv:object_status>" +
         "<cv:last_modified>" + modified + "</cv:last_modified>" + fields + "</D:prop></D:propstat></D:response>";
}

// A deletion has an id and a status but no cv:last_modified, so it brings no time that could
// advance the folder's lastsync.
std::string DeletedResponse(const std::string& id) {
  return "<D:response><D:href>" + id + "</D:href><D:propstat><D:prop><cv:object_status>DELETE</cv:object_status>" +
         "</D:prop></D:propstat></D:response>";
}

// The member entries of a list, as the list wrapper reads them.
struct Members {
  // Parallel vectors: index i describes the same member in all four. An id of "0" marks an entry
  // that is not wired to a contact, such as a plain address or a member whose lookup gave nothing
  // usable.
  std::vector<std::string> names, addresses, slots, ids;
};
Members ReadMembers(IMAPISession* session, IMessage* list) {
  Members m;
  TLibOlDistribution wrapper;
  wrapper.Attach(list);
  wrapper.GetMembers(session, m.names, m.addresses, m.slots, m.ids);
  return m;
}
// A test puts the server's next answer into answer_, calls Fetch, and then checks three things:
// the requests recorded by the handlers, the messages in the store, and the global queues and key
// sets the cycle writes to. Those globals outlive a fixture, so what a test changes there is put
// back in TearDown or at the test's end.
class ItemRetrievalScripted : public
 ::testing::Test {
 protected:
  // The order matters: the registry values need the server's address, the contacts folder needs
  // the open store, and the worker comes last, when the routes it will call are in place.
  void SetUp() override {
    ASSERT_TRUE(env_.ok());
    cvtest::PrepareRetrieval(regs_, server_.BaseUrl(), env_.session());
    contacts_ = env_.Special(PR_IPM_CONTACT_ENTRYID);
    ASSERT_TRUE(contacts_);
    // This objectid is what makes the folder one to synchronize, and it is the number the request
    // sends as cv:folder_id. A contacts folder without it gets no request.
    ASSERT_TRUE(SUCCEEDED(set_named_string(contacts_.get(), "objectid", "100")));
    // The handler reads answer_ when the request arrives, so a test changes the server's reply by
    // assigning answer_ before the next Fetch, without setting the route again.
    server_.Route("PROPFIND", cvtest::kContactsServlet, [this](const cvtest::HttpRequest& r) {
      // A member lookup asks for one object; the folder fetch for changes.
      if (auto at = r.body.find("<cv:object_id>"); at != std::string::npos) {
        // The tag "<cv:object_id>" is 14 characters long. With the tag at position 100 and the id
        // "11", the next '<' is found at 116, and 116 - 100 - 14 gives a length of 2.
        std::string id = r.body.substr(at + 14, r.body.find('<', at + 14) - at - 14);
        lookups_.push_back(id);
        // An id no test has prepared gets an empty entry from operator[], and the lookup is then
        // answered by a multistatus without any object.
        return cvtest::HttpResponse::Xml(207, cvtest::Multistatus(members_[id]));
      }
      // Lookups have returned above and are counted in lookups_, so bodies_.size() is the number
      // of folder fetches alone.
      bodies_.push_back(r.body);
      return cvtest::HttpResponse::Xml(207, cvtest::Multistatus(answer_));
    });
    server_.Route("PROPFIND", cvtest::kTasksServlet, [this](const cvtest::HttpRequest& r) {
      bodies_.push_back(r.body);
      return cvtest::HttpResponse::Xml(207, cvtest::Multistatus(answer_));
    });
    // Like answer_, download_ is read per request. Requests are kept whole because the tests check
    // their headers, which name the contact and the attachment.
    server_.Route("GET", cvtest::kAttachmentsServlet, [this](const cvtest::HttpRequest& r) {
      downloads_.push_back(r);
      return download_;
    });
    worker_ = TThread::Create<RetrieveProbe>(TURLInfo{}, cvtest::StoreEnv::kProfile);
  }
  // The worker is stopped and released first, then the global session, and both before env_ is
  // destroyed together with the fixture. The change queue is emptied because entries left in it
  // would keep the next test's folder from being fetched.
  void TearDown() override {
    worker_->SignalStop();
    worker_.reset();
    MapiSession.reset();
    (void)MessageChangeQueue.TakeAll();
  }

  // Selects the folder and runs one whole cycle before returning, so results can be checked at
  // once. The cycle works through the queue, not just this folder: one that an earlier cycle left
  // selected is taken up again too.
  void Fetch(IMAPIFolder* folder) {
    auto entry_id = cvtest::EntryIdOf(folder);
    SelectedFolderQueue.Add(TEntryId(entry_id.begin(), entry_id.end()));
    worker_->RunCycle();
  }
  // The folder's messages by subject.
  std::vector<ComPtr<IMessage>> Messages(IMAPIFolder* folder) {
    // Tests call this again after a Fetch to open the messages anew, so that they look at what was
    // saved and not at an object opened before the cycle ran.
    std::vector<ComPtr<IMessage>> out;
    ComPtr<IMAPITable> table;
    folder->GetContentsTable(0, table.put());
    RowSetPtr rows = cvtest::AllRows(table.get(), {PR_ENTRYID});
    for (ULONG i = 0; i < rows.size(); ++i) {
      const SBinary& bin = rows[i].lpProps[0].Value.bin;
      // The bytes behind bin belong to the row set, so the entry id is copied into a vector of its
      // own before the message is opened with it.
      out.push_back(env_.OpenMessage(std::vector<uint8_t>(bin.lpb, bin.lpb + bin.cb)));
    }
    return out;
  }
  // The folder's message with that objectid; null when none.
  ComPtr<IMessage> ByObjectId(IMAPIFolder* folder, const std::string& id) {
    // The first match in table order wins, so with duplicates of one id this is the earlier one. A
    // message without objectid reads as "" and matches no real id.
    for (auto& m : Messages(folder))
      if (Named(m.get(), "objectid") == id) return m;
    return {};
  }
  // The result of the read is dropped on purpose: an absent property gives "". Tests use that to
  // see that a folder's lastsync was never written.
  std::string Named(IMAPIProp* obj, const char* name) {
    std::string text;
    get_named_string(obj, name, text);
    return text;
  }

  cvtest::StoreEnv env_;
  TRegs regs_;
  cvtest::GroupwareServer server_;
  ComPtr<IMAPIFolder> contacts_;
  std::string answer_;
  // Bodies of the folder fetches for contacts and tasks, in order of arrival and growing through a
  // test; back() is the latest request.
  std::vector<std::string> bodies_;
  std::map<std::string, std::string> members_;  // member lookups' answers by object id
  std::vector<std::string> lookups_;
  cvtest::HttpResponse download_ = cvtest::HttpResponse::Text(200, "content");
  std::vector<cvtest::HttpRequest> downloads_;
  std::shared_ptr<RetrieveProbe> worker_;
};

TEST_F(ItemRetrievalScripted, FirstFetchCreatesContactsAndAdvancesTheStamp) {
  answer_ = ContactResponse("11", "5000", "<cv:first_name>Ann</cv:first_name><cv:last_name>Lee</cv:last_name>") +
            ContactResponse("12", "7000", "<cv:last_name>Roe</cv:last_name><cv:email1>r@example.org</cv:email1>");
  Fetch(contacts_.get());
  ASSERT_EQ(bodies_.size(), 1u);
  // A folder without a stamp asks with 0, that is for everything.
  EXPECT_NE(bodies_[0].find("<cv:lastsync>0</cv:lastsync><cv:folder_id>100</cv:folder_id>"), std::string::npos);
  auto items = Messages(contacts_.get());
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(Named(items[0].get(), "objectid"), "11");
  EXPECT_EQ(cvtest::ReadStr(items[0].get(), PR_SURNAME), "Lee");
  EXPECT_EQ(Named(items[1].get(), "objectid"), "12");
  // Of the two stamps 5000 and 7000 the folder takes the newer one, once both objects are applied.
  EXPECT_EQ(Named(contacts_.get(), "lastsync"), "7000");
  // One key for each of the two created messages. The folder gets its own key in bypass_folders,
  // because its lastsync was written and items were created in it.
  EXPECT_EQ(bypass_messages.Count(), 2u);
  EXPECT_TRUE(bypass_folders.Contains(get_entryid_hex(contacts_.get())));

  // The next fetch sends the stamp; a changed field, a removed one and a
  // deletion arrive.
  answer_ = ContactResponse("11", "9000", "<cv:first_name>Ann</cv:first_name><cv:last_name>Lea</cv:last_name>") +
            DeletedResponse("12");
  // The keys of the first fetch are dropped, so that the count below covers the second fetch
  // alone.
  bypass_messages.Clear();
  Fetch(contacts_.get());
  ASSERT_EQ(bodies_.size(), 2u);
  EXPECT_NE(bodies_[1].find("<cv:lastsync>7000</cv:lastsync>"), std::string::npos);
  items = Messages(contacts_.get());
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(cvtest::ReadStr(items[0].get(), PR_SURNAME), "Lea");
  EXPECT_EQ(Named(contacts_.get(), "lastsync"), "9000");
  // Two objects arrived but there is one key: contact 11 was saved with its new surname, and
  // deleting contact 12 adds none here.
  EXPECT_EQ(bypass_messages.Count(), 1u);

  // The same answer again changes nothing and registers no key.
  bypass_messages.Clear();
  answer_ = ContactResponse("11", "9000", "<cv:first_name>Ann</cv:first_name><cv:last_name>Lea</cv:last_name>");
  Fetch(contacts_.get());
  // A zero count is how these tests see that no message was saved. The contact arrived again with
  // its old values, so the comparison of its fields, not its arrival, decides about a save.
  EXPECT_EQ(bypass_messages.Count(), 0u);
  EXPECT_EQ(Named(contacts_.get(), "lastsync"), "9000");
}

TEST_F(ItemRetrievalScripted, OneBadObjectIsSkippedAndTheStampStays) {
  // Two of the four objects cannot be used: "x" is not a numeric id, and 13 has a stamp that is
  // not a number. They stand between good ones to show that the loop goes on after a failure.
  answer_ = ContactResponse("11", "5000", "<cv:last_name>Lee</cv:last_name>") +
            ContactResponse("x", "6000", "<cv:last_name>Bad</cv:last_name>") +
            ContactResponse("13", "not a number", "<cv:last_name>Bad</cv:last_name>") +
            ContactResponse("14", "7000", "<cv:last_name>Poe</cv:last_name>");
  Fetch(contacts_.get());
  auto items = Messages(contacts_.get());
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(cvtest::ReadStr(items[1].get(), PR_SURNAME), "Poe");
  // Contact 14 was applied with stamp 7000, yet the folder gets no stamp. Storing 7000 would put
  // "x", changed at 6000, behind the stamp, and the server would not send it again.
  EXPECT_EQ(Named(contacts_.get(), "lastsync"), "");
  // The lock must be released on the path that skips an object as well; held on, it would block
  // whoever synchronizes next.
  EXPECT_TRUE(cvtest::LockIsFree(ItemSyncLock));
}

// A contact without cv:distributionlist_flag cannot be applied. It holds the
// stamp for two fetches; the third gives one alert line and the stamp moves
// on; it is tried again once the server changes it.
TEST_F(ItemRetrievalScripted, AnObjectThatKeepsFailingIsGivenUpAfterThreeFetchesUntilItChanges) {
  // The alert list is global. Freeing and creating it gives an empty one, so that the line counts
  // below belong to this test.
  AlertList.Free();
  AlertList.Create();
  const auto failing = [](const std::string& modified) {
    return "<D:response><D:href>12</D:href><D:propstat><D:prop><cv:object_status>CHANGE</cv:object_status>"
           "<cv:last_modified>" + modified + "</cv:last_modified><cv:displayname>Broken</cv:displayname>"
           "</D:prop></D:propstat></D:response>";
  };
  answer_ = ContactResponse("11", "5000", "<cv:last_name>Lee</cv:last_name>") + failing("6000");
  // Expected stamps after fetches one to four. The first two failures keep 0; the third gives the
  // object up and moves to 6000, the newer of 5000 and 6000; the fourth moves at once, since the
  // object is already given up in that state.
  for (const char* stamp : {"0", "0", "6000", "6000"}) {
    // Set back to 0 in each round, so that a 6000 read afterwards was written by this fetch and is
    // not left over from the one before.
    set_named_string(contacts_.get(), "lastsync", "0");
    Fetch(contacts_.get());
    EXPECT_EQ(Named(contacts_.get(), "lastsync"), stamp);
  }
  ASSERT_EQ(Messages(contacts_.get()).size(), 1u);
  auto alerts = AlertList.Lines();
  // Four failed fetches, one line: the alert comes when the object is given up and is not repeated
  // in the fourth round.
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_NE(alerts[0].find("contact \"Broken\" (id=12)"), std::string::npos) << alerts[0];

  // Changed on the server: tried again, and failing again it holds the stamp.
  answer_ = failing("7000");
  set_named_string(contacts_.get(), "lastsync", "6000");
  Fetch(contacts_.get());
  // The new modification time 7000 starts the count afresh. This is a first failure again, so the
  // stamp stays at 6000 and no second alert is added.
  EXPECT_EQ(Named(contacts_.get(), "lastsync"), "6000");
  EXPECT_EQ(AlertList.Lines().size(), 1u);
  AlertList.Free();
}

// "Get items" tells the user that a request goes out: without credentials
// none does, and the status box does not say so.
TEST_F(ItemRetrievalScripted, TheStatusBoxShowsTheFetchOnlyWhenARequestGoesOut) {
  auto model = std::make_shared<cvplatform::host::CommandBarsModel>();
  ComPtr<cvplatform::host::Explorer> explorer(new cvplatform::host::Explorer(model));
  ComPtr<cvplatform::host::Application> app(new cvplatform::host::Application("11.0.5608"));
  app->SetActiveExplorer(explorer.get());
  ASSERT_TRUE(create_status_toolbar(app.get()));
  // Takes a new snapshot at each call, so it shows the box as it is at that moment. The message is
  // part of the expectations to show the text when one fails.
  const auto fifth = [&] { return model->Snapshot().at(0).controls.at(0).list.at(4); };

  // An empty password counts as no credentials: the cycle runs but sends nothing.
  regs_.WriteString("", kRegPassword, "");
  Fetch(contacts_.get());
  EXPECT_TRUE(bodies_.empty());
  EXPECT_EQ(fifth().find("Get items"), std::string::npos) << fifth();

  regs_.WriteString("", kRegPassword, "secret");
  Fetch(contacts_.get());
  EXPECT_EQ(bodies_.size(), 1u);
  // By the end of the cycle the line holds the outcome, with 207 being the HTTP status of the
  // scripted multistatus answer.
  EXPECT_EQ(fifth(), "Done. Resp:207");
  // StatusCombo is not a local of this test, so it is emptied here, before the host objects made
  // above go out of scope.
  StatusCombo.reset();
}

TEST_F(ItemRetrievalScripted, ALocalContactWithoutObjectidGoesToTheChangeQueue) {
  cvtest::CreateSavedMessage(contacts_.get(), "Local only");
  // An answer without any object finds it as well.
  answer_.clear();
  Fetch(contacts_.get());
  // TakeAll empties the queue while it counts. That is needed for the next fetch, which would be
  // refused with a change still waiting.
  EXPECT_EQ(MessageChangeQueue.TakeAll().size(), 1u);
  bodies_.clear();
  answer_ = ContactResponse("11", "5000", "<cv:last_name>Lee</cv:last_name>");
  Fetch(contacts_.get());
  // The local contact still has no objectid and is queued once more. Contact 11, just created by
  // the answer, carries one and is not queued.
  EXPECT_EQ(MessageChangeQueue.Count(), 1u);
  // While changes wait for the dispatcher, no folder is fetched.
  Fetch(contacts_.get());
  EXPECT_EQ(bodies_.size(), 1u);
  // The refused fetch leaves the folder selected, so its turn comes in a later cycle without the
  // user having to select it again.
  EXPECT_EQ(SelectedFolderQueue.Count(), 1u);
  // Nor while the dispatcher holds changes of the folder back for a later
  // attempt: the server's older copy must not overwrite them. Changes held
  // in another folder do not stop it.
  const size_t taken = MessageChangeQueue.TakeAll().size();
  auto eid = cvtest::EntryIdOf(contacts_.get());
  // Folders are held back by the hex text of their entry id, so the key has to be built in the
  // same form.
  const std::string folder = binary_to_hex_text(static_cast<ULONG>(eid.size()), eid.data());
  MessageChangeQueue.HoldBack(taken, {folder});
  Fetch(contacts_.get());
  EXPECT_EQ(bodies_.size(), 1u);
  EXPECT_EQ(SelectedFolderQueue.Count(), 1u);  // still selected
  MessageChangeQueue.HoldBack(taken, {"00AB"});
  Fetch(contacts_.get());
  // With only folder "00AB" held, the request goes out. The contacts folder had stayed selected
  // and was added once more, but that still makes one request: the count goes from 1 to 2.
  EXPECT_EQ(bodies_.size(), 2u);
  // Ends the hold-back; the queue is global, and TearDown takes its entries without touching this
  // state.
  MessageChangeQueue.HoldBack(0, {});
}

TEST_F(ItemRetrievalScripted, StampsFollowTheNewestChangeAndDeletionsMoveNothing) {
  struct Case {
    const char* name;
    std::string stored;  // the folder's lastsync before the fetch ("" none)
    std::string answer;
    const char* sent;
    const char* after;
  };
  // The cases share one folder and run in order: contact 11 is created by the first, updated or
  // left alone by the next three, removed by the deletion and created again by the last. A stored
  // "abc" is treated as no stamp, so 0 is sent and 2000 written.
  const Case cases[] = {
      {"first fetch", "", ContactResponse("11", "2000", ""), "0", "2000"},
      {"newer", "1000", ContactResponse("11", "2000", ""), "1000", "2000"},
      {"same second again", "2000", ContactResponse("11", "2000", ""), "2000", "2000"},
      {"older", "3000", ContactResponse("11", "2000", ""), "3000", "3000"},
      {"deletions only", "3000", DeletedResponse("11"), "3000", "3000"},
      {"not a number", "abc", ContactResponse("11", "2000", ""), "0", "2000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.stored.empty()) {
      // Removes the property itself, because "never fetched" means an absent lastsync and not an
      // empty one.
      delete_named_string_prop(contacts_.get(), "lastsync");
    } else {
      set_named_string(contacts_.get(), "lastsync", c.stored);
    }
    bypass_folders.Clear();
    answer_ = c.answer;
    Fetch(contacts_.get());
    ASSERT_FALSE(bodies_.empty());
    EXPECT_NE(bodies_.back().find(std::string("<cv:lastsync>") + c.sent + "</cv:lastsync>"), std::string::npos);
    EXPECT_EQ(Named(contacts_.get(), "lastsync"), c.after);
    // The folder's key only when its stamp was written (or an item created
    // or deleted in it).
    if (c.stored == c.after && c.answer != DeletedResponse("11")) {
      EXPECT_FALSE(bypass_folders.Contains(get_entryid_hex(contacts_.get())));
    }
  }
}

TEST_F(ItemRetrievalScripted, OneRequestPerFolderAndNoneForWrongFolders) {
  answer_ = ContactResponse("11", "2000", "");
  auto entry = [](IMAPIFolder* f) {
    auto e = cvtest::EntryIdOf(f);
    return TEntryId(e.begin(), e.end());
  };
  // Selected twice in one interval: one request.
  SelectedFolderQueue.Add(entry(contacts_.get()));
  SelectedFolderQueue.Add(entry(contacts_.get()));
  // A mail folder and a contacts folder without objectid: none.
  ComPtr<IMAPIFolder> ipm = env_.Special(PR_IPM_SUBTREE_ENTRYID);
  // Each of the two folders fails one condition: "Mail" has an objectid but not the contacts
  // class, "Unsynced" has the class but no objectid.
  ComPtr<IMAPIFolder> mail = cvtest::CreateSubfolder(ipm.get(), "Mail");
  set_named_string(mail.get(), "objectid", "101");
  ComPtr<IMAPIFolder> unsynced = cvtest::CreateSubfolder(ipm.get(), "Unsynced");
  cvtest::PutStr(unsynced.get(), PR_CONTAINER_CLASS, "IPF.Contact");
  SelectedFolderQueue.Add(entry(mail.get()));
  SelectedFolderQueue.Add(entry(unsynced.get()));
  // An entry that opens no folder must not end the cycle for the others.
  SelectedFolderQueue.Add("no such entry");
  worker_->RunCycle();
  EXPECT_EQ(bodies_.size(), 1u);
  // Refused folders are taken off the queue for good, unlike a folder whose fetch is put off
  // because of waiting changes.
  EXPECT_EQ(SelectedFolderQueue.Count(), 0u);
}

TEST_F(ItemRetrievalScripted, TheIndexedDuplicateLastInTheFolderIsTheOneUpdated) {
  for (const char* subject : {"first", "second"}) {
    ComPtr<IMessage> m = cvtest::CreateSavedMessage(contacts_.get(), subject);
    cvtest::PutStr(m.get(), PR_MESSAGE_CLASS, "IPM.Contact");
    set_named_string(m.get(), "objectid", "11");
    // CreateSavedMessage has saved already; the class and the objectid set since then need a save
    // of their own to be visible to the cycle.
    m->SaveChanges(KEEP_OPEN_READWRITE);
  }
  answer_ = ContactResponse("11", "2000", "<cv:last_name>Lee</cv:last_name>");
  Fetch(contacts_.get());
  auto items = Messages(contacts_.get());
  // Still two messages: the answer neither adds a third one nor removes the duplicate.
  ASSERT_EQ(items.size(), 2u);
  // The first duplicate never had a surname, and its absence now shows that the update went to the
  // other one alone.
  EXPECT_EQ(cvtest::ReadStr(items[0].get(), PR_SURNAME), std::nullopt);
  EXPECT_EQ(cvtest::ReadStr(items[1].get(), PR_SURNAME), "Lee");
}

TEST_F(ItemRetrievalScripted, ServerFaultsLeaveTheFolderAsItWasAndFreeTheLocks) {
  // Shortens the wait for the Stall case to one second. The timeout is global and is set back at
  // the end, so this test uses EXPECT throughout: an ASSERT would return before the line that
  // restores it.
  cvplatform::inet::SetStallTimeout(std::chrono::seconds(1));
  // A stored 1000 shows both kinds of damage: a stamp that was lost would read "", one that was
  // moved by a broken answer 2000.
  set_named_string(contacts_.get(), "lastsync", "1000");
  answer_ = ContactResponse("11", "2000", "<cv:last_name>Lee</cv:last_name>");
  const cvtest::FaultKind kinds[] = {cvtest::FaultKind::Status, cvtest::FaultKind::Malformed,
                                     cvtest::FaultKind::Drop, cvtest::FaultKind::Truncate,
                                     cvtest::FaultKind::Stall};
  for (cvtest::FaultKind kind : kinds) {
    SCOPED_TRACE(static_cast<int>(kind));
    // Faults of the previous round are removed first, so that one kind acts at a time.
    server_.ClearFaults();
    server_.AddFault({.kind = kind, .status = 500, .method = "PROPFIND", .path = cvtest::kContactsServlet});
    Fetch(contacts_.get());
    EXPECT_TRUE(Messages(contacts_.get()).empty());
    EXPECT_EQ(Named(contacts_.get(), "lastsync"), "1000");
    EXPECT_TRUE(cvtest::LockIsFree(ItemSyncLock));
    EXPECT_TRUE(cvtest::LockIsFree(FolderSyncLock));
  }
  // An empty 207 answer leaves the folder untouched too.
  server_.ClearFaults();
  answer_.clear();
  // This body is empty altogether, while the route would wrap even an empty answer_ in a
  // multistatus. The scripted response serves one request; the fetch after it reaches the route
  // again.
  server_.Script(cvtest::kContactsServlet, cvtest::HttpResponse::Xml(207, ""));
  Fetch(contacts_.get());
  EXPECT_EQ(Named(contacts_.get(), "lastsync"), "1000");
  // And the next good answer is applied.
  answer_ = ContactResponse("11", "2000", "<cv:last_name>Lee</cv:last_name>");
  Fetch(contacts_.get());
  EXPECT_EQ(Messages(contacts_.get()).size(), 1u);
  EXPECT_EQ(Named(contacts_.get(), "lastsync"), "2000");
  cvplatform::inet::SetStallTimeout(std::chrono::seconds(120));
}

TEST_F(ItemRetrievalScripted, MissingElementsSkipOnlyTheirObject) {
  // The first five objects lack one thing each: 11 the status, 12 the modification time, 13 the
  // list flag, 14 its properties, and the last one its href. Contact 15 is complete, and its
  // unreadable default address "x" does not make it fail.
  answer_ = "<D:response><D:href>11</D:href><D:propstat><D:prop><cv:last_modified>2000</cv:last_modified>"
            "<cv:distributionlist_flag>false</cv:distributionlist_flag></D:prop></D:propstat></D:response>"
            "<D:response><D:href>12</D:href><D:propstat><D:prop><cv:object_status>CHANGE</cv:object_status>"
            "<cv:distributionlist_flag>false</cv:distributionlist_flag></D:prop></D:propstat></D:response>"
            "<D:response><D:href>13</D:href><D:propstat><D:prop><cv:object_status>CHANGE</cv:object_status>"
            "<cv:last_modified>2000</cv:last_modified></D:prop></D:propstat></D:response>"
            "<D:response><D:href>14</D:href></D:response>"
            "<D:response><D:propstat><D:prop/></D:propstat></D:response>" +
            ContactResponse("15", "3000", "<cv:last_name>Poe</cv:last_name><cv:defaultaddress>x</cv:defaultaddress>");
  Fetch(contacts_.get());
  auto items = Messages(contacts_.get());
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(Named(items[0].get(), "objectid"), "15");
  EXPECT_EQ(cvtest::ReadStr(items[0].get(), PR_SURNAME), "Poe");
  // Contact 15 alone would give 3000, but with skipped objects in the same answer no stamp is
  // written.
  EXPECT_EQ(Named(contacts_.get(), "lastsync"), "");
  // The skipped objects come again with the next fetch.
  EXPECT_NE(bodies_.back().find("<cv:lastsync>0</cv:lastsync>"), std::string::npos);
}

TEST_F(ItemRetrievalScripted, AMemberLookupWithoutAFolderGivesUpForThatMember) {
  const std::string members =
      "<cv:distributionlist>"
      "<cv:email cv:displayname=\"Ann Lee\" cv:emailfield=\"1\" cv:id=\"11\">ann@example.org</cv:email>"
      "<cv:email cv:displayname=\"Bo Roe\" cv:emailfield=\"2\" cv:id=\"12\">bo@example.org</cv:email>"
      "</cv:distributionlist>";
  answer_ = ListResponse("30", "5000", "<cv:displayname>Team</cv:displayname>" + members);
  // Without cv:folder_id there is no telling in which local folder the contact belongs, so none is
  // created.
  members_["11"] = ContactResponse("11", "4000", "<cv:last_name>Lee</cv:last_name>");  // no cv:folder_id
  members_["12"] = ContactResponse("12", "4000", "<cv:folder_id>100</cv:folder_id><cv:last_name>Roe</cv:last_name>"
                                                 "<cv:email2>bo@example.org</cv:email2>");
  Fetch(contacts_.get());
  // Both members are asked for, in list order: the unusable answer for 11 does not stop the lookup
  // of 12.
  EXPECT_EQ(lookups_, (std::vector<std::string>{"11", "12"}));
  ASSERT_TRUE(ByObjectId(contacts_.get(), "12"));
  EXPECT_FALSE(ByObjectId(contacts_.get(), "11"));
  Members m = ReadMembers(env_.session(), ByObjectId(contacts_.get(), "30").get());
  // Member 11 stays in the list as a plain entry with id "0", while 12 is wired to the contact its
  // lookup created.
  EXPECT_EQ(m.ids, (std::vector<std::string>{"0", "12"}));
  // A member that could not be resolved does not count as a failure of the list, so the stamp
  // moves to the list's 5000.
  EXPECT_EQ(Named(contacts_.get(), "lastsync"), "5000");
}

// --- Lists -----------------------------------------------------------------------

TEST_F(ItemRetrievalScripted, ListMembersAreWiredToTheirOwnContactsAndNoContactIsCreatedTwice) {
  // Another contacts folder holds a contact of the same name as the
  // member, with another id; it must not be taken.
  ComPtr<IMAPIFolder> ipm = env_.Special(PR_IPM_SUBTREE_ENTRYID);
  ComPtr<IMAPIFolder> other = cvtest::CreateSubfolder(ipm.get(), "Other contacts");
  ASSERT_TRUE(other);
  cvtest::PutStr(other.get(), PR_CONTAINER_CLASS, "IPF.Contact");
  set_named_string(other.get(), "objectid", "200");
  {
    ComPtr<IMessage> twin = cvtest::CreateSavedMessage(other.get(), "Lee");
    cvtest::PutStr(twin.get(), PR_MESSAGE_CLASS, "IPM.Contact");
    cvtest::PutStr(twin.get(), PR_DISPLAY_NAME, "Ann Lee");
    // Same display name, other id: if members were matched by name, the list would end up with 99
    // in place of 11.
    set_named_string(twin.get(), "objectid", "99");
    twin->SaveChanges(0);
  }
  // The list comes before its member contact 11 in the answer; member 12 is
  // in the other folder on the server and only reachable by a lookup.
  const std::string members =
      "<cv:distributionlist>"
      "<cv:email cv:displayname=\"Ann Lee\" cv:emailfield=\"1\" cv:id=\"11\">ann@example.org</cv:email>"
      "<cv:email cv:displayname=\"Bo Roe\" cv:emailfield=\"1\" cv:id=\"12\">bo@example.org</cv:email>"
      "<cv:email cv:displayname=\"Plain\" cv:emailfield=\"0\" cv:id=\"0\">plain@example.org</cv:email>"
      "</cv:distributionlist>";
  // Shared by the folder's answer and the lookup's, so that contact 11 has the same content
  // whichever of the two creates it.
  const std::string ann = "<cv:first_name>Ann</cv:first_name><cv:last_name>Lee</cv:last_name>"
                          "<cv:displayname>Ann Lee</cv:displayname><cv:email1>ann@example.org</cv:email1>";
  answer_ = ListResponse("30", "5000", "<cv:displayname>Team</cv:displayname>" + members) +
            ContactResponse("11", "4000", ann);
  members_["11"] = ContactResponse("11", "4000", "<cv:folder_id>100</cv:folder_id>" + ann);
  members_["12"] = ContactResponse("12", "4000",
                                   "<cv:folder_id>200</cv:folder_id><cv:last_name>Roe</cv:last_name>"
                                   "<cv:email1>bo@example.org</cv:email1>");
  Fetch(contacts_.get());
  // Contact 11 is looked up although it follows in the same answer, because the list is applied
  // first. The later object then finds the contact the lookup created and must not add a second
  // one.
  EXPECT_EQ(lookups_, (std::vector<std::string>{"11", "12"}));

  EXPECT_EQ(Messages(contacts_.get()).size(), 2u);  // the list and contact 11, once
  ComPtr<IMessage> list = ByObjectId(contacts_.get(), "30");
  ASSERT_TRUE(list);
  ASSERT_TRUE(ByObjectId(contacts_.get(), "11"));
  Members m = ReadMembers(env_.session(), list.get());
  EXPECT_EQ(m.ids, (std::vector<std::string>{"11", "12", "0"}));
  // The slot is the cv:emailfield of the entry: "1" for the first address of contacts 11 and 12,
  // "0" for the plain address that belongs to no contact.
  EXPECT_EQ(m.slots, (std::vector<std::string>{"1", "1", "0"}));
  EXPECT_EQ(m.addresses, (std::vector<std::string>{"ann@example.org", "bo@example.org", "plain@example.org"}));
  // The lookup's cv:folder_id of 200 leads to the folder with that objectid, so contact 12 is
  // created here and not beside the list.
  EXPECT_EQ(Messages(other.get()).size(), 2u);  // the twin and the fetched contact 12

  // Renamed locally, fetched again: members found locally, nothing fetched
  // or created, the server's name back.
  {
    // The wrapper lives in its own block, so that it is gone before the next fetch works on the
    // same list.
    TLibOlDistribution renamed;
    renamed.Attach(list.get());
    renamed.SetDisplayName("Local name");
    renamed.Save();
  }
  lookups_.clear();
  answer_ = ListResponse("30", "6000", "<cv:displayname>Team</cv:displayname>" + members);
  Fetch(contacts_.get());
  EXPECT_TRUE(lookups_.empty());
  EXPECT_EQ(Messages(contacts_.get()).size(), 2u);
  EXPECT_EQ(Messages(other.get()).size(), 2u);
  ComPtr<IMessage> again = ByObjectId(contacts_.get(), "30");
  EXPECT_EQ(cvtest::ReadStr(again.get(), PR_DISPLAY_NAME), "Team");
  EXPECT_EQ(ReadMembers(env_.session(), again.get()).ids, (std::vector<std::string>{"11", "12", "0"}));

  // Fetched once more unchanged, the list is left alone: no write, no key.
  bypass_messages.Clear();
  // The answer is still the one with stamp 6000. Members, name and addresses match what is stored,
  // which has to be recognized for the list to be left unsaved.
  Fetch(contacts_.get());
  EXPECT_EQ(bypass_messages.Count(), 0u);
}

TEST_F(ItemRetrievalScripted, MemberContactsAreNeitherFoundNorCreatedInDeletedItems) {
  // A contacts folder moved into Deleted Items still carries its objectid,
  // and holds a contact with the member's id.
  ComPtr<IMAPIFolder> trash = env_.Special(PR_IPM_WASTEBASKET_ENTRYID);
  ComPtr<IMAPIFolder> old = cvtest::CreateSubfolder(trash.get(), "Old contacts");
  ASSERT_TRUE(old);
  cvtest::PutStr(old.get(), PR_CONTAINER_CLASS, "IPF.Contact");
  // The lookup below answers with folder 200, and this is the one folder carrying that number. A
  // search that went into Deleted Items would find both it and the contact.
  set_named_string(old.get(), "objectid", "200");
  {
    ComPtr<IMessage> gone = cvtest::CreateSavedMessage(old.get(), "Roe");
    cvtest::PutStr(gone.get(), PR_MESSAGE_CLASS, "IPM.Contact");
    set_named_string(gone.get(), "objectid", "12");
    gone->SaveChanges(0);
  }
  answer_ = ListResponse("30", "5000",
                         "<cv:displayname>Team</cv:displayname><cv:distributionlist>"
                         "<cv:email cv:displayname=\"Bo Roe\" cv:emailfield=\"1\" cv:id=\"12\">bo@example.org"
                         "</cv:email></cv:distributionlist>");
  members_["12"] = ContactResponse("12", "4000", "<cv:folder_id>200</cv:folder_id><cv:last_name>Roe</cv:last_name>");
  Fetch(contacts_.get());
  // The lookup itself shows that the local search passed over the contact in Deleted Items.
  EXPECT_EQ(lookups_, (std::vector<std::string>{"12"}));
  // No second contact was created in the deleted folder; as a result the member is kept with id
  // "0".
  EXPECT_EQ(Messages(old.get()).size(), 1u);
  Members m = ReadMembers(env_.session(), ByObjectId(contacts_.get(), "30").get());
  EXPECT_EQ(m.ids, (std::vector<std::string>{"0"}));
}

// A repeated element sets the value of the first element of its name, letter
// case ignored, whether or not that one names a field, and however many
// elements come between.
TEST_F(ItemRetrievalScripted, ARepeatedElementTakesTheValueOfItsFirstOccurrence) {
  std::string many;
  // 200 differently named elements, to put distance between the repeated ones.
  for (int i = 0; i < 200; ++i) many += "<cv:extra" + std::to_string(i) + ">x</cv:extra" + std::to_string(i) + ">";
  // In the second case LAST_NAME comes first, so "Up" stays and the later "Roe" is ignored. In the
  // last case the first occurrence stands behind 200 other elements and still wins.
  const struct {
    std::string fields, surname;
  } cases[] = {
      {"<cv:last_name>Lee</cv:last_name><cv:first_name>Ann</cv:first_name><cv:last_name>Roe</cv:last_name>", "Lee"},
      {"<cv:LAST_NAME>Up</cv:LAST_NAME><cv:last_name>Roe</cv:last_name>", "Up"},
      {"<cv:last_name>Lee</cv:last_name>" + many + "<cv:Last_Name>Up</cv:Last_Name><cv:last_name>Roe</cv:last_name>",
       "Lee"},
      {many + "<cv:Last_Name>Up</cv:Last_Name>" + many + "<cv:last_name>Roe</cv:last_name>", "Up"},
  };
  int id = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields.substr(0, 80));
    // A new id per case, 21 to 24, gives a new contact each time, so a surname cannot be left over
    // from the case before.
    const std::string href = std::to_string(++id);
    answer_ = ContactResponse(href, "5000", c.fields);
    Fetch(contacts_.get());
    ComPtr<IMessage> contact = ByObjectId(contacts_.get(), href);
    ASSERT_TRUE(contact);
    EXPECT_EQ(cvtest::ReadStr(contact.get(), PR_SURNAME), c.surname);
  }
}

TEST_F(ItemRetrievalScripted, AnEmptyDefaultAddressKeepsTheContactsOwnChoice) {
  answer_ = ContactResponse("11", "5000", "<cv:last_name>Lee</cv:last_name><cv:defaultaddress>2</cv:defaultaddress>");
  Fetch(contacts_.get());
  ComPtr<IMessage> contact = ByObjectId(contacts_.get(), "11");
  // The tag of the named property is resolved once and used again after the contact is reopened;
  // MAPI maps such names per store, not per message.
  const ULONG tag = cvtest::IdTag(contact.get(), PSETID_Address, 0x8022, PT_LONG);
  EXPECT_EQ(cvtest::ReadLong(contact.get(), tag), 2);
  // Neither value is a usable number, so the choice 2 stays. The newer stamp 6000 alone is no
  // reason to save the contact, hence no key.
  for (const char* value : {"", "not a number"}) {
    SCOPED_TRACE(value);
    bypass_messages.Clear();
    answer_ = ContactResponse("11", "6000",
                              std::string("<cv:last_name>Lee</cv:last_name><cv:defaultaddress>") + value +
                                  "</cv:defaultaddress>");
    Fetch(contacts_.get());
    contact = ByObjectId(contacts_.get(), "11");
    EXPECT_EQ(cvtest::ReadLong(contact.get(), tag), 2);
    EXPECT_EQ(bypass_messages.Count(), 0u);
  }
}

TEST_F(ItemRetrievalScripted, AListWithoutMembersKeepsThemAndSavesItsNameAndEmptyCategoriesRemoveOldOnes) {
  answer_ = ListResponse("30", "5000",
                         "<cv:displayname>Team</cv:displayname><cv:categories>a,b</cv:categories>"
                         "<cv:distributionlist><cv:email cv:displayname=\"P\" cv:emailfield=\"0\" cv:id=\"0\">"
                         "p@example.org</cv:email></cv:distributionlist>");
  Fetch(contacts_.get());
  ComPtr<IMessage> list = Messages(contacts_.get())[0];
  // The server separates categories by commas, the store's text form by semicolons: "a,b" becomes
  // "a;b".
  EXPECT_EQ(get_keywords(list.get()), "a;b");

  // Here the elements for members and categories are absent, which means unchanged. Further down
  // they are present but empty, which means none are left.
  answer_ = ListResponse("30", "6000", "<cv:displayname>Renamed</cv:displayname>");
  bypass_messages.Clear();
  Fetch(contacts_.get());
  list = Messages(contacts_.get())[0];
  EXPECT_EQ(cvtest::ReadStr(list.get(), PR_DISPLAY_NAME), "Renamed");
  EXPECT_EQ(ReadMembers(env_.session(), list.get()).addresses, (std::vector<std::string>{"p@example.org"}));
  // The new name alone is enough for a save, even when the list comes without member entries.
  EXPECT_EQ(bypass_messages.Count(), 1u);

  answer_ = ListResponse("30", "7000",
                         "<cv:displayname>Renamed</cv:displayname><cv:categories></cv:categories>"
                         "<cv:distributionlist/>");
  Fetch(contacts_.get());
  list = Messages(contacts_.get())[0];
  EXPECT_EQ(get_keywords(list.get()), "");
  EXPECT_TRUE(ReadMembers(env_.session(), list.get()).addresses.empty());
}

// --- Tasks -----------------------------------------------------------------------

class TaskRetrievalScripted : public ItemRetrievalScripted {
 protected:
  // The base class comes first, since it opens the store and starts the server. The time zone is
  // global, so the old value is kept and written back in TearDown.
  void SetUp() override {
    ItemRetrievalScripted::SetUp();
    saved_zone_ = TimeZoneName.Get();
    TimeZoneName.Set("W. Europe Standard Time");
    tasks_ = env_.Special(PR_IPM_TASK_ENTRYID);
    ASSERT_TRUE(tasks_);
    set_named_string(tasks_.get(), "objectid", "300");
    TGroupUser cache;
    cache.WriteValue(TGroupUser::kInfo, TGroupUser::kDomain, "example.org");
    cache.WriteValue(TGroupUser::kUsersName, "u1", "Ann Lee");
    cache.WriteValue(TGroupUser::kUsersMail, "u1", "ann@example.org");
  }
  void TearDown() override {
    // Restored before the base class tears down the rest, so that later tests see the zone they
    // started with.
    TimeZoneName.Set(saved_zone_);
    ItemRetrievalScripted::TearDown();
  }
  std::unique_ptr<TLibOlTask> Reader(IMessage* message) {
    auto task = std::make_unique<TLibOlTask>(env_.session());
    task->Attach(message);
    return task;
  }

  ComPtr<IMAPIFolder> tasks_;
  std::string saved_zone_;
};

TEST_F(TaskRetrievalScripted, ParticipantsKeepTheirAnswersAndGroupsAndTheReminderFollowsTheNewStart) {
  const std::string participants =
      "<cv:participants><cv:user cv:confirm=\"decline\">zed@other.org</cv:user>"
      "<cv:user cv:confirm=\"accept\">u1</cv:user><cv:user>ghost</cv:user><cv:group>staff</cv:group>"
      "</cv:participants>";
  // The reminder comes before the start date in the answer.
  answer_ = TaskResponse("41", "5000",
                         "<cv:title>Report</cv:title><cv:alarm>15</cv:alarm>"
                         "<cv:start_date>1781258400000</cv:start_date><cv:categories>a,b</cv:categories>" +
                             participants);
  Fetch(tasks_.get());
  auto items = Messages(tasks_.get());
  ASSERT_EQ(items.size(), 1u);
  auto rows = cvtest::Recipients(items[0].get());
  // The rows do not follow the answer's order: zed comes first there and third here. u1 is
  // resolved through the cache, ghost through the domain, and zed, already a full address, is kept
  // as it is.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].address, "ann@example.org");
  EXPECT_EQ(rows[0].name, "Ann Lee");
  EXPECT_EQ(rows[0].track, 3);  // accept
  EXPECT_EQ(rows[1].address, "ghost@example.org");
  // No cv:confirm attribute means no answer yet, stored as 0.
  EXPECT_EQ(rows[1].track, 0);
  EXPECT_EQ(rows[2].address, "zed@other.org");
  EXPECT_EQ(rows[2].track, 4);  // decline
  EXPECT_EQ(rows[3].name, "staff");
  EXPECT_EQ(rows[3].object_type, MAPI_DISTLIST);
  std::string alarm;
  Reader(items[0].get())->GetAlarm(alarm);
  EXPECT_EQ(alarm, "15");
  EXPECT_EQ(get_keywords(items[0].get()), "a;b");

  // The same answer again writes nothing.
  bypass_messages.Clear();
  answer_ = TaskResponse("41", "5000",
                         "<cv:title>Report</cv:title><cv:alarm>15</cv:alarm>"
                         "<cv:start_date>1781258400000</cv:start_date><cv:categories>a,b</cv:categories>" +
                             participants);
  Fetch(tasks_.get());
  EXPECT_EQ(bypass_messages.Count(), 0u);

  // Categories removed on the server, one answer changed.
  answer_ = TaskResponse("41", "6000",
                         "<cv:title>Report</cv:title><cv:alarm>15</cv:alarm>"
                         "<cv:start_date>1781258400000</cv:start_date><cv:categories/>"
                         "<cv:participants><cv:user cv:confirm=\"accept\">u1</cv:user>"
                         "<cv:user cv:confirm=\"accept\">ghost</cv:user></cv:participants>");
  Fetch(tasks_.get());
  items = Messages(tasks_.get());
  EXPECT_EQ(get_keywords(items[0].get()), "");
  rows = cvtest::Recipients(items[0].get());
  // The participants of the answer replace the old set: zed and the group staff are no longer
  // named and are gone, and ghost's new "accept" raises its track value from 0 to 3.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].track, 3);
  // The count was cleared before the repeated answer, which added nothing, so the one key belongs
  // to this change.
  EXPECT_EQ(bypass_messages.Count(), 1u);
}

// --- Attachments ---------------------------------------------------------------------

// A download over the limit, and one cut in the middle: no attachment is made
// (nothing counts as fetched), the user is told once per download, and the
// next fetch asks for it again.
TEST_F(ItemRetrievalScripted, ADownloadOverTheLimitOrCutMidwayIsNotRecordedAndTheUserIsTold) {
  answer_ = ContactResponse("11", "5000",
                            "<cv:last_name>Lee</cv:last_name><cv:attachments>"
                            "<cv:attachment cv:id=\"501\" cv:lastmodified=\"4000\">notes.txt</cv:attachment>"
                            "</cv:attachments>");
  // 2 MiB: over the limit of 1 MiB set in the first case, but within the normal limit, so the same
  // content can arrive whole at the end.
  download_ = cvtest::HttpResponse::Text(200, std::string(2 << 20, 'x'));
  struct Case {
    const char* what;
    std::function<void()> arrange;
    const char* why;
  } cases[] = {
      {"over the limit", [] { TWininet::SetDownloadLimit(1 << 20); }, "larger than 1 MiB"},
      {"cut midway",
       [this] {
         // Cuts one GET and is then used up, which lets the last fetch of the test succeed without
         // clearing faults.
         server_.AddFault({.kind = cvtest::FaultKind::Truncate, .status = 200, .method = "GET", .times = 1});
       },
       "the download broke off"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AlertList.Free();
    AlertList.Create();
    c.arrange();
    // Both cases start from the same stamp, whatever the fetch before has stored.
    set_named_string(contacts_.get(), "lastsync", "0");
    Fetch(contacts_.get());
    // The limit is static and is put back right after the fetch, ahead of the checks, because a
    // failing ASSERT below would leave the test.
    TWininet::SetDownloadLimit(TWininet::kMaxDownloadSize);
    ComPtr<IMessage> contact = Messages(contacts_.get())[0];
    TAttachment attachments;
    attachments.Open(contact.get());
    // The contact itself is saved; what is missing is the attachment. A partial one would pass for
    // fetched and keep the next fetch from asking again.
    EXPECT_EQ(attachments.GetCount(), 0);
    auto alerts = AlertList.Lines();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_NE(alerts[0].find(": Failed to receive att=\"notes.txt\","), std::string::npos) << alerts[0];
    EXPECT_NE(alerts[0].find(c.why), std::string::npos) << alerts[0];
  }
  // Asked for again, it arrives whole.
  set_named_string(contacts_.get(), "lastsync", "0");
  Fetch(contacts_.get());
  ComPtr<IMessage> contact = Messages(contacts_.get())[0];
  TAttachment attachments;
  attachments.Open(contact.get());
  ASSERT_EQ(attachments.GetCount(), 1);
  ASSERT_EQ(attachments.OpenAttachment(0), S_OK);
  EXPECT_EQ(attachments.GetDataSize(), 2 << 20);
  AlertList.Free();
}

TEST_F(ItemRetrievalScripted, AttachmentsAreFetchedOnceAndFailedDownloadsAskedForAgain) {
  const std::string with_attachment =
      "<cv:last_name>Lee</cv:last_name><cv:attachments>"
      "<cv:attachment cv:id=\"501\" cv:lastmodified=\"4000\">notes.txt</cv:attachment></cv:attachments>";
  download_ = cvtest::HttpResponse::Text(404, "");
  answer_ = ContactResponse("11", "5000", with_attachment);
  Fetch(contacts_.get());
  // The download counts in this test add up from here: 1 for the 404, 2 with the empty body, 3
  // with the whole file, 4 for the replaced content, 5 for the other attachment.
  ASSERT_EQ(downloads_.size(), 1u);
  EXPECT_EQ(downloads_[0].Header("target_id"), "11");
  EXPECT_EQ(downloads_[0].Header("module"), "7");
  EXPECT_EQ(downloads_[0].Header("object_id"), "501");
  ComPtr<IMessage> contact = Messages(contacts_.get())[0];
  TAttachment attachments;
  attachments.Open(contact.get());
  EXPECT_EQ(attachments.GetCount(), 0);

  // An empty body creates nothing either.
  download_ = cvtest::HttpResponse::Text(200, "");
  // The contact has not changed since the last fetch, yet its attachment is asked for again
  // because the store has none with that id.
  Fetch(contacts_.get());
  EXPECT_EQ(downloads_.size(), 2u);
  attachments.Open(contact.get());
  EXPECT_EQ(attachments.GetCount(), 0);

  // 5 MiB arrive whole; afterwards the attachment is not asked for again.
  std::string big(5 << 20, 'x');
  // Puts a letter at the start of every 4096-byte block, 'a' at 0, 'b' at 4096 and 'a' again at
  // 106496, so that the content is not one uniform run.
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + i / 4096 % 26);
  download_ = cvtest::HttpResponse::Text(200, big);
  Fetch(contacts_.get());
  EXPECT_EQ(downloads_.size(), 3u);
  contact = Messages(contacts_.get())[0];
  attachments.Open(contact.get());
  ASSERT_EQ(attachments.GetCount(), 1);
  ASSERT_EQ(attachments.OpenAttachment(0), S_OK);
  EXPECT_EQ(attachments.GetDataSize(), static_cast<int64_t>(big.size()));
  EXPECT_EQ(attachments.GetObjectId(), "501");
  Fetch(contacts_.get());
  // The attachment with id 501 and its stamp 4000 is already stored, so the same answer causes no
  // further download.
  EXPECT_EQ(downloads_.size(), 3u);

  // Replaced on the server (the same id, a new stamp): the new content
  // takes the old one's place.
  download_ = cvtest::HttpResponse::Text(200, "new content");
  answer_ = ContactResponse("11", "6000",
                            "<cv:last_name>Lee</cv:last_name><cv:attachments>"
                            "<cv:attachment cv:id=\"501\" cv:lastmodified=\"6000\">notes.txt</cv:attachment>"
                            "</cv:attachments>");
  Fetch(contacts_.get());
  EXPECT_EQ(downloads_.size(), 4u);
  contact = Messages(contacts_.get())[0];
  attachments.Open(contact.get());
  ASSERT_EQ(attachments.GetCount(), 1);
  ASSERT_EQ(attachments.OpenAttachment(0), S_OK);
  // "new content" has 11 bytes. Together with the count of 1 this shows that the old 5 MiB were
  // replaced and not kept beside it.
  EXPECT_EQ(attachments.GetDataSize(), 11);

  // Another one instead on the server: the new one arrives, the old goes.
  answer_ = ContactResponse("11", "7000",
                            "<cv:last_name>Lee</cv:last_name><cv:attachments>"
                            "<cv:attachment cv:id=\"503\" cv:lastmodified=\"7000\">other.txt</cv:attachment>"
                            "</cv:attachments>");
  Fetch(contacts_.get());
  contact = Messages(contacts_.get())[0];
  attachments.Open(contact.get());
  ASSERT_EQ(attachments.GetCount(), 1);
  ASSERT_EQ(attachments.OpenAttachment(0), S_OK);
  // The attachments follow the answer's list: 501 is no longer in it and is removed, which leaves
  // 503 alone.
  EXPECT_EQ(attachments.GetObjectId(), "503");

  // Without credentials nothing is sent.
  regs_.WriteString("", kRegPassword, "");
  answer_ = ContactResponse("11", "5000",
                            "<cv:last_name>Lee</cv:last_name><cv:attachments>"
                            "<cv:attachment cv:id=\"502\">b.txt</cv:attachment></cv:attachments>");
  Fetch(contacts_.get());
  // Without a password the folder request is not sent either, so the cycle never learns of
  // attachment 502 and the count stays at 5.
  EXPECT_EQ(downloads_.size(), 5u);
}

// The user deletes a contact for good while an answer is applied (during
// the download of contact 11's attachment): when it is the contact being
// applied its save fails, when it is a later one it no longer opens. Either
// way that object is skipped without an echo key, the others are applied,
// and the stamp stays, so that the next fetch brings the object again.
TEST_F(ItemRetrievalScripted, AContactDeletedDuringTheApplyIsSkippedWithoutAKeyAndTheStampStays) {
  // A missing contact is passed over, because the clean-up loop also names contacts that do not
  // exist yet. The message is released before the deletion, and eid has to live until
  // DeleteMessages returns, since bin points into its buffer.
  auto remove = [this](const std::string& id) {
    ComPtr<IMessage> m = ByObjectId(contacts_.get(), id);
    if (!m) return;
    auto eid = cvtest::EntryIdOf(m.get());
    m.reset();
    SBinary bin{static_cast<ULONG>(eid.size()), eid.data()};
    ENTRYLIST list{1, &bin};
    EXPECT_EQ(contacts_->DeleteMessages(&list, 0, nullptr, 0), S_OK);
  };
  for (const char* deleted : {"11", "12"}) {
    SCOPED_TRACE(deleted);
    // The second round starts from an empty folder again; otherwise the contacts left by the first
    // would be updated and not created.
    for (const char* id : {"11", "12", "13"}) remove(id);
    delete_named_string_prop(contacts_.get(), "lastsync");
    answer_ = ContactResponse("11", "5000", "<cv:last_name>Lee</cv:last_name>") +
              ContactResponse("12", "5000", "<cv:last_name>Roe</cv:last_name>");
    Fetch(contacts_.get());
    ASSERT_EQ(Named(contacts_.get(), "lastsync"), "5000");

    // Contact 11 is the one with an attachment, so this handler runs in the middle of applying it:
    // "11" removes the contact in hand, "12" one that is still to come.
    server_.Route("GET", cvtest::kAttachmentsServlet, [&](const cvtest::HttpRequest&) {
      remove(deleted);
      return cvtest::HttpResponse::Text(200, "content");
    });
    answer_ = ContactResponse("11", "6000",
                              "<cv:last_name>Lea</cv:last_name><cv:attachments>"
                              "<cv:attachment cv:id=\"501\">a.txt</cv:attachment></cv:attachments>") +
              ContactResponse("12", "6000", "<cv:last_name>Rob</cv:last_name>") +
              ContactResponse("13", "6000", "<cv:last_name>Poe</cv:last_name>");
    bypass_messages.Clear();
    Fetch(contacts_.get());
    // The handler above refers to locals of this round, so it is replaced by one without captures
    // before they go.
    server_.Route("GET", cvtest::kAttachmentsServlet, [](const cvtest::HttpRequest&) {
      return cvtest::HttpResponse::Text(200, "content");
    });
    EXPECT_FALSE(ByObjectId(contacts_.get(), deleted));
    for (const char* id : {"11", "12", "13"}) {
      if (std::string(id) == deleted) continue;
      ComPtr<IMessage> applied = ByObjectId(contacts_.get(), id);
      ASSERT_TRUE(applied) << id;
      EXPECT_TRUE(bypass_messages.Contains(get_entryid_hex(applied.get()))) << id;
    }
    // Two keys in both rounds: for 12 and 13 when 11 was deleted, for 11 and 13 when it was 12. A
    // key for the deleted contact would make it three.
    EXPECT_EQ(bypass_messages.Count(), 2u);
    // The applied objects carry 6000, but one was skipped, so the folder keeps the 5000 of the
    // first fetch.
    EXPECT_EQ(Named(contacts_.get(), "lastsync"), "5000");
    EXPECT_TRUE(cvtest::LockIsFree(ItemSyncLock));
  }
}

}  // namespace
