#include "sync/Unit_messages.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <set>
#include <utility>

#include "core/TWininet.h"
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

// A failed attempt that reached the server (a 5xx, an answer that broke
// off or could not be read); not a server out of reach or missing
// credentials, which every item waits out alike.
bool FailedAtTheServer(int status) {
  if (status >= 500 && status <= 599) return true;
  return status < 0 && status != TWininet::NotSent;
}

std::string FailureText(int status) {
  if (status > 0) return "HTTP " + std::to_string(status);
  return "no complete answer from the server (" + std::to_string(status) + ")";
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
  if (holding_) MessageChangeQueue.HoldBack(0, {});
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
    list.taken.clear();
  }
  // The mark is read before the queue is taken: a change recorded after it
  // stays in the record even when this pass sends it.
  record_ = CurrentRecord();
  record_mark_ = record_ ? record_->Mark() : 0;
  std::vector<TTaken> taken;
  for (TEntryId& entry : MessageChangeQueue.TakeAll()) taken.push_back({std::move(entry)});
  const size_t from_queue = taken.size();
  debug_write("[smsg] Got " + std::to_string(from_queue) + " in event_messages.");
  // Entries kept from a block that did not go through come back once their
  // own wait has passed, after the new ones. The wait is measured on the
  // wall clock; one set back further than the longest wait counts as passed.
  const auto now = cvplatform::WallClockNow();
  std::erase_if(waiting_, [&](TWaiting& w) {
    if (now < w.due && w.due - now <= kLongestRetryWait) return false;
    taken.push_back(std::move(w.taken));
    taken.back().retry = true;
    return true;
  });
  debug_write("[smsg] bypass_messages=" + std::to_string(bypass_messages.Count()) +
              " local.count=" + std::to_string(from_queue));
  ForgetOldEchoes();

  std::vector<TTaken*> candidates = FilterChanged(taken);
  debug_write("[smsg] Preparing to send " + std::to_string(candidates.size()) + " items.");
  pass_failed_ = false;
  pass_delivered_ = false;
  const size_t kept_before = waiting_.size();
  if (candidates.empty()) {
    debug_write("[smsg] No elements.");
  } else {
    show_status_text("Peparing to send \"" + std::to_string(candidates.size()) + "\" items.");
    SortByKind(candidates);
    SendKinds();
  }
  // A pass that delivered anything shows the server is there: what failed
  // in it goes again after the first wait. A pass that delivered nothing
  // doubles the wait for the next one.
  if (pass_delivered_) retry_wait_ = kFirstRetryWait;
  const auto at = cvplatform::WallClockNow();
  for (size_t i = std::min(kept_before, waiting_.size()); i < waiting_.size(); ++i) {
    TWaiting& w = waiting_[i];
    w.due = at + (w.taken.failures >= kFailuresBeforeAlert ? kLongestRetryWait : retry_wait_);
  }
  if (pass_failed_ && !pass_delivered_) retry_wait_ = std::min(retry_wait_ * 2, kLongestRetryWait);
  for (TKindList& list : kind_lists_) {
    list.entries.clear();
    list.taken.clear();
  }
  HoldFolders();
  FlushRecord();

  show_status(1);
  debug_write("[smsg] CriticalSection.");
  debug_write("[smsg] CriticalSection done.");
  debug_write("[smsg] finished bypass_messages=" + std::to_string(bypass_messages.Count()));
  debug_write("[smsg] End CriticalSection.");
  return from_queue;
}

void Threadmessages::HoldFolders() {
  // While entries wait, their folders' fetches wait for them: a fetch must
  // not overwrite a change the server has not got yet. Other folders and
  // the attachment sender go on.
  std::vector<std::string> folders;
  for (const TWaiting& w : waiting_)
    if (!w.folder.empty()) folders.push_back(w.folder);
  MessageChangeQueue.HoldBack(waiting_.size(), std::move(folders));
  holding_ = !waiting_.empty();
}

