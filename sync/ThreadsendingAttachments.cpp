#include "sync/ThreadsendingAttachments.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "core/TMd5.h"
#include "core/TWininet.h"
#include "core/TxmlParserMS.h"
#include "core/Unit_debugging.h"
#include "core/items/TAttachment.h"
#include "core/mapi/Unit_Mapi.h"
#include "core/mapi/iMAPIUtils.h"
#include "core/mapi/named_props.h"
#include "platform/common/clock.h"
#include "platform/common/temp_file.h"
#include "platform/common/text.h"
#include "platform/mapi/olestream.h"
#include "platform/mapi/store_admin.h"
#include "sync/TAttachmentDownload.h"
#include "sync/TBlockSender.h"
#include "sync/change_request.h"
#include "sync/durable_record.h"
#include "sync/thread_folder_element_retrieve.h"
#include "vocabulary/vocabulary.h"

namespace {

constexpr const char* kTag = "[satt] ";

// The module number of an item class (exact text); nullopt for any other.
std::optional<TAttachmentModule> ModuleOfClass(const std::string& message_class) {
  if (message_class == "IPM.Appointment") return TAttachmentModule::Appointment;
  if (message_class == "IPM.Task") return TAttachmentModule::Task;
  if (message_class == "IPM.Contact") return TAttachmentModule::Contact;
  return std::nullopt;
}

bool Contains(const std::vector<std::string>& ids, std::string_view id) {
  return std::any_of(ids.begin(), ids.end(),
                     [&](const std::string& x) { return cvplatform::SameTextIgnoringCase(x, id); });
}

// Appends id unless it is listed already (ignoring case).
void AddOnce(std::vector<std::string>& ids, const std::string& id) {
  if (!id.empty() && !Contains(ids, id)) ids.push_back(id);
}

// The file name as one segment of the request path: percent-encoded, and
// with "/" and "?" encoded too, so that a name cannot reach another path.
std::string PathSegment(const std::string& file_name) {
  std::string out;
  for (char c : url_encode(file_name)) {
    if (c == '/')
      out += "%2F";
    else if (c == '?')
      out += "%3F";
    else
      out += c;
  }
  return out;
}

// Requests whose result means "try again later" (see ClassifyBlockStatus).
bool Undelivered(int status) { return ClassifyBlockStatus(status) == TBlockDelivery::Undelivered; }

}  // namespace

// The sender's side thread. While a request of the sender travels, it
// writes the item handled before into the store (FinishItem), then reads the
// next item ahead: the small data of its attachments with their digests. So
// this work overlaps the requests instead of following them, and does not
// compete for the store with the sender reading an item at its turn. Each
// read carries the item's change stamp: the sender takes the data only when
// the item was not saved since. The store's session serves several threads
// at once; the thread opens its own item objects and holds one item's read
// at most. Its saves are deferred like the sender's own and reach the disk
// together once the wake's items are all written; what a write leaves for
// the end of the wake stays with its item until the sender takes it back.
class ThreadsendingAttachments::TSideThread {
 public:
  // With a durable record, the items from marks_from on are recorded as
  // sending here (but for those in earlier).
  TSideThread(ThreadsendingAttachments& sender, std::vector<TEntryId> entries,
              std::shared_ptr<TDurableRecord> record, std::set<TEntryId> earlier, size_t marks_from)
      : sender_(sender),
        entries_(std::move(entries)),
        record_(std::move(record)),
        earlier_(std::move(earlier)),
        mark_next_(std::min(marks_from, entries_.size())),
        marks_end_(mark_next_),
        group_end_(std::min(entries_.size(), mark_next_ + 4 * std::max<size_t>(mark_next_, 1))),
        thread_([this] { Run(); }) {}
  ~TSideThread() { Stop(); }
  TSideThread(const TSideThread&) = delete;
  TSideThread& operator=(const TSideThread&) = delete;

