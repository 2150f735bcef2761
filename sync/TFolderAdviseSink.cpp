#include "sync/TFolderAdviseSink.h"

#include <string>

#include "core/Unit_GLOBALVARIABLE.h"
#include "core/Unit_debugging.h"
#include "core/mapi/Unit_Mapi.h"
#include "core/mapi/named_props.h"
#include "platform/i18n/i18n.h"
#include "sync/durable_record.h"
#include "sync/folder_state.h"

namespace {

// The event names of the sink's log line; other events are ignored.
const char* EventName(ULONG event) {
  switch (event) {
    case fnevObjectCreated:
      return "fnevObjectCreated";
    case fnevObjectDeleted:
      return "fnevObjectDeleted";
    case fnevObjectModified:
      return "fnevObjectModified";
    case fnevObjectMoved:
      return "fnevObjectMoved";
    case fnevObjectCopied:
      return "fnevObjectCopied";
    default:
      return nullptr;
  }
}

// The add-in's own folders, whose modifications are not sent.
bool IsSpecialFolder(const std::string& name) {
  for (const char* special : kSpecialFolderNames) {
    if (name == cvplatform::i18n::Translate(special)) return true;
  }
  return false;
}

// The object's PR_ENTRYID bytes; false when it has none.
bool ReadEntryId(IMAPIProp* object, TEntryId& entry_id) {
  MapiBuffer<SPropValue> value;
  if (FAILED(HrGetOneProp(object, PR_ENTRYID, value.put())) || !value) return false;
  entry_id.assign(reinterpret_cast<const char*>(value->Value.bin.lpb), value->Value.bin.cb);
  return true;
}

// A PT_STRING8 property, empty when missing.
std::string ReadText(IMAPIProp* object, ULONG tag) {
  MapiBuffer<SPropValue> value;
  if (FAILED(HrGetOneProp(object, tag, value.put())) || !value || !value->Value.lpszA) return {};
  return value->Value.lpszA;
}

// The entry-id text of the object's parent folder; empty when unknown.
std::string ParentText(IMAPIProp* object) {
  MapiBuffer<SPropValue> value;
  if (FAILED(HrGetOneProp(object, PR_PARENT_ENTRYID, value.put())) || !value) return {};
  return binary_to_hex_text(value->Value.bin);
}

// An object deleted outright no longer opens: when it was synchronised, its
// deletion waits to be sent like any other change (the senders find its
// server id in the record).
void QueueDeletedForGood(const OBJECT_NOTIFICATION& obj) {
  std::shared_ptr<TDurableRecord> record = CurrentRecord();
  if (!obj.lpEntryID) return;
  const TEntryId entry(reinterpret_cast<const char*>(obj.lpEntryID), obj.cbEntryID);
  if (obj.ulObjType == MAPI_MESSAGE) {
    if (!record || !record->FindItem(entry) || !record->Record(TPendingKind::Message, entry)) return;
    MessageChangeQueue.Add(entry);
    debug_write("fnevObjectDeleted," + std::to_string(obj.ulObjType) + " - deleted for good.");
  } else if (obj.ulObjType == MAPI_FOLDER) {
    // The folder's agreed state names the server object.
    const std::optional<TFolderAgreed> kept = KeptFolderState(entry);
    if (!kept || kept->ObjectId.empty()) return;
    if (record && !record->Record(TPendingKind::Folder, entry)) return;
    FolderChangeQueue.Add(entry);
  }
}

}  // namespace

HRESULT TFolderAdviseSink::QueryInterface(REFIID riid, void** ppv) {
  return QueryInterfaceFromTable(riid, ppv, {{IID_IMAPIAdviseSink, static_cast<IMAPIAdviseSink*>(this)}});
}

