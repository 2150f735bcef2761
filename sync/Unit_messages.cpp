#include "sync/Unit_messages.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <set>
#include <utility>

#include "core/Unit_debugging.h"
#include "core/mapi/Unit_Mapi.h"
#include "core/mapi/named_props.h"
#include "platform/common/clock.h"
#include "sync/change_request.h"
#include "sync/Unit_messages_appointment.h"
#include "sync/Unit_messages_contact.h"
#include "sync/Unit_messages_distr.h"
#include "sync/Unit_messages_task.h"

namespace {

// What tells the kinds apart in the dispatcher's pass, in sending order.
struct TKindText {
  const char* message_class;  // whole, case-sensitive
  const char* found_line;
  const char* status_start;  // status box text of a block
  const char* log_start;     // log line of a block
  const char* alert_kind;    // the kind in an alert line
};

constexpr TKindText kKinds[kSendKindCount] = {
    {"IPM.Appointment", "[smsg] Found appointment.", "Sending appointments block \"",
     "[smsg] Sending appointments block from ", "appointment"},
    {"IPM.Task", "[smsg] Found task.", "Sending tasks block \"", "[smsg] Sending tasks block from ", "task"},
    {"IPM.Contact", "[smsg] Found contact.", "Sending contact block \"", "[smsg] Sending contacts block from ",
     "contact"},
    {"IPM.DistList", "[smsg] Found distribution list.", "Sending distlist block \"",
     "[smsg] Sending distr block from ", "distr"},
};

const TKindText& TextOf(TSendKind kind) { return kKinds[static_cast<size_t>(kind)]; }

// An HRESULT as the log lines show it: a signed decimal.
std::string ResultText(HRESULT hr) { return std::to_string(static_cast<int32_t>(hr)); }

bool SameKey(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
         });
}

template <class T, class... Args>
std::shared_ptr<TBlockSender> StartBlock(Args&&... args) {
  return TThread::Create<T>(std::forward<Args>(args)...);
}

}  // namespace

Threadmessages::Threadmessages(int32_t Interval, TURLInfo Info, std::string Profile)
    : TWorkerThread(std::move(Info), std::move(Profile),
                    {.Interval = Interval,
                     .StopEventName = "Handle for closing messages thread",
                     .StopFlag = true,
                     .LogonFailedLine = "MAPILogonEx failed!"}) {}

Threadmessages::~Threadmessages() {
  // Entries still waiting go with the dispatcher; the queue no longer
  // counts them.
  if (holding_) MessageChangeQueue.HoldBack(0);
}

std::shared_ptr<TBlockSender> Threadmessages::StartSender(TSendKind kind, const std::vector<TEntryId>& list,
                                                          const TURLInfo& info, const std::string& profile,
                                                          int32_t start, int32_t end) {
  switch (kind) {
    case TSendKind::Appointment:
      return StartBlock<ThreadAppoinment>(list, info, profile, start, end);
    case TSendKind::Task:
      return StartBlock<ThreadTask>(list, info, profile, start, end);
    case TSendKind::Contact:
      return StartBlock<ThreadContact>(list, info, profile, start, end);
    case TSendKind::DistList:
      return StartBlock<ThreadDistr>(list, info, profile, start, end);
  }
  return {};
}

void Threadmessages::Cycle() {
  // Without a store nothing can be opened: the changes stay on the queue
  // rather than being taken and lost.
  if (!Store) return;
  TLockGuard item(ItemSyncLock);
  for (;;) {
    if (StopRequested()) return;
    size_t took = Pass();
    // The senders' write-backs registered echo keys; their notifications
    // arrive shortly and are consumed while the lock is still held. A pass
    // that finds the queue empty ends the series.
    if (bypass_messages.Empty() || took == 0) return;
  }
}