  // The side work of one request: the item before is written, when there is
  // one, and then the next item is read (the first is read at once).
  void Go(std::optional<TFinishing> write) {
    {
      std::lock_guard lock(mutex_);
      if (write) writes_.push_back(std::move(*write));
      ++reads_allowed_;
      marking_allowed_ = true;
    }
    changed_.notify_all();
  }
  // The next item's read, in the order given; waits for it. Empty (no
  // stamp) when the item could not be read.
  TItemRead Next() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return ready_.has_value() || stop_ || next_read_ == entries_.size(); });
    if (!ready_) return {};
    TItemRead read = std::move(*ready_);
    ready_.reset();
    // The thread waits for a request unless it was let go on already.
    if (CanRead()) changed_.notify_all();
    return read;
  }
  // Waits until the item at index is recorded as sending, when it is to be
  // (or its group's write failed); the groups written since go into marked.
  // From here until the item's request leaves (Go), the thread records no
  // items as sending unless the sender waits for them.
  void TakeMarks(size_t index, std::map<TEntryId, TMarked>& marked) {
    std::unique_lock lock(mutex_);
    auto recorded = [&] { return !record_ || stop_ || marks_end_ > index || marks_end_ == entries_.size(); };
    if (!recorded()) {
      marking_allowed_ = true;
      changed_.notify_all();
      changed_.wait(lock, recorded);
    }
    marking_allowed_ = false;
    for (auto& [entry, mark] : marks_) marked.emplace(entry, std::move(mark));
    marks_.clear();
  }
  // Waits until every item given is written: their results in order, and
  // whether the saves reached the disk.
  std::vector<TFinishing> Finish(bool& synced) {
    Stop();
    synced = synced_;
    return std::move(written_);
  }

 private:
  void Stop() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  bool CanRead() const {
    return !stop_ && !ready_ && next_read_ < entries_.size() && next_read_ < reads_allowed_;
  }
  bool CanMark() const { return marking_allowed_ && record_ && !stop_ && mark_next_ < entries_.size(); }
  // Looks at the next item to record as sending, and writes its group when
  // it is the group's last.
  void MarkNext(std::unique_lock<std::mutex>& lock) {
    const TEntryId& entry = entries_[mark_next_];
    lock.unlock();
    std::optional<std::string> text;
    try {
      if (!earlier_.contains(entry)) text = sender_.SendingOf(entry);
    } catch (const std::exception&) {
      // Not recorded here: the item is recorded before its upload leaves.
    }
    if (text) group_.emplace_back(entry, std::move(*text));
    if (++mark_next_ < group_end_) {
      lock.lock();
      return;
    }
    std::vector<std::pair<TEntryId, TMarked>> written;
    try {
      written = MarkGroup(*record_, group_);
    } catch (const std::exception&) {
      // As above.
    }
    group_.clear();
    group_end_ = std::min(entries_.size(), mark_next_ + 4 * (mark_next_ - marks_end_));
    lock.lock();
    for (auto& mark : written) marks_.push_back(std::move(mark));
    marks_end_ = mark_next_;
    changed_.notify_all();
  }
  void Run() {
    std::optional<cvplatform::mapi::DeferredSync> deferred;
    if (record_) deferred.emplace();
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return !writes_.empty() || CanRead() || CanMark() || stop_; });
      if (!writes_.empty()) {
        // Every item given is written before the thread ends.
        TFinishing finishing = std::move(writes_.front());
        writes_.pop_front();
        lock.unlock();
        sender_.FinishItem(finishing);
        lock.lock();
        written_.push_back(std::move(finishing));
      } else if (CanRead()) {
        const TEntryId& entry = entries_[next_read_];
        lock.unlock();
        TItemRead read = Read(entry);
        lock.lock();
        ready_ = std::move(read);
        ++next_read_;
        changed_.notify_all();
      } else if (CanMark()) {
        MarkNext(lock);
      } else {
        break;
      }
    }
    lock.unlock();
    synced_ = !deferred || deferred->Sync();
  }

  // Only items that can carry attachments to the server have theirs read.
  TItemRead Read(const TEntryId& entry) {
    TItemRead read;
    read.entry = entry;
    try {
      ComPtr<IMessage> item = open_store_message(sender_.Store.get(), entry);
      if (item && ModuleOfClass(get_string_text(item.get(), PR_MESSAGE_CLASS)) &&
          IsDecimalId(get_named_text(item.get(), NamedProps::kObjectId))) {
        TAttachment attachments;
        attachments.Open(item.get());
        read.ahead = attachments.ReadAhead();
        read.stamp = get_change_stamp(item.get());
      }
    } catch (...) {
      // The sender reads the item's data itself.
      return {};
    }
    return read;
  }

  ThreadsendingAttachments& sender_;
  const std::vector<TEntryId> entries_;
  const std::shared_ptr<TDurableRecord> record_;
  const std::set<TEntryId> earlier_;
  // The next item to record as sending, the items before marks_end_ are in
  // a written group (or one whose write failed), the group being gathered
  // ends at group_end_; the groups written, not yet taken by the sender.
  size_t mark_next_;
  size_t marks_end_;
  size_t group_end_;
  std::vector<std::pair<TEntryId, std::string>> group_;
  std::vector<std::pair<TEntryId, TMarked>> marks_;
  bool marking_allowed_ = true;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<TFinishing> writes_;
  std::vector<TFinishing> written_;
  std::optional<TItemRead> ready_;
  size_t next_read_ = 0;
  size_t reads_allowed_ = 1;
  bool stop_ = false;
  bool synced_ = true;
  std::thread thread_;  // last: started once the rest is in place
};

// What one item's handling knows and has achieved.
struct ThreadsendingAttachments::TItemPass {
  ComPtr<IMessage> item;
  std::string message_class;
  std::string subject;
  std::string item_id;
  std::string module;  // "1", "4" or "7"
  std::string stamp;   // the item's change stamp when it was read
  TAttachment attachments;
  std::vector<TSentAttachment> sent;  // written into the item at the end
  bool retry = false;                 // a request did not get through: try the item again later
  // The item's record as sending: made by this wake before its first
  // upload (marked), or left by an earlier one whose outcome stayed
  // unknown (earlier); unknown once an upload of this pass left its outcome
  // unknown, so that the record stays.
  bool marked = false;
  std::string sending;  // the record's text, and its time
  int64_t sending_at = 0;
  std::optional<TPending> earlier;
  bool unknown = false;
};

ThreadsendingAttachments::ThreadsendingAttachments(int32_t Interval, TURLInfo Info, std::string Profile)
    : TWorkerThread(std::move(Info), std::move(Profile),
                    {.Interval = Interval,
                     // The dispatcher's name: one event stops both.
                     .StopEventName = "Handle for closing messages thread",
                     .LogonFailedLine = "MapiLOGONEx failed"}) {}

ThreadsendingAttachments::~ThreadsendingAttachments() = default;

bool ThreadsendingAttachments::TUploadAnswer::Accepted() const {
  return Parsed && (Status == "200" || Status == "0") && IsDecimalId(Href);
}

ThreadsendingAttachments::TUploadAnswer ThreadsendingAttachments::ParseUploadResponse(std::string_view answer) {
  TUploadAnswer result;
  if (answer.empty()) return result;
  TxmlParserMS parser;
  std::unique_ptr<TxmlNode> root = parser.Parse(answer);
  if (!root || root->ChildCount() < 1) return result;
  // One upload, one response: the first is the upload's.
  const TxmlNode* response = root->Child(1);
  const TxmlNode* href = response->FindChild("D:href");
  const TxmlNode* propstat = response->FindChild("D:propstat");
  const TxmlNode* status = propstat ? propstat->FindChild("D:status") : nullptr;
  if (!href || !status) return result;
  result.Parsed = true;
  result.Href = href->Text;
  result.Status = status->Text;
  if (result.Status == "200" || result.Status == "0") {
    const TxmlNode* prop = propstat->FindChild("D:prop");
    const TxmlNode* modified = prop ? prop->FindChild("cv:last_modified") : nullptr;
    if (modified) result.LastModified = modified->Text;
    debug_write(std::string(kTag) + "Response for 1 is 200.");
  } else {
    const TxmlNode* description = propstat->FindChild("D:responsedescription");
    if (description) result.Description = description->Text;
    debug_write(std::string(kTag) + "Response for 1 is " + result.Status + ":" + result.Description);
  }
  return result;
}

