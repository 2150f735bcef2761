// The change dispatcher on a real store, with block senders that record what
// they were given: the filters, the kind lists in their fixed order, blocks of
// 50 with their status texts, senders one at a time, echo keys, and what
// becomes of a block the server did not take.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <stdexcept>

#include "core/TWininet.h"
#include "core/Unit_GLOBALVARIABLE.h"
#include "core/Unit_debugging.h"
#include "core/mapi/Unit_Mapi.h"
#include "core/mapi/named_props.h"
#include "platform/common/clock.h"
#include "platform/host/object_model.h"
#include "support/item_props.h"
#include "support/debug_lines.h"
#include "support/store_fixture.h"
#include "support/test_worker.h"
#include "sync/Unit_messages.h"

using namespace std::chrono_literals;

namespace {

// Start and end are half-open positions in the list the dispatcher passed for that kind: {50, 51}
// is a block of one item, and its subjects vector holds one entry.
struct BlockRecord {
  TSendKind kind;
  int32_t start;
  int32_t end;
  std::vector<std::string> subjects;
  std::string status_shown;  // the status box's text while the block ran
};

// What the recording senders do and saw.
struct SenderScript {
  // Senders append to blocks from their own threads while the test thread takes them out, so both
  // sides lock here. The tests set the other fields between calls of Cycle, without the lock.
  std::mutex mu;
  std::vector<BlockRecord> blocks;
  // 207 is the Multi-Status answer of WebDAV and the one these tests use for a delivered block. A
  // plain 200 is treated as a refusal, as the status table further down shows.
  int status = 207;   // the result every block records
  bool fail = false;  // the senders throw before sending
  std::function<std::string()> shown;
  std::vector<std::string> write_back;  // subjects whose items the sender saves, with an echo key
};

// Takes the place of the network sender: it opens the block's items through its own Store, notes
// their subjects, and reports the scripted status instead of talking to a server. The script is
// held by reference and has to outlive every sender.
class RecordingSender : public TBlockSender {
 public:
  RecordingSender(SenderScript& script, TSendKind kind, const std::vector<TEntryId>& list, TURLInfo info,
                  std::string profile, int32_t start, int32_t end)
      : TBlockSender(list, std::move(info), std::move(profile), start, end, nullptr), script_(script), kind_(kind) {}

 protected:
  void SendBlock() override {
    // The status text is read before any item is opened, so it is the text the dispatcher had left
    // in the box when this block began. Without a shown function the record gets an empty text.
    BlockRecord record{kind_, Start, End, {}, script_.shown ? script_.shown() : ""};
    for (int32_t i = Start; i < End; ++i) {
      auto item = open_store_message(Store.get(), List[static_cast<size_t>(i)]);
      std::string subject;
      // An item that cannot be opened leaves the subject empty but is still pushed, so subjects[k]
      // always belongs to list position Start + k.
      if (item) get_string_prop(item.get(), PR_SUBJECT, subject);
      record.subjects.push_back(subject);
      // This lock lasts for one turn of the loop and covers the write-back with its echo key. It
      // has to be released before the lock below the loop is taken, because a std::mutex must not
      // be locked twice by one thread.
      std::lock_guard lock(script_.mu);
      if (item && std::find(script_.write_back.begin(), script_.write_back.end(), subject) !=
                      script_.write_back.end()) {
        // The id is made from the list position, so the item at position 0 gets "90". It is set
        // before the save, as a real sender's write-back of a server id would change the item.
        set_named_string(item.get(), NamedProps::kObjectId, "9" + std::to_string(i));
        item->SaveChanges(KEEP_OPEN_READWRITE);
        // The key is added only after the save, in the hex form of the entry id that the tests
        // also use. It tells the dispatcher that the next notification of this item comes from the
        // add-in's own write.
        bypass_messages.Add(get_entryid_hex(item.get()));
      }
    }
    std::lock_guard lock(script_.mu);
    script_.blocks.push_back(std::move(record));
    // Thrown after the record is stored, so a failed attempt still shows up in Blocks(), and
    // before RecordStatus, so the scripted status is never reported for this block.
    if (script_.fail) throw std::runtime_error("broken sender");
    RecordStatus(script_.status);
  }

