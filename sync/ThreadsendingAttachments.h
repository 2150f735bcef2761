// The attachment sender: sends the attachments of items the server accepted.
//
// The appointment, task and contact senders queue every accepted item that
// has attachments, or still lists attachment ids in its `Attachments`, on
// AttachmentSendQueue. Every wake this worker takes the queue and, per item:
// uploads each attachment whose data differ from what was last sent (PUT of
// the data in 8192-byte pieces), deletes on the server each attachment the
// item no longer holds (DELETE), and keeps the item's `Attachments`: the
// server ids of its attachments, joined by CR LF, plus the ids whose
// deletion has not gone through yet.
//
// An attachment counts as sent (its digest is stored) only once the server
// took it; an id leaves `Attachments` only once its deletion went through.
// An item whose requests did not reach the server, or that the server could
// not take for now, is tried again after a wait that doubles up to five
// minutes; a refusal adds an alert line and waits for the item's next change.
// The items of a wake are recorded as sending (when, to which target, and
// the names of their attachments) in the durable record before their
// uploads leave: the first few in one write before the first upload, the
// others in a few larger writes while earlier items' requests travel. When
// an upload's outcome stays unknown (no answer, a 5xx, an answer that names
// no id, or the host died), the target's attachments are listed before it
// goes again, and a new one made since with one of those names and the same
// data is taken as it: nothing is sent. The items' saves of what the server
// took reach the disk together at the end of the wake, and only then are
// those records cleared.
//
// While one item's requests travel, a thread of the sender's writes the
// item before into the store, reads the small data of the next item's
// attachments with their digests, and records later items as sending; the
// item takes the data at its turn only when nobody saved it since.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/items/TAttachment.h"
#include "platform/common/streams.h"
#include "sync/TWorkerThread.h"

struct TPending;
class TDurableRecord;

class ThreadsendingAttachments : public TWorkerThread {
 public:
  // Waits before another attempt at items whose requests did not get
  // through: the first, doubled after every failed attempt up to the last.
  static constexpr std::chrono::milliseconds kFirstRetryWait{2000};
  static constexpr std::chrono::milliseconds kLongestRetryWait{300000};

  ThreadsendingAttachments(int32_t Interval, TURLInfo Info, std::string Profile);
  ~ThreadsendingAttachments() override;

  // What the multistatus answer of an upload says.
  struct TUploadAnswer {
    std::string Href;          // the attachment's server id (accepted)
    std::string LastModified;  // the server's modification time; empty when not given
    std::string Status;        // D:propstat/D:status
    std::string Description;   // D:propstat/D:responsedescription (refused)
    bool Parsed = false;       // the answer held a response with href and status
    // Accepted with a server id that is a decimal number.
    bool Accepted() const;
  };
  // Walks the answer of a PUT: the first response's href, status, and
  // cv:last_modified (accepted) or description (refused). Logs
  // "[satt] Response for 1 is ..." ; Parsed false when the answer is empty,
  // not well-formed or lacks href or status.
  static TUploadAnswer ParseUploadResponse(std::string_view answer);

 protected:
  void Cycle() override;
  // Saves the item after the pass wrote into it, with its echo key unless
  // it changed since `read_stamp` (SaveWithEchoKey); tests make it fail.
  virtual HRESULT SaveItem(IMessage* item, const std::string& read_stamp);

