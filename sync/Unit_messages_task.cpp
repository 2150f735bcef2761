#include "sync/Unit_messages_task.h"

#include <algorithm>
#include <utility>

#include "core/Unit_debugging.h"
#include "core/items/TLibOlTask.h"
#include "core/mapi/Unit_Mapi.h"

ThreadTask::ThreadTask(const std::vector<TEntryId>& list, TURLInfo info, std::string profile, int32_t start,
                       int32_t end)
    : TBlockSender(list, std::move(info), std::move(profile), start, end, nullptr) {}

std::string_view ThreadTask::Tag() const { return TagTask; }

void ThreadTask::WriteFields(TLibOlTask& task, TChangeBody& body) {
  std::string value;
  task.GetTitle(value);
  if (!value.empty()) debug_write("[ipm.task] Sending item with title=\"" + value + "\"");
  body.Field("title", value);
  task.GetBillingInformation(value);
  body.Field("billing_information", value);
  task.GetTripMeter(value);
  body.Field("trip_meter", value);
  task.GetCompanies(value);
  body.Field("companies", value);
  // Each participant with the answer it gave, and the groups, so that an
  // edit here changes neither on the server.
  const std::vector<TTaskParticipant> participants = task.GetParticipantList();
  if (participants.empty()) {
    body.Raw("<cv:participants/>");
  } else {
    std::string xml = "<cv:participants>";
    for (const TTaskParticipant& p : participants) {
      if (p.group)
        xml += "<cv:group>" + XmlEscape(p.id) + "</cv:group>";
      else
        xml += "<cv:user cv:confirm=\"" + XmlEscape(p.confirm) + "\">" + XmlEscape(p.id) + "</cv:user>";
    }
    xml += "</cv:participants><cv:notify_participants>false</cv:notify_participants>";
    body.Raw(xml);
  }
  task.GetNote(value);
  body.Field("note", value);
  task.GetStartDate(value);
  body.Field("start_date", value);
  task.GetEndDate(value);
  body.Field("end_date", value);
  task.GetPriority(value);
  body.Field("priority", value);
  task.GetCategories(value);
  std::replace(value.begin(), value.end(), ';', ',');
  body.Field("categories", value);
  task.GetPercentComplete(value);
  body.Field("percent_complete", value);
  task.GetStatus(value);
  body.Field("status", value);
  task.GetAlarm(value);
  body.Field("alarm", value);
}

void ThreadTask::SendBlock() {
  if (!Store) return;
  debug_write("[ipm.task] -----------------");
  debug_write("[ipm.task] Traversing Tasks.");
  TChangeBody body;
  for (int32_t i = Start; i < End; ++i) {
    ComPtr<IMessage> item = open_store_message(Store.get(), List[static_cast<size_t>(i)]);
    if (!item) continue;  // gone since the dispatcher looked: left out, the pairing follows the sets
    TItemSet ids;
    if (!body.BeginItemSet(Store.get(), item.get(), std::to_string(i), ids, Tag(), static_cast<size_t>(i)))
      continue;
    if (!ids.Deletion()) {
      TLibOlTask task;
      task.Attach(item.get());
      WriteFields(task, body);
    }
    body.EndItemSet();
    debug_write(ids.ObjectId.empty() ? "[ipm.task] This one was a new one." : "[ipm.task] This one was a modified one.");
  }
  if (body.Empty()) {
    NothingToSend();
    return;
  }
  debug_write("[ipm.task] Preparing to send.");
  std::string answer;
  const int status = SendChangeRequest(kTasksChangePath, body.Text(), answer);
  RecordStatus(status);
  debug_write("[ipm.task] Response." + std::to_string(status));
  if (status != 207) return;
  WalkChangeAnswer(answer, body, Store.get(), *this);
  for (TEntryId& entry : attachment_items_) AttachmentSendQueue.Add(std::move(entry));
  attachment_items_.clear();
}

bool ThreadTask::AmendAccepted(const TChangeResponse&, IMAPIProp* object) {
  ComPtr<IMessage> message;
  if (FAILED(object->QueryInterface(IID_IMessage, reinterpret_cast<void**>(message.put()))) || !message) return false;
  TLibOlTask task;
  task.Attach(message.get());
  return task.NormalizeAssignment();
}

void ThreadTask::WriteBack(const TChangeResponse& response, IMAPIProp* object, bool) {
  if (QueueForAttachments(object, Tag())) attachment_items_.push_back(response.Set->EntryId);
}
