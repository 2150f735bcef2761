// The item fetch answer is held in memory up to a bound and beyond it goes
// to a private temporary file, and is walked one response at a time: an
// answer with more elements than one response may hold syncs wherever it
// sits, the file is 0600 while it is read and gone afterwards, and an answer
// over the limit, cut off or stopped midway leaves nothing behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/TWininet.h"
#include "core/TxmlParserMS.h"
#include "core/Unit_GLOBALVARIABLE.h"
#include "core/Unit_debugging.h"
#include "core/mapi/Unit_Mapi.h"
#include "core/mapi/named_props.h"
#include "platform/common/paths.h"
#include "platform/common/temp_file.h"
#include "support/item_props.h"
#include "support/scenario.h"
#include "sync/thread_folder_element_retrieve.h"
#include "vocabulary/vocabulary.h"

using testing::IsEmpty;

namespace {

constexpr int64_t kContacts = 21;
constexpr int kObjects = 120;

// The modes of the fetch answer files this process holds open.
std::vector<mode_t> OpenFetchFiles() {
  std::vector<mode_t> modes;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (ec || target.find("/tmp/fetch-") == std::string::npos) continue;
    struct stat st {};
    if (::stat(fd.path().c_str(), &st) == 0) modes.push_back(st.st_mode & 07777);
  }
  return modes;
}

// The names left in the data home's temporary folder.
std::vector<std::string> TemporaryNames() {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(cvplatform::DataHome() / "tmp", ec))
    names.push_back(e.path().filename().string());
  return names;
}

// The caps and limits the tests lower, back to their defaults at the end.
struct LimitsBack {
  ~LimitsBack() {
    TxmlParserMS::SetPartElementCap(cvplatform::xml::Reader::kDefaultMaxElements);
    TWininet::SetFetchAnswerLimit(TWininet::kMaxFetchAnswerSize);
    TWininet::SetFetchAnswerHeldInMemory(TWininet::kFetchAnswerHeldInMemory);
  }
};

class FetchAnswerStream : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sc_.ok());
    contacts_ = sc_.env().Special(PR_IPM_CONTACT_ENTRYID);
    ASSERT_TRUE(contacts_);
    set_named_string(contacts_.get(), NamedProps::kObjectId, std::to_string(kContacts));
    set_named_string(contacts_.get(), NamedProps::kLastSync, "0");
    auto e = cvtest::EntryIdOf(contacts_.get());
    entry_ = TEntryId(e.begin(), e.end());
  }
  void TearDown() override {
    set_debug_sink({});
    if (HasFailure())
      for (const auto& line : lines_) std::printf("  | %s\n", line.c_str());
  }
  // One fetch of the contacts folder by worker; the modes of the answer files
  // open when the first item was received.
  std::vector<mode_t> Fetch(cvtest::CycleRunner<thread_folder_element_retrieve>& worker, int stop_at = 0) {
    std::vector<mode_t> modes;
    int received = 0;
    set_debug_sink([&](std::string_view line) {
      lines_.emplace_back(line);
      if (line.find("Received new item") == std::string_view::npos) return;
      if (++received == 1) modes = OpenFetchFiles();
      if (received == stop_at) worker.SignalStop();
    });
    SelectedFolderQueue.Add(entry_);
    EXPECT_TRUE(worker.RunOneCycle());
    set_debug_sink({});
    return modes;
  }
  bool HasLineStartingWith(std::string_view text) const {
    for (const auto& line : lines_)
      if (line.starts_with(text)) return true;
    return false;
  }
  size_t LocalCount() { return static_cast<size_t>(get_content_count(contacts_.get())); }
  // The size of the folder's whole answer, fetched aside.
  uint64_t AnswerSize() {
    TURLInfo info = sc_.Info();
    TFetchAnswer answer;
    if (!PrepareRequestRecord(info) ||
        SendFetchRecord(info, ::kContactsServlet,
                        thread_folder_element_retrieve::FetchRequestBody("0", std::to_string(kContacts)),
                        answer) != 207 ||
        !answer.body)
      return 0;
    return static_cast<uint64_t>(answer.body->Size());
  }
  void ExpectNothingLeft() {
    EXPECT_THAT(OpenFetchFiles(), IsEmpty());
    EXPECT_THAT(TemporaryNames(), IsEmpty());
  }

  LimitsBack limits_back_;
  cvtest::Scenario sc_{cvtest::Scenario::Options{.seed = [](cvtest::ServerState& s) {
    s.AddUser({.uid = "anna", .password = "secret", .forename = "Anna", .surename = "Berg"});
    s.AddFolder({.id = kContacts, .parent = cvtest::kPrivateRoot, .module = "contact", .title = "Contacts",
                 .owner = "anna", .default_folder = true,
                 .permissions = {{"admin_user", "anna", cvtest::kRightAdmin, cvtest::kRightAdmin,
                                  cvtest::kRightAdmin, cvtest::kRightAdmin}}});
    for (int i = 0; i < kObjects; ++i)
      s.AddObject({.id = 5000 + i, .folder = kContacts, .kind = cvtest::ObjectKind::Contact, .created_by = "anna",
                   .fields = {{"last_name", "Lee " + std::to_string(i)}, {"first_name", "Kim"},
                              {"email1", "kim" + std::to_string(i) + "@example.org"}}});
  }}};
  ComPtr<IMAPIFolder> contacts_;
  TEntryId entry_;
  std::vector<std::string> lines_;
};