 private:
  SenderScript& script_;
  TSendKind kind_;
};

// A dispatcher the tests drive by hand: it is built with make_unique instead of TThread::Create,
// and each test calls Cycle on its own thread. When Cycle returns, the outcome of that pass can be
// checked without waiting.
class TestDispatcher : public Threadmessages {
 public:
  explicit TestDispatcher(SenderScript& script) : Threadmessages(60000, TURLInfo{}, cvtest::StoreEnv::kProfile) {
    // Every block goes through this hook, so replacing it swaps the sender without touching the
    // filters, the block split or the retry logic. Create returns the derived type, and the cast
    // gives the dispatcher the base pointer it expects.
    SenderStart = [&script](TSendKind kind, const std::vector<TEntryId>& list, const TURLInfo& info,
                            const std::string& profile, int32_t start, int32_t end) {
      return std::static_pointer_cast<TBlockSender>(
          TThread::Create<RecordingSender>(script, kind, list, info, profile, start, end));
    };
  }
  using Threadmessages::Cycle;
  using Threadmessages::SenderStart;
};

class Dispatcher : public cvtest::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    // The queue, the echo keys and the alert list are globals shared by all tests in the process.
    // TakeAll empties the queued part only; items held back for a retry are counted separately,
    // and HoldBack(0, {}) clears that count.
    MessageChangeQueue.TakeAll();
    MessageChangeQueue.HoldBack(0, {});
    bypass_messages.Clear();
    AlertList.Create();
    ProfileName.Set(cvtest::StoreEnv::kProfile);
    auto trash = env().Special(PR_IPM_WASTEBASKET_ENTRYID);
    // The dispatcher knows the wastebasket by this global id. The folder itself gets no objectid
    // here, unlike the three below, so what happens to a deleted item depends on the item's own
    // objectid.
    TrashEntryId.Set(get_entryid_hex(trash.get()));
    trash_ = std::move(trash);
    contacts_ = env().Special(PR_IPM_CONTACT_ENTRYID);
    tasks_ = env().Special(PR_IPM_TASK_ENTRYID);
    calendar_ = env().Special(PR_IPM_APPOINTMENT_ENTRYID);
    // An item travels only if its folder has an objectid, so the three default folders need one
    // before anything is queued. The values just have to be present and different.
    set_named_string(contacts_.get(), NamedProps::kObjectId, "100");
    set_named_string(tasks_.get(), NamedProps::kObjectId, "200");
    set_named_string(calendar_.get(), NamedProps::kObjectId, "300");
    // The status box, so that the block texts can be seen.
    model_ = std::make_shared<cvplatform::host::CommandBarsModel>();
    explorer_ = ComPtr<cvplatform::host::Explorer>(new cvplatform::host::Explorer(model_));
    app_ = ComPtr<cvplatform::host::Application>(new cvplatform::host::Application("11.0.5608"));
    app_->SetActiveExplorer(explorer_.get());
    ASSERT_TRUE(create_status_toolbar(app_.get()));
    script_.shown = [this] { return Shown(); };
    dispatcher_ = std::make_unique<TestDispatcher>(script_);
    SyncReady = true;
  }
  void TearDown() override {
    // The dispatcher goes first, while the script, the status box and the store it works with
    // still exist. The globals are cleared after it, so that nothing it kept reaches the next
    // test.
    dispatcher_.reset();
    SyncReady = false;
    StatusCombo.reset();
    MessageChangeQueue.TakeAll();
    MessageChangeQueue.HoldBack(0, {});
    bypass_messages.Clear();
    TrashEntryId.Set("");
    StoreFixture::TearDown();
  }

  std::string Shown() {
    // The box's list_index counts from 1, and anything below 1 means no selection. Index 1
    // therefore reads list[0], and an unselected box gives an empty text.
    auto box = model_->Snapshot().at(0).controls.at(0);
    return box.list_index >= 1 ? box.list[static_cast<size_t>(box.list_index - 1)] : "";
  }

  // A saved item of that class in the folder; queued unless told otherwise.
  TEntryId Item(IMAPIFolder* folder, const std::string& message_class, const std::string& subject,
                const std::string& objectid = "", bool queue = true) {
    auto message = cvtest::CreateSavedMessage(folder, subject);
    cvtest::PutStr(message.get(), PR_MESSAGE_CLASS, message_class);
    if (!objectid.empty()) set_named_string(message.get(), NamedProps::kObjectId, objectid);
    // Class and objectid have to be saved before the item is queued, since the dispatcher and the
    // senders open it again from the store by its entry id and see only what was saved.
    message->SaveChanges(KEEP_OPEN_READWRITE);
    auto bytes = cvtest::EntryIdOf(message.get());
    // Copied by range, so zero bytes inside the binary entry id are kept.
    TEntryId entry(bytes.begin(), bytes.end());
    if (queue) MessageChangeQueue.Add(entry);
    return entry;
  }
  TEntryId Contact(const std::string& subject) { return Item(contacts_.get(), "IPM.Contact", subject); }

  std::vector<BlockRecord> Blocks() {
    std::lock_guard lock(script_.mu);
    // Hands over the records and leaves the list empty, so each call returns only the blocks run
    // since the previous call. The counts in the tests below rely on that.
    return std::exchange(script_.blocks, {});
  }
  static std::vector<std::pair<int32_t, int32_t>> Ranges(const std::vector<BlockRecord>& blocks) {
    std::vector<std::pair<int32_t, int32_t>> out;
    for (const auto& b : blocks) out.emplace_back(b.start, b.end);
    return out;
  }

  // Pins the wall clock, so retry waits pass through AdvanceWallClock instead of real sleeping. As
  // the first member it is constructed before the others and destroyed after them.
  cvplatform::WallClockScope clock_{cvplatform::FromUnixMs(1767603600000)};
  SenderScript script_;
  std::unique_ptr<TestDispatcher> dispatcher_;
  ComPtr<IMAPIFolder> contacts_, tasks_, calendar_, trash_;
  std::shared_ptr<cvplatform::host::CommandBarsModel> model_;
  ComPtr<cvplatform::host::Explorer> explorer_;
  ComPtr<cvplatform::host::Application> app_;
};