 private:
  struct TItemPass;
  // An attachment the server took, by its number in the item.
  struct TSentAttachment {
    ULONG number = 0;
    std::string id;
    std::string last_modified;
    std::string digest;
    bool kept = false;  // taken from an earlier attempt whose write failed
  };
  // The name of a kept upload below its item in the durable record.
  static std::string UploadPart(const TSentAttachment& sent);
  // An item recorded as sending by this wake: what the record holds, and
  // when it was written.
  struct TMarked {
    std::string text;
    int64_t at = 0;
  };
  // The items whose earlier sending's outcome stayed unknown: they keep
  // that record, so that its uploads are looked up.
  static std::set<TEntryId> EarlierSendings(TDurableRecord& record);
  // What an item's record as sending holds; nullopt when the item does not
  // open or cannot carry attachments on the server.
  std::optional<std::string> SendingOf(const TEntryId& entry);
  // Records a group of items as sending, in one write; those written.
  static std::vector<std::pair<TEntryId, TMarked>> MarkGroup(
      TDurableRecord& record, const std::vector<std::pair<TEntryId, std::string>>& sending);
  // Records the items as sending, in one write, but for those in earlier.
  void MarkItems(TDurableRecord& record, const std::vector<TEntryId>& entries, const std::set<TEntryId>& earlier);
  // A wake records its first items as sending before the first upload; the
  // side thread records the others in groups four times larger each, every
  // group before its first item's turn.
  static constexpr size_t kFirstMarkGroup = 8;
  // What an item's record as sending holds: its target, module, and the
  // names its attachments travel under.
  static std::string SendingText(IMessage* item, const std::string& item_id, const std::string& module);
  // An item's small attachment data as read ahead of its turn, and its
  // change stamp then (empty when it was not read).
  struct TItemRead {
    TEntryId entry;
    std::string stamp;
    std::vector<TAttachment::TReadAhead> ahead;
  };
  class TSideThread;
  struct TFinishing;
  // The handling of one item's requests, with its data as read ahead when
  // the item was not saved since; what its write needs, unless nothing is
  // written (FinishItem).
  std::optional<TFinishing> SendItem(const TEntryId& entry, TItemRead read);
  // The end of an item's handling: its write (WriteItem) and what the
  // durable record keeps of it. Touches no state of the wake, so that it
  // can run beside the next item's requests: what it leaves for the end of
  // the wake stays in `finishing` (KeepResults).
  void FinishItem(TFinishing& finishing);
  // Called when a request of the current item leaves (and after the item
  // when none did), once per item: the side thread writes the item before
  // it and reads the next item while the request travels, not while the
  // sender reads the current item from the store.
  void StartSideWork();
  // Writes the results of the pass into the item: the sent attachments'
  // ids, stamps and digests, and `Attachments` := ids (deleted when empty),
  // then saves it and adds its echo key. Only when anything changes. The
  // item as the pass read it (taken from pass.item) is written when nobody
  // saved it since; otherwise the item is opened afresh. False when the
  // item could not be saved.
  bool WriteItem(const TEntryId& entry, TItemPass& pass, const std::vector<std::string>& ids);
  // The upload of the current attachment of pass.attachments that the
  // server took before (in this session, or as the durable record keeps
  // it) but that could not be written into the item; null when there is
  // none or the data changed since.
  const TSentAttachment* UnsavedUpload(const TEntryId& entry, TItemPass& pass);
  // The current attachment of pass.attachments as an upload (number and
  // digest); nullopt when it has no number.
  static std::optional<TSentAttachment> CurrentUpload(TItemPass& pass);
  // The upload of the current attachment: an earlier sending of the same
  // data whose outcome stayed unknown (as the durable record keeps it) is
  // looked up first, and taken when the server made it; else recorded as
  // sent, then Upload. Without a durable record only Upload.
  void SendUpload(const TEntryId& entry, TItemPass& pass, const std::string& file_name, std::string& id);
  // Lists the target's attachments (the item fetch of its folder since the
  // sending) and takes a new one the item does not know, of a name sent,
  // whose data are those of `wanted` (size and digest, fetched): its id goes
  // into pass.sent and id; true then. Throws when the server cannot be
  // asked.
  bool TakeEarlierUpload(TItemPass& pass, const TSentAttachment& wanted, const TPending& pending, std::string& id);
  // One upload of the current attachment of pass.attachments; id becomes
  // the server's id once the server took it.
  void Upload(TItemPass& pass, const std::string& file_name, std::string& id);
  // One deletion; true when the server no longer holds the attachment.
  bool Delete(TItemPass& pass, const std::string& id);
  // One request with the attachment header lines; the credentials are read
  // afresh before it (NoRequest when one is missing).
  int SendAttachmentRequest(TStream* body, int64_t length, const std::string& file_name,
                            const std::string& target_id, const std::string& module, const std::string& object_id,
                            std::string& answer);

  // Uploads the server took whose results could not be written into their
  // item yet, by the item's entry id (also kept in the durable record): the
  // next attempt writes them without uploading the data again (which would
  // leave another copy on the server).
  std::map<TEntryId, std::vector<TSentAttachment>> unsaved_;
  // The data of the attachment being handled when they are small, read once
  // for both the digest and the upload; the buffer is reused by every item
  // of a cycle.
  TMemoryStream kept_data_;
  // The durable record's entries a cycle settled, removed together at its
  // end (one write for the cycle): an item all of whose work is done, up to
  // the record's mark when it was (part empty), or one upload's marker. A
  // crash before leaves them: the next start looks the uploads up and
  // finds them written into their items.
  struct TSettled {
    std::shared_ptr<TDurableRecord> record;
    TEntryId entry;
    std::string part;
    uint64_t mark = 0;
  };
  std::vector<TSettled> settled_;
  // The items this wake recorded as sending before their turn; and the
  // items whose every upload's outcome is known, whose record as sending is
  // cleared at the end of the wake.
  std::map<TEntryId, TMarked> marked_;
  std::vector<TEntryId> known_;
  // Removes what settled_ lists and clears the records of known_.
  void RemoveSettled();
  // An item whose requests are done: the ids its `Attachments` gets, and
  // what its write leaves for the end of the wake.
  struct TFinishing {
    TEntryId entry;
    std::unique_ptr<TItemPass> pass;
    std::vector<std::string> ids;
    std::vector<TSentAttachment> unsaved;  // taken by the server, not written
    std::vector<TSettled> settled;
    bool known = false;  // every upload's outcome is known
    bool again = false;  // tried again later
  };
  // Takes what an item's write left into the wake's state; again_ gets the
  // item when it is tried again later.
  void KeepResults(TFinishing& finishing);
  // The wake's side thread (none when it could not be started), the item
  // waiting to be written, whether the current item started the side work,
  // and the items to be tried again later.
  std::unique_ptr<TSideThread> side_;
  std::optional<TFinishing> finishing_;
  bool side_work_started_ = false;
  std::vector<TEntryId> again_;
  // Items kept for a later attempt, and when it is due (wall clock).
  std::vector<TEntryId> waiting_;
  std::chrono::system_clock::time_point next_attempt_{};
  std::chrono::milliseconds retry_wait_ = kFirstRetryWait;
};