size_t Threadmessages::Pass() {
  debug_write("[smsg] Wake up.");
  for (TKindList& list : kind_lists_) {
    list.entries.clear();
    list.refusals.clear();
  }
  std::vector<TTaken> taken;
  for (TEntryId& entry : MessageChangeQueue.TakeAll()) taken.push_back({std::move(entry)});
  const size_t from_queue = taken.size();
  debug_write("[smsg] Got " + std::to_string(from_queue) + " in event_messages.");
  // Entries kept from a block the server did not take come back once their
  // wait has passed, after the new ones.
  // The wait is measured on the wall clock; one that set back further than
  // the wait could last counts as passed.
  const auto now = cvplatform::WallClockNow();
  if (!waiting_.empty() && (now >= next_attempt_ || next_attempt_ - now > retry_wait_)) {
    for (TWaiting& w : waiting_) taken.push_back({std::move(w.entry), true, w.refusals});
    waiting_.clear();
  }
  debug_write("[smsg] bypass_messages=" + std::to_string(bypass_messages.Count()) +
              " local.count=" + std::to_string(from_queue));
  ForgetOldEchoes();

  std::vector<const TTaken*> candidates = FilterChanged(taken);
  debug_write("[smsg] Preparing to send " + std::to_string(candidates.size()) + " items.");
  pass_failed_ = false;
  pass_sent_ = false;
  if (candidates.empty()) {
    debug_write("[smsg] No elements.");
  } else {
    show_status_text("Peparing to send \"" + std::to_string(candidates.size()) + "\" items.");
    SortByKind(candidates);
    SendKinds();
  }
  if (pass_failed_) {
    next_attempt_ = cvplatform::WallClockNow() + retry_wait_;
    retry_wait_ = std::min(retry_wait_ * 2, kLongestRetryWait);
  } else if (pass_sent_) {
    retry_wait_ = kFirstRetryWait;
  }
  for (TKindList& list : kind_lists_) {
    list.entries.clear();
    list.refusals.clear();
  }
  // While entries wait, the queue does not count as empty: the item
  // retrieval waits for the user's changes to go first.
  MessageChangeQueue.HoldBack(waiting_.size());
  holding_ = !waiting_.empty();

  show_status(1);
  debug_write("[smsg] CriticalSection.");
  debug_write("[smsg] CriticalSection done.");
  debug_write("[smsg] finished bypass_messages=" + std::to_string(bypass_messages.Count()));
  debug_write("[smsg] End CriticalSection.");
  return from_queue;
}

ComPtr<IMessage> Threadmessages::OpenItem(const TEntryId& entry, const char* error_line) {
  HRESULT hr = S_OK;
  ComPtr<IMessage> item = open_store_message(Store.get(), entry, &hr);
  if (item) return item;
  if (FAILED(hr)) debug_write(error_line + ResultText(hr));
  debug_write("[smsg] msg is nil.");
  return {};
}

std::vector<const Threadmessages::TTaken*> Threadmessages::FilterChanged(const std::vector<TTaken>& taken) {
  std::vector<const TTaken*> candidates;
  std::set<std::string> seen;
  std::set<std::string> chosen;
  for (const TTaken& t : taken) {
    ComPtr<IMessage> item = OpenItem(t.entry, "[smsg] Error on hr1:");
    if (!item) continue;
    std::string key = get_entryid_hex(item.get());
    if (key.empty()) key = binary_to_hex_text(t.entry);
    // Kept entries: the change they carry is still due, echo or not; they
    // only step back for a new notification of the same item.
    if (t.retry) {
      if (chosen.contains(key)) continue;
    } else {
      // A repeated notification within one pass neither consumes an echo
      // key nor is sent twice.
      if (!seen.insert(key).second) continue;
    }
    MapiBuffer<SPropValue> value;
    const bool has_subject = get_prop(item.get(), PR_SUBJECT, value) && value->Value.lpszA;
    // An item without a subject property stands by its entry-id text.
    const std::string subject = has_subject ? std::string(value->Value.lpszA) : key;
    if (!t.retry && IsEcho(item.get(), key, subject)) {
      debug_write("[smsg] Subject=\"" + subject + "\" This message was created from me, discard it.");
    } else if (!subject.empty()) {
      candidates.push_back(&t);
      chosen.insert(key);
      debug_write("[smsg] Messages: The item with the subject=\"" + subject + "\" was modified.");
    } else {
      debug_write("[smsg] Messages: Discard item without subject.");
    }
  }
  return candidates;
}