TEST_F(Dispatcher, BlocksOfFiftyWithATextForEveryBlockButTheLast) {
  struct Case {
    int items;
    std::vector<std::pair<int32_t, int32_t>> ranges;
    std::vector<std::string> texts;  // the status text while each block ran
  };
  // Each block but the last sets a text, so the last one runs under the text before it. With 120
  // items the third block, {100, 120}, still sees "50/100"; with 50 items the only block is also
  // the last, and the preparing text stays.
  const std::vector<Case> cases = {
      {0, {}, {}},
      {50, {{0, 50}}, {"Peparing to send \"50\" items."}},
      {51, {{0, 50}, {50, 51}}, {"Sending contact block \"0/50\" of 51.", "Sending contact block \"0/50\" of 51."}},
      {120,
       {{0, 50}, {50, 100}, {100, 120}},
       {"Sending contact block \"0/50\" of 120.", "Sending contact block \"50/100\" of 120.",
        "Sending contact block \"50/100\" of 120."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.items);
    for (int i = 0; i < c.items; ++i) Contact("Contact " + std::to_string(i));
    dispatcher_->Cycle();
    auto blocks = Blocks();
    EXPECT_EQ(Ranges(blocks), c.ranges);
    std::vector<std::string> texts;
    size_t sent = 0;
    for (const auto& b : blocks) {
      texts.push_back(b.status_shown);
      // Contacts are queued in number order, so position and number agree: in block {50, 51}, k =
      // 0 must be "Contact 50". Together with the total below, this catches items that are lost,
      // doubled or reordered at a block boundary.
      for (size_t k = 0; k < b.subjects.size(); ++k)
        EXPECT_EQ(b.subjects[k], "Contact " + std::to_string(b.start + static_cast<int32_t>(k)));
      sent += b.subjects.size();
    }
    EXPECT_EQ(texts, c.texts);
    EXPECT_EQ(sent, static_cast<size_t>(c.items));
    EXPECT_EQ(Shown(), "Idle ...");
    EXPECT_TRUE(MessageChangeQueue.Empty());
  }
}

TEST_F(Dispatcher, KindsGoInTheirFixedOrderAndOnlyKnownFoldersAndClassesTravel) {
  auto other = cvtest::CreateSubfolder(env().Special(PR_IPM_SUBTREE_ENTRYID).get(), "Local only");
  ASSERT_TRUE(other);
  // The kinds are queued in a different order from the one expected below, so the result cannot
  // come from the queue order. Within one kind the queue order does hold: "Anna" comes before
  // "Deleted known".
  Item(contacts_.get(), "IPM.DistList", "List");
  Contact("Anna");
  Item(tasks_.get(), "IPM.Task", "Task");
  Item(calendar_.get(), "IPM.Appointment", "Meeting");
  Item(contacts_.get(), "IPM.Contact.Custom", "Form contact");  // a form suffix does not match
  Item(contacts_.get(), "IPM.Note", "Mail");
  Item(other.get(), "IPM.Contact", "No objectid folder");
  Item(contacts_.get(), "IPM.Contact", "");  // no subject
  Item(trash_.get(), "IPM.Contact", "Deleted known", "55");
  Item(trash_.get(), "IPM.Contact", "Deleted unknown");
  dispatcher_->Cycle();
  auto blocks = Blocks();
  std::vector<std::pair<TSendKind, std::vector<std::string>>> got;
  for (const auto& b : blocks) got.emplace_back(b.kind, b.subjects);
  EXPECT_EQ(got, (std::vector<std::pair<TSendKind, std::vector<std::string>>>{
                     {TSendKind::Appointment, {"Meeting"}},
                     {TSendKind::Task, {"Task"}},
                     {TSendKind::Contact, {"Anna", "Deleted known"}},
                     {TSendKind::DistList, {"List"}},
                 }));

  // The folder that got its objectid since: the same item now travels.
  set_named_string(other.get(), NamedProps::kObjectId, "400");
  // This is a new message. "No objectid folder" was taken off the queue by the first pass and is
  // not kept for later, so the second pass sends "Later" alone.
  auto message = cvtest::CreateSavedMessage(other.get(), "Later");
  cvtest::PutStr(message.get(), PR_MESSAGE_CLASS, "IPM.Contact");
  message->SaveChanges(KEEP_OPEN_READWRITE);
  auto bytes = cvtest::EntryIdOf(message.get());
  MessageChangeQueue.Add(TEntryId(bytes.begin(), bytes.end()));
  dispatcher_->Cycle();
  blocks = Blocks();
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].subjects, std::vector<std::string>{"Later"});
}