void ThreadsendingAttachments::Cycle() {
  debug_write("[satt] Wake up.");
  // Without a store nothing can be opened: the items stay queued.
  if (!Store) return;
  {
    // The user's changes go first (not those kept for a later attempt),
    // and the add-in's own writes must have been recognised as such before
    // more of them are made.
    TLockGuard lock(ItemSyncLock);
    // A key whose notification never came (its item was deleted before the
    // dispatcher looked at it) would stop this worker for the session.
    if (const size_t expired = bypass_messages.ForgetOlderThan(TBypassList::kLifetime))
      debug_write(std::string(kTag) + std::to_string(expired) + " echo key(s) expired.");
    if (MessageChangeQueue.Count() > 0 || !bypass_messages.Empty()) return;
  }
  std::vector<TEntryId> taken = AttachmentSendQueue.TakeAll();
  const auto now = cvplatform::WallClockNow();
  // A clock set back further than the wait could last counts as passed.
  if (!waiting_.empty() && (now >= next_attempt_ || next_attempt_ - now > retry_wait_)) {
    for (TEntryId& entry : waiting_) taken.push_back(std::move(entry));
    waiting_.clear();
  }
  if (taken.empty()) {
    debug_write("[satt] No elements.");
    return;
  }
  debug_write("[satt] Preparing to send attachments from " + std::to_string(taken.size()) + " items.");
  // An item queued twice is handled once: the second pass would find
  // nothing left to do.
  std::set<TEntryId> handled;
  std::erase_if(taken, [&](const TEntryId& entry) { return !handled.insert(entry).second; });
  // With the durable record, the items are recorded as sending before their
  // turn, and their saves reach the disk together at the end of the wake;
  // the records stay until then.
  std::shared_ptr<TDurableRecord> record = CurrentRecord();
  // The side thread ends with the wake, also when an error ends it early.
  struct TSideEnd {
    ThreadsendingAttachments& sender;
    ~TSideEnd() {
      sender.side_.reset();
      sender.finishing_.reset();
    }
  } side_end{*this};
  std::set<TEntryId> earlier;
  if (record) earlier = EarlierSendings(*record);
  // The items are read ahead from here on, the first while the first items
  // are recorded as sending. Without a side thread, each item is read at its
  // turn and written while the next one's request travels, and all are
  // recorded as sending before the first upload, on this thread.
  try {
    side_ = std::make_unique<TSideThread>(*this, taken, record, earlier, kFirstMarkGroup);
  } catch (const std::system_error& e) {
    debug_write(std::string(kTag) + "The items are read and written between the requests: " + e.what());
  }
  std::optional<cvplatform::mapi::DeferredSync> deferred;
  if (record) {
    // The first items here, the others by the side thread.
    const size_t first = side_ ? std::min(kFirstMarkGroup, taken.size()) : taken.size();
    MarkItems(*record, {taken.begin(), taken.begin() + static_cast<std::ptrdiff_t>(first)}, earlier);
    deferred.emplace();
  }
  for (size_t index = 0; index < taken.size(); ++index) {
    const TEntryId& entry = taken[index];
    side_work_started_ = false;
    std::optional<TFinishing> finishing;
    try {
      if (side_) side_->TakeMarks(index, marked_);
      TItemRead read = side_ ? side_->Next() : TItemRead{};
      if (read.entry != entry) read = {};
      finishing = SendItem(entry, std::move(read));
    } catch (const std::exception& e) {
      // One item's failure ends only its own handling.
      debug_write(std::string(kTag) + "The attachments of an item were not sent: " + e.what());
    }
    StartSideWork();
    finishing_ = std::move(finishing);
  }
  side_work_started_ = false;
  StartSideWork();
  bool synced = true;
  if (side_) {
    for (TFinishing& finishing : side_->Finish(synced)) KeepResults(finishing);
    side_.reset();
  }
  if (deferred && !deferred->Sync()) synced = false;
  if (synced) {
    RemoveSettled();
  } else {
    // The records stay: the next start looks the uploads up.
    debug_write(std::string(kTag) + "The items' saves could not be put on disk; their records stay.");
    settled_.clear();
    known_.clear();
  }
  marked_.clear();
  kept_data_ = TMemoryStream();  // not held while the worker waits
  if (!again_.empty()) {
    // Tried again once the wait has passed; each failed round doubles it.
    next_attempt_ = cvplatform::WallClockNow() + retry_wait_;
    retry_wait_ = std::min(retry_wait_ * 2, kLongestRetryWait);
    for (TEntryId& entry : again_) waiting_.push_back(std::move(entry));
    again_.clear();
  } else if (waiting_.empty()) {
    retry_wait_ = kFirstRetryWait;
  }
}

std::set<TEntryId> ThreadsendingAttachments::EarlierSendings(TDurableRecord& record) {
  std::set<TEntryId> earlier;
  for (const TPending& row : record.Pending(TPendingKind::Attachment))
    if (row.Part.empty() && row.SentAt > 0) earlier.insert(row.Entry);
  return earlier;
}

std::optional<std::string> ThreadsendingAttachments::SendingOf(const TEntryId& entry) {
  ComPtr<IMessage> item = open_store_message(Store.get(), entry);
  if (!item) return std::nullopt;
  const std::optional<TAttachmentModule> module = ModuleOfClass(get_string_text(item.get(), PR_MESSAGE_CLASS));
  const std::string item_id = get_named_text(item.get(), NamedProps::kObjectId);
  if (!module || !IsDecimalId(item_id)) return std::nullopt;
  return SendingText(item.get(), item_id, std::to_string(static_cast<int>(*module)));
}

