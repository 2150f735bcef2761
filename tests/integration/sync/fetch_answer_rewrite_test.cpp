// The item fetch against answers that a proxy rewrote or that end early: a
// response repeated, a member lookup answered with another object, and a
// quit in the middle of a large answer. Each ends with the store as the
// server holds it, one local item per server object.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "core/Unit_GLOBALVARIABLE.h"
#include "core/Unit_debugging.h"
#include "core/mapi/Unit_Mapi.h"
#include "core/mapi/named_props.h"
#include "support/item_props.h"
#include "support/scenario.h"
#include "sync/thread_folder_element_retrieve.h"

using testing::IsEmpty;

namespace {

// The local items of a folder by their `objectid`, counted.
std::map<std::string, int> LocalIds(IMAPIFolder* folder) {
  std::map<std::string, int> ids;
  ComPtr<IMAPITable> table;
  if (FAILED(folder->GetContentsTable(0, table.put()))) return ids;
  const ULONG tag = get_named_string_tag(folder, NamedProps::kObjectId, PT_STRING8);
  RowSetPtr rows = query_all_rows(table.get(), {tag});
  for (ULONG i = 0; i < rows.size(); ++i) {
    const SPropValue* v = row_column(rows[i], 0, tag);
    ++ids[v && v->Value.lpszA ? v->Value.lpszA : ""];
  }
  return ids;
}

// Every D:response of a multistatus answer, `times` times over.
std::function<std::string(std::string)> RepeatResponses(int times) {
  return [times](std::string body) {
    const size_t from = body.find("<D:response>"), to = body.rfind("</D:response>");
    if (from == std::string::npos || to == std::string::npos) return body;
    const size_t end = to + std::string("</D:response>").size();
    const std::string responses = body.substr(from, end - from);
    std::string repeated;
    for (int i = 0; i < times; ++i) repeated += responses;
    return body.replace(from, end - from, repeated);
  };
}

class FetchAnswerRewrite : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sc_.ok());
    MapiSession = ComPtr<IMAPISession>::Share(sc_.session());
  }
  void TearDown() override {
    MapiSession.reset();
    if (HasFailure())
      for (const auto& line : sc_.Lines()) std::printf("  | %s\n", line.c_str());
  }
  // The store's default folder of that kind, tied to the server folder id.
  ComPtr<IMAPIFolder> Linked(ULONG special, int64_t id) {
    ComPtr<IMAPIFolder> folder = sc_.env().Special(special);
    if (folder) set_named_string(folder.get(), NamedProps::kObjectId, std::to_string(id));
    return folder;
  }
  void Fetch(IMAPIFolder* folder) {
    auto e = cvtest::EntryIdOf(folder);
    SelectedFolderQueue.Add(TEntryId(e.begin(), e.end()));
    ASSERT_TRUE(worker_->RunOneCycle());
  }

  cvtest::Scenario sc_;
  std::unique_ptr<cvtest::CycleRunner<thread_folder_element_retrieve>> worker_ =
      sc_.Worker<thread_folder_element_retrieve>(sc_.Info(), 3000, sc_.Profile());
};