TEST_F(Dispatcher, RepeatedNotificationsAndEchoesAreDroppedOnceEach) {
  TEntryId anna = Contact("Anna");
  // Contact has already queued Anna once, so the pass finds her three times and has to send her
  // once.
  MessageChangeQueue.Add(anna);
  MessageChangeQueue.Add(anna);
  // An echo of the add-in's own write of Bert.
  TEntryId bert = Contact("Bert");
  auto bert_key = get_entryid_hex(open_store_message(store(), bert).get());
  bypass_messages.Add(bert_key);
  dispatcher_->Cycle();
  auto blocks = Blocks();
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].subjects, std::vector<std::string>{"Anna"});
  EXPECT_TRUE(bypass_messages.Empty());

  // A later real change of Bert is sent.
  MessageChangeQueue.Add(bert);
  // The first pass used up the key, so the same entry id now counts as a real change. A key left
  // behind would swallow the user's next edit.
  dispatcher_->Cycle();
  blocks = Blocks();
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].subjects, std::vector<std::string>{"Bert"});

  // An echo notified three times in one pass: the key takes them all.
  bypass_messages.Add(bert_key);
  // The key has to last until the pass has dealt with all three notifications. If the first one
  // used it up, the second would be sent as a change.
  for (int i = 0; i < 3; ++i) MessageChangeQueue.Add(bert);
  dispatcher_->Cycle();
  EXPECT_TRUE(Blocks().empty());
  EXPECT_TRUE(bypass_messages.Empty());
}