std::vector<std::pair<TEntryId, ThreadsendingAttachments::TMarked>> ThreadsendingAttachments::MarkGroup(
    TDurableRecord& record, const std::vector<std::pair<TEntryId, std::string>>& sending) {
  const int64_t at = cvplatform::WallClockUnixMs();
  // Only what was written counts as recorded.
  if (sending.empty() || !record.MarkSent(TPendingKind::Attachment, sending, at)) return {};
  std::vector<std::pair<TEntryId, TMarked>> marked;
  marked.reserve(sending.size());
  for (const auto& [entry, text] : sending) marked.push_back({entry, TMarked{text, at}});
  return marked;
}

void ThreadsendingAttachments::MarkItems(TDurableRecord& record, const std::vector<TEntryId>& entries,
                                         const std::set<TEntryId>& earlier) {
  std::vector<std::pair<TEntryId, std::string>> sending;
  for (const TEntryId& entry : entries)
    if (!earlier.contains(entry))
      if (std::optional<std::string> text = SendingOf(entry)) sending.emplace_back(entry, std::move(*text));
  for (auto& [entry, marked] : MarkGroup(record, sending)) marked_.emplace(entry, std::move(marked));
}

std::string ThreadsendingAttachments::SendingText(IMessage* item, const std::string& item_id,
                                                  const std::string& module) {
  // "<target>\n<module>\n\n<name>\n<name>...": the names percent-encoded, one
  // per line, each the long file name or else the name the user sees.
  std::string text = item_id + "\n" + module + "\n";
  ComPtr<IMAPITable> table;
  if (FAILED(item->GetAttachmentTable(0, table.put())) || !table) return text;
  RowSetPtr rows = query_all_rows(table.get(), {PR_ATTACH_LONG_FILENAME, PR_DISPLAY_NAME});
  for (ULONG i = 0; rows && i < rows->cRows; ++i) {
    const SRow& row = rows->aRow[i];
    std::string name;
    for (ULONG c = 0; c < row.cValues && name.empty(); ++c)
      if (PROP_TYPE(row.lpProps[c].ulPropTag) == PT_STRING8 && row.lpProps[c].Value.lpszA)
        name = row.lpProps[c].Value.lpszA;
    text += "\n" + url_encode(name);
  }
  return text;
}

std::optional<ThreadsendingAttachments::TFinishing> ThreadsendingAttachments::SendItem(const TEntryId& entry,
                                                                                       TItemRead read) {
  auto owned = std::make_unique<TItemPass>();
  TItemPass& pass = *owned;
  pass.item = open_store_message(Store.get(), entry);
  if (pass.item) {
    pass.stamp = get_change_stamp(pass.item.get());
    get_string_prop(pass.item.get(), PR_MESSAGE_CLASS, pass.message_class);
    get_string_prop(pass.item.get(), PR_SUBJECT, pass.subject);
  }
  debug_write("[satt] message from msgclass=" + pass.message_class);
  const std::optional<TAttachmentModule> module = ModuleOfClass(pass.message_class);
  if (!module) {
    // Gone meanwhile (it no longer opens), or of another kind.
    if (pass.message_class.empty()) {
      debug_write("[satt] here is a timing problem");
      if (!pass.item)
        if (std::shared_ptr<TDurableRecord> record = CurrentRecord()) record->Remove(TPendingKind::Attachment, {entry});
    }
    if (marked_.contains(entry)) known_.push_back(entry);  // nothing was sent
    return std::nullopt;
  }
  pass.module = std::to_string(static_cast<int>(*module));
  get_named_string(pass.item.get(), NamedProps::kObjectId, pass.item_id);
  if (!IsDecimalId(pass.item_id)) {
    // Only an item the server knows can carry attachments there; its ids
    // stay listed until it does.
    debug_write(std::string(kTag) + pass.message_class + " \"" + pass.subject +
                "\" has no server id; nothing is sent.");
    if (marked_.contains(entry)) known_.push_back(entry);
    return std::nullopt;
  }
  if (std::shared_ptr<TDurableRecord> record = CurrentRecord()) {
    if (auto marked = marked_.find(entry); marked != marked_.end()) {
      pass.marked = true;
      pass.sending = marked->second.text;
      pass.sending_at = marked->second.at;
    } else
      if (std::optional<TPending> row = record->Find(TPendingKind::Attachment, entry); row && row->SentAt > 0)
        pass.earlier = std::move(row);
  }
  const std::vector<std::string> listed = ListedAttachmentIds(pass.item.get());
  pass.attachments.Open(pass.item.get());
  // Data read ahead are those of the item as opened when it was not saved
  // since.
  if (!read.stamp.empty() && read.stamp == pass.stamp) pass.attachments.UseReadAhead(std::move(read.ahead));

  // The ids the item's attachments carry after the uploads, in the order
  // found, and the ids the server may hold that no attachment carries any
  // more: those listed before, and those an upload replaced.
  std::vector<std::string> held;
  std::vector<std::string> candidates = listed;
  // An attachment that does not open may still carry a listed id: then no
  // listed id is taken for removed.
  bool unsure = false;
  if (pass.attachments.HasAttachments()) {
    const int count = pass.attachments.GetCount();
    debug_write(std::string(kTag) + pass.message_class + " \"" + pass.subject + "\"/" + pass.item_id + " got " +
                std::to_string(count) + " attachments.");
    for (int i = 0; i < count; ++i) {
      std::string file_name = pass.attachments.GetFileName(i);
      debug_write(std::string(kTag) + pass.message_class + " Attachment:" + std::to_string(i) + " filename=\"" +
                  file_name + "\" size=\"" + std::to_string(pass.attachments.GetSize(i)) + "\"");
      if (FAILED(pass.attachments.OpenAttachment(i, &kept_data_)) && !pass.attachments.GetAttach()) {
        debug_write(std::string(kTag) + "The attachment does not open.");
        unsure = true;
        continue;
      }
      std::string id = pass.attachments.GetObjectId();
      if (!id.empty() && !IsDecimalId(id)) {
        debug_write(std::string(kTag) + "The attachment's id \"" + id + "\" is not a server id; it is sent as new.");
        id.clear();
      }
      if (pass.attachments.DataChanged()) {
        debug_write("[satt] This attachment was changed.");
        if (file_name.empty()) {
          // An attachment without a long file name travels under the name
          // the user sees.
          ComPtr<IAttach> attach = pass.attachments.GetAttach();
          get_string_prop(attach.get(), PR_DISPLAY_NAME, file_name);
        }
        const std::string before = id;
        if (const TSentAttachment* done = UnsavedUpload(entry, pass)) {
          // Uploaded before; only its write into the item failed.
          debug_write(std::string(kTag) + "The server holds these data already as \"" + done->id + "\".");
          pass.sent.push_back(*done);
          pass.sent.back().kept = true;
          id = done->id;
        } else {
          SendUpload(entry, pass, file_name, id);
        }
        if (!before.empty() && !cvplatform::SameTextIgnoringCase(before, id)) AddOnce(candidates, before);
      }
      AddOnce(held, id);
    }
  }

  // Deletions: what the server may hold and no attachment carries. An id
  // whose deletion did not go through stays listed, to be deleted later.
  std::vector<std::string> kept;
  for (const std::string& id : candidates) {
    if (Contains(held, id) || Contains(kept, id)) continue;
    if (!IsDecimalId(id)) {
      debug_write(std::string(kTag) + "The listed id \"" + id + "\" is not a server id; dropped.");
      continue;
    }
    if (unsure || !Delete(pass, id)) kept.push_back(id);
  }

  std::vector<std::string> ids = held;
  for (const std::string& id : kept) AddOnce(ids, id);
  // The attachments as read are let go; the item as read is written only
  // when nobody saved it since (see WriteItem).
  pass.attachments.Open(nullptr);
  TFinishing finishing;
  finishing.entry = entry;
  finishing.pass = std::move(owned);
  finishing.ids = std::move(ids);
  return finishing;
}

