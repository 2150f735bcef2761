// The attachment sender against the simulated server: new and changed
// attachments are uploaded, removed ones deleted, and afterwards the server's
// attachments of the object are those the item holds, with `Attachments`
// listing each id once. A refused upload alerts the user and goes again
// with the item's next change; requests that did not get through are tried
// again by themselves; a live attachment is never deleted.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/TRegs.h"
#include "core/TWininet.h"
#include "core/Unit_GLOBALVARIABLE.h"
#include "core/mapi/Unit_Mapi.h"
#include "core/mapi/named_props.h"
#include "core/items/TAttachment.h"
#include "platform/common/clock.h"
#include "platform/mapi/store_admin.h"
#include "server/seed.h"
#include "support/digest.h"
#include "support/item_props.h"
#include "support/peak_memory.h"
#include "support/process.h"
#include "support/scenario.h"
#include "support/sync_counter.h"
#include "sync/ThreadsendingAttachments.h"
#include "sync/durable_record.h"
#include "sync/thread_folder_element_retrieve.h"

using namespace std::chrono_literals;
using testing::Contains;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

namespace {

constexpr int64_t kCalendar = 20;
constexpr int64_t kContacts = 21;
constexpr int64_t kTasks = 22;
constexpr int64_t kTask = 500;
constexpr int64_t kContact = 501;
constexpr int64_t kAppointment = 502;

void Seed(cvtest::ServerState& s) {
  s.AddUser({.uid = "anna", .password = "secret", .forename = "Anna", .surename = "Berg"});
  const std::vector<cvtest::Permission> own = {{"admin_user", "anna", 128, 128, 128, 128}};
  s.AddFolder({.id = kCalendar, .parent = 1, .module = "calendar", .title = "Calendar", .owner = "anna",
               .default_folder = true, .permissions = own});
  s.AddFolder({.id = kContacts, .parent = 1, .module = "contact", .title = "Contacts", .owner = "anna",
               .default_folder = true, .permissions = own});
  s.AddFolder({.id = kTasks, .parent = 1, .module = "task", .title = "Tasks", .owner = "anna",
               .default_folder = true, .permissions = own});
  s.AddObject({.id = kTask, .folder = kTasks, .kind = cvtest::ObjectKind::Task, .created_by = "anna",
               .fields = {{"title", "Quarterly"}}});
  s.AddObject({.id = kContact, .folder = kContacts, .kind = cvtest::ObjectKind::Contact, .created_by = "anna",
               .fields = {{"last_name", "Ott"}, {"displayname", "Ben Ott"}}});
  s.AddObject({.id = kAppointment, .folder = kCalendar, .kind = cvtest::ObjectKind::Appointment,
               .created_by = "anna", .fields = {{"title", "Review"}}});
}

std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

// The profile's durable record while it lives, in a file of its own, which
// goes at the end.
class ScopedRecord {
 public:
  explicit ScopedRecord(const std::string& name)
      : file_(std::filesystem::path(testing::TempDir()) / (name + "-" + std::to_string(getpid()) + ".db")) {
    Remove();
    SetCurrentRecord(TDurableRecord::Open(file_));
  }
  ~ScopedRecord() {
    SetCurrentRecord(nullptr);
    Remove();
  }
  ScopedRecord(const ScopedRecord&) = delete;
  ScopedRecord& operator=(const ScopedRecord&) = delete;
  const std::filesystem::path& file() const { return file_; }

 private:
  void Remove() const {
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(file_.string() + suffix);
  }
  std::filesystem::path file_;
};

class AttachmentSender : public ::testing::Test {
 protected:
  AttachmentSender() : sc_(cvtest::Scenario::Options{.seed = Seed}) {}

  void SetUp() override {
    ASSERT_TRUE(sc_.ok());
    sender_ = sc_.Worker<ThreadsendingAttachments>(2000, sc_.Info(), sc_.Profile());
  }
  void TearDown() override {
    if (HasFailure())
      for (const auto& line : sc_.Lines()) std::printf("  | %s\n", line.c_str());
  }