TEST_F(Dispatcher, WriteBackEchoesAreConsumedInTheSameHoldOfTheLock) {
  script_.write_back = {"New"};
  TEntryId entry = Contact("New");
  auto item = open_store_message(store(), entry);
  dispatcher_->Cycle();
  EXPECT_EQ(Blocks().size(), 1u);
  // The write-back's key waits for its notification, which the next pass
  // consumes; the real change after it is sent.
  MessageChangeQueue.Add(entry);
  // The sender saved the item and added its key during the first pass. This pass matches the
  // notification of that save against the key, sends nothing and leaves no key behind.
  dispatcher_->Cycle();
  EXPECT_TRUE(Blocks().empty());
  EXPECT_TRUE(bypass_messages.Empty());
  MessageChangeQueue.Add(entry);
  // "New" is still in write_back, so this block writes back again and leaves another key, which
  // TearDown clears.
  dispatcher_->Cycle();
  EXPECT_EQ(Blocks().size(), 1u);
}

TEST_F(Dispatcher, UndeliveredBlocksWaitAsQueuedAndComeBackWithGrowingWaits) {
  // The server out of reach: every item waits it out alike, in its block.
  script_.status = TWininet::NotSent;
  Contact("Anna");
  Contact("Bert");
  dispatcher_->Cycle();
  EXPECT_EQ(Blocks().size(), 1u);
  // Kept: the queue counts them, so the item retrieval waits.
  EXPECT_FALSE(MessageChangeQueue.Empty());
  // Count covers only items ready to be taken and HeldBack those waiting for a retry. Empty is
  // false while either is left, which is what keeps the retrieval from overwriting unsent changes.
  EXPECT_EQ(MessageChangeQueue.Count(), 0u);
  EXPECT_EQ(MessageChangeQueue.HeldBack(), 2u);

  // Waits of 2, 4, 8 ... seconds, up to five minutes.
  std::chrono::milliseconds wait = 2000ms;
  // The waits run 2, 4, 8, 16, 32, 64, 128 and 256 seconds; the next would be 512 and is cut to
  // 300, where the last four attempts stay. Stepping to 1 ms before the due time and then onto it
  // checks both sides of the limit.
  for (int attempt = 0; attempt < 12; ++attempt) {
    SCOPED_TRACE(attempt);
    cvplatform::AdvanceWallClock(wait - 1ms);
    dispatcher_->Cycle();
    EXPECT_TRUE(Blocks().empty());
    cvplatform::AdvanceWallClock(1ms);
    dispatcher_->Cycle();
    auto blocks = Blocks();
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].subjects, (std::vector<std::string>{"Anna", "Bert"}));
    wait = std::min(wait * 2, std::chrono::milliseconds(300000));
  }
  // The server is back: delivered, nothing waits, no alert line.
  script_.status = 207;
  cvplatform::AdvanceWallClock(wait);
  dispatcher_->Cycle();
  EXPECT_EQ(Blocks().size(), 1u);
  EXPECT_TRUE(MessageChangeQueue.Empty());
  EXPECT_TRUE(AlertList.Lines().empty());

  // A second outage after the long one starts again at the first wait.
  script_.status = TWininet::NotSent;
  // If the wait had carried on from the first outage, Carl would be due only after 300 seconds and
  // the pass after 2 seconds would send nothing.
  Contact("Carl");
  dispatcher_->Cycle();
  EXPECT_EQ(Blocks().size(), 1u);
  cvplatform::AdvanceWallClock(2000ms);
  dispatcher_->Cycle();
  EXPECT_EQ(Blocks().size(), 1u);
}