void ThreadsendingAttachments::FinishItem(TFinishing& finishing) {
  // It runs on the side thread, or just before another item's request:
  // nothing thrown leaves it.
  try {
    const TEntryId& entry = finishing.entry;
    TItemPass& pass = *finishing.pass;
    std::shared_ptr<TDurableRecord> record = CurrentRecord();
    bool written = false;
    try {
      written = WriteItem(entry, pass, finishing.ids);
    } catch (const std::exception& e) {
      debug_write(std::string(kTag) + pass.message_class + " \"" + pass.subject + "\" was not written: " + e.what());
    }
    if (!written) {
      // Tried again later, after a restart too: what the server took is
      // written then, not sent again.
      finishing.unsaved = pass.sent;
      finishing.again = true;
      TDurableRecord::TGroup group(record.get());  // one write for the item's uploads
      if (record) {
        for (const TSentAttachment& sent : pass.sent) {
          // Its outcome is known now: the id is kept, nothing is looked up.
          record->KeepUploadId(entry, UploadPart(sent), sent.id);
          record->ClearSent(TPendingKind::Attachment, entry, UploadPart(sent));
        }
        if (!pass.unknown) record->ClearSent(TPendingKind::Attachment, entry);
      }
    } else {
      // Once the item's save is on disk, its record as sending is of no use.
      finishing.known = record && !pass.unknown;
      finishing.again = pass.retry;
      if (record) {
        if (!pass.retry) {
          // Everything of the item is settled: sendings of data changed
          // since are of no use any more.
          finishing.settled.push_back({record, entry, {}, record->Mark()});
        } else {
          for (const TSentAttachment& sent : pass.sent)
            finishing.settled.push_back({record, entry, UploadPart(sent), 0});
        }
      }
    }
  } catch (const std::exception& e) {
    debug_write(std::string(kTag) + "The end of an item's handling failed: " + e.what());
    finishing.again = true;
  }
  // The item as read is let go on the thread that wrote it.
  finishing.pass.reset();
}

void ThreadsendingAttachments::KeepResults(TFinishing& finishing) {
  unsaved_.erase(finishing.entry);
  if (!finishing.unsaved.empty()) unsaved_[finishing.entry] = std::move(finishing.unsaved);
  if (finishing.known) known_.push_back(finishing.entry);
  for (TSettled& settled : finishing.settled) settled_.push_back(std::move(settled));
  if (finishing.again) again_.push_back(finishing.entry);
}

void ThreadsendingAttachments::StartSideWork() {
  if (std::exchange(side_work_started_, true)) return;
  std::optional<TFinishing> finishing = std::exchange(finishing_, std::nullopt);
  if (side_) {
    side_->Go(std::move(finishing));
  } else if (finishing) {
    FinishItem(*finishing);
    KeepResults(*finishing);
  }
}

void ThreadsendingAttachments::RemoveSettled() {
  std::vector<TSettled> settled = std::exchange(settled_, {});
  std::shared_ptr<TDurableRecord> current = CurrentRecord();
  TDurableRecord::TGroup all(current.get());  // one write for the wake
  if (current)
    for (const TEntryId& entry : known_) current->ClearSent(TPendingKind::Attachment, entry);
  known_.clear();
  for (size_t i = 0; i < settled.size();) {
    // One transaction per record (there is one unless a release came between).
    TDurableRecord* record = settled[i].record.get();
    TDurableRecord::TGroup group(record);
    for (; i < settled.size() && settled[i].record.get() == record; ++i) {
      const TSettled& s = settled[i];
      if (s.part.empty())
        record->Remove(TPendingKind::Attachment, {s.entry}, s.mark);
      else
        record->RemovePart(TPendingKind::Attachment, s.entry, s.part);
    }
  }
}

std::string ThreadsendingAttachments::UploadPart(const TSentAttachment& sent) {
  return "upload " + std::to_string(sent.number) + " " + sent.digest;
}

std::optional<ThreadsendingAttachments::TSentAttachment> ThreadsendingAttachments::CurrentUpload(TItemPass& pass) {
  MapiBuffer<SPropValue> number;
  ComPtr<IAttach> attach = pass.attachments.GetAttach();
  if (!get_prop(attach.get(), PR_ATTACH_NUM, number) || !number) return std::nullopt;
  return TSentAttachment{number->Value.ul, {}, {}, pass.attachments.GetMd5Hex()};
}

