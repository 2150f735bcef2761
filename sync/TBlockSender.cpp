#include "sync/TBlockSender.h"

#include <exception>
#include <utility>

#include "core/TWininet.h"
#include "core/Unit_debugging.h"
#include "core/items/TAttachment.h"
#include "core/mapi/Unit_Mapi.h"
#include "core/mapi/named_props.h"
#include "sync/durable_record.h"
#include "sync/thread_folder_element_retrieve.h"
#include "platform/common/clock.h"
#include "platform/common/text.h"
#include "core/TxmlParserMS.h"
#include "platform/common/streams.h"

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
  const std::string_view servlet = path.substr(0, path.rfind('/'));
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
    if (record) {
      // A creation whose earlier sending has no known outcome: sent again
      // only when the server did not make it.
      std::optional<TPending> pending = record->Find(TPendingKind::Message, entry);
      if (pending && pending->SentAt > 0 && get_named_text(item.get(), NamedProps::kObjectId).empty()) {
        try {
          const TAdoption adoption = AdoptSentCreation(kind, item.get(), pending->SentAt, pending->Sent, servlet);
          if (adoption == TAdoption::Taken) continue;
          if (adoption == TAdoption::TakenSendChange) debug_write(tag + " It goes again as a change of that object.");
        } catch (const std::exception& e) {
          debug_write(tag + " The folder could not be looked up (" + e.what() + "); the item waits.");
          KeepForAnotherAttempt(i, lookup_status_);
          continue;
        }
      }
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
  if (record) {
    // Recorded before the request leaves: a creation whose answer is lost
    // (or the host dies meanwhile) is looked up before it goes again.
    std::vector<std::pair<TEntryId, std::string>> sent;
    for (const TChangeSet& set : body.Sets())
      if (set.Answered && !set.ClientId.empty()) sent.emplace_back(set.EntryId, set.Sent);
    record->MarkSent(TPendingKind::Message, sent, cvplatform::WallClockUnixMs());
  }
  debug_write(tag + " " + lines.preparing);
  std::string answer;
  const int status = SendChangeRequest(path, body.Text(), answer);
  RecordStatus(status);
  debug_write(tag + " " + lines.answered + std::to_string(status));
  if (status != 207) return;
  const TChangeWalk walk = WalkChangeAnswer(answer, body, Store.get(), kind);
  if (walk.Unreadable) {
    // Nothing confirmed: the block goes again, as after an answer that
    // broke off.
    RecordStatus(TWininet::AnswerIncomplete);
    attachment_items_.clear();
    return;
  }
  for (size_t entry : walk.Unconfirmed) KeepForAnotherAttempt(static_cast<int32_t>(entry), TWininet::AnswerIncomplete);
  // Accepted items with attachments, or with server ids of attachments
  // removed here, go to the attachment sender.
  for (TEntryId& entry : attachment_items_) AttachmentSendQueue.Add(std::move(entry));
  attachment_items_.clear();
}

// --- creations with an unknown outcome -------------------------------------------

struct TBlockSender::TLookedUp {
  // The folder's answer, read one response at a time; none when empty.
  std::unique_ptr<TTempFileStream> answer;
};

namespace {

std::string PropText(const TxmlNode& prop, const std::string& name) {
  const TxmlNode* child = prop.FindChild(name);
  return child ? child->Text : std::string();
}

}  // namespace