bool Threadmessages::IsEcho(IMessage* item, const std::string& key, const std::string& subject) {
  const std::string stamp = get_change_stamp(item);
  if (std::optional<std::string> written = bypass_messages.Take(key)) {
    // A writer without a stamp: its key takes the notification.
    if (written->empty() || stamp.empty()) return true;
    // The item as the add-in's write left it: the notification is that
    // write's, and so are later ones while the item stays so.
    if (*written == stamp) {
      echoed_[key] = {stamp, cvplatform::WallClockNow()};
      return true;
    }
    // Saved again since (by the user, before this pass): a change of the
    // user's, which goes to the server with what the add-in wrote.
    echoed_.erase(key);
    debug_write("[smsg] Subject=\"" + subject + "\" was changed again after the add-in's own write.");
    return false;
  }
  // A further notification of a write whose echo was taken already (one
  // save may notify more than once): dropped while the item is unchanged.
  auto it = echoed_.find(key);
  if (it == echoed_.end()) return false;
  if (it->second.stamp == stamp) return true;
  echoed_.erase(it);
  return false;
}

void Threadmessages::ForgetOldEchoes() {
  const auto now = cvplatform::WallClockNow();
  std::erase_if(echoed_, [&](const auto& entry) {
    const auto at = entry.second.at;
    // A clock set back counts as time passed.
    return now - at > kEchoMemory || at - now > kEchoMemory;
  });
}

void Threadmessages::SortByKind(const std::vector<const TTaken*>& candidates) {
  const std::string trash = TrashEntryId.Get();
  for (const TTaken* t : candidates) {
    ComPtr<IMessage> item = OpenItem(t->entry, "[smsg] Error on hr:");
    if (!item) continue;
    std::string message_class;
    get_string_prop(item.get(), PR_MESSAGE_CLASS, message_class);
    debug_write("[smsg] message from msgclass=" + message_class);
    size_t kind = 0;
    while (kind < kSendKindCount && message_class != kKinds[kind].message_class) ++kind;
    if (kind == kSendKindCount) {
      if (message_class.empty()) debug_write("[smsg] here is a timing problem");
      continue;
    }
    debug_write("[smsg] message is from the right type.");
    MapiBuffer<SPropValue> parent_id;
    if (!get_prop(item.get(), PR_PARENT_ENTRYID, parent_id)) continue;
    const SBinary& bin = parent_id->Value.bin;
    ComPtr<IMAPIFolder> parent = open_folder_entry(Store.get(), bin, kOpenBestAccess);
    if (!parent) continue;
    std::string folder_id;
    if (!trash.empty() && SameKey(binary_to_hex_text(bin), trash)) {
      // In Deleted Items: a deletion, for an item the server knows.
      std::string object_id;
      if (get_named_string(item.get(), NamedProps::kObjectId, object_id) && !object_id.empty()) folder_id = "-1";
    } else {
      get_named_string(parent.get(), NamedProps::kObjectId, folder_id);
    }
    // Items of folders the server does not know are never sent.
    if (folder_id.empty()) continue;
    TKindList& list = kind_lists_[kind];
    list.entries.push_back(t->entry);
    list.refusals.push_back(t->refusals);
    debug_write(kKinds[kind].found_line);
    // A new notification supersedes a kept attempt at the same item.
    if (!t->retry) {
      const std::string key = get_entryid_hex(item.get());
      std::erase_if(waiting_, [&](const TWaiting& w) { return SameKey(w.key, key); });
    }
  }
}

void Threadmessages::SendKinds() {
  bool any = false;
  for (const TKindList& list : kind_lists_) any = any || !list.entries.empty();
  if (!any) return;
  for (size_t kind = 0; kind < kSendKindCount; ++kind) {
    if (!kind_lists_[kind].entries.empty()) SendKind(static_cast<TSendKind>(kind));
  }
  // Every sender was waited for right after it started.
  debug_write("[smsg] Waiting for all threads.");
  debug_write("[smsg] Done with Waiting.");
}