const ThreadsendingAttachments::TSentAttachment* ThreadsendingAttachments::UnsavedUpload(const TEntryId& entry,
                                                                                        TItemPass& pass) {
  // The same attachment with the same data: data changed since go again.
  std::optional<TSentAttachment> current = CurrentUpload(pass);
  if (!current) return nullptr;
  TSentAttachment wanted = std::move(*current);
  wanted.kept = true;
  std::vector<TSentAttachment>& kept = unsaved_[entry];
  for (const TSentAttachment& sent : kept)
    if (sent.number == wanted.number && sent.digest == wanted.digest) return &sent;
  // Kept by an earlier session.
  if (std::shared_ptr<TDurableRecord> record = CurrentRecord()) {
    std::optional<TPending> found = record->Find(TPendingKind::Attachment, entry, UploadPart(wanted));
    if (found && IsDecimalId(found->UploadId)) {
      wanted.id = found->UploadId;
      kept.push_back(std::move(wanted));
      return &kept.back();
    }
  }
  return nullptr;
}

void ThreadsendingAttachments::SendUpload(const TEntryId& entry, TItemPass& pass, const std::string& file_name,
                                          std::string& id) {
  std::shared_ptr<TDurableRecord> record = CurrentRecord();
  const std::optional<TSentAttachment> wanted = record ? CurrentUpload(pass) : std::nullopt;
  if (wanted) {
    // An earlier sending of these data (as an earlier version recorded it
    // per upload), or of the item's uploads, whose outcome stayed unknown:
    // sent again only when the server did not make it.
    std::optional<TPending> earlier = record->Find(TPendingKind::Attachment, entry, UploadPart(*wanted));
    if (!earlier || earlier->SentAt <= 0) earlier = pass.earlier;
    if (earlier) {
      try {
        if (TakeEarlierUpload(pass, *wanted, *earlier, id)) return;
      } catch (const std::exception& e) {
        debug_write(std::string(kTag) + "The attachments of \"" + pass.subject + "\" could not be looked up (" +
                    e.what() + "); the upload waits.");
        pass.retry = true;
        pass.unknown = true;
        return;
      }
    }
    // The name this upload travels under must be among those the record
    // holds (an attachment added since the item was recorded is not).
    const std::string line = "\n" + url_encode(file_name);
    auto holds_name = [&line](const std::string& text) {
      for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
        if (at + line.size() == text.size() || text[at + line.size()] == '\n') return true;
      return false;
    };
    if (!pass.marked) {
      // Not recorded with the wake's items: recorded before the request
      // leaves, as sending since the earlier sending when there was one.
      pass.sending = SendingText(pass.item.get(), pass.item_id, pass.module);
      pass.sending_at = cvplatform::WallClockUnixMs();
      if (pass.earlier) {
        pass.sending_at = pass.earlier->SentAt;
        // The names sent then stay among those looked for.
        const size_t module_end = pass.earlier->Sent.find('\n', pass.earlier->Sent.find('\n') + 1);
        if (module_end != std::string::npos) pass.sending += pass.earlier->Sent.substr(module_end);
      }
      if (!holds_name(pass.sending)) pass.sending += line;
      record->MarkSent(TPendingKind::Attachment, entry, pass.sending_at, pass.sending);
      pass.marked = true;
    } else if (!holds_name(pass.sending)) {
      pass.sending += line;
      record->MarkSent(TPendingKind::Attachment, entry, pass.sending_at, pass.sending);
    }
  }
  const bool earlier_retry = std::exchange(pass.retry, false);
  Upload(pass, file_name, id);
  // A request that did not get through, or whose answer tells nothing,
  // leaves the outcome unknown (the item's record as sending stays); a
  // refusal is the end of this sending.
  const bool unknown = pass.retry;
  pass.retry = unknown || earlier_retry;
  if (unknown) pass.unknown = true;
}

namespace {

// How far the server's clock may run behind ours: attachments made that
// much before the sending still count as made since.
constexpr int64_t kUploadClockLeewayMs = 10 * 60 * 1000;

// What uploads were sent with, as recorded: for an item's uploads
// "<target>\n<module>\n\n<name>\n<name>..." (names percent-encoded, any
// size); as an earlier version recorded one upload
// "<target>\n<module>\n<size>\n<name>".
struct TSentUpload {
  std::string target, module, size;
  std::vector<std::string> names;  // percent-encoded
};
std::optional<TSentUpload> ReadSentUpload(const std::string& sent) {
  TSentUpload upload;
  size_t start = 0;
  for (std::string* field : {&upload.target, &upload.module}) {
    const size_t end = sent.find('\n', start);
    if (end == std::string::npos) return std::nullopt;
    *field = sent.substr(start, end - start);
    start = end + 1;
  }
  if (start == sent.size() || sent[start] == '\n') {
    // An item's uploads: each name follows a line break.
    for (size_t at = start; at < sent.size();) {
      const size_t next = std::min(sent.find('\n', at + 1), sent.size());
      upload.names.push_back(sent.substr(at + 1, next - at - 1));
      at = next;
    }
    return upload;
  }
  const size_t end = sent.find('\n', start);
  if (end == std::string::npos) return std::nullopt;
  upload.size = sent.substr(start, end - start);
  upload.names.push_back(url_encode(sent.substr(end + 1)));
  return upload;
}

// One attachment of a target as the server lists it.
struct TListedAttachment {
  std::string id, name, last_modified;
};

// The server ids the item knows: those it lists, and those its
// attachments carry.
std::vector<std::string> KnownAttachmentIds(IMessage* item) {
  std::vector<std::string> known = ListedAttachmentIds(item);
  const ULONG tag = get_named_string_tag(item, NamedProps::kAttachmentObjectId, PT_STRING8);
  ComPtr<IMAPITable> table;
  if (tag == PR_NULL || FAILED(item->GetAttachmentTable(0, table.put())) || !table) return known;
  RowSetPtr rows = query_all_rows(table.get(), {tag});
  for (ULONG i = 0; rows && i < rows->cRows; ++i) {
    const SPropValue& value = rows->aRow[i].lpProps[0];
    if (value.ulPropTag == tag && value.Value.lpszA) AddOnce(known, value.Value.lpszA);
  }
  return known;
}

// The size and digest of a download; nullopt when it cannot be read.
std::optional<std::pair<int64_t, std::string>> SizeAndDigest(TTempFileStream& data) {
  if (data.Seek(0, TSeekOrigin::Beginning) != 0) return std::nullopt;
  TMd5 md5;
  std::array<char, 8192> piece;
  int64_t size = 0;
  for (int64_t got; (got = data.Read(piece.data(), piece.size())) > 0; size += got)
    md5.Update(piece.data(), static_cast<uint32_t>(got));
  return std::make_pair(size, md5.FinalHex());
}

}  // namespace

