// The frame of the block senders: one pass over the entries Start .. End - 1
// of the dispatcher's list of one kind, on a thread of its own with a MAPI
// logon of its own, and what that pass achieved. The dispatcher creates one
// sender per block, waits until it has ended (joins it) and then reads
// Delivery, so that a block the server did not take is kept for a later
// attempt.
//
//   class ThreadTask : public TBlockSender {
//    public:
//     ThreadTask(const std::vector<TEntryId>& List, TURLInfo Info, std::string Profile, int32_t Start,
//                int32_t End)
//         : TBlockSender(List, std::move(Info), std::move(Profile), Start, End, nullptr) {}
//    protected:
//     void SendBlock() override;  // builds the body, RecordStatus(SendRequest(...)), walks the answer
//   };
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <functional>
#include <map>
#include <memory>
#include <set>

#include "sync/TWorkerThread.h"
#include "sync/change_request.h"

// What became of a block's request.
enum class TBlockDelivery : uint8_t {
  // The server answered with its multistatus: every object of the block has
  // its own answer (accepted, or refused with an alert line).
  Delivered,
  // The request did not reach the server or the server could not take it
  // now: no request made (a credential missing, no logon), no connection, a
  // stall or a broken answer, 401, 408, 429 or a 5xx status. Worth another
  // attempt for as long as the add-in runs.
  Undelivered,
  // The server refused the request itself (any other status), or the
  // sender failed before it could send.
  Refused,
};

// The delivery a request's result stands for (an HTTP status, a negative
// result of the HTTP client, or TWorkerThread::NoRequest).
TBlockDelivery ClassifyBlockStatus(int status);

class TBlockSender : public TWorkerThread {
 public:
  // Read after the sender has ended.
  TBlockDelivery Delivery() const;
  // The result of the block's request (NoRequest when none was made).
  int Status() const { return status_; }
  // An item of a delivered block whose change needs another attempt (a
  // request of its own that followed the block's did not get through): its
  // index in the kind list and what became of that request.
  struct TKept {
    int32_t Entry;
    TBlockDelivery Delivery;
    int Status;  // the result of that request
  };
  const std::vector<TKept>& Kept() const { return kept_; }

 protected:
  // `logon_failed_line`: the line logged when the sender's logon fails
  // (nullptr: none).
  TBlockSender(const std::vector<TEntryId>& List, TURLInfo Info, std::string Profile, int32_t Start, int32_t End,
               const char* logon_failed_line);

  // The pass: builds the body of the block, sends it (recording the result
  // with RecordStatus) and walks the answer. Without a store it sends
  // nothing.
  virtual void SendBlock() = 0;
  // Called with the result of the block's (first) request.
  void RecordStatus(int status);
  // Called when none of the block's items is left to send (all gone or
  // left out): the block is done.
  void NothingToSend() { nothing_to_send_ = true; }
  // The item at `entry` of the kind list goes again with a later attempt
  // (see Kept).
  void KeepForAnotherAttempt(int32_t entry, int status) {
    kept_.push_back({entry, ClassifyBlockStatus(status), status});
  }

  // What the item senders share: one set per item of the block (an item
  // that no longer opens, or whose ids are bad, is left out and the answer
  // paired with the sets written), the kind's field elements by `fields`
  // unless the set is a deletion, `set_written` told of each set after it
  // closed (it may add extra sets of the item to the body); then the
  // request to `path` with the lines "<tag> <preparing>" before it and
  // "<tag> <answered><status>" after it, and the answer walk with `kind` on
  // a 207. The items remembered for the attachment sender go on its queue
  // after the walk. A new item's client id is its index in the kind list,
  // or its entry-id text.
  struct TSendLines {
    const char* preparing;  // "Preparing to send."
    const char* answered;   // "Response="
  };
  enum class TClientId : uint8_t { ListIndex, EntryIdText };
  void SendItemSets(TChangeKind& kind, std::string_view path, const TSendLines& lines,
                    const std::function<void(IMessage*, TChangeBody&)>& fields,
                    const std::function<void(IMessage*, const TItemSet&, TChangeBody&)>& set_written = nullptr,
                    TClientId client_id = TClientId::ListIndex);
  // Remembers an accepted item for the attachment sender (answer walk).
  void QueueAttachmentWork(const TEntryId& entry) { attachment_items_.push_back(entry); }

  // The attachment check of an accepted item: true when it has attachments
  // or still lists server ids of attachments in `Attachments` (removed here,
  // to be deleted on the server), logged under `tag` as "got <k>
  // attachments." or "got deprecated attachments.".
  static bool QueueForAttachments(IMAPIProp* item, std::string_view tag);

  // The dispatcher's list of the kind, read by reference; the block is the
  // entries Start .. End - 1.
  const std::vector<TEntryId>& List;
  const int32_t Start;
  const int32_t End;

 private:
  void Cycle() final;
  // A creation sent before whose outcome stayed unknown (`sent_at`, `sent`:
  // when, and its set): looked up in its folder on the server (fetched once
  // per block from `servlet`). A new object this user made since, with the
  // fields sent, that no local item holds yet is taken as the item: its id
  // is written back, the item's attachments queued and the kind told
  // (Taken: nothing to send; TakenSendChange: it goes as a change of that
  // object). NotFound: send it again. Throws when the folder cannot be
  // looked up.
  enum class TAdoption : uint8_t { NotFound, Taken, TakenSendChange };
  TAdoption AdoptSentCreation(TChangeKind& kind, IMessage* item, int64_t sent_at, const std::string& sent,
                              std::string_view servlet);
  struct TLookedUp;
  std::map<std::string, std::shared_ptr<TLookedUp>> looked_up_;
  std::set<std::string> adopted_;
  int lookup_status_ = NoRequest;

  std::vector<TEntryId> attachment_items_;
  std::vector<TKept> kept_;
  int status_ = NoRequest;
  bool sent_ = false;
  bool nothing_to_send_ = false;
  bool failed_ = false;
};