  // A synchronised item of the class in its default folder, with the
  // server id given.
  TEntryId NewItem(const std::string& message_class, const std::string& subject, int64_t server_id) {
    const ULONG folder_tag = message_class == "IPM.Task"      ? PR_IPM_TASK_ENTRYID
                             : message_class == "IPM.Contact" ? PR_IPM_CONTACT_ENTRYID
                                                              : PR_IPM_APPOINTMENT_ENTRYID;
    ComPtr<IMAPIFolder> folder = sc_.env().Special(folder_tag);
    ComPtr<IMessage> item;
    EXPECT_EQ(folder->CreateMessage(nullptr, 0, item.put()), S_OK);
    EXPECT_EQ(cvtest::PutStr(item.get(), PR_MESSAGE_CLASS, message_class), S_OK);
    EXPECT_EQ(cvtest::PutStr(item.get(), PR_SUBJECT, subject), S_OK);
    if (server_id) {
      EXPECT_EQ(set_named_string(item.get(), NamedProps::kObjectId, std::to_string(server_id)), S_OK);
    }
    EXPECT_EQ(item->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    auto eid = cvtest::EntryIdOf(item.get());
    return TEntryId(eid.begin(), eid.end());
  }
  // A new task on the server and its synchronised item, both with the title.
  struct TTask {
    int64_t object = 0;
    TEntryId entry;
  };
  TTask NewTask(const std::string& title) {
    const int64_t object = sc_.state().AddObject(
        {.folder = kTasks, .kind = cvtest::ObjectKind::Task, .created_by = "anna", .fields = {{"title", title}}});
    return {object, NewItem("IPM.Task", title, object)};
  }
  ComPtr<IMessage> Open(const TEntryId& entry) { return open_store_message(sc_.store(), entry); }

  // Adds a file attachment; `sent_as` gives it the server id and the digest
  // of an attachment sent before.
  void AddFile(const TEntryId& entry, const std::string& name, const std::string& data,
               const std::string& sent_as = "") {
    ComPtr<IMessage> item = Open(entry);
    ULONG num = 0;
    ASSERT_EQ(cvtest::AddFileAttachment(item.get(), name, Bytes(data), &num), S_OK);
    if (!sent_as.empty()) {
      ComPtr<IAttach> attach;
      ASSERT_EQ(item->OpenAttach(num, nullptr, MAPI_MODIFY, attach.put()), S_OK);
      ASSERT_EQ(set_named_string(attach.get(), NamedProps::kAttachmentObjectId, sent_as), S_OK);
      ASSERT_EQ(set_named_string(attach.get(), NamedProps::kMd5Sum, cvtest::OpenSslMd5(Bytes(data))), S_OK);
      ASSERT_EQ(attach->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    }
    ASSERT_EQ(item->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
  }
  // The number of the attachment with that file name (a fetched one: that
  // display name); 0 when none.
  ULONG AttachNumber(IMessage* item, const std::string& name) {
    ComPtr<IMAPITable> table;
    EXPECT_EQ(item->GetAttachmentTable(0, table.put()), S_OK);
    RowSetPtr rows = cvtest::AllRows(table.get(), {PR_ATTACH_NUM, PR_ATTACH_LONG_FILENAME, PR_DISPLAY_NAME});
    for (ULONG i = 0; rows && i < rows->cRows; ++i) {
      const SPropValue* p = rows->aRow[i].lpProps;
      if (p[1].ulPropTag == PR_ATTACH_LONG_FILENAME && name == p[1].Value.lpszA) return p[0].Value.ul;
      if (p[1].ulPropTag != PR_ATTACH_LONG_FILENAME && p[2].ulPropTag == PR_DISPLAY_NAME && name == p[2].Value.lpszA)
        return p[0].Value.ul;
    }
    ADD_FAILURE() << "no attachment " << name;
    return 0;
  }
  void RemoveFile(const TEntryId& entry, const std::string& name) {
    ComPtr<IMessage> item = Open(entry);
    ASSERT_EQ(item->DeleteAttach(AttachNumber(item.get(), name), 0, nullptr, 0), S_OK);
    ASSERT_EQ(item->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
  }
  void ChangeFile(const TEntryId& entry, const std::string& name, const std::string& data) {
    ComPtr<IMessage> item = Open(entry);
    ComPtr<IAttach> attach;
    ASSERT_EQ(item->OpenAttach(AttachNumber(item.get(), name), nullptr, MAPI_MODIFY, attach.put()), S_OK);
    ASSERT_EQ(cvtest::PutBinary(attach.get(), PR_ATTACH_DATA_BIN, Bytes(data)), S_OK);
    ASSERT_EQ(attach->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    ASSERT_EQ(item->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
  }
  std::string AttachmentNamed(const TEntryId& entry, const std::string& file, std::string_view property) {
    ComPtr<IMessage> item = Open(entry);
    ComPtr<IAttach> attach;
    EXPECT_EQ(item->OpenAttach(AttachNumber(item.get(), file), nullptr, MAPI_BEST_ACCESS, attach.put()), S_OK);
    std::string value;
    if (attach) get_named_string(attach.get(), property, value);
    return value;
  }
  // `Attachments` as stored: its values.
  std::optional<std::vector<std::string>> Listed(const TEntryId& entry) {
    ComPtr<IMessage> item = Open(entry);
    return cvtest::ReadMvStr(item.get(), cvtest::NamedTag(item.get(), L"Attachments", PT_MV_STRING8));
  }
  std::vector<std::string> Compare(const TEntryId& entry, int64_t target) {
    return cvtest::CompareAttachments(Open(entry).get(), sc_.state(), target);
  }

  // One cycle as the worker runs it once the echoes of earlier writes came
  // back; the requests it made to the attachments servlet.
  std::vector<cvtest::HttpRequest> Cycle() {
    bypass_messages.Clear();
    sc_.server().ClearLog();
    EXPECT_TRUE(sender_->RunOneCycle());
    // Each request as the server took it: a first attempt without
    // credentials that the client repeated with them is left out.
    const auto log = sc_.server().Requests();
    std::vector<cvtest::HttpRequest> requests;
    for (size_t i = 0; i < log.size(); ++i) {
      const auto& r = log[i];
      if (!r.path.starts_with(cvtest::kAttachmentsServlet)) continue;
      if (r.user.empty() && i + 1 < log.size() && log[i + 1].method == r.method && log[i + 1].target == r.target &&
          !log[i + 1].user.empty())
        continue;
      requests.push_back(r);
    }
    return requests;
  }
  std::vector<cvtest::HttpRequest> Send(const TEntryId& entry) {
    AttachmentSendQueue.Add(entry);
    return Cycle();
  }
  static std::vector<std::string> Verbs(const std::vector<cvtest::HttpRequest>& requests) {
    std::vector<std::string> verbs;
    for (const auto& r : requests) verbs.push_back(r.method + (r.HasHeader("object_id") ? " " + r.Header("object_id") : ""));
    return verbs;
  }
  std::string Key(const TEntryId& entry) { return get_entryid_hex(Open(entry).get()); }

  cvtest::Scenario sc_;
  std::unique_ptr<cvtest::CycleRunner<ThreadsendingAttachments>> sender_;
};

// ---------------------------------------------------------------------------
// Uploads, deletions and the list

TEST_F(AttachmentSender, UploadsWhatChangedDeletesWhatWentAndKeepsTheList) {
  const int64_t sent =
      sc_.state().AddAttachment({.module = cvtest::kModuleTask, .target = kTask, .name = "sent.txt", .data = "as sent"});
  const TEntryId task = NewItem("IPM.Task", "Quarterly", kTask);
  AddFile(task, "sent.txt", "as sent", std::to_string(sent));
  AddFile(task, "new.txt", "brand new");
  {
    ComPtr<IMessage> item = Open(task);
    ASSERT_EQ(set_named_mv_string(item.get(), NamedProps::kAttachments, std::to_string(sent)), S_OK);
    ASSERT_EQ(item->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
  }

  // One upload, of the new one only, without an object id.
  auto requests = Send(task);
  ASSERT_THAT(Verbs(requests), ElementsAre("PUT"));
  EXPECT_EQ(requests[0].Header("target_id"), std::to_string(kTask));
  EXPECT_EQ(requests[0].Header("module"), "4");
  const std::string added = AttachmentNamed(task, "new.txt", NamedProps::kAttachmentObjectId);
  ASSERT_FALSE(added.empty());
  EXPECT_EQ(AttachmentNamed(task, "new.txt", NamedProps::kMd5Sum), cvtest::OpenSslMd5(Bytes("brand new")));
  EXPECT_EQ(AttachmentNamed(task, "new.txt", NamedProps::kLastModTime),
            std::to_string(sc_.state().Attachment(std::stoll(added))->last_modified));
  EXPECT_THAT(Listed(task), testing::Optional(ElementsAre(std::to_string(sent) + "\r\n" + added)));
  EXPECT_TRUE(bypass_messages.Contains(Key(task)));
  EXPECT_THAT(Compare(task, kTask), IsEmpty());
  EXPECT_TRUE(sc_.HasLine("[satt] IPM.Task    Statuscode:207"));

  // Nothing changed: nothing is sent, nothing written.
  EXPECT_THAT(Send(task), IsEmpty());
  EXPECT_TRUE(bypass_messages.Empty());

  // An attachment removed here is deleted there, and leaves the list.
  RemoveFile(task, "sent.txt");
  requests = Send(task);
  EXPECT_THAT(Verbs(requests), ElementsAre("DELETE " + std::to_string(sent)));
  EXPECT_THAT(Listed(task), testing::Optional(ElementsAre(added)));
  EXPECT_THAT(Compare(task, kTask), IsEmpty());

  // The last one removed: the list goes, the item is saved with its key.
  RemoveFile(task, "new.txt");
  EXPECT_THAT(Verbs(Send(task)), ElementsAre("DELETE " + added));
  EXPECT_EQ(Listed(task), std::nullopt);
  EXPECT_TRUE(bypass_messages.Contains(Key(task)));
  EXPECT_THAT(sc_.state().AttachmentsOf(kTask), IsEmpty());
  EXPECT_THAT(Compare(task, kTask), IsEmpty());
}

// An attachment the item retrieval brought from the server is listed on the
// item like an uploaded one: when the user removes it, a fetch in between
// does not bring it back, and the sender deletes it on the server.
TEST_F(AttachmentSender, AFetchedAttachmentTheUserRemovesIsDeletedOnTheServer) {
  ComPtr<IMAPIFolder> contacts = sc_.env().Special(PR_IPM_CONTACT_ENTRYID);
  ASSERT_EQ(set_named_string(contacts.get(), NamedProps::kObjectId, std::to_string(kContacts)), S_OK);
  const int64_t card = sc_.state().AddAttachment(
      {.module = cvtest::kModuleContact, .target = kContact, .name = "card.txt", .data = "Ben Ott, Ott & Co"});
  auto retrieval = sc_.Worker<thread_folder_element_retrieve>(sc_.Info(), 3000, sc_.Profile());
  auto fetch = [&] {
    const auto id = cvtest::EntryIdOf(contacts.get());
    SelectedFolderQueue.Add(TEntryId(id.begin(), id.end()));
    ASSERT_TRUE(retrieval->RunOneCycle());
  };
  fetch();
  ComPtr<IMessage> item = find_message_by_named_string(contacts.get(), NamedProps::kObjectId, std::to_string(kContact));
  ASSERT_TRUE(item);
  const auto eid = cvtest::EntryIdOf(item.get());
  const TEntryId contact(eid.begin(), eid.end());
  item.reset();
  EXPECT_THAT(Listed(contact), testing::Optional(ElementsAre(std::to_string(card))));
  EXPECT_THAT(Compare(contact, kContact), IsEmpty());

  RemoveFile(contact, "card.txt");
  sc_.Advance(60'000);
  sc_.state().SetField(kContact, "company", "Ott & Co");
  fetch();
  {
    ComPtr<IMessage> fetched = Open(contact);
    TAttachment held;
    held.Open(fetched.get());
    EXPECT_FALSE(held.HasAttachments());
  }
  EXPECT_THAT(Verbs(Send(contact)), ElementsAre("DELETE " + std::to_string(card)));
  EXPECT_THAT(sc_.state().AttachmentsOf(kContact), IsEmpty());
  EXPECT_EQ(Listed(contact), std::nullopt);
  EXPECT_THAT(Compare(contact, kContact), IsEmpty());
}

TEST_F(AttachmentSender, EachKindUploadsWithItsModule) {
  struct Case {
    const char* message_class;
    int64_t server_id;
    const char* module;
  };
  for (const Case& c : {Case{"IPM.Appointment", kAppointment, "1"}, Case{"IPM.Task", kTask, "4"},
                        Case{"IPM.Contact", kContact, "7"}}) {
    SCOPED_TRACE(c.message_class);
    const TEntryId item = NewItem(c.message_class, "With a file", c.server_id);
    AddFile(item, "file.bin", std::string("\0\x01\xFF binary", 10));
    auto requests = Send(item);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Header("module"), c.module);
    EXPECT_THAT(Compare(item, c.server_id), IsEmpty());
  }
}

TEST_F(AttachmentSender, FileNamesTravelPercentEncodedInPathAndHeader) {
  struct Case {
    std::string name, segment, header;
  };
  const std::vector<Case> cases = {
      {"two words.txt", "two%20words.txt", "two%20words.txt"},
      {"1+1.txt", "1%2B1.txt", "1%2B1.txt"},
      {"#7.txt", "%237.txt", "%237.txt"},
      {"Gr\xC3\xBC\xC3\x9F" "e.txt", "Gr%C3%BC%C3%9Fe.txt", "Gr%C3%BC%C3%9Fe.txt"},
      // A name cannot lead the request to another path.
      {"../a/b?c.txt", "..%2Fa%2Fb%3Fc.txt", "../a/b?c.txt"},
  };
  const TEntryId task = NewItem("IPM.Task", "Names", kTask);
  for (const Case& c : cases) AddFile(task, c.name, "data of " + c.name);
  auto requests = Send(task);
  ASSERT_EQ(requests.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(requests[i].target, std::string(cvtest::kAttachmentsServlet) + "/" + cases[i].segment);
    EXPECT_EQ(requests[i].Header("filename"), cases[i].header);
  }
  EXPECT_THAT(Compare(task, kTask), IsEmpty());
}

// ---------------------------------------------------------------------------
// Failures: nothing is lost

TEST_F(AttachmentSender, RefusedUploadAlertsAndGoesAgainWithTheItemsNextChange) {
  AlertList.Create();
  sc_.sim().RefuseNextSets(cvtest::kAttachmentsServlet, 1, "403", "Quota exceeded");
  const TEntryId task = NewItem("IPM.Task", "Quarterly", kTask);
  AddFile(task, "report.pdf", "the report");

  EXPECT_THAT(Verbs(Send(task)), ElementsAre("PUT"));
  const auto alerts = AlertList.Lines();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_THAT(alerts[0], HasSubstr(": Failed to send att=\"report.pdf\",\"Quarterly\". HTTP=\"403\",Quota exceeded"));
  // Not taken for sent, and not tried again by itself.
  EXPECT_EQ(AttachmentNamed(task, "report.pdf", NamedProps::kMd5Sum), "");
  EXPECT_EQ(Listed(task), std::nullopt);
  sc_.Advance(600'000);
  EXPECT_THAT(Cycle(), IsEmpty());

  // The item's next change brings it again, its data unchanged.
  EXPECT_THAT(Verbs(Send(task)), ElementsAre("PUT"));
  EXPECT_THAT(Compare(task, kTask), IsEmpty());
  EXPECT_EQ(AlertList.Lines().size(), 1u);
}

TEST_F(AttachmentSender, RequestsThatDidNotGetThroughAreTriedAgainAfterAWait) {
  struct Case {
    const char* what;
    cvtest::FaultKind kind;
  };
  AlertList.Create();
  for (const Case& c : {Case{"server error", cvtest::FaultKind::Status}, Case{"dropped", cvtest::FaultKind::Drop},
                        Case{"cut answer", cvtest::FaultKind::Truncate}}) {
    SCOPED_TRACE(c.what);
    const auto [object, task] = NewTask(c.what);
    AddFile(task, "a.txt", c.what);
    sc_.server().AddFault({.kind = c.kind, .status = 503, .method = "PUT", .times = 1});
    EXPECT_THAT(Verbs(Send(task)), ElementsAre("PUT"));
    EXPECT_EQ(AttachmentNamed(task, "a.txt", NamedProps::kMd5Sum), "");
    // Not before the wait has passed, then without being queued again.
    EXPECT_THAT(Cycle(), IsEmpty());
    sc_.Advance(ThreadsendingAttachments::kFirstRetryWait.count());
    EXPECT_THAT(Verbs(Cycle()), ElementsAre("PUT"));
    EXPECT_THAT(Compare(task, object), IsEmpty());
    sc_.Advance(600'000);
    EXPECT_THAT(Cycle(), IsEmpty());
  }
  // No refusal; each failure is told by its cause, once within the hour.
  EXPECT_THAT(AlertList.Lines(), ElementsAre(HasSubstr("failed on a request (HTTP 503)."),
                                             HasSubstr("could not be reached (result -4)")));
}

// The upload went through but its result could not be written into the
// item (the save failed, or threw): the next attempt writes it without
// sending the data again, so the server holds one copy.
TEST_F(AttachmentSender, AnUploadWhoseResultWasNotSavedIsNotUploadedAgain) {
  struct FailingSave : ThreadsendingAttachments {
    using ThreadsendingAttachments::ThreadsendingAttachments;
    int failures = 1;  // the first save of each instance fails
    bool throws = false;
    HRESULT SaveItem(IMessage* item, const std::string& read_stamp) override {
      if (failures > 0 && failures--) {
        if (throws) throw std::runtime_error("no room");
        return MAPI_E_NO_ACCESS;
      }
      return ThreadsendingAttachments::SaveItem(item, read_stamp);
    }
  };
  // Within the session, and after a restart, with the upload's id in the
  // durable record.
  for (const auto& [restart, throws] : {std::pair{false, false}, {true, false}, {false, true}, {true, true}}) {
    SCOPED_TRACE(std::string(restart ? "after a restart" : "same session") + (throws ? ", thrown" : ""));
    const ScopedRecord record(std::string("upload-record-") + (restart ? "b" : "a") + (throws ? "t" : ""));
    ASSERT_TRUE(CurrentRecord());
    auto failing = sc_.Worker<FailingSave>(2000, sc_.Info(), sc_.Profile());
    failing->throws = throws;
    const auto [object, task] = NewTask("Report");
    AddFile(task, "report.pdf", "the report");
    AttachmentSendQueue.Add(task);
    bypass_messages.Clear();
    EXPECT_TRUE(failing->RunOneCycle());
    EXPECT_EQ(sc_.state().AttachmentsOf(object).size(), 1u);
    EXPECT_EQ(AttachmentNamed(task, "report.pdf", NamedProps::kAttachmentObjectId), "");
    if (restart) {
      failing = sc_.Worker<FailingSave>(2000, sc_.Info(), sc_.Profile());
      failing->failures = 0;
      EXPECT_EQ(RequeuePending(*CurrentRecord()), 1u);
    }
    sc_.Advance(ThreadsendingAttachments::kFirstRetryWait.count());
    bypass_messages.Clear();
    sc_.server().ClearLog();
    EXPECT_TRUE(failing->RunOneCycle());
    EXPECT_EQ(sc_.server().RequestCount(), 0u);
    EXPECT_EQ(sc_.state().AttachmentsOf(object).size(), 1u);
    EXPECT_THAT(Compare(task, object), IsEmpty());
    EXPECT_TRUE(CurrentRecord()->Pending(TPendingKind::Attachment).empty());
  }
}

// An upload whose outcome stayed unknown is looked up on the server before
// it goes again: what the server made of it is taken (its id written, no
// data sent), one server attachment for each upload, after a restart too;
// an attachment of the same name with other data is not taken.
TEST_F(AttachmentSender, AnUploadWithUnknownOutcomeIsLookedUpBeforeItGoesAgain) {
  struct Case {
    const char* what;
    cvtest::FaultKind fault;
    int copies;                 // identical attachments on the item
    bool restart;               // the host dies after sending
    std::string others_data{};  // a same-named attachment someone else adds meanwhile
  };
  using K = cvtest::FaultKind;
  const Case cases[] = {
      {"two identical uploads, both answers lost", K::LoseAnswer, 2, false},
      {"500 after carrying out, then a restart", K::StatusAfter, 1, true},
      {"answer lost; another's attachment of that name", K::LoseAnswer, 1, false, "other data"},
      {"not carried out; another's attachment of that name", K::Status, 1, false, "other data"},
  };
  const ScopedRecord record("lookup-record");
  ASSERT_TRUE(CurrentRecord());
  // The lookup asks for the item's folder by its server id.
  ASSERT_EQ(set_named_string(sc_.env().Special(PR_IPM_TASK_ENTRYID).get(), NamedProps::kObjectId,
                             std::to_string(kTasks)),
            S_OK);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto [object, task] = NewTask("Report");
    for (int i = 0; i < c.copies; ++i) AddFile(task, "report.pdf", "the report");
    sc_.server().AddFault({.kind = c.fault, .status = 500, .method = "PUT", .times = c.copies});
    EXPECT_EQ(Send(task).size(), static_cast<size_t>(c.copies));
    const bool carried_out = c.fault != K::Status;
    EXPECT_EQ(sc_.state().AttachmentsOf(object).size(), carried_out ? static_cast<size_t>(c.copies) : 0u);
    int64_t others = 0;
    if (!c.others_data.empty())
      others = sc_.state().AddAttachment(
          {.module = cvtest::kModuleTask, .target = object, .name = "report.pdf", .data = c.others_data});
    if (c.restart) {
      sender_ = sc_.Worker<ThreadsendingAttachments>(2000, sc_.Info(), sc_.Profile());
      EXPECT_EQ(RequeuePending(*CurrentRecord()), 1u);
    }
    sc_.Advance(ThreadsendingAttachments::kLongestRetryWait.count());
    std::vector<std::string> puts;
    for (const std::string& verb : Verbs(Cycle()))
      if (verb.starts_with("PUT")) puts.push_back(verb);
    EXPECT_EQ(puts.size(), carried_out ? 0u : 1u);
    if (others) {
      ASSERT_TRUE(sc_.state().Attachment(others));
      EXPECT_NE(AttachmentNamed(task, "report.pdf", NamedProps::kAttachmentObjectId), std::to_string(others));
      sc_.state().DeleteAttachment(others);
    }
    EXPECT_EQ(sc_.state().AttachmentsOf(object).size(), static_cast<size_t>(c.copies));
    EXPECT_THAT(Compare(task, object), IsEmpty());
    EXPECT_TRUE(CurrentRecord()->Pending(TPendingKind::Attachment).empty());
  }
}

// An attachment added to an item after the wake recorded it as sending,
// whose upload's answer is lost, is found by the next wake's lookup under
// its own name: it does not go twice.
TEST_F(AttachmentSender, AnAttachmentAddedDuringTheWakeIsLookedUpUnderItsName) {
  const ScopedRecord record("added-record");
  ASSERT_TRUE(CurrentRecord());
  ASSERT_EQ(set_named_string(sc_.env().Special(PR_IPM_TASK_ENTRYID).get(), NamedProps::kObjectId,
                             std::to_string(kTasks)),
            S_OK);
  const auto [first_object, first] = NewTask("First");
  const auto [second_object, second] = NewTask("Second");
  AddFile(first, "a.txt", "a");
  AddFile(second, "b.txt", "b");
  // While the first item's upload travels, the user adds a file to the
  // second; the answer to its upload (the third) is lost.
  sc_.sim().servlets().OnNextChangeRequest(cvtest::kAttachmentsServlet, [&] { AddFile(second, "added.txt", "c"); });
  sc_.server().AddFault({.kind = cvtest::FaultKind::LoseAnswer, .method = "PUT", .times = 1, .after = 2});
  for (const TEntryId& entry : {first, second}) AttachmentSendQueue.Add(entry);
  EXPECT_EQ(Verbs(Cycle()).size(), 3u);
  EXPECT_EQ(sc_.state().AttachmentsOf(second_object).size(), 2u);

  sc_.Advance(ThreadsendingAttachments::kLongestRetryWait.count());
  // Its data fetched to compare; nothing uploaded.
  EXPECT_THAT(Verbs(Cycle()), ElementsAre(testing::StartsWith("GET")));
  EXPECT_EQ(sc_.state().AttachmentsOf(second_object).size(), 2u);
  EXPECT_THAT(Compare(second, second_object), IsEmpty());
  EXPECT_THAT(Compare(first, first_object), IsEmpty());
  EXPECT_TRUE(CurrentRecord()->Pending(TPendingKind::Attachment).empty());
}

// The next item's data are read ahead while an earlier item's upload
// travels; a change the user saves meanwhile (of the same length) is what
// goes, and what the item records as sent.
TEST_F(AttachmentSender, DataChangedWhileAnEarlierUploadTravelsGoAsTheyAreAtTheirTurn) {
  const auto [first_object, first] = NewTask("First");
  const auto [second_object, second] = NewTask("Second");
  AddFile(first, "a.txt", "a");
  AddFile(second, "b.txt", "before");
  sc_.sim().servlets().OnNextChangeRequest(cvtest::kAttachmentsServlet, [&] { ChangeFile(second, "b.txt", "after!"); });
  for (const TEntryId& entry : {first, second}) AttachmentSendQueue.Add(entry);
  EXPECT_THAT(Verbs(Cycle()), ElementsAre("PUT", "PUT"));
  const auto held = sc_.state().AttachmentsOf(second_object);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].data, "after!");
  EXPECT_THAT(Compare(second, second_object), IsEmpty());
  EXPECT_EQ(AttachmentNamed(second, "b.txt", NamedProps::kMd5Sum), cvtest::OpenSslMd5(Bytes("after!")));
}

// With the durable record, every item is recorded as sending before its
// upload leaves: a wake's first items in one write before the first upload,
// the others in a group written while earlier uploads travel. The items'
// saves of what the server took reach the disk together, and only then are
// the records cleared: five uploads cost three disk syncs in all, twenty
// one more.
TEST(AttachmentSenderDurability, AWakesUploadsReachTheDiskTogetherBeforeTheirRecordsGo) {
  for (const auto& [count, expected] : {std::pair<int, std::string>{5, "RSR"}, {20, "RRSR"}}) {
    SCOPED_TRACE(std::to_string(count) + " uploads");
    cvtest::SyncCounter syncs;  // before any database opens
    cvtest::Scenario sc(cvtest::Scenario::Options{.seed = Seed});
    ASSERT_TRUE(sc.ok());
    const ScopedRecord record("together-record-" + std::to_string(count));
    ASSERT_TRUE(CurrentRecord());
    auto sender = sc.Worker<ThreadsendingAttachments>(2000, sc.Info(), sc.Profile());
    ComPtr<IMAPIFolder> folder = sc.env().Special(PR_IPM_TASK_ENTRYID);
    std::vector<TEntryId> items;
    for (int i = 0; i <= count; ++i) {
      const int64_t object = sc.state().AddObject({.folder = kTasks, .kind = cvtest::ObjectKind::Task,
                                                   .created_by = "anna", .fields = {{"title", "Task"}}});
      ComPtr<IMessage> item;
      ASSERT_EQ(folder->CreateMessage(nullptr, 0, item.put()), S_OK);
      ASSERT_EQ(cvtest::PutStr(item.get(), PR_MESSAGE_CLASS, "IPM.Task"), S_OK);
      ASSERT_EQ(set_named_string(item.get(), NamedProps::kObjectId, std::to_string(object)), S_OK);
      ASSERT_EQ(cvtest::AddFileAttachment(item.get(), "file.txt", Bytes("data " + std::to_string(i))), S_OK);
      ASSERT_EQ(item->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
      const auto eid = cvtest::EntryIdOf(item.get());
      items.emplace_back(eid.begin(), eid.end());
      CurrentRecord()->Record(TPendingKind::Attachment, items.back());
      AttachmentSendQueue.Add(items.back());
      // The first wake makes the store's names of the sender's properties,
      // each a write of its own.
      if (i == 0) {
        ASSERT_TRUE(sender->RunOneCycle());
      }
    }
    // As each upload arrives (in the order queued), its item is recorded as
    // sending.
    std::mutex recorded_mutex;
    std::vector<bool> recorded;
    for (int i = 1; i <= count; ++i) {
      sc.sim().servlets().OnNextChangeRequest(cvtest::kAttachmentsServlet, [&, i] {
        const std::optional<TPending> row = CurrentRecord()->Find(TPendingKind::Attachment, items[static_cast<size_t>(i)]);
        std::lock_guard lock(recorded_mutex);
        recorded.push_back(row && row->SentAt > 0);
      });
    }
    bypass_messages.Clear();
    syncs.Clear();
    ASSERT_TRUE(sender->RunOneCycle());
    {
      std::lock_guard lock(recorded_mutex);
      EXPECT_EQ(recorded, std::vector<bool>(static_cast<size_t>(count), true));
    }
    std::string order;
    for (const std::string& path : syncs.Syncs())
      if (path.ends_with("-wal")) order += path.ends_with(record.file().filename().string() + "-wal") ? "R" : "S";
    EXPECT_EQ(order, expected);
    for (const TEntryId& entry : items) {
      ComPtr<IMessage> item = open_store_message(sc.store(), entry);
      EXPECT_EQ(cvtest::CompareAttachments(item.get(), sc.state(),
                                           std::stoll(get_named_text(item.get(), NamedProps::kObjectId))),
                std::vector<std::string>{});
    }
    EXPECT_TRUE(CurrentRecord()->Pending(TPendingKind::Attachment).empty());
  }
}

// The user saves the item while its upload travels: the sender's write
// keeps the user's change and leaves no echo key, so the dispatcher sends it.
TEST_F(AttachmentSender, AUserSaveWhileTheUploadTravelsLeavesNoEchoKey) {
  for (bool user_saves : {false, true}) {
    SCOPED_TRACE(user_saves ? "saved meanwhile" : "unchanged");
    const TEntryId task = NewItem("IPM.Task", "Quarterly", kTask);
    AddFile(task, "a.txt", user_saves ? "saved" : "unchanged");
    if (user_saves) {
      sc_.sim().servlets().OnNextChangeRequest(cvtest::kAttachmentsServlet, [&] {
        ComPtr<IMessage> item = Open(task);
        ASSERT_EQ(cvtest::PutStr(item.get(), PR_SUBJECT, "Quarterly, renamed"), S_OK);
        ASSERT_EQ(item->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
      });
    }
    EXPECT_THAT(Verbs(Send(task)), ElementsAre("PUT"));
    EXPECT_EQ(bypass_messages.Contains(Key(task)), !user_saves);
    EXPECT_NE(AttachmentNamed(task, "a.txt", NamedProps::kAttachmentObjectId), "");
    std::string subject;
    get_string_prop(Open(task).get(), PR_SUBJECT, subject);
    EXPECT_EQ(subject, user_saves ? "Quarterly, renamed" : "Quarterly");
  }
}

// An accepted upload whose id is not a number stores nothing, tells the
// user, and goes again with the item's next change.
TEST_F(AttachmentSender, AnUploadAnswerWithAnIdThatIsNoNumberStoresNothing) {
  AlertList.Create();
  const TEntryId task = NewItem("IPM.Task", "Quarterly", kTask);
  AddFile(task, "a.txt", "a");
  sc_.server().Script(std::string(cvtest::kAttachmentsServlet) + "/a.txt",
                      cvtest::HttpResponse::Xml(207, cvtest::Multistatus(
                                                         "<D:response><D:href>12x</D:href><D:propstat><D:prop>"
                                                         "<cv:last_modified>1</cv:last_modified></D:prop>"
                                                         "<D:status>200</D:status></D:propstat></D:response>")));
  EXPECT_THAT(Verbs(Send(task)), ElementsAre("PUT"));
  EXPECT_EQ(AttachmentNamed(task, "a.txt", NamedProps::kAttachmentObjectId), "");
  EXPECT_EQ(AttachmentNamed(task, "a.txt", NamedProps::kMd5Sum), "");
  EXPECT_EQ(Listed(task), std::nullopt);
  EXPECT_THAT(AlertList.Lines(), ElementsAre(HasSubstr("Failed to send att=\"a.txt\",\"Quarterly\". HTTP=\"200\"")));
  EXPECT_THAT(Verbs(Send(task)), ElementsAre("PUT"));
  EXPECT_NE(AttachmentNamed(task, "a.txt", NamedProps::kAttachmentObjectId), "");
  EXPECT_EQ(AlertList.Lines().size(), 1u);
}

// A re-upload never costs the item its live attachment, whether the server
// keeps the id or gives a new one (and leaves the old one to be deleted).
TEST_F(AttachmentSender, ReuploadKeepsTheLiveAttachment) {
  for (bool keeps : {true, false}) {
    SCOPED_TRACE(keeps ? "server keeps the id" : "server gives a new id");
    sc_.sim().servlets().SetReuploadKeepsId(keeps);
    const TEntryId contact = NewItem("IPM.Contact", "Ben Ott", kContact);
    AddFile(contact, "photo.jpg", "first photo");
    ASSERT_EQ(Send(contact).size(), 1u);
    const std::string first = AttachmentNamed(contact, "photo.jpg", NamedProps::kAttachmentObjectId);

    ChangeFile(contact, "photo.jpg", "second photo");
    auto requests = Send(contact);
    const std::string second = AttachmentNamed(contact, "photo.jpg", NamedProps::kAttachmentObjectId);
    if (keeps) {
      EXPECT_EQ(second, first);
      EXPECT_THAT(Verbs(requests), ElementsAre("PUT " + first));
    } else {
      EXPECT_NE(second, first);
      EXPECT_THAT(Verbs(requests), ElementsAre("PUT " + first, "DELETE " + first));
    }
    EXPECT_THAT(Listed(contact), testing::Optional(ElementsAre(second)));
    EXPECT_THAT(Compare(contact, kContact), IsEmpty());

    // The next passes leave the live one alone.
    EXPECT_THAT(Send(contact), IsEmpty());
    EXPECT_THAT(Send(contact), IsEmpty());
    EXPECT_THAT(Compare(contact, kContact), IsEmpty());
    RemoveFile(contact, "photo.jpg");
    EXPECT_THAT(Verbs(Send(contact)), ElementsAre("DELETE " + second));
    EXPECT_THAT(sc_.state().AttachmentsOf(kContact), IsEmpty());
  }
}

TEST_F(AttachmentSender, FailedDeleteStaysListedAndIsTriedAgain) {
  const TEntryId task = NewItem("IPM.Task", "Quarterly", kTask);
  AddFile(task, "a.txt", "a");
  AddFile(task, "b.txt", "b");
  ASSERT_EQ(Send(task).size(), 2u);
  const std::string a = AttachmentNamed(task, "a.txt", NamedProps::kAttachmentObjectId);
  const std::string b = AttachmentNamed(task, "b.txt", NamedProps::kAttachmentObjectId);
  RemoveFile(task, "a.txt");
  sc_.server().AddFault({.kind = cvtest::FaultKind::Status, .status = 500, .method = "DELETE", .times = 1});

  EXPECT_THAT(Verbs(Send(task)), ElementsAre("DELETE " + a));
  EXPECT_THAT(Listed(task), testing::Optional(ElementsAre(b + "\r\n" + a)));
  ASSERT_TRUE(sc_.state().Attachment(std::stoll(a)));

  sc_.Advance(ThreadsendingAttachments::kFirstRetryWait.count());
  EXPECT_THAT(Verbs(Cycle()), ElementsAre("DELETE " + a));
  EXPECT_THAT(Listed(task), testing::Optional(ElementsAre(b)));
  EXPECT_THAT(Compare(task, kTask), IsEmpty());

  // An attachment the server no longer has counts as deleted.
  RemoveFile(task, "b.txt");
  sc_.state().DeleteAttachment(std::stoll(b));
  EXPECT_THAT(Verbs(Send(task)), ElementsAre("DELETE " + b));
  EXPECT_EQ(Listed(task), std::nullopt);
}

TEST_F(AttachmentSender, CredentialsAreReadAfreshBeforeEveryRequest) {
  // The worker was made with the password of its start; the user changes it.
  TRegs regs;
  ASSERT_TRUE(sc_.state().SetPassword("anna", "changed"));
  regs.WriteString("", kRegPassword, "changed");
  const TEntryId task = NewItem("IPM.Task", "Quarterly", kTask);
  AddFile(task, "a.txt", "a");
  EXPECT_THAT(Verbs(Send(task)), ElementsAre("PUT"));
  EXPECT_THAT(Compare(task, kTask), IsEmpty());

  // Without a server address no request is made; the item waits for it.
  regs.WriteString("", kRegServer, "");
  ChangeFile(task, "a.txt", "a, changed");
  EXPECT_THAT(Send(task), IsEmpty());
  EXPECT_EQ(sc_.server().RequestCount(), 0u);
  regs.WriteString("", kRegServer, sc_.sim().BaseUrl());
  sc_.Advance(ThreadsendingAttachments::kFirstRetryWait.count());
  EXPECT_THAT(Verbs(Cycle()), ElementsAre("PUT " + AttachmentNamed(task, "a.txt", NamedProps::kAttachmentObjectId)));
  EXPECT_THAT(Compare(task, kTask), IsEmpty());
}

TEST_F(AttachmentSender, WaitsWhileChangesOrEchoesArePending) {
  const TEntryId task = NewItem("IPM.Task", "Quarterly", kTask);
  AddFile(task, "a.txt", "a");
  AttachmentSendQueue.Add(task);
  MessageChangeQueue.Add(task);
  sc_.server().ClearLog();
  EXPECT_TRUE(sender_->RunOneCycle());
  EXPECT_EQ(AttachmentSendQueue.Count(), 1u);
  MessageChangeQueue.TakeAll();
  bypass_messages.Add("00FF");
  EXPECT_TRUE(sender_->RunOneCycle());
  EXPECT_EQ(AttachmentSendQueue.Count(), 1u);
  EXPECT_EQ(sc_.server().RequestCount(), 0u);
  // A key whose notification never comes expires; then the worker goes on.
  sc_.Advance(std::chrono::duration_cast<std::chrono::milliseconds>(TBypassList::kLifetime).count() - 1000);
  EXPECT_TRUE(sender_->RunOneCycle());
  EXPECT_EQ(AttachmentSendQueue.Count(), 1u);
  sc_.Advance(2000);
  EXPECT_TRUE(sender_->RunOneCycle());
  EXPECT_EQ(AttachmentSendQueue.Count(), 0u);
  EXPECT_NE(AttachmentNamed(task, "a.txt", NamedProps::kAttachmentObjectId), "");
  EXPECT_FALSE(bypass_messages.Contains("00FF"));
}

TEST_F(AttachmentSender, OneItemsTroubleEndsOnlyItsOwnHandling) {
  AlertList.Create();
  const TEntryId unknown = NewItem("IPM.Task", "Not on the server", 999);
  AddFile(unknown, "x.txt", "x");
  const TEntryId note = NewItem("IPM.Note", "A mail", kTask);
  AddFile(note, "mail.txt", "mail");
  const TEntryId gone = NewItem("IPM.Task", "Gone", kTask);
  const TEntryId task = NewItem("IPM.Task", "Quarterly", kTask);
  AddFile(task, "a.txt", "a");
  {
    // The item that was queued and then deleted.
    auto eid = Bytes(gone);
    SBinary bin{static_cast<ULONG>(eid.size()), eid.data()};
    ENTRYLIST list{1, &bin};
    ASSERT_EQ(sc_.env().Special(PR_IPM_TASK_ENTRYID)->DeleteMessages(&list, 0, nullptr, 0), S_OK);
  }
  for (const TEntryId& e : {unknown, note, gone, task, task}) AttachmentSendQueue.Add(e);
  auto requests = Cycle();
  EXPECT_THAT(Verbs(requests), ElementsAre("PUT", "PUT"));
  EXPECT_THAT(AlertList.Lines(), ElementsAre(HasSubstr("Failed to send att=\"x.txt\",\"Not on the server\". HTTP=\"404\",")));
  EXPECT_TRUE(sc_.HasLine("[satt] here is a timing problem"));
  EXPECT_TRUE(sc_.HasLine("[satt] message from msgclass=IPM.Note"));
  EXPECT_EQ(AttachmentSendQueue.Count(), 0u);
  EXPECT_THAT(Compare(task, kTask), IsEmpty());
  // Entries whose items need no other attempt are gone for good.
  sc_.Advance(600'000);
  EXPECT_THAT(Cycle(), IsEmpty());
}

// ---------------------------------------------------------------------------
// The body, read from the store in pieces

// Bytes that show any piece out of place.
std::string Pattern(size_t size) {
  std::string data(size, '\0');
  uint32_t x = static_cast<uint32_t>(size);
  for (auto& c : data) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  return data;
}

TEST_F(AttachmentSender, StreamedBodiesArriveByteExact) {
  // Empty, small (kept in line), a size off every piece boundary, several MiB.
  const size_t sizes[] = {0, 5, 3 * 65536 + 17, (size_t{3} << 20) + 1};
  const TEntryId task = NewItem("IPM.Task", "Quarterly", kTask);
  for (size_t size : sizes) AddFile(task, std::to_string(size) + ".bin", Pattern(size));
  const auto requests = Send(task);
  ASSERT_EQ(requests.size(), std::size(sizes));
  for (const auto& r : requests) EXPECT_EQ(r.body, Pattern(r.body.size())) << r.Header("filename");
  EXPECT_THAT(Compare(task, kTask), IsEmpty());
}

TEST_F(AttachmentSender, AStoreReadFailureWhileTheBodyGoesOutIsNoUpload) {
  constexpr size_t kSize = size_t{1} << 20;
  const TEntryId task = NewItem("IPM.Task", "Quarterly", kTask);
  AddFile(task, "large.bin", Pattern(kSize));
  // The digest reads the whole content first; the read fails halfway
  // through the body.
  cvplatform::mapi::SetContentReadFault(kSize + kSize / 2);
  AttachmentSendQueue.Add(task);
  bypass_messages.Clear();
  EXPECT_TRUE(sender_->RunOneCycle());
  cvplatform::mapi::SetContentReadFault(std::nullopt);
  EXPECT_THAT(sc_.state().AttachmentsOf(kTask), IsEmpty());
  EXPECT_EQ(AttachmentNamed(task, "large.bin", NamedProps::kAttachmentObjectId), "");
  EXPECT_EQ(AttachmentNamed(task, "large.bin", NamedProps::kMd5Sum), "");
  // Sent whole once the wait has passed.
  sc_.Advance(ThreadsendingAttachments::kFirstRetryWait.count());
  EXPECT_THAT(Verbs(Cycle()), ElementsAre("PUT"));
  EXPECT_THAT(Compare(task, kTask), IsEmpty());
}

// ---------------------------------------------------------------------------
// A large attachment

// 20 MiB go to the server (in a process of its own, so that only the
// client's memory is measured) while the client holds no more memory than
// the store itself needs to read and save the item; the server then holds
// exactly the store's data.
TEST(AttachmentSenderMemory, TwentyMiBGoOutWithBoundedMemory) {
  constexpr int64_t kDemoTask = 1010;  // anna's task in the demo seed
  constexpr size_t kSize = size_t{20} << 20;
  cvtest::Scenario sc;
  ASSERT_TRUE(sc.ok());
  cvtest::ServerProgram server = cvtest::StartDemoServerProgram();
  if (server.error == "cvserver is not built") GTEST_SKIP() << server.error;
  ASSERT_FALSE(server.url.empty()) << server.error;
  const std::string url = server.url;
  TRegs().WriteString("", kRegServer, url);

  TEntryId entry;
  ULONG num = 0;
  {
    std::vector<uint8_t> data(kSize);
    uint32_t x = 12345;
    for (auto& b : data) b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 24);
    ComPtr<IMessage> item;
    ASSERT_EQ(sc.env().Special(PR_IPM_TASK_ENTRYID)->CreateMessage(nullptr, 0, item.put()), S_OK);
    ASSERT_EQ(cvtest::PutStr(item.get(), PR_MESSAGE_CLASS, "IPM.Task"), S_OK);
    ASSERT_EQ(cvtest::PutStr(item.get(), PR_SUBJECT, "Large"), S_OK);
    ASSERT_EQ(set_named_string(item.get(), NamedProps::kObjectId, std::to_string(kDemoTask)), S_OK);
    ASSERT_EQ(cvtest::AddFileAttachment(item.get(), "large.bin", data, &num), S_OK);
    ASSERT_EQ(item->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    auto eid = cvtest::EntryIdOf(item.get());
    entry.assign(eid.begin(), eid.end());
  }
  auto sender = sc.Worker<ThreadsendingAttachments>(2000, sc.Info(), sc.Profile());

  cvtest::PeakMemory probe;
  // What the store needs anyway: the item read with its attachment and
  // digested, then the item saved.
  const int64_t store_cost = probe.Measure([&] {
    {
      ComPtr<IMessage> item = open_store_message(sc.store(), entry);
      TAttachment attachments;
      attachments.Open(item.get());
      ASSERT_EQ(attachments.OpenAttachment(0), S_OK);
    }
    ComPtr<IMessage> item = open_store_message(sc.store(), entry);
    ASSERT_EQ(cvtest::PutStr(item.get(), PR_SUBJECT, "Large"), S_OK);
    ASSERT_EQ(item->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
  });
  const int64_t upload_cost = probe.Measure([&] {
    AttachmentSendQueue.Add(entry);
    ASSERT_TRUE(sender->RunOneCycle());
  });
  if (probe.ok()) {
    std::printf("peak memory above the start: the store's own work %.1f MiB, the upload %.1f MiB\n",
                static_cast<double>(store_cost) / (1 << 20), static_cast<double>(upload_cost) / (1 << 20));
    // A copy of the whole body anywhere on the way would add 20 MiB.
    EXPECT_LT(upload_cost, store_cost + static_cast<int64_t>(kSize / 2));
  }

  // The server holds what the store holds.
  ComPtr<IMessage> item = open_store_message(sc.store(), entry);
  ComPtr<IAttach> attach;
  ASSERT_EQ(item->OpenAttach(num, nullptr, MAPI_BEST_ACCESS, attach.put()), S_OK);
  std::string id, digest;
  ASSERT_TRUE(get_named_string(attach.get(), NamedProps::kAttachmentObjectId, id)) << testing::PrintToString(sc.Lines());
  ASSERT_TRUE(get_named_string(attach.get(), NamedProps::kMd5Sum, digest));
  TURLInfo info = sc.Info();
  info.Server = url;
  info.Method = "GET";
  info.Path = kAttachmentsServlet;
  TWininet client(info);
  TMemoryStream answer;
  ASSERT_EQ(client.SendStream(static_cast<TStream*>(nullptr), answer, 0, "", std::to_string(kDemoTask), "4", id), 200);
  EXPECT_EQ(answer.Size(), static_cast<int64_t>(kSize));
  EXPECT_EQ(cvtest::OpenSslMd5(std::vector<uint8_t>(answer.Data().begin(), answer.Data().end())), digest);
}

}  // namespace