bool ThreadsendingAttachments::TakeEarlierUpload(TItemPass& pass, const TSentAttachment& wanted,
                                                 const TPending& pending, std::string& id) {
  const std::optional<TSentUpload> sent = ReadSentUpload(pending.Sent);
  // Made for another object: the item is not that one any more.
  if (!sent || sent->target != pass.item_id || sent->module != pass.module) return false;
  const char* servlet = pass.module == "1" ? kCalendarServlet : pass.module == "4" ? kTasksServlet : kContactsServlet;
  MapiBuffer<SPropValue> parent_id;
  if (!get_prop(pass.item.get(), PR_PARENT_ENTRYID, parent_id) || parent_id->ulPropTag != PR_PARENT_ENTRYID)
    return false;
  ComPtr<IMAPIFolder> folder = open_folder_entry(Store.get(), parent_id->Value.bin, MAPI_BEST_ACCESS);
  const std::string folder_id = folder ? get_named_text(folder.get(), NamedProps::kObjectId) : std::string();
  if (!IsDecimalId(folder_id)) {
    debug_write(std::string(kTag) + "The item's folder has no server id; the upload goes again.");
    return false;
  }

  // The target's attachments, as the item fetch lists them: an upload
  // changes the target, so it is among the objects changed since.
  const int64_t since = std::max<int64_t>(pending.SentAt - kUploadClockLeewayMs, 0);
  TFetchAnswer answer;
  const int status = SendFetchRequest(
      servlet, thread_folder_element_retrieve::FetchRequestBody(std::to_string(since), folder_id), answer);
  debug_write(std::string(kTag) + "Looked up folder " + folder_id + " for an upload sent before: " +
              std::to_string(status));
  if (status != 207 || !answer.body) throw std::runtime_error("status " + std::to_string(status));
  std::vector<TListedAttachment> listed;
  if (answer.body->Size() > 0) {
    if (!answer.check.accepted) throw std::runtime_error("the answer is not readable");
    TxmlParserMS parser;
    parser.BeginParts(*answer.body);
    while (std::unique_ptr<TxmlNode> response = parser.NextPart()) {
      const TxmlNode* propstat = response->Child(1)->FindChild("D:propstat");
      const TxmlNode* prop = propstat ? propstat->FindChild("D:prop") : nullptr;
      const TxmlNode* object_id = prop ? prop->FindChild("cv:object_id") : nullptr;
      if (!object_id || object_id->Text != sent->target) continue;
      if (const TxmlNode* attachments = prop->FindChild("cv:attachments"))
        for (const auto& child : attachments->Children)
          if (child && child->Name == "cv:attachment")
            listed.push_back({child->GetAttribute("cv:id"), child->Text, child->GetAttribute("cv:lastmodified")});
      break;
    }
  }

  // A new attachment of the name sent, made since the sending, that the
  // item does not know (one server attachment for one upload). The
  // listing names no creator or size: its data, fetched, must be the ones
  // sent, so that nobody else's attachment is taken for this one.
  std::vector<std::string> known = KnownAttachmentIds(pass.item.get());
  for (const TSentAttachment& taken : pass.sent) AddOnce(known, taken.id);
  for (const TListedAttachment& candidate : listed) {
    if (!IsDecimalId(candidate.id) || Contains(known, candidate.id) ||
        std::find(sent->names.begin(), sent->names.end(), url_encode(candidate.name)) == sent->names.end())
      continue;
    if (IsDecimalId(candidate.last_modified) && candidate.last_modified.size() <= 18 &&
        std::stoll(candidate.last_modified) < since)
      continue;
    std::unique_ptr<TTempFileStream> data = TTempFileStream::Create();
    if (!data) throw std::runtime_error("no temporary file");
    Info.Method = "GET";
    Info.Path = kAttachmentsServlet;
    const int got = SendAttachmentRecord(Info, nullptr, *data, 0, "", sent->target, sent->module, candidate.id);
    debug_write(std::string(kTag) + "Fetched attachment " + candidate.id + " to compare: " + std::to_string(got));
    // Gone meanwhile, or too large to fetch: not taken.
    if (got == 404 || got == TWininet::AnswerRefused) continue;
    if (got != 200) throw std::runtime_error("status " + std::to_string(got));
    const auto fetched = SizeAndDigest(*data);
    if (!fetched) throw std::runtime_error("the download is not readable");
    if ((!sent->size.empty() && std::to_string(fetched->first) != sent->size) || fetched->second != wanted.digest)
      continue;
    debug_write(std::string(kTag) + "The server made attachment " + candidate.id +
                " from the upload sent before; it is not sent again.");
    TSentAttachment taken = wanted;
    taken.id = candidate.id;
    taken.last_modified = candidate.last_modified;
    pass.sent.push_back(std::move(taken));
    id = candidate.id;
    return true;
  }
  debug_write(std::string(kTag) + "Nothing on the server matches the upload sent before; it goes again.");
  return false;
}