void Threadmessages::SendKind(TSendKind kind) {
  const TKindText& text = TextOf(kind);
  const int32_t n = static_cast<int32_t>(kind_lists_[static_cast<size_t>(kind)].entries.size());
  const auto began = std::chrono::steady_clock::now();
  if (kind == TSendKind::Appointment) {
    debug_write("[smsg] Starting appointments thread. Sending in \"" + std::to_string(kBlockSize) +
                "\" blocks. Total:" + std::to_string(n));
  }
  for (int32_t first = 0; first < n; first += kBlockSize) {
    const bool last = first + kBlockSize >= n;
    const int32_t end = last ? n : first + kBlockSize;
    if (!last) {
      show_status_text(text.status_start + std::to_string(first) + "/" + std::to_string(end) + "\" of " +
                       std::to_string(n) + ".");
    }
    // The last block's line names the end of a full block.
    debug_write(text.log_start + std::to_string(first) + " to " + std::to_string(first + kBlockSize) + ".");
    int status = NoRequest;
    std::vector<TBlockSender::TKept> kept;
    TBlockDelivery delivery = RunBlock(kind, first, end, status, kept);
    pass_sent_ = true;
    if (delivery != TBlockDelivery::Delivered) {
      pass_failed_ = true;
      KeepBlock(kind, first, end, delivery, status);
    } else {
      // Items of a delivered block whose own further request failed.
      for (const TBlockSender::TKept& k : kept) {
        if (k.Entry < first || k.Entry >= end || k.Delivery == TBlockDelivery::Delivered) continue;
        pass_failed_ = true;
        KeepBlock(kind, k.Entry, k.Entry + 1, k.Delivery, k.Status);
      }
    }
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  debug_write("[smsg] Time elapsed:" + std::to_string(elapsed.count()));
}

TBlockDelivery Threadmessages::RunBlock(TSendKind kind, int32_t first, int32_t end, int& status,
                                        std::vector<TBlockSender::TKept>& kept) {
  const std::vector<TEntryId>& list = kind_lists_[static_cast<size_t>(kind)].entries;
  std::shared_ptr<TBlockSender> sender;
  try {
    sender = SenderStart(kind, list, Info, ProfileName.Get(), first, end);
  } catch (const std::exception& e) {
    debug_write(std::string("[smsg] The block sender could not be started: ") + e.what());
  }
  if (!sender) {
    // A sender that cannot start counts like one that failed before sending.
    return TBlockDelivery::Refused;
  }
  // Without a time limit: the sender reads the kind list, which stays
  // unchanged until it has ended.
  sender->Join();
  status = sender->Status();
  kept = sender->Kept();
  return sender->Delivery();
}

void Threadmessages::KeepBlock(TSendKind kind, int32_t first, int32_t end, TBlockDelivery delivery, int status) {
  TKindList& list = kind_lists_[static_cast<size_t>(kind)];
  for (int32_t i = first; i < end; ++i) {
    const TEntryId& entry = list.entries[static_cast<size_t>(i)];
    int refusals = list.refusals[static_cast<size_t>(i)] + (delivery == TBlockDelivery::Refused ? 1 : 0);
    ComPtr<IMessage> item = open_store_message(Store.get(), entry);
    std::string key = item ? get_entryid_hex(item.get()) : binary_to_hex_text(entry);
    if (refusals < kRefusalsBeforeDrop) {
      waiting_.push_back({entry, std::move(key), kind, refusals});
      continue;
    }
    // Refused again and again: the user learns of it, and the block no
    // longer holds the queue.
    std::string subject;
    if (item) get_string_prop(item.get(), PR_SUBJECT, subject);
    AddRefusedAlert(TextOf(kind).alert_kind, subject.empty() ? key : subject, std::to_string(status),
                    "the server refused the request " + std::to_string(kRefusalsBeforeDrop) + " times");
  }
}