TBlockSender::TAdoption TBlockSender::AdoptSentCreation(TChangeKind& kind, IMessage* item, int64_t sent_at,
                                                       const std::string& sent, std::string_view servlet) {
  const std::string tag(kind.Tag());
  MapiBuffer<SPropValue> parent_id;
  if (!get_prop(item, PR_PARENT_ENTRYID, parent_id) || parent_id->ulPropTag != PR_PARENT_ENTRYID) return TAdoption::NotFound;
  ComPtr<IMAPIFolder> folder = open_folder_entry(Store.get(), parent_id->Value.bin, MAPI_BEST_ACCESS);
  const std::string folder_id = folder ? get_named_text(folder.get(), NamedProps::kObjectId) : std::string();
  if (!IsDecimalId(folder_id)) return TAdoption::NotFound;
  std::shared_ptr<TLookedUp>& looked = looked_up_[folder_id];
  if (!looked) {
    const int64_t since = std::max<int64_t>(sent_at - kSentClockLeewayMs, 0);
    TFetchAnswer answer;
    lookup_status_ = SendFetchRequest(
        servlet, thread_folder_element_retrieve::FetchRequestBody(std::to_string(since), folder_id), answer);
    debug_write(tag + " Looked up folder " + folder_id + " for creations sent before: " +
                std::to_string(lookup_status_));
    if (lookup_status_ != 207 || !answer.body) {
      looked_up_.erase(folder_id);
      throw std::runtime_error("status " + std::to_string(lookup_status_));
    }
    looked = std::make_shared<TLookedUp>();
    if (answer.body->Size() > 0) {
      if (!answer.check.accepted) {
        looked_up_.erase(folder_id);
        throw std::runtime_error("the answer is not readable");
      }
      looked->answer = std::move(answer.body);
    }
  }
  if (!looked->answer) return TAdoption::NotFound;
  // What the set carried, without its folder and identity parts.
  std::map<std::string, std::string> fields = SentSetFields(sent);
  for (const char* part : {"cv:folder_id", "cv:client_id", "cv:object_id"}) fields.erase(part);
  const std::string user = UserName.Get();
  TxmlParserMS parser;
  parser.BeginParts(*looked->answer);
  while (std::unique_ptr<TxmlNode> part = parser.NextPart()) {
    const TxmlNode& response = *part->Child(1);
    const TxmlNode* propstat = response.FindChild("D:propstat");
    const TxmlNode* prop = propstat ? propstat->FindChild("D:prop") : nullptr;
    if (!prop) continue;
    const std::string id = PropText(*prop, "cv:object_id");
    if (!IsDecimalId(id) || adopted_.contains(id)) continue;
    if (cvplatform::SameTextIgnoringCase(PropText(*prop, "cv:object_status"), "delete")) continue;
    if (!cvplatform::SameTextIgnoringCase(PropText(*prop, "cv:created_by"), user)) continue;
    const std::string created = PropText(*prop, "cv:creation_date");
    if (!IsDecimalId(created) || created.size() > 18 || std::stoll(created) < sent_at - kSentClockLeewayMs) continue;
    // Fields the server answers with must be the ones sent; those it leaves
    // out or empty are not compared.
    bool same = true;
    for (const auto& [name, value] : fields) {
      const std::string there = PropText(*prop, name);
      if (!there.empty() && there != value) {
        same = false;
        break;
      }
    }
    if (!same) continue;
    // One server object for one item: one some local item holds already is
    // not this one.
    if (find_message_by_named_string(folder.get(), NamedProps::kObjectId, id)) continue;
    adopted_.insert(id);
    if (FAILED(set_named_string(item, NamedProps::kObjectId, id))) return TAdoption::NotFound;
    const bool send_change = kind.Adopted(*prop, item);
    if (FAILED(item->SaveChanges(KEEP_OPEN_READWRITE))) return TAdoption::NotFound;
    bypass_messages.Add(get_entryid_hex(item), get_change_stamp(item));
    debug_write(tag + " The server made object " + id + " from the earlier sending; it is not sent again.");
    // What the creation's answer would have started: its attachments.
    if (QueueForAttachments(item, tag)) {
      MapiBuffer<SPropValue> eid;
      if (get_prop(item, PR_ENTRYID, eid))
        QueueAttachmentWork(TEntryId(reinterpret_cast<const char*>(eid->Value.bin.lpb), eid->Value.bin.cb));
    }
    if (std::shared_ptr<TDurableRecord> record = CurrentRecord()) {
      MapiBuffer<SPropValue> eid;
      if (get_prop(item, PR_ENTRYID, eid)) {
        const TEntryId entry(reinterpret_cast<const char*>(eid->Value.bin.lpb), eid->Value.bin.cb);
        std::string message_class;
        get_string_prop(item, PR_MESSAGE_CLASS, message_class);
        TDurableRecord::TGroup group(record.get());
        record->ClearSent(TPendingKind::Message, entry);
        record->AgreeItem({entry, id, message_class, folder_id});
      }
    }
    return send_change ? TAdoption::TakenSendChange : TAdoption::Taken;
  }
  debug_write(tag + " Nothing on the server matches the earlier sending; the item goes again.");
  return TAdoption::NotFound;
}