bool ThreadsendingAttachments::WriteItem(const TEntryId& entry, TItemPass& pass,
                                         const std::vector<std::string>& ids) {
  // Every write into the item happens here, under the lock of the item
  // workers, with its echo key. The first try writes into the item as the
  // pass read it (no second read of the store). The store refuses that save
  // when another writer saved the item since, so nothing of theirs is
  // overwritten: the save is made again on the item as it is now, as is any
  // save that another writer overtook.
  TLockGuard lock(ItemSyncLock);
  ComPtr<IMessage> as_read = std::move(pass.item);
  const int attempts = as_read ? 4 : 3;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    const bool first = attempt == 0 && as_read;
    ComPtr<IMessage> item = first ? std::move(as_read) : open_store_message(Store.get(), entry);
    if (!item) {
      debug_write(std::string(kTag) + pass.message_class + " \"" + pass.subject + "\" is gone; nothing is written.");
      return true;
    }
    bool changed = false;
    for (const TSentAttachment& sent : pass.sent) {
      ComPtr<IAttach> attach;
      if (FAILED(item->OpenAttach(sent.number, &IID_IAttachment, MAPI_BEST_ACCESS, attach.put())) || !attach)
        continue;  // removed meanwhile: its id stays listed and is deleted later
      set_named_string(attach.get(), NamedProps::kAttachmentObjectId, sent.id);
      set_named_string(attach.get(), NamedProps::kLastModTime, sent.last_modified);
      // The digest of the data sent marks them as sent; data changed since
      // differ from it and go again.
      set_named_string(attach.get(), NamedProps::kMd5Sum, sent.digest);
      if (SUCCEEDED(attach->SaveChanges(KEEP_OPEN_READWRITE))) changed = true;
    }
    if (!changed && ListedAttachmentIds(item.get()) == ids) return true;
    HRESULT hr = WriteListedAttachmentIds(item.get(), ids);
    // The notification of this save is the add-in's own, unless the user
    // saved the item since the pass read it: then it carries that change.
    if (SUCCEEDED(hr)) hr = SaveItem(item.get(), pass.stamp);
    if (SUCCEEDED(hr)) return true;
    debug_write(std::string(kTag) + pass.message_class + " \"" + pass.subject +
                "\" could not be saved: " + std::to_string(static_cast<int32_t>(hr)));
    // Deleted since it was read: found gone when opened again.
    if (hr != MAPI_E_OBJECT_CHANGED && !(first && hr == MAPI_E_OBJECT_DELETED)) return false;
  }
  return false;
}

HRESULT ThreadsendingAttachments::SaveItem(IMessage* item, const std::string& read_stamp) {
  return SaveWithEchoKey(item, read_stamp);
}

void ThreadsendingAttachments::Upload(TItemPass& pass, const std::string& file_name, std::string& id) {
  Info.Method = "PUT";
  Info.Path = std::string(kAttachmentsServlet) + "/" + PathSegment(file_name);
  debug_write(std::string(kTag) + pass.message_class + "    Sending attachment. Please wait.");
  // Small data were kept when they were digested; larger ones stream from
  // the store.
  TStream* body = pass.attachments.GetKeptData();
  ComPtr<IStream> data;
  std::optional<TOleStream> stored;
  if (!body && (data = pass.attachments.GetDataStream())) body = &stored.emplace(data.get());
  std::string answer;
  int status = TWininet::NotSent;
  try {
    status = SendAttachmentRequest(body, pass.attachments.GetDataSize(), url_encode(file_name), pass.item_id,
                                   pass.module, id, answer);
  } catch (const std::exception& e) {
    debug_write(std::string(kTag) + e.what());
  }
  debug_write(std::string(kTag) + pass.message_class + "    Statuscode:" + std::to_string(status));
  auto alert = [&](const std::string& status_text, const std::string& description) {
    AddAlertLine("Failed to send att=\"" + file_name + "\",\"" + pass.subject + "\". HTTP=\"" + status_text + "\"," +
                 description);
  };
  if (status != 207) {
    if (Undelivered(status))
      pass.retry = true;
    else
      alert(std::to_string(status), "");
    return;
  }
  const TUploadAnswer result = ParseUploadResponse(answer);
  if (!result.Parsed) {
    // The server's answer got lost on the way: the upload is tried again.
    debug_write(std::string(kTag) + "The answer to the upload could not be read.");
    pass.retry = true;
    return;
  }
  if (!result.Accepted()) {
    if (result.Status == "200" || result.Status == "0")
      debug_write(std::string(kTag) + "The server's id \"" + result.Href + "\" is not a number; not stored.");
    alert(result.Status, result.Description);
    return;
  }
  // The server holds the data now: the attachment gets its id, stamp and
  // digest when the item is written.
  ComPtr<IAttach> attach = pass.attachments.GetAttach();
  MapiBuffer<SPropValue> number;
  if (get_prop(attach.get(), PR_ATTACH_NUM, number) && number)
    pass.sent.push_back({number->Value.ul, result.Href, result.LastModified, pass.attachments.GetMd5Hex()});
  id = result.Href;
}

bool ThreadsendingAttachments::Delete(TItemPass& pass, const std::string& id) {
  Info.Method = "DELETE";
  Info.Path = kAttachmentsServlet;
  debug_write(std::string(kTag) + pass.message_class + " Delete attachment with id=\"" + id + "\". objid=\"" +
              pass.item_id + "\"");
  TMemoryStream body(std::string("foo"));
  std::string answer;
  int status = TWininet::NotSent;
  try {
    status = SendAttachmentRequest(&body, 3, "qir.dil", pass.item_id, pass.module, id, answer);
  } catch (const std::exception& e) {
    debug_write(std::string(kTag) + e.what());
  }
  if (status == 200) {
    debug_write("[satt] successful. Response code is 200");
    return true;
  }
  debug_write("[satt] HTTP response code = \"" + std::to_string(status) + "\"");
  // Not there any more: nothing is left to delete.
  if (status == 404) return true;
  if (Undelivered(status)) pass.retry = true;
  return false;
}

int ThreadsendingAttachments::SendAttachmentRequest(TStream* body, int64_t length, const std::string& file_name,
                                                    const std::string& target_id, const std::string& module,
                                                    const std::string& object_id, std::string& answer) {
  TMemoryStream response;
  StartSideWork();
  const int status = SendAttachmentRecord(Info, body, response, length, file_name, target_id, module, object_id);
  answer = response.Data();
  return status;
}