ComPtr<IMessage> Threadmessages::OpenItem(const TEntryId& entry, const char* error_line) {
  HRESULT hr = S_OK;
  ComPtr<IMessage> item = open_store_message(Store.get(), entry, &hr);
  if (item) return item;
  if (FAILED(hr)) debug_write(error_line + ResultText(hr));
  debug_write("[smsg] msg is nil.");
  return {};
}

std::vector<Threadmessages::TTaken*> Threadmessages::FilterChanged(std::vector<TTaken>& taken) {
  std::vector<TTaken*> candidates;
  std::set<std::string> seen;
  std::map<std::string, TTaken*> chosen;
  for (TTaken& t : taken) {
    ComPtr<IMessage> item = OpenItem(t.entry, "[smsg] Error on hr1:");
    if (!item) {
      // Deleted outright: sent as a deletion when the server knows it.
      std::optional<TAgreedItem> agreed = record_ ? record_->FindItem(t.entry) : std::nullopt;
      size_t kind = 0;
      while (agreed && kind < kSendKindCount && agreed->Kind != kKinds[kind].message_class) ++kind;
      if (!agreed || kind == kSendKindCount || !seen.insert(binary_to_hex_text(t.entry)).second) {
        Done(t.entry);
        continue;
      }
      t.gone_kind = static_cast<int>(kind);
      candidates.push_back(&t);
      debug_write("[smsg] Messages: The item with the object id=\"" + agreed->ObjectId + "\" was deleted.");
      continue;
    }
    std::string key = get_entryid_hex(item.get());
    if (key.empty()) key = binary_to_hex_text(t.entry);
    // Kept entries: the change they carry is still due, echo or not; they
    // only step back for a new notification of the same item.
    if (t.retry) {
      if (auto it = chosen.find(key); it != chosen.end()) {
        // The new change goes as the kept one would: an item that failed
        // before is still sent on its own.
        it->second->failures = std::max(it->second->failures, t.failures);
        it->second->alerted = it->second->alerted || t.alerted;
        continue;
      }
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
      AgreeEcho(item.get(), t.entry);
      Done(t.entry);
    } else if (!subject.empty()) {
      candidates.push_back(&t);
      chosen.emplace(key, &t);
      debug_write("[smsg] Messages: The item with the subject=\"" + subject + "\" was modified.");
    } else {
      debug_write("[smsg] Messages: Discard item without subject.");
      Done(t.entry);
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

void Threadmessages::SortByKind(const std::vector<TTaken*>& candidates) {
  const std::string trash = TrashEntryId.Get();
  for (TTaken* t : candidates) {
    if (t->gone_kind >= 0) {
      TKindList& list = kind_lists_[static_cast<size_t>(t->gone_kind)];
      list.entries.push_back(t->entry);
      list.taken.push_back(*t);
      continue;
    }
    ComPtr<IMessage> item = OpenItem(t->entry, "[smsg] Error on hr:");
    if (!item) {
      Done(t->entry);
      continue;
    }
    std::string message_class;
    get_string_prop(item.get(), PR_MESSAGE_CLASS, message_class);
    debug_write("[smsg] message from msgclass=" + message_class);
    size_t kind = 0;
    while (kind < kSendKindCount && message_class != kKinds[kind].message_class) ++kind;
    if (kind == kSendKindCount) {
      if (message_class.empty()) debug_write("[smsg] here is a timing problem");
      Done(t->entry);
      continue;
    }
    debug_write("[smsg] message is from the right type.");
    MapiBuffer<SPropValue> parent_id;
    if (!get_prop(item.get(), PR_PARENT_ENTRYID, parent_id)) continue;
    const SBinary& bin = parent_id->Value.bin;
    ComPtr<IMAPIFolder> parent = open_folder_entry(Store.get(), bin, kOpenBestAccess);
    if (!parent) continue;
    std::string folder_id;
    std::string object_id;
    get_named_string(item.get(), NamedProps::kObjectId, object_id);
    if (!trash.empty() && SameKey(binary_to_hex_text(bin), trash)) {
      // In Deleted Items: a deletion, for an item the server knows.
      if (!object_id.empty()) folder_id = "-1";
    } else {
      get_named_string(parent.get(), NamedProps::kObjectId, folder_id);
      if (!object_id.empty() && !folder_id.empty())
        agreed_.push_back({t->entry, object_id, message_class, folder_id});
    }
    // Items of folders the server does not know are never sent.
    if (folder_id.empty()) {
      Done(t->entry);
      continue;
    }
    // A new notification supersedes a kept attempt at the same item; an
    // item that failed before is still sent on its own.
    if (!t->retry) {
      const std::string key = get_entryid_hex(item.get());
      std::erase_if(waiting_, [&](const TWaiting& w) {
        if (!SameKey(w.key, key)) return false;
        t->failures = std::max(t->failures, w.taken.failures);
        t->alerted = t->alerted || w.taken.alerted;
        return true;
      });
    }
    TKindList& list = kind_lists_[kind];
    list.entries.push_back(t->entry);
    list.taken.push_back(*t);
    debug_write(kKinds[kind].found_line);
  }
  // New changes first, then kept ones, then those sent alone: a new change
  // never shares a block with one that failed.
  for (TKindList& list : kind_lists_) {
    std::vector<size_t> order(list.entries.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return GroupOf(list.taken[a]) < GroupOf(list.taken[b]); });
    TKindList sorted;
    for (size_t i : order) {
      sorted.entries.push_back(std::move(list.entries[i]));
      sorted.taken.push_back(std::move(list.taken[i]));
    }
    list = std::move(sorted);
  }
}

std::vector<std::pair<int32_t, int32_t>> Threadmessages::BlocksOf(const TKindList& list) const {
  std::vector<std::pair<int32_t, int32_t>> blocks;
  const int32_t n = static_cast<int32_t>(list.entries.size());
  for (int32_t first = 0; first < n;) {
    const int group = GroupOf(list.taken[static_cast<size_t>(first)]);
    int32_t end = first + 1;
    if (group != kGroupAlone) {
      while (end < n && end - first < kBlockSize && GroupOf(list.taken[static_cast<size_t>(end)]) == group) ++end;
    }
    blocks.emplace_back(first, end);
    first = end;
  }
  return blocks;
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
  const std::vector<std::pair<int32_t, int32_t>> blocks = BlocksOf(kind_lists_[static_cast<size_t>(kind)]);
  for (size_t b = 0; b < blocks.size(); ++b) {
    const auto [first, end] = blocks[b];
    const bool last = b + 1 == blocks.size();
    if (!last) {
      show_status_text(text.status_start + std::to_string(first) + "/" + std::to_string(end) + "\" of " +
                       std::to_string(n) + ".");
    }
    // The last block's line names the end of a full block.
    debug_write(text.log_start + std::to_string(first) + " to " + std::to_string(last ? first + kBlockSize : end) +
                ".");
    int status = NoRequest;
    std::vector<TBlockSender::TKept> kept;
    TBlockDelivery delivery = RunBlock(kind, first, end, status, kept);
    if (delivery != TBlockDelivery::Delivered) {
      pass_failed_ = true;
      KeepBlock(kind, first, end, delivery, status);
    } else {
      pass_delivered_ = true;
      // Items of a delivered block whose own further request failed.
      std::set<int32_t> again;
      for (const TBlockSender::TKept& k : kept) {
        if (k.Entry < first || k.Entry >= end || k.Delivery == TBlockDelivery::Delivered) continue;
        pass_failed_ = true;
        again.insert(k.Entry);
        KeepBlock(kind, k.Entry, k.Entry + 1, k.Delivery, k.Status);
      }
      // The rest was answered: confirmed, or refused with an alert line.
      const std::vector<TEntryId>& entries = kind_lists_[static_cast<size_t>(kind)].entries;
      for (int32_t i = first; i < end; ++i)
        if (!again.contains(i)) Done(entries[static_cast<size_t>(i)]);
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
    TTaken t = list.taken[static_cast<size_t>(i)];
    if (delivery == TBlockDelivery::Refused) ++t.refusals;
    if (delivery == TBlockDelivery::Undelivered && FailedAtTheServer(status)) ++t.failures;
    ComPtr<IMessage> item = open_store_message(Store.get(), entry);
    std::string key = item ? get_entryid_hex(item.get()) : binary_to_hex_text(entry);
    std::string subject;
    if (item) get_string_prop(item.get(), PR_SUBJECT, subject);
    if (subject.empty()) subject = key;
    if (t.refusals >= kRefusalsBeforeDrop) {
      // Refused again and again: the user learns of it, and the block no
      // longer holds the queue.
      AddRefusedAlert(TextOf(kind).alert_kind, subject, std::to_string(status),
                      "the server refused the request " + std::to_string(kRefusalsBeforeDrop) + " times");
      Done(entry);
      continue;
    }
    if (t.failures >= kFailuresBeforeAlert && !t.alerted) {
      // It goes on waiting (the change is not dropped), tried again at the
      // longest wait; the user is told once.
      t.alerted = true;
      AddAlertLine(std::string("The ") + TextOf(kind).alert_kind + " \"" + subject + "\" could not be sent: " +
                   FailureText(status) + "; it is tried again every " +
                   std::to_string(std::chrono::duration_cast<std::chrono::minutes>(kLongestRetryWait).count()) +
                   " minutes.");
    }
    std::string folder;
    MapiBuffer<SPropValue> parent;
    if (item && get_prop(item.get(), PR_PARENT_ENTRYID, parent) && parent->ulPropTag == PR_PARENT_ENTRYID)
      folder = binary_to_hex_text(parent->Value.bin);
    t.entry = entry;
    t.retry = true;
    waiting_.push_back({std::move(t), std::move(key), kind, std::move(folder), {}});
  }
}

void Threadmessages::AgreeEcho(IMessage* item, const TEntryId& entry) {
  if (!record_) return;
  std::string object_id;
  if (!get_named_string(item, NamedProps::kObjectId, object_id) || object_id.empty()) return;
  std::string message_class;
  get_string_prop(item, PR_MESSAGE_CLASS, message_class);
  MapiBuffer<SPropValue> parent_id;
  if (!get_prop(item, PR_PARENT_ENTRYID, parent_id)) return;
  // One folder holds many echoes of one fetch: its id is read once a pass.
  const std::string parent_key = binary_to_hex_text(parent_id->Value.bin);
  auto known = folder_ids_.find(parent_key);
  if (known == folder_ids_.end()) {
    std::string folder_id;
    if (ComPtr<IMAPIFolder> parent = open_folder_entry(Store.get(), parent_id->Value.bin, MAPI_BEST_ACCESS))
      get_named_string(parent.get(), NamedProps::kObjectId, folder_id);
    known = folder_ids_.emplace(parent_key, std::move(folder_id)).first;
  }
  if (known->second.empty()) return;
  agreed_.push_back({entry, std::move(object_id), std::move(message_class), known->second});
}

void Threadmessages::FlushRecord() {
  folder_ids_.clear();
  if (record_) {
    // One write for the whole pass. An entry still kept for another attempt
    // stays recorded, with its attempts and when it is due.
    TDurableRecord::TGroup group(record_.get());
    std::set<TEntryId> kept;
    for (const TWaiting& w : waiting_) kept.insert(w.taken.entry);
    std::erase_if(done_, [&](const TEntryId& e) { return kept.contains(e); });
    record_->Remove(TPendingKind::Message, done_, record_mark_);
    record_->AgreeItems(agreed_);
    if (pass_failed_) {
      for (const TWaiting& w : waiting_) {
        const int64_t due =
            std::chrono::duration_cast<std::chrono::milliseconds>(w.due.time_since_epoch()).count();
        record_->Retry(TPendingKind::Message, w.taken.entry, w.taken.refusals + w.taken.failures, due);
      }
    }
  }
  done_.clear();
  agreed_.clear();
  record_.reset();
}
