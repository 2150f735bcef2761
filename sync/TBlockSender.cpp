#include "sync/TBlockSender.h"

#include <exception>
#include <utility>

#include "core/TWininet.h"
#include "core/Unit_debugging.h"
#include "core/items/TAttachment.h"
#include "core/mapi/Unit_Mapi.h"
#include "core/mapi/named_props.h"
#include "sync/durable_record.h"

TBlockDelivery ClassifyBlockStatus(int status) {
  if (status == 207) return TBlockDelivery::Delivered;
  // The way or the server's side: try again later.
  if (status <= TWorkerThread::NoRequest || status == 401 || status == 408 || status == 429 ||
      (status >= 500 && status <= 599))
    return TBlockDelivery::Undelivered;
  return TBlockDelivery::Refused;
}

TBlockSender::TBlockSender(const std::vector<TEntryId>& list, TURLInfo info, std::string profile, int32_t start,
                           int32_t end, const char* logon_failed_line)
    : TWorkerThread(std::move(info), std::move(profile), {.LogonFailedLine = logon_failed_line}),
      List(list),
      Start(start),
      End(end) {}

void TBlockSender::RecordStatus(int status) {
  status_ = status;
  sent_ = true;
}

TBlockDelivery TBlockSender::Delivery() const {
  // A sender that failed before its request would fail the same way again:
  // its attempts are counted like refusals, so the block ends with alert
  // lines instead of holding the queue for ever.
  if (failed_ && !sent_) return TBlockDelivery::Refused;
  if (nothing_to_send_ && !sent_) return TBlockDelivery::Delivered;
  return ClassifyBlockStatus(status_);
}

void TBlockSender::Cycle() {
  try {
    SendBlock();
  } catch (const std::exception& e) {
    failed_ = true;
    debug_write(std::string("[smsg] A block sender ended by an error: ") + e.what());
  } catch (...) {
    failed_ = true;
    debug_write("[smsg] A block sender ended by an error.");
  }
}

bool TBlockSender::QueueForAttachments(IMAPIProp* item, std::string_view tag) {
  MapiBuffer<SPropValue> ids;
  const bool listed = get_named_mv_string(item, NamedProps::kAttachments, ids);
  ComPtr<IMessage> message;
  if (FAILED(item->QueryInterface(IID_IMessage, reinterpret_cast<void**>(message.put()))) || !message) return listed;
  TAttachment attachments;
  attachments.Open(message.get());
  const bool has = attachments.HasAttachments();
  if (!has && !listed) return false;
  if (has)
    debug_write(std::string(tag) + " got " + std::to_string(attachments.GetCount()) + " attachments.");
  else
    debug_write(std::string(tag) + " got deprecated attachments.");
  return true;
}

void TBlockSender::SendItemSets(TChangeKind& kind, std::string_view path, const TSendLines& lines,
                                const std::function<void(IMessage*, TChangeBody&)>& fields,
                                const std::function<void(IMessage*, const TItemSet&, TChangeBody&)>& set_written,
                                TClientId client_id) {
  if (!Store) return;
  const std::string tag(kind.Tag());
  std::shared_ptr<TDurableRecord> record = CurrentRecord();
  TChangeBody body;
  for (int32_t i = Start; i < End; ++i) {
    const TEntryId& entry = List[static_cast<size_t>(i)];
    ComPtr<IMessage> item = open_store_message(Store.get(), entry);
    if (!item) {
      // Deleted outright: its deletion, by the id the record kept. Otherwise
      // gone since the dispatcher looked: left out, the pairing follows the
      // sets.
      std::optional<TAgreedItem> agreed = record ? record->FindItem(entry) : std::nullopt;
      if (agreed && body.GoneSet(entry, agreed->ObjectId, static_cast<size_t>(i)))
        debug_write(tag + " Deleting object " + agreed->ObjectId + ", deleted here for good.");
      continue;
    }
    TItemSet ids;
    std::string client = client_id == TClientId::EntryIdText ? get_entryid_hex(item.get()) : std::to_string(i);
    if (!body.BeginItemSet(Store.get(), item.get(), std::move(client), ids, tag, static_cast<size_t>(i))) continue;
    if (!ids.Deletion()) fields(item.get(), body);
    body.EndItemSet();
    if (set_written) set_written(item.get(), ids, body);
  }
  if (body.Empty()) {
    NothingToSend();
    return;
  }
  debug_write(tag + " " + lines.preparing);
  std::string answer;
  const int status = SendChangeRequest(path, body.Text(), answer);
  RecordStatus(status);
  debug_write(tag + " " + lines.answered + std::to_string(status));
  if (status != 207) return;
  if (WalkChangeAnswer(answer, body, Store.get(), kind).Unreadable) {
    // Nothing confirmed: the block goes again, as after an answer that
    // broke off.
    RecordStatus(TWininet::AnswerIncomplete);
    attachment_items_.clear();
    return;
  }
  // Accepted items with attachments, or with server ids of attachments
  // removed here, go to the attachment sender.
  for (TEntryId& entry : attachment_items_) AttachmentSendQueue.Add(std::move(entry));
  attachment_items_.clear();
}