TEST_F(Dispatcher, TransportFailuresKeepTheBlockForEverRefusalsEndAfterThreeWithAlertLines) {
  struct Case {
    int status;
    bool kept_for_ever;
    bool failed_at_server = false;  // kept, with one alert line after the third attempt
  };
  // Three outcomes: no usable answer, 401, 408 and 429 are retried silently; 5xx and an incomplete
  // answer are retried too, but reported once; every other status, including 200, is given up
  // after the third attempt.
  for (Case c : {Case{0, true}, Case{-1, true}, Case{401, true}, Case{408, true}, Case{429, true},
                 Case{500, true, true}, Case{599, true, true}, Case{TWininet::AnswerIncomplete, true, true},
                 Case{400, false}, Case{404, false}, Case{200, false}}) {
    SCOPED_TRACE(c.status);
    AlertList.Create();
    script_.status = c.status;
    Contact("Subject " + std::to_string(c.status));
    for (int attempt = 0; attempt < 5; ++attempt) {
      // 600 seconds is longer than the longest wait of 300, so every kept block is due on each of
      // the five passes. A refused one runs three times and is missing from the last two.
      cvplatform::AdvanceWallClock(600s);
      dispatcher_->Cycle();
    }
    auto blocks = Blocks();
    EXPECT_EQ(blocks.size(), c.kept_for_ever ? 5u : 3u);
    auto alerts = AlertList.Lines();
    if (c.failed_at_server) {
      ASSERT_EQ(alerts.size(), 1u);
      const std::string what = c.status > 0 ? "HTTP " + std::to_string(c.status) : "no complete answer";
      // The search begins at ": " because the alert line has something in front of it that the
      // test leaves open.
      EXPECT_NE(alerts[0].find(": The contact \"Subject " + std::to_string(c.status) + "\" could not be sent: " + what),
                std::string::npos)
          << alerts[0];
      EXPECT_FALSE(MessageChangeQueue.Empty());
    } else if (c.kept_for_ever) {
      EXPECT_TRUE(alerts.empty());
      EXPECT_FALSE(MessageChangeQueue.Empty());
    } else {
      ASSERT_EQ(alerts.size(), 1u);
      EXPECT_NE(alerts[0].find(": Failed to send contact \"Subject " + std::to_string(c.status) + "\". HTTP=\"" +
                               std::to_string(c.status) + "\","),
                std::string::npos)
          << alerts[0];
      EXPECT_TRUE(MessageChangeQueue.Empty());
    }
    // Start the next case afresh.
    dispatcher_ = std::make_unique<TestDispatcher>(script_);
    // The queue is global and outlives the dispatcher replaced above. A count left over from a
    // kept case such as 599 could make Empty() false in the 400 case, which expects true.
    MessageChangeQueue.HoldBack(0, {});
  }
}

TEST_F(Dispatcher, ANewChangeSupersedesTheKeptAttempt) {
  script_.status = 500;
  TEntryId anna = Contact("Anna");
  dispatcher_->Cycle();
  script_.status = 207;
  MessageChangeQueue.Add(anna);
  dispatcher_->Cycle();  // sent at once, before the wait has passed
  // By now the retry of the 500 would be due. A third block here would mean that the old attempt
  // had survived next to the newer change and sent the item twice.
  cvplatform::AdvanceWallClock(600s);
  dispatcher_->Cycle();
  auto blocks = Blocks();
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_TRUE(MessageChangeQueue.Empty());
}

TEST_F(Dispatcher, AFailingSenderEndsOnlyItsBlock) {
  for (int i = 0; i < 60; ++i) Contact("Contact " + std::to_string(i));
  Item(tasks_.get(), "IPM.Task", "Task");
  script_.fail = true;
  dispatcher_->Cycle();
  // Tasks go before contacts, so {0, 1} is the task and the other two ranges are the 60 contacts.
  // All three are present although each sender throws, so one failure stops neither the next block
  // nor the next kind.
  EXPECT_EQ(Ranges(Blocks()), (std::vector<std::pair<int32_t, int32_t>>{{0, 1}, {0, 50}, {50, 60}}));
  EXPECT_TRUE(cvtest::LockIsFree(ItemSyncLock));
  // Counted like refusals: after three attempts the items are dropped with an
  // alert line each.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // The pass above was the first attempt. Two of these three passes retry all three blocks,
    // which gives the 6 records, and the third finds nothing left. The 61 alert lines are 60
    // contacts and one task.
    cvplatform::AdvanceWallClock(600s);
    dispatcher_->Cycle();
  }
  EXPECT_EQ(Blocks().size(), 6u);
  EXPECT_EQ(AlertList.Lines().size(), 61u);
  EXPECT_TRUE(MessageChangeQueue.Empty());

  // A sender that cannot be started.
  dispatcher_->SenderStart = [](TSendKind, const std::vector<TEntryId>&, const TURLInfo&, const std::string&,
                                int32_t, int32_t) -> std::shared_ptr<TBlockSender> {
    // No sender exists to report a result, yet the item must not be lost: it is held back for a
    // retry, and the lock is released. The lambda names its return type because a body that only
    // throws would be deduced as void.
    throw std::runtime_error("no thread");
  };
  Contact("Anna");
  dispatcher_->Cycle();
  EXPECT_TRUE(cvtest::LockIsFree(ItemSyncLock));
  EXPECT_EQ(MessageChangeQueue.HeldBack(), 1u);
}

