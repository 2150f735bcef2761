/*
 * Sends a block of changed tasks to the tasks path and completes them once the server has accepted
 * them. SendBlock has SendItemSets call WriteFields for the message of a set. In the answer walk
 * CheckAccepted runs first and may queue attachment work, then AmendAccepted may adjust the
 * assignment before the object is saved.
 */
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
  using F = TTaskFieldId;
  auto plain = [&](std::initializer_list<F> ids) {
    std::string value;
    for (F id : ids) {
      task.GetField(id, value);
      // Outlook separates categories by ";", the server by ",".
      if (id == F::Categories) std::replace(value.begin(), value.end(), ';', ',');
      // The field's enum value is the index into TaskFields, so the table and the enum must keep
      // the same order.
      body.Field(TaskFields[static_cast<size_t>(id)].name, value);
    }
  };
  std::string title;
  task.GetTitle(title);
  if (!title.empty()) debug_write("[ipm.task] Sending item with title=\"" + title + "\"");
  body.Field("title", title);
  plain({F::BillingInformation, F::TripMeter, F::Companies});
  // Each participant with the answer it gave, and the groups, so that an
  // edit here changes neither on the server.
  std::vector<TParticipantElement> participants;
  for (TTaskParticipant& p : task.GetParticipantList()) {
    using K = TParticipantElement::TKind;
    // The strings are moved out of the participant, so nothing may read its id or answer after
    // this loop.
    participants.push_back({p.group ? K::Group : K::User, std::move(p.id), std::move(p.confirm)});
  }
  body.Participants(participants);
  // These fields stand after the participants because the calls here set the order of the elements
  // in the body.
  plain({F::Note, F::StartDate, F::EndDate, F::Priority, F::Categories, F::PercentComplete, F::Status, F::Alarm});
}

void ThreadTask::SendBlock() {
  debug_write("[ipm.task] -----------------");
  debug_write("[ipm.task] Traversing Tasks.");
  SendItemSets(
      *this, kTasksChangePath, {"Preparing to send.", "Response."},
      [](IMessage* item, TChangeBody& body) {
        TLibOlTask task;
        task.Attach(item);
        WriteFields(task, body);
      },
      [](IMessage*, const TItemSet& ids, TChangeBody&) {
        debug_write(ids.ObjectId.empty() ? "[ipm.task] This one was a new one." : "[ipm.task] This one was a modified one.");
      });
}

// True makes the answer walk save the task even when no new object id was written; false asks for
// no save. An object that is not a message gives false.
bool ThreadTask::AmendAccepted(const TChangeResponse&, IMAPIProp* object) {
  ComPtr<IMessage> message;
  if (FAILED(object->QueryInterface(IID_IMessage, reinterpret_cast<void**>(message.put()))) || !message) return false;
  TLibOlTask task;
  task.Attach(message.get());
  return task.NormalizeAssignment();
}

void ThreadTask::CheckAccepted(const TChangeResponse& response, IMAPIProp* object) {
  if (QueueForAttachments(object, Tag())) QueueAttachmentWork(response.Set->EntryId);
}