ULONG TFolderAdviseSink::OnNotify(ULONG cNotif, LPNOTIFICATION lpNotifications) {
  if (!lpNotifications) return 0;
  // The changes of the whole batch are recorded in one write, committed
  // before this returns.
  std::shared_ptr<TDurableRecord> record = CurrentRecord();
  TDurableRecord::TGroup group(record.get());
  // Every record of the batch: a store that delivers several at once must
  // not lose the changes after the first.
  for (ULONG i = 0; i < cNotif; ++i) {
    try {
      Handle(lpNotifications[i]);
    } catch (...) {
      // Nothing is raised to the store.
    }
  }
  return 0;
}

void TFolderAdviseSink::Handle(const NOTIFICATION& notification) {
  const char* event = EventName(notification.ulEventType);
  if (!event) return;
  // A copy of the reference: the session stays while this record is handled.
  ComPtr<IMAPISession> session = MapiSession;
  if (!session) return;
  const OBJECT_NOTIFICATION& obj = notification.info.obj;
  if (obj.ulObjType != MAPI_MESSAGE && obj.ulObjType != MAPI_FOLDER) return;

  ULONG type = 0;
  ComPtr<IUnknown> opened;
  if (FAILED(session->OpenEntry(obj.cbEntryID, obj.lpEntryID, nullptr, MAPI_MODIFY | MAPI_DEFERRED_ERRORS, &type,
                                opened.put()))) {
    if (notification.ulEventType == fnevObjectDeleted) QueueDeletedForGood(obj);
    return;
  }
  // Recorded before this handling returns, queued after: a change on the
  // queue is always in the record too.
  std::shared_ptr<TDurableRecord> record = CurrentRecord();
  if (obj.ulObjType == MAPI_MESSAGE) {
    if (!opened) {
      if (notification.ulEventType == fnevObjectDeleted) QueueDeletedForGood(obj);
      debug_write("OpenEntry on FolderAdivise, mess is nil.");
      return;
    }
    auto* message = static_cast<IMAPIProp*>(opened.get());
    std::string subject = ReadText(message, PR_SUBJECT);
    TEntryId entry_id;
    if (!ReadEntryId(message, entry_id)) return;
    // The echo of one of the add-in's own writes (the item as that write
    // left it) is no change to keep: the dispatcher drops it.
    if (record && !bypass_messages.Holds(binary_to_hex_text(static_cast<ULONG>(entry_id.size()),
                                                            reinterpret_cast<const BYTE*>(entry_id.data())),
                                         get_change_stamp(message)))
      record->Record(TPendingKind::Message, entry_id, ParentText(message));
    // The count is taken with the entry; the line is sent after the queue's
    // lock is let go, so a slow debug channel never holds up the queue.
    size_t count = MessageChangeQueue.Add(std::move(entry_id));
    debug_write(std::string(event) + "," + std::to_string(obj.ulObjType) + " - " + subject + " GOT " +
                std::to_string(count));
    return;
  }
  if (!opened) return;
  auto* folder = static_cast<IMAPIFolder*>(opened.get());
  if (IsSpecialFolder(ReadText(folder, PR_DISPLAY_NAME))) return;
  if (notification.ulEventType == fnevObjectCreated) {
    // A new folder is queued by its first modification. A copy of a
    // synchronised folder is created with the original's server ids: they
    // go at once, before any change of the copy or its items is taken for
    // one of the original's, and the copy is sent as a new folder.
    const std::string objectid = get_named_text(folder, NamedProps::kObjectId);
    ComPtr<IMsgStore> store = DefaultStore;
    if (objectid.empty() || !IsCopiedFolder(store.get(), folder, objectid)) return;
    debug_write("Folder \"" + ReadText(folder, PR_DISPLAY_NAME) + "\" is a copy of folder " + objectid +
                ": it becomes a new folder.");
    ForgetServerIds(folder);
  } else if (notification.ulEventType != fnevObjectModified && notification.ulEventType != fnevObjectMoved) {
    return;
  }
  // Modified or moved (into Deleted Items, below another folder): the
  // folder sender decides whether its own state changed.
  TEntryId entry_id;
  if (!ReadEntryId(folder, entry_id)) return;
  if (record) record->Record(TPendingKind::Folder, entry_id, ParentText(folder));
  FolderChangeQueue.Add(std::move(entry_id));
}
