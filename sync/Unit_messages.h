// The change dispatcher: takes the items the user changed off
// MessageChangeQueue, drops duplicates, echoes of the add-in's own writes and
// items the server cannot take, sorts the rest by kind and sends them in
// blocks of at most 50, one block sender at a time, each waited for, all
// under ItemSyncLock. A block the server did not take is kept and tried again
// later (see Cycle).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sync/TBlockSender.h"
#include "sync/TWorkerThread.h"
#include "sync/durable_record.h"

// The kinds of items the dispatcher sends, in the order it sends them.
enum class TSendKind : uint8_t { Appointment, Task, Contact, DistList };
inline constexpr size_t kSendKindCount = 4;

// Starts the sender of one block: (kind list, request record, profile,
// first entry, entry after the last). The sender runs on its own thread; the
// dispatcher joins it.
using TBlockSenderStart = std::function<std::shared_ptr<TBlockSender>(
    TSendKind kind, const std::vector<TEntryId>& list, const TURLInfo& info, const std::string& profile,
    int32_t start, int32_t end)>;

class Threadmessages : public TWorkerThread {
 public:
  // Items per block sender.
  static constexpr int32_t kBlockSize = 50;
  // Waits between attempts at a block the server did not take: the first,
  // doubled after every failed attempt up to the last.
  static constexpr std::chrono::milliseconds kFirstRetryWait{2000};
  static constexpr std::chrono::milliseconds kLongestRetryWait{300000};
  // A block the server refuses this many times is dropped (alert lines).
  static constexpr int kRefusalsBeforeDrop = 3;
  // Items of a block that reached the server but failed there (a 5xx, a
  // broken answer) this many times go again one item per request, so that
  // one failing item holds back only itself.
  static constexpr int kFailuresBeforeSingle = 2;
  // An item still failing after this many attempts gets one alert line and
  // is tried again at the longest wait.
  static constexpr int kFailuresBeforeAlert = 3;
  // How long an item's notifications are still taken for the echo of the
  // add-in's write whose key was taken, while the item stays unchanged.
  static constexpr std::chrono::minutes kEchoMemory{10};

  Threadmessages(int32_t Interval, TURLInfo Info, std::string Profile);
  ~Threadmessages() override;

  // The sender the dispatcher starts for a block of each kind.
  static std::shared_ptr<TBlockSender> StartSender(TSendKind kind, const std::vector<TEntryId>& list,
                                                   const TURLInfo& info, const std::string& profile, int32_t start,
                                                   int32_t end);

 protected:
  // One wake: passes under ItemSyncLock, repeated at once while echo keys
  // are left and the previous pass took entries off the queue.
  void Cycle() override;

  // How block senders start (tests start their own).
  TBlockSenderStart SenderStart = &Threadmessages::StartSender;

 private:
  // An entry taken for this pass; `retry` entries were kept from an earlier
  // pass whose block the server did not take.
  struct TTaken {
    TEntryId entry;
    bool retry = false;
    int refusals = 0;  // attempts the server refused
    int failures = 0;  // attempts that reached the server and failed there
    bool alerted = false;  // the user was told that the item could not be sent
    // Deleted outright: the kind it had (an index into the kinds), from the
    // durable record; -1 for an item that opens.
    int gone_kind = -1;
  };
  // An entry kept for a later attempt: what it carries, the folder it lies
  // in (entry-id text; the folder's fetch waits for it) and when it is due.
  struct TWaiting {
    TTaken taken;
    std::string key;
    TSendKind kind;
    std::string folder;
    std::chrono::system_clock::time_point due{};
  };
  // Where an entry goes among the blocks of its kind: new changes, kept ones,
  // and those that failed at the server too often to share a block.
  static constexpr int kGroupNew = 0, kGroupKept = 1, kGroupAlone = 2;
  static int GroupOf(const TTaken& t) {
    if (t.failures >= kFailuresBeforeSingle) return kGroupAlone;
    return t.retry || t.failures > 0 ? kGroupKept : kGroupNew;
  }
  // The list of one kind for this pass: the entries the senders read, and
  // beside each what it carries.
  struct TKindList {
    std::vector<TEntryId> entries;
    std::vector<TTaken> taken;
  };

  // One pass; the number of entries it took off the queue.
  size_t Pass();
  // First filter: duplicates, echoes, items without a subject.
  std::vector<TTaken*> FilterChanged(std::vector<TTaken>& taken);
  // Second filter: the kind and the folder; fills the kind lists, new
  // changes before kept ones, kept ones by how often they failed.
  void SortByKind(const std::vector<TTaken*>& candidates);
  // Sends every kind list, block by block; keeps what the server did not take.
  void SendKinds();
  void SendKind(TSendKind kind);
  // Runs one block sender and waits for it; its delivery, and the items it
  // kept for another attempt.
  TBlockDelivery RunBlock(TSendKind kind, int32_t first, int32_t end, int& status,
                          std::vector<TBlockSender::TKept>& kept);
  // Keeps or drops the entries [first, end) of a block that was not delivered.
  void KeepBlock(TSendKind kind, int32_t first, int32_t end, TBlockDelivery delivery, int status);
  // The blocks [first, end) of a kind list: new changes in blocks of
  // kBlockSize, kept ones apart from them, items that failed often alone.
  std::vector<std::pair<int32_t, int32_t>> BlocksOf(const TKindList& list) const;
  // Tells the queue which folders' fetches wait for kept entries.
  void HoldFolders();
  // Opens an entry on the dispatcher's store; null when it does not open.
  ComPtr<IMessage> OpenItem(const TEntryId& entry, const char* error_line);
  // Whether a new notification of the item (key: its entry-id text) is the
  // echo of a write of the add-in's own: the item still has the change
  // stamp that write left. Takes the item's echo key.
  bool IsEcho(IMessage* item, const std::string& key, const std::string& subject);
  // Lets go of echoes taken longer ago than kEchoMemory.
  void ForgetOldEchoes();
  // The durable record: entries done with (sent, refused, or not to be
  // sent) leave it at the end of the pass; the agreed states of echoes are
  // written there in one go.
  void Done(const TEntryId& entry) { done_.push_back(entry); }
  void AgreeEcho(IMessage* item, const TEntryId& entry);
  void FlushRecord();

  // An echo taken: the item's stamp after the add-in's write, and when.
  struct TEcho {
    std::string stamp;
    std::chrono::system_clock::time_point at;
  };

  TKindList kind_lists_[kSendKindCount];
  // Echoes taken, by entry-id text, for the further notifications of the
  // same writes.
  std::map<std::string, TEcho> echoed_;
  std::vector<TWaiting> waiting_;
  // The wait before the next attempt at entries kept in this pass (wall
  // clock): doubled by every pass that delivered nothing, back to the first
  // after a pass that delivered a block.
  std::chrono::milliseconds retry_wait_ = kFirstRetryWait;
  // Blocks attempted and failed, and delivered, in this pass.
  bool pass_failed_ = false;
  bool pass_delivered_ = false;
  bool holding_ = false;
  // This pass's view of the durable record (null: none).
  std::shared_ptr<TDurableRecord> record_;
  uint64_t record_mark_ = 0;
  std::vector<TEntryId> done_;
  std::vector<TAgreedItem> agreed_;
  std::map<std::string, std::string> folder_ids_;
};