// With the cap of one response lowered far below the whole answer's
// elements, the answer still syncs; a response over the cap makes the answer
// unreadable and nothing is written. The same whether the answer just fits
// in memory or just passes the bound and goes to its file.
TEST_F(FetchAnswerStream, TheElementCapHoldsForEachResponseNotTheWholeAnswer) {
  const uint64_t size = AnswerSize();
  ASSERT_GT(size, 1000u);
  struct Case {
    const char* what;
    uint64_t held;
    std::vector<mode_t> files;
  } cases[] = {{"just in memory", size, {}}, {"just in the file", size - 1, {0600}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TWininet::SetFetchAnswerHeldInMemory(c.held);
    delete_all_messages(contacts_.get());
    (void)MessageChangeQueue.TakeAll();
    set_named_string(contacts_.get(), NamedProps::kLastSync, "0");
    auto worker = sc_.Worker<thread_folder_element_retrieve>(sc_.Info(), 3000, sc_.Profile());
    TxmlParserMS::SetPartElementCap(5);
    lines_.clear();
    Fetch(*worker);
    EXPECT_TRUE(HasLineStartingWith("[rmsg]         The answer is not readable XML."));
    EXPECT_EQ(LocalCount(), 0u);
    EXPECT_EQ(get_named_text(contacts_.get(), NamedProps::kLastSync), "0");
    ExpectNothingLeft();

    // Each response holds some 30 elements: the answer holds over 3 000.
    TxmlParserMS::SetPartElementCap(60);
    const std::vector<mode_t> modes = Fetch(*worker);
    EXPECT_EQ(modes, c.files);
    EXPECT_THAT(sc_.CompareFolder(kContacts), IsEmpty());
    EXPECT_EQ(LocalCount(), static_cast<size_t>(kObjects));
    EXPECT_NE(get_named_text(contacts_.get(), NamedProps::kLastSync), "0");
    ExpectNothingLeft();
  }
}

// An answer over the limit, one cut off, and a walk stopped midway: the stamp
// stays, no file is left, and the next fetch brings everything.
TEST_F(FetchAnswerStream, AnAnswerOverTheLimitCutOrStoppedLeavesNothingBehind) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    int stop_at;
    const char* line;
    size_t written;
  } cases[] = {
      {"over the limit", [] { TWininet::SetFetchAnswerLimit(4096); }, 0, "[rmsg]    Resp:-5 after", 0},
      {"cut",
       [this] { sc_.server().AddFault({.kind = cvtest::FaultKind::LoseAnswer, .method = "PROPFIND", .times = 1}); },
       0, "[rmsg]    Resp:-4 after", 0},
      {"stopped", [] {}, 10, "[rmsg]         Stopped after 10 of 120 objects; the stamp stays.", 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    auto worker = sc_.Worker<thread_folder_element_retrieve>(sc_.Info(), 3000, sc_.Profile());
    Fetch(*worker, c.stop_at);
    TWininet::SetFetchAnswerLimit(TWininet::kMaxFetchAnswerSize);
    EXPECT_TRUE(HasLineStartingWith(c.line)) << c.line;
    EXPECT_EQ(LocalCount(), c.written);
    EXPECT_EQ(get_named_text(contacts_.get(), NamedProps::kLastSync), "0");
    ExpectNothingLeft();
  }
  auto worker = sc_.Worker<thread_folder_element_retrieve>(sc_.Info(), 3000, sc_.Profile());
  Fetch(*worker);
  EXPECT_THAT(sc_.CompareFolder(kContacts), IsEmpty());
  EXPECT_EQ(LocalCount(), static_cast<size_t>(kObjects));
  ExpectNothingLeft();
}

}  // namespace