// Each object comes three times in one answer: each becomes one item, the
// later copies update it.
TEST_F(FetchAnswerRewrite, AResponseRepeatedInOneAnswerMakesOneItem) {
  const struct {
    const char* what;
    ULONG special;
    int64_t folder;
  } cases[] = {{"contacts and a list", PR_IPM_CONTACT_ENTRYID, 21},
               {"tasks", PR_IPM_TASK_ENTRYID, 22},
               {"appointments and a series with its occurrences", PR_IPM_APPOINTMENT_ENTRYID, 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ComPtr<IMAPIFolder> folder = Linked(c.special, c.folder);
    ASSERT_TRUE(folder);
    sc_.server().AddFault({.kind = cvtest::FaultKind::Rewrite, .method = "PROPFIND", .times = 1,
                           .rewrite = RepeatResponses(3)});
    Fetch(folder.get());
    EXPECT_THAT(sc_.CompareFolder(c.folder), IsEmpty());
    for (const auto& [id, count] : LocalIds(folder.get())) EXPECT_EQ(count, 1) << "objectid " << id;
    // A normal fetch afterwards changes nothing.
    sc_.Advance(5000);
    Fetch(folder.get());
    EXPECT_THAT(sc_.CompareFolder(c.folder), IsEmpty());
  }
}

// The list comes before its members (the answer reversed), so its members are
// looked up one by one; the lookup of contact 1001 is answered with the
// Suppliers' contact 1004. That answer is not taken: no copy of 1004 lands
// in the contacts folder, and each contact is still one item after both
// folders were fetched.
TEST_F(FetchAnswerRewrite, AMemberLookupAnsweredWithAnotherObjectIsNotTaken) {
  ComPtr<IMAPIFolder> contacts = Linked(PR_IPM_CONTACT_ENTRYID, 21);
  ASSERT_TRUE(contacts);
  ComPtr<IMAPIFolder> suppliers = cvtest::CreateSubfolder(contacts.get(), "Suppliers");
  ASSERT_TRUE(suppliers);
  cvtest::PutStr(suppliers.get(), PR_CONTAINER_CLASS, "IPF.Contact");
  set_named_string(suppliers.get(), NamedProps::kObjectId, "23");
  // The first PROPFIND (the fetch) is reversed; the second (the first
  // lookup) names 1004 wherever it said 1001.
  sc_.server().AddFault({.kind = cvtest::FaultKind::Rewrite, .method = "PROPFIND", .times = 1, .after = 1,
                         .rewrite = [](std::string body) {
                           for (size_t at; (at = body.find(">1001<")) != std::string::npos;)
                             body.replace(at, 6, ">1004<");
                           return body;
                         }});
  sc_.server().AddFault({.kind = cvtest::FaultKind::ReorderResponses, .method = "PROPFIND", .times = 1});
  Fetch(contacts.get());
  EXPECT_TRUE(sc_.HasLine("[ipm.contact] The answer names another contact \"1004\" than \"1001\"."));
  EXPECT_EQ(LocalIds(contacts.get()).count("1004"), 0u);
  Fetch(suppliers.get());
  EXPECT_THAT(sc_.CompareFolder(23), IsEmpty());
  for (IMAPIFolder* f : {contacts.get(), suppliers.get()})
    for (const auto& [id, count] : LocalIds(f)) EXPECT_EQ(count, 1) << "objectid " << id;
  // The contact itself arrives with its folder's answer.
  EXPECT_EQ(LocalIds(contacts.get()).count("1001"), 1u);
}

// A quit while a 10 000-object answer is walked: the walk ends between two
// objects, the folder's stamp stays, what was applied is whole, and after a
// restart the next fetch brings the rest.
TEST(FetchAnswerStop, AQuitDuringALargeFetchKeepsTheStampAndTheRestArrivesAfterRestart) {
  constexpr int kObjects = 10000;
  constexpr int kStopAt = 2500;
  constexpr int64_t kTasks = 22;
  cvtest::Scenario sc(cvtest::Scenario::Options{.seed = [](cvtest::ServerState& s) {
    s.AddUser({.uid = "anna", .password = "secret", .forename = "Anna", .surename = "Berg"});
    s.AddFolder({.id = kTasks, .parent = cvtest::kPrivateRoot, .module = "task", .title = "Tasks", .owner = "anna",
                 .default_folder = true,
                 .permissions = {{"admin_user", "anna", cvtest::kRightAdmin, cvtest::kRightAdmin, cvtest::kRightAdmin,
                                  cvtest::kRightAdmin}}});
    for (int i = 0; i < kObjects; ++i)
      s.AddObject({.id = 5000 + i, .folder = kTasks, .kind = cvtest::ObjectKind::Task, .created_by = "anna",
                   .fields = {{"title", "Task " + std::to_string(i)}}});
  }});
  ASSERT_TRUE(sc.ok());
  ComPtr<IMAPIFolder> tasks = sc.env().Special(PR_IPM_TASK_ENTRYID);
  ASSERT_TRUE(tasks);
  set_named_string(tasks.get(), NamedProps::kObjectId, std::to_string(kTasks));
  set_named_string(tasks.get(), NamedProps::kLastSync, "0");
  auto e = cvtest::EntryIdOf(tasks.get());
  const TEntryId entry(e.begin(), e.end());
  {
    auto worker = sc.Worker<thread_folder_element_retrieve>(sc.Info(), 3000, sc.Profile());
    // The host quits while the walk is under way: the stop comes with the
    // kStopAt-th item received.
    int received = 0;
    set_debug_sink([&](std::string_view line) {
      if (line.find("Received new item") != std::string_view::npos && ++received == kStopAt) worker->SignalStop();
    });
    SelectedFolderQueue.Add(entry);
    ASSERT_TRUE(worker->RunOneCycle());
    set_debug_sink({});
    EXPECT_EQ(received, kStopAt);
  }
  EXPECT_EQ(get_named_text(tasks.get(), NamedProps::kLastSync), "0");
  // Each applied item is whole: one per object, its title as the server has it.
  {
    ComPtr<IMAPITable> table;
    ASSERT_EQ(tasks->GetContentsTable(0, table.put()), S_OK);
    const ULONG tag = get_named_string_tag(tasks.get(), NamedProps::kObjectId, PT_STRING8);
    RowSetPtr rows = query_all_rows(table.get(), {tag, PR_SUBJECT});
    EXPECT_EQ(rows.size(), static_cast<size_t>(kStopAt));
    std::map<std::string, std::string> titles;
    for (ULONG i = 0; i < rows.size(); ++i) {
      const SPropValue* id = row_column(rows[i], 0, tag);
      const SPropValue* title = row_column(rows[i], 1, PR_SUBJECT);
      ASSERT_TRUE(id && title);
      titles[id->Value.lpszA] = title->Value.lpszA;
    }
    EXPECT_EQ(titles.size(), static_cast<size_t>(kStopAt));
    for (const auto& [id, title] : titles) EXPECT_EQ(title, "Task " + std::to_string(std::stoi(id) - 5000)) << id;
  }

  // After the restart: a new worker, and the rest arrives.
  auto restarted = sc.Worker<thread_folder_element_retrieve>(sc.Info(), 3000, sc.Profile());
  SelectedFolderQueue.Add(entry);
  ASSERT_TRUE(restarted->RunOneCycle());
  EXPECT_THAT(sc.CompareFolder(kTasks), IsEmpty());
  EXPECT_EQ(LocalIds(tasks.get()).size(), static_cast<size_t>(kObjects));
  EXPECT_NE(get_named_text(tasks.get(), NamedProps::kLastSync), "0");
}

}  // namespace