TEST_F(Dispatcher, EveryStepOfAPassIsLogged) {
  cvtest::DebugLines log;
  dispatcher_->Cycle();  // nothing queued: one pass, no further one
  EXPECT_EQ(log.Take(), (std::vector<std::string>{
                            "[smsg] Wake up.", "[smsg] Got 0 in event_messages.",
                            "[smsg] bypass_messages=0 local.count=0", "[smsg] Preparing to send 0 items.",
                            "[smsg] No elements.", "[smsg] CriticalSection.", "[smsg] CriticalSection done.",
                            "[smsg] finished bypass_messages=0", "[smsg] End CriticalSection."}));

  // Five items are queued and three are prepared: the echo and the item without a subject drop out
  // first. Mail and the item without a class fail the later class check, so one appointment is
  // sent.
  TEntryId echo = Item(calendar_.get(), "IPM.Appointment", "Echo");
  bypass_messages.Add(get_entryid_hex(open_store_message(store(), echo).get()));
  Item(calendar_.get(), "IPM.Appointment", "Meeting");
  Item(contacts_.get(), "IPM.Note", "Mail");
  Item(contacts_.get(), "", "No class");
  Item(tasks_.get(), "IPM.Task", "");
  dispatcher_->Cycle();
  auto lines = log.Take();
  // The elapsed time differs from run to run, so it is replaced before the exact comparison. The
  // block line keeps its "0 to 50" even for one item, as it logs the block size and not the real
  // end.
  for (auto& line : lines)
    if (line.starts_with("[smsg] Time elapsed:")) line = "[smsg] Time elapsed:<ms>";
  EXPECT_EQ(lines, (std::vector<std::string>{
                            "[smsg] Wake up.",
                            "[smsg] Got 5 in event_messages.",
                            "[smsg] bypass_messages=1 local.count=5",
                            "[smsg] Subject=\"Echo\" This message was created from me, discard it.",
                            "[smsg] Messages: The item with the subject=\"Meeting\" was modified.",
                            "[smsg] Messages: The item with the subject=\"Mail\" was modified.",
                            "[smsg] Messages: The item with the subject=\"No class\" was modified.",
                            "[smsg] Messages: Discard item without subject.",
                            "[smsg] Preparing to send 3 items.",
                            "[smsg] message from msgclass=IPM.Appointment",
                            "[smsg] message is from the right type.",
                            "[smsg] Found appointment.",
                            "[smsg] message from msgclass=IPM.Note",
                            "[smsg] message from msgclass=",
                            "[smsg] here is a timing problem",
                            "[smsg] Starting appointments thread. Sending in \"50\" blocks. Total:1",
                            "[smsg] Sending appointments block from 0 to 50.",
                            "[smsg] Time elapsed:<ms>",
                            "[smsg] Waiting for all threads.",
                            "[smsg] Done with Waiting.",
                            "[smsg] CriticalSection.",
                            "[smsg] CriticalSection done.",
                            "[smsg] finished bypass_messages=0",
                            "[smsg] End CriticalSection.",
                        }));
}

TEST_F(Dispatcher, AStopRequestEndsTheSeriesOfPasses) {
  Contact("Anna");
  // Anna is queued and would be sent, so an empty result can only come from the stop request made
  // before the pass.
  dispatcher_->SignalStop();
  dispatcher_->Cycle();
  EXPECT_TRUE(Blocks().empty());
  EXPECT_TRUE(cvtest::LockIsFree(ItemSyncLock));
}

}  // namespace
