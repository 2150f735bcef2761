#include "sync/thread_folder_element_retrieve.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <exception>
#include <optional>
#include <set>
#include <utility>

#include "vocabulary/vocabulary.h"
#include "core/TxmlParserMS.h"
#include "core/Unit_TimeZone.h"
#include "core/Unit_debugging.h"
#include "core/items/ItemProperties.h"
#include "core/items/TLibOlAppointment.h"
#include "core/items/TLibOlContact.h"
#include "core/items/TLibOlTask.h"
#include "core/items/Unit_Distribution.h"
#include "core/mapi/Unit_Mapi.h"
#include "platform/common/text.h"
#include "sync/ApplyAppointmentXml.h"
#include "sync/ApplyContactXml.h"
#include "sync/ApplyDistributionListXml.h"
#include "sync/ApplyTaskXml.h"
#include "sync/FetchAnswer.h"
#include "sync/TAttachmentDownload.h"
#include "sync/change_request.h"
#include "sync/durable_record.h"

namespace {

// The walked response in the tree the answer's reader gives for it.
constexpr int kResponse = 1;

// Buckets of an index beyond the number of items it is made for.
constexpr int32_t kExtraBuckets = 131;

constexpr char kClassContact[] = "ipf.contact";
constexpr char kClassTask[] = "ipf.task";
constexpr char kClassAppointment[] = "ipf.appointment";

void Log(const std::string& line) { debug_write(line); }

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// The PR_ENTRYID bytes of an object; empty when it has none.
TEntryId EntryIdOf(IMAPIProp* object) {
  MapiBuffer<SPropValue> value;
  if (!object || FAILED(HrGetOneProp(object, PR_ENTRYID, value.put())) || !value) return {};
  return TEntryId(reinterpret_cast<const char*>(value->Value.bin.lpb), value->Value.bin.cb);
}

// The local hour and minute of a server time.
std::pair<int, int> LocalHourMinute(int64_t ms) {
  const TDateTime local = utc_to_local_in_zone(TimeZoneName.Get(), UnixSecondsToDateTime(ms / 1000));
  int64_t of_day = DateTimeToUnixSeconds(local) % 86400;
  if (of_day < 0) of_day += 86400;
  return {static_cast<int>(of_day / 3600), static_cast<int>(of_day % 3600 / 60)};
}

}  // namespace

// The state of one walk over one answer.
struct thread_folder_element_retrieve::TAnswerWalk {
  IMAPIFolder* folder = nullptr;
  std::string folder_hex;
  std::string container_class;
  // The response walked now: a root holding it as its only child
  // (kResponse), and its place in the answer (from 1).
  const TxmlNode* root = nullptr;
  int position = 0;
  int responses = 0;
  int32_t local_count = 0;
  std::unique_ptr<THashTable> objects;
  std::unique_ptr<THashTable> series;
  TAttachmentDownloader* downloader = nullptr;
  std::unique_ptr<TMemberLookup> members;
  int created = 0, edited = 0, deleted = 0, recapp = 0;
  // An object could not be applied, or the walk was stopped: the stamp stays.
  bool failed = false;

  // Creates both indexes when the folder had no items to index.
  void EnsureIndexes() {
    if (objects) return;
    objects = std::make_unique<THashTable>(responses + kExtraBuckets);
    series = std::make_unique<THashTable>(responses + kExtraBuckets);
  }

  // An item created during the walk joins the index at once, so that a
  // response repeated later in the answer updates it instead of making a
  // second item.
  void IndexCreated(int32_t id, const TEntryId& entry_id) {
    if (entry_id.empty()) return;
    EnsureIndexes();
    objects->Add(id, std::make_unique<Tmsgstructure_mapi>(entry_id));
    ++local_count;
  }
};

thread_folder_element_retrieve::thread_folder_element_retrieve(TURLInfo Info, int32_t Interval, std::string Profile)
    : TWorkerThread(std::move(Info), std::move(Profile),
                    {.Interval = Interval,
                     .StopEventName = "Handle for retrieving elements from selected folder",
                     .StopFlag = true,
                     .LogonFailedLine = "MAPILogonEx failed!"}) {
  this->Info.Method = "PROPFIND";
}

IMAPISession* thread_folder_element_retrieve::AddressBookSession() const {
  return MapiSession ? MapiSession.get() : Session.get();
}

// --- The cycle -------------------------------------------------------------------

void thread_folder_element_retrieve::Cycle() {
  TLockGuard item_lock(ItemSyncLock);
  // The status box goes back to "Idle ..." however the cycle ends.
  struct IdleOnExit {
    ~IdleOnExit() { show_status(1); }
  } idle;
  // The tags resolved in this cycle are for this cycle's store alone.
  struct CycleTags {
    thread_folder_element_retrieve& self;
    explicit CycleTags(thread_folder_element_retrieve& s) : self(s) { self.in_cycle_ = true; }
    ~CycleTags() {
      self.in_cycle_ = false;
      self.lastsync_tag_ = self.objectid_tag_ = self.recid_tag_ = {};
    }
  } cycle_tags(*this);

  if (const size_t waiting = MessageChangeQueue.Count(); waiting > 0) {
    // Changes made in the store go to the server first; the selected
    // folders stay queued for a later cycle.
    Log("[rmsg] count=" + std::to_string(waiting) + " folders to update");
    Log("[rmsg] dontupdate");
    return;
  }
  std::vector<TEntryId> taken = SelectedFolderQueue.TakeAll();
  // A folder whose changes the dispatcher keeps for a later attempt is
  // fetched once they are sent: the server's older copy must not overwrite
  // them. It stays selected; the other folders go on.
  std::set<std::string> deferred;
  std::erase_if(taken, [&](const TEntryId& entry) {
    const std::string hex = binary_to_hex_text(entry);
    if (!MessageChangeQueue.HoldsFolder(hex)) return false;
    if (deferred.insert(hex).second) {
      Log("[rmsg] Changes of a selected folder wait to be sent; it is fetched after them.");
      SelectedFolderQueue.Add(entry);
    }
    return true;
  });
  if (taken.empty()) {
    Log("[rmsg] no elements found.");
    return;
  }
  Log("[rmsg] " + std::to_string(taken.size()) + " folder(s) selected.");
  handled_folders_.clear();
  for (size_t i = 0; i < taken.size(); ++i) {
    try {
      RetrieveFolder(taken[i], static_cast<int>(i));
    } catch (const std::exception& e) {
      // One folder's failure does not keep the others from their fetch.
      Log(std::string("[rmsg] Error on folder: ") + e.what());
    }
  }
  Log("[rmsg] Cycle done.");
}

std::string thread_folder_element_retrieve::FetchRequestBody(const std::string& lastsync,
                                                             const std::string& folder_id) {
  std::string body;
  body.reserve(320);
  body += "<?xml version=\"1.0\" encoding=\"UTF-8\"?><D:propfind xmlns:D=\"DAV:\" xmlns:cv=\"";
  body += CvNamespaceUri;
  body += "\"><D:prop><cv:objectmode>NEW_AND_MODIFIED</cv:objectmode><cv:objectmode>DELETED</cv:objectmode>"
          "<cv:lastsync>";
  body += lastsync;
  body += "</cv:lastsync><cv:folder_id>";
  body += folder_id;
  body += "</cv:folder_id></D:prop></D:propfind>";
  return body;
}

ULONG thread_folder_element_retrieve::NamedTag(TNamedTag& slot, IMAPIProp* object, std::string_view name,
                                               HRESULT* result) {
  if (slot.tag == PR_NULL) {
    HRESULT hr = S_OK;
    const ULONG tag = get_named_string_tag(object, name, PT_STRING8, &hr);
    // Outside a cycle nothing is kept: the object may be of another store.
    if (tag != PR_NULL && in_cycle_) slot = {tag, hr};
    if (result) *result = hr;
    return tag;
  }
  if (result) *result = slot.result;
  return slot.tag;
}

void thread_folder_element_retrieve::RetrieveFolder(const TEntryId& entry, int number) {
  HRESULT hr = S_OK;
  ComPtr<IMAPIFolder> folder = open_folder_entry(Store.get(), entry, MAPI_BEST_ACCESS, &hr);
  if (!folder) {
    Log("[rmsg]  Error: Working with local.items=" + Quoted(std::to_string(number)) +
        " msgstore.OpenEntry:" + std::to_string(hr));
    return;
  }
  const std::string folder_hex = binary_to_hex_text(entry);
  if (!handled_folders_.insert(folder_hex).second) return;

  // What the request needs of the folder, in one read.
  auto props = get_string_props(folder.get(), {NamedTag(lastsync_tag_, folder.get(), NamedProps::kLastSync),
                                               NamedTag(objectid_tag_, folder.get(), NamedProps::kObjectId),
                                               PR_DISPLAY_NAME, PR_CONTAINER_CLASS});
  std::string lastsync = props[0].value_or("0");
  const std::string objectid = props[1].value_or("");
  const std::string display_name = props[2].value_or("");
  const std::string container_class = cvplatform::AsciiLowerCase(props[3].value_or(""));

  const char* path = nullptr;
  if (container_class == kClassContact) path = kContactsServlet;
  if (container_class == kClassTask) path = kTasksServlet;
  if (container_class == kClassAppointment) path = kCalendarServlet;
  if (!path || objectid.empty()) {
    Log("[rmsg]    Wrong folder.");
    return;
  }
  if (!ParseItemInt32(objectid)) {
    // The id goes into the request: only a server id is sent.
    Log("[rmsg]    Folder id is not a number: " + Quoted(objectid));
    return;
  }
  // A stamp that is not a number asks for everything again.
  std::optional<int64_t> sent_stamp = ParseServerTime(lastsync);
  if (!sent_stamp) {
    Log("[rmsg]    lastsync is not a number: " + Quoted(lastsync) + "; fetching everything.");
    lastsync = "0";
    sent_stamp = 0;
  }

  TFetchAnswer answer;
  const auto started = std::chrono::steady_clock::now();
  if (!PrepareRequest()) {
    Log("[rmsg]    No request: user name, password or server address missing.");
    return;
  }
  show_status_text("Get items from fld=" + Quoted(display_name) + ".");
  int status = SendPreparedFetchRequest(path, FetchRequestBody(lastsync, objectid), answer);
  show_status_text("Done. Resp:" + std::to_string(status));
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  Log("[rmsg]    Resp:" + std::to_string(status) + " after " + std::to_string(elapsed) + " ms.");
  if (status != 207 || !answer.body) return;

  TLockGuard folder_lock(FolderSyncLock);
  std::string next_stamp =
      ProcessFolderResponse(folder.get(), *answer.body, answer.check, container_class, *sent_stamp);
  if (answer.body->Size() > 0 && next_stamp != lastsync) {
    if (SUCCEEDED(set_named_string(folder.get(), NamedProps::kLastSync, next_stamp)) &&
        SUCCEEDED(folder->SaveChanges(KEEP_OPEN_READWRITE))) {
      bypass_folders.Add(folder_hex);
      Log("[rmsg]        Changed lastsync.");
    } else {
      Log("[rmsg]        Error on writing lastsync.");
    }
  }
}

// --- One answer ------------------------------------------------------------------

std::string thread_folder_element_retrieve::ProcessFolderResponse(IMAPIFolder* folder, TStream& answer,
                                                                  const TPartsVerdict& check,
                                                                  const std::string& container_class,
                                                                  int64_t sent_stamp) {
  const std::string unchanged = std::to_string(sent_stamp);
  if (answer.Size() == 0) return unchanged;

  // The answer is read one response at a time; the check of the whole
  // document came first, so that an answer that is not readable writes
  // nothing.
  TxmlParserMS parser;
  const int64_t responses = check.parts;
  if (!check.accepted || responses > INT32_MAX) {
    Log("[rmsg]         The answer is not readable XML.");
    return unchanged;
  }
  TAnswerWalk walk;
  auto log_counts = [&] {
    Log("[rmsg]         bypass_messages:" + std::to_string(bypass_messages.Count()) +
        " new:" + std::to_string(walk.created) + " edit:" + std::to_string(walk.edited) +
        " del:" + std::to_string(walk.deleted) + " recapp:" + std::to_string(walk.recapp));
  };
  walk.local_count = static_cast<int32_t>(get_content_count(folder));
  if (responses == 0 && walk.local_count == 0) {
    // Nothing to apply and no local item to index (nor to find new).
    log_counts();
    return unchanged;
  }
  walk.folder = folder;
  walk.folder_hex = get_entryid_hex(folder);
  walk.container_class = container_class;
  walk.responses = static_cast<int>(responses);
  TAttachmentDownloader downloader(Info);
  walk.downloader = &downloader;
  if (container_class == kClassContact) {
    walk.members = std::make_unique<TMemberLookup>(Store.get(), AddressBookSession(), Info);
    walk.members->WalkedFolder = folder;
    walk.members->FindInWalkedFolder = [&walk](int32_t id) -> TEntryId {
      if (!walk.objects) return {};
      auto* record = static_cast<Tmsgstructure_mapi*>(walk.objects->Find(id));
      return record ? record->EntryId : TEntryId();
    };
    walk.members->ContactCreated = [&walk](int32_t id, const TEntryId& entry_id) { walk.IndexCreated(id, entry_id); };
  }

  if (walk.local_count > 0 && !IndexLocalItems(walk)) {
    // Walking without the index would create every object again as new.
    Log("[rmsg]         The local items could not be indexed; the folder is left for the next fetch.");
    return unchanged;
  }

  // A calendar answer is applied masters first, so that an occurrence finds
  // its master wherever the answer lists it: every other object in answer
  // order, then a second reading applies the occurrences in answer order.
  const bool calendar = container_class == kClassAppointment;
  std::vector<int> occurrences;
  int64_t newest = sent_stamp;
  int walked = 0;
  // Applies the responses for which take is true; false when the walk ended
  // early (a stop, or the answer could not be read again).
  auto walk_answer = [&](auto&& take) {
    parser.BeginParts(answer);
    int position = 0;
    while (std::unique_ptr<TxmlNode> part = parser.NextPart()) {
      ++position;
      if (!take(*part, position)) continue;
      // A stop (the host quits) ends the walk between two objects; the
      // stamp stays, so the next fetch brings the rest.
      if (StopRequested()) {
        Log("[rmsg]         Stopped after " + std::to_string(walked) + " of " + std::to_string(walk.responses) +
            " objects; the stamp stays.");
        return false;
      }
      ++walked;
      walk.root = part.get();
      walk.position = position;
      WalkObject(walk, newest);
      walk.root = nullptr;
    }
    if (parser.PartsFailed()) {
      Log("[rmsg]         The answer is not readable XML.");
      return false;
    }
    return true;
  };
  bool complete = walk_answer([&](const TxmlNode& part, int position) {
    if (!calendar || !AppointmentIsOccurrence(part, kResponse)) return true;
    occurrences.push_back(position);
    return false;
  });
  if (complete && !occurrences.empty()) {
    size_t next = 0;
    complete = walk_answer([&](const TxmlNode&, int position) {
      if (next >= occurrences.size() || occurrences[next] != position) return false;
      ++next;
      return true;
    });
  }
  if (!complete) walk.failed = true;

  log_counts();
  if (walk.failed) return unchanged;
  // The newest change itself: a change the server records later within the
  // same second is fetched by the next request; fetching that second again
  // writes nothing, as every apply compares before it writes.
  return std::to_string(newest);
}

bool thread_folder_element_retrieve::IndexLocalItems(TAnswerWalk& walk) {
  walk.objects = std::make_unique<THashTable>(walk.local_count + kExtraBuckets);
  walk.series = std::make_unique<THashTable>(walk.local_count + kExtraBuckets);

  ComPtr<IMAPITable> table;
  HRESULT hr = walk.folder->GetContentsTable(0, table.put());
  if (FAILED(hr) || !table) {
    Log("[rmsg]         Error on fld.GetContentsTable(0, hierarchy);" + std::to_string(hr));
    return false;
  }
  // The item's objectid and recid are read as columns of the table: no item
  // is opened to index it.
  const ULONG objectid_tag = NamedTag(objectid_tag_, walk.folder, NamedProps::kObjectId, &hr);
  const ULONG recid_tag = NamedTag(recid_tag_, walk.folder, NamedProps::kRecId, &hr);
  if (objectid_tag == PR_NULL || recid_tag == PR_NULL) {
    Log("[rmsg]         Error on fld.openentry." + std::to_string(hr));
    return false;
  }
  MapiBuffer<SPropTagArray> columns;
  hr = MAPIAllocateBuffer(static_cast<ULONG>(CbNewSPropTagArray(3)), reinterpret_cast<LPVOID*>(columns.put()));
  if (FAILED(hr) || !columns) {
    Log("[rmsg]         Error on MAPIAllocateBuffer(SizeOf(TSPropTagArray)+SizeOf(ULONG),Pointer(Columns));" +
        std::to_string(hr));
    return false;
  }
  // The subject, for the few lines about an item, is read from the item.
  // Only appointments are series: the other kinds do without the recid
  // column (a second property read per item).
  columns->cValues = walk.container_class == kClassAppointment ? 3 : 2;
  columns->aulPropTag[0] = PR_ENTRYID;
  columns->aulPropTag[1] = objectid_tag;
  columns->aulPropTag[2] = recid_tag;
  if (hr = table->SetColumns(columns.get(), 0); FAILED(hr)) {
    Log("[rmsg]         Error on hierarchy.SetColumns(Columns, 0);" + std::to_string(hr));
    return false;
  }
  RowSetPtr rows;
  if (hr = HrQueryAllRows(table.get(), columns.get(), nullptr, nullptr, 0, rows.put()); FAILED(hr)) {
    Log("[rmsg]         Error on HrQueryAllRows(hierarchy,columns, nil, nil, 0, prows);" + std::to_string(hr));
    return false;
  }

  auto text_of = [](const SRow& row, ULONG tag) -> std::string_view {
    const SPropValue* v = PpropFindProp(row.lpProps, row.cValues, tag);
    return v && v->Value.lpszA ? std::string_view(v->Value.lpszA) : std::string_view();
  };
  for (ULONG r = 0; r < rows.size(); ++r) {
    const SRow& row = rows[r];
    const SPropValue* eid = PpropFindProp(row.lpProps, row.cValues, PR_ENTRYID);
    if (!eid) continue;
    TEntryId entry_id(reinterpret_cast<const char*>(eid->Value.bin.lpb), eid->Value.bin.cb);
    auto subject = [&] {
      ComPtr<IMessage> item = open_message_entry(Store.get(), entry_id, 0);
      return item ? get_string_text(item.get(), PR_SUBJECT) : std::string();
    };
    const std::string_view objectid = text_of(row, objectid_tag);
    if (objectid.empty()) {
      // New to the server: the dispatcher sends it once this cycle is over.
      Log("[rmsg]         item " + Quoted(subject()) + " is new.");
      MessageChangeQueue.Add(entry_id);
      continue;
    }
    std::optional<int32_t> id = ParseItemInt32(objectid);
    if (!id) {
      Log("[rmsg]         item " + Quoted(subject()) + " has a bad objectid " + Quoted(std::string(objectid)) + ".");
      continue;
    }
    const std::string_view recid = text_of(row, recid_tag);
    // A later duplicate of an objectid hides the earlier one.
    if (!recid.empty() && recid != "0") walk.series->Add(*id, std::make_unique<Tmsgstructure_mapi>(entry_id));
    walk.objects->Add(*id, std::make_unique<Tmsgstructure_mapi>(std::move(entry_id)));
  }
  return true;
}

// --- One object --------------------------------------------------------------------

namespace {

// One alert line for an object of the answer that does not arrive.
void AlertObject(const char* kind, const std::string& name, const std::string& href, const std::string& why) {
  AddAlertLine("Failed to receive " + std::string(kind) + " " + Quoted(name) + " (id=" + href + "). " + why);
}

// The object's server id for the failure record: D:href, else its place in
// the answer.
std::string ObjectKey(const TxmlNode& root, int index, int position) {
  try {
    return FetchResponseHref(root, index);
  } catch (const EResponseError&) {
    return "#" + std::to_string(position);
  }
}

// What the object is called in the answer, for the user; empty when unknown.
std::string ObjectName(const TxmlNode& root, int index, const std::string& container_class) {
  try {
    const TxmlNode& prop = FetchResponseProp(root, index);
    return FetchElementText(prop, container_class == kClassContact ? "cv:displayname" : "cv:title");
  } catch (const EResponseError&) {
    return {};
  }
}

std::string LastModifiedText(const TxmlNode& root, int index) {
  try {
    return FetchElementText(FetchResponseProp(root, index), "cv:last_modified");
  } catch (const EResponseError&) {
    return {};
  }
}

const char* KindNoun(const std::string& container_class) {
  if (container_class == kClassAppointment) return "appointment";
  if (container_class == kClassTask) return "task";
  return "contact";
}

}  // namespace

void thread_folder_element_retrieve::WalkObject(TAnswerWalk& walk, int64_t& newest) {
  const int index = kResponse;
  const std::string key = ObjectKey(*walk.root, index, walk.position);
  const std::string version = LastModifiedText(*walk.root, index);
  try {
    const TxmlNode& prop = FetchResponseProp(*walk.root, index);
    const std::string status = RequiredElementText(prop, "cv:object_status");
    if (!cvplatform::SameTextIgnoringCase(status, "delete")) {
      const int64_t modified = FetchNumber(RequiredElementText(prop, "cv:last_modified"), "cv:last_modified");
      newest = std::max(newest, modified);
    }
    if (failing_.GivenUp(walk.folder_hex, key, version)) {
      Log("[rmsg]         Object " + Quoted(key) + " keeps failing; left out until it changes on the server.");
      return;
    }
    show_status_text("Retrieving item=" + Quoted(std::to_string(walk.position)) + " from " +
                     Quoted(std::to_string(walk.responses)) + ".");
    HandleObject(walk, index);
    failing_.Succeeded(walk.folder_hex, key);
  } catch (const std::exception& e) {
    Log("[rmsg]         Object " + std::to_string(walk.position) + " skipped: " + e.what());
    if (!failing_.Failed(walk.folder_hex, key, version)) {
      // Tried again with the next fetch: the stamp stays.
      walk.failed = true;
      return;
    }
    // Failed in a row too often: the stamp moves on, so that the folder's
    // other changes are not fetched again and again; the object comes again
    // when the server changes it.
    AlertObject(KindNoun(walk.container_class), ObjectName(*walk.root, index, walk.container_class), key,
                "It is skipped until it changes on the server.");
  }
}

void thread_folder_element_retrieve::HandleObject(TAnswerWalk& walk, int index) {
  const std::string href = FetchResponseHref(*walk.root, index);
  const int32_t id = FetchId(href, "D:href");
  const TxmlNode& prop = FetchResponseProp(*walk.root, index);
  const bool deleted = cvplatform::SameTextIgnoringCase(RequiredElementText(prop, "cv:object_status"), "delete");
  const char* tag = walk.container_class == kClassAppointment ? "[ipm.appointment]"
                    : walk.container_class == kClassTask      ? "[ipm.task]"
                                                              : "[ipm.contact]";
  if (deleted) return DeleteObject(walk, id, tag);
  if (debug_kept()) {
    if (walk.container_class == kClassContact)
      Log(std::string(tag) + " Displayname=" + Quoted(FetchElementText(prop, "cv:displayname")));
    else
      Log(std::string(tag) + " Title=" + Quoted(FetchElementText(prop, "cv:title")));
  }
  if (walk.container_class == kClassAppointment) return HandleAppointment(walk, index, href, id);
  if (walk.container_class == kClassTask) return HandleTask(walk, index, href, id);
  return HandleContactFolderObject(walk, index, href, id);
}

ComPtr<IMessage> thread_folder_element_retrieve::OpenIndexed(TAnswerWalk& walk, int32_t id, bool& found) {
  found = false;
  if (walk.local_count <= 0 || !walk.objects) return {};
  auto* record = static_cast<Tmsgstructure_mapi*>(walk.objects->Find(id));
  if (!record) return {};
  found = true;
  HRESULT hr = S_OK;
  ComPtr<IMessage> message = open_message_entry(Store.get(), record->EntryId, kOpenBestAccess, &hr);
  if (!message) Log("[rmsg]           Error on opening the local item: " + std::to_string(hr));
  return message;
}

namespace {

// Binds a wrapper to the indexed message, or creates a new item in the
// folder with the object's id. Throws when the indexed item does not open:
// the wrapper is left untouched and the object skipped.
template <class Wrapper>
bool BindOrCreate(Wrapper& item, IMAPIFolder* folder, const ComPtr<IMessage>& indexed, bool found,
                  const std::string& href) {
  if (found && !indexed) throw EResponseError("the local item of " + href + " does not open");
  if (indexed) {
    item.Attach(indexed.get());
    return false;
  }
  ComPtr<IMessage> created;
  if (HRESULT hr = item.CreateInFolder(folder, created); FAILED(hr) || !created)
    throw EResponseError("the item " + href + " cannot be created: " + std::to_string(hr));
  set_named_string(created.get(), NamedProps::kObjectId, href);
  return true;
}

// After an apply: a new item that the apply did not save is saved now (so
// that it exists, with its id); the echo key of the item, and for a new item
// that of its folder, is registered only for a save that happened. A new
// item that cannot be saved throws: its object was not applied.
template <class Wrapper>
bool SettleWrite(Wrapper& item, bool created, bool applied, const std::string& folder_hex) {
  ComPtr<IMessage> message = item.GetMessage();
  if (!message) return false;
  bool written = applied;
  if (created && !written) {
    if (HRESULT hr = SaveItemMessage(message.get(), KEEP_OPEN_READWRITE); FAILED(hr))
      throw EResponseError("the new item could not be saved: " + std::to_string(hr));
    written = true;
  }
  if (!written) return false;
  // The item exists now: the wrapper's closing save of a new item would be a
  // second save after the echo key took the item's stamp.
  if (item.IsNew()) item.Attach(message.get());
  // Every item the walk writes lies in the walked folder.
  bypass_messages.Add(get_entryid_hex(message.get()), get_change_stamp(message.get(), folder_hex));
  if (created) bypass_folders.Add(folder_hex);
  return true;
}

// A new item whose apply failed is not kept half written.
template <class Wrapper>
void DropCreated(Wrapper& item, IMAPIFolder* folder) {
  ComPtr<IMessage> message = item.GetMessage();
  item.Discard();
  if (!message) return;
  TEntryId entry_id = EntryIdOf(message.get());
  message.reset();
  if (entry_id.empty()) return;
  SBinary bin{static_cast<ULONG>(entry_id.size()), reinterpret_cast<LPBYTE>(entry_id.data())};
  ENTRYLIST list{1, &bin};
  folder->DeleteMessages(&list, 0, nullptr, 0);  // fails for a message never saved: nothing to remove
}

// Runs apply on a bound wrapper with the logging and echo registration
// every kind shares.
template <class Wrapper, class Apply>
void ApplyBound(Wrapper& item, IMAPIFolder* folder, const std::string& folder_hex, bool created, const char* tag,
                Apply&& apply) {
  bool changed = false;
  try {
    changed = SettleWrite(item, created, apply(), folder_hex);
  } catch (...) {
    if (created) DropCreated(item, folder);
    throw;
  }
  if (debug_kept()) debug_write(std::string(tag) + (changed ? " This one was changed!" : " not_modified!"));
}

// Binds the wrapper (or creates the item), counts and logs it, and applies
// the object. noun is "item", or "ditem" for a list.
template <class Walk, class Wrapper, class Apply>
void BindAndApply(Walk& walk, Wrapper& item, const ComPtr<IMessage>& indexed, bool found, const std::string& href,
                  int32_t id, const char* tag, const char* noun, Apply&& apply) {
  const bool created = BindOrCreate(item, walk.folder, indexed, found, href);
  ++(created ? walk.created : walk.edited);
  if (debug_kept())
    debug_write(std::string(tag) + (created ? " Received new " : " Received modified ") + noun +
                " with objectid=" + Quoted(href));
  ApplyBound(item, walk.folder, walk.folder_hex, created, tag, std::forward<Apply>(apply));
  if (created) walk.IndexCreated(id, EntryIdOf(item.GetMessage().get()));
}

}  // namespace

void thread_folder_element_retrieve::DeleteObject(TAnswerWalk& walk, int32_t id, const char* tag) {
  bool found = false;
  ComPtr<IMessage> message = OpenIndexed(walk, id, found);
  if (!found) {
    Log("[rmsg]           deleted doesnt exist.");
    return;
  }
  if (!message) throw EResponseError("the local item of a deleted object does not open");
  TEntryId entry_id = EntryIdOf(message.get());
  message.reset();
  // Deleted on the server already: its local deletion is not sent back.
  if (std::shared_ptr<TDurableRecord> record = CurrentRecord()) record->ForgetItem(entry_id);
  SBinary bin{static_cast<ULONG>(entry_id.size()), reinterpret_cast<LPBYTE>(entry_id.data())};
  ENTRYLIST list{1, &bin};
  if (HRESULT hr = walk.folder->DeleteMessages(&list, 0, nullptr, MESSAGE_DIALOG); FAILED(hr)) {
    Log("[rmsg]           Error on deleting " + std::to_string(hr));
    throw EResponseError("the local item could not be deleted");
  }
  bypass_folders.Add(walk.folder_hex);
  ++walk.deleted;
  Log(std::string(tag) + " Deleted successful.");
}

void thread_folder_element_retrieve::HandleTask(TAnswerWalk& walk, int index, const std::string& href, int32_t id) {
  TLibOlTask task(AddressBookSession());
  bool found = false;
  ComPtr<IMessage> indexed = OpenIndexed(walk, id, found);
  BindAndApply(walk, task, indexed, found, href, id, "[ipm.task]", "item",
               [&] { return ApplyTaskXml(task, *walk.root, index, walk.downloader->For(TAttachmentModule::Task)); });
}

void thread_folder_element_retrieve::HandleContactFolderObject(TAnswerWalk& walk, int index, const std::string& href,
                                                               int32_t id) {
  const TxmlNode& prop = FetchResponseProp(*walk.root, index);
  const bool is_list =
      !cvplatform::SameTextIgnoringCase(RequiredElementText(prop, "cv:distributionlist_flag"), "false");
  bool found = false;
  ComPtr<IMessage> indexed = OpenIndexed(walk, id, found);
  if (is_list) {
    TLibOlDistribution list;
    BindAndApply(walk, list, indexed, found, href, id, "[ipm.contact]", "ditem",
                 [&] { return ApplyDistributionListXml(list, *walk.root, index, *walk.members); });
    return;
  }
  TLibOlContact contact(AddressBookSession());
  BindAndApply(walk, contact, indexed, found, href, id, "[ipm.contact]", "item",
               [&] { return ApplyContactXml(contact, *walk.root, index, walk.downloader->For(TAttachmentModule::Contact)); });
}

void thread_folder_element_retrieve::HandleAppointment(TAnswerWalk& walk, int index, const std::string& href,
                                                       int32_t id) {
  if (std::string fault = AppointmentObjectFault(*walk.root, index); !fault.empty()) throw EResponseError(fault);
  const TxmlNode& prop = FetchResponseProp(*walk.root, index);
  const std::string recurrence_id = RequiredElementText(prop, "cv:recurrence_id");
  const std::string position = RequiredElementText(prop, "cv:recurrence_position");
  const int32_t series_id = FetchId(recurrence_id, "cv:recurrence_id");
  const bool is_master = recurrence_id != "0" && position == "0";
  const bool is_occurrence = recurrence_id != "0" && position != "0";

  TLibOlAppointment appointment(AddressBookSession());
  bool bound = false;
  bool created = false;
  bool found = false;
  ComPtr<IMessage> indexed = OpenIndexed(walk, id, found);
  if (found && !indexed) throw EResponseError("the local item of " + href + " does not open");
  if (indexed) {
    appointment.RecurrenceId = "0";
    appointment.Attach(indexed.get());
    bound = true;
    ++walk.edited;
    Log("[ipm.appointment] Received modified item with objectid=" + Quoted(href));
    if (is_master && !walk.series->Find(series_id))
      walk.series->Add(series_id, std::make_unique<Tmsgstructure_mapi>(EntryIdOf(indexed.get())));
  } else if (is_occurrence) {
    const int64_t date = FetchNumber(RequiredElementText(prop, "cv:recurrence_date_position"),
                                     "cv:recurrence_date_position");
    auto* master = walk.local_count > 0 && walk.series
                       ? static_cast<Tmsgstructure_mapi*>(walk.series->Find(series_id))
                       : nullptr;
    if (master) {
      HRESULT hr = S_OK;
      ComPtr<IMessage> message = open_message_entry(Store.get(), master->EntryId, kOpenBestAccess, &hr);
      if (!message) throw EResponseError("the series master of " + href + " does not open");
      appointment.RecurrenceId = recurrence_id;
      appointment.OccurrenceDateMs = date;
      appointment.Attach(message.get());
      bound = true;
      ++walk.edited;
      ++walk.recapp;
      Log("[ipm.appointment] Received modified item with objectid=" + Quoted(href) +
          " and recurrence_id=" + Quoted(recurrence_id));
    } else {
      Log("[ipm.appointment] Element nil.");
    }
  }
  if (!bound) {
    std::string reason;
    if (!ValidateNewAppointment(*walk.root, index, reason)) {
      Log("[rmsg]           Validation:" + reason);
      AlertObject("appointment", FetchElementText(prop, "cv:title"), href, reason + ".");
      return;
    }
    ComPtr<IMessage> message;
    if (HRESULT hr = appointment.CreateInFolder(walk.folder, message); FAILED(hr) || !message)
      throw EResponseError("the item " + href + " cannot be created: " + std::to_string(hr));
    set_named_string(message.get(), NamedProps::kObjectId, href);
    created = true;
    ++walk.created;
    Log("[ipm.appointment] Received new item with objectid=" + Quoted(href));
    if (is_master) {
      walk.EnsureIndexes();
      walk.series->Add(series_id, std::make_unique<Tmsgstructure_mapi>(EntryIdOf(message.get())));
      // Occurrences later in this answer find the new master.
      ++walk.local_count;
    }
  }
  ApplyBound(appointment, walk.folder, walk.folder_hex, created, "[ipm.appointment]",
             [&] { return ApplyAppointmentXml(appointment, *walk.root, index,
                                                   walk.downloader->For(TAttachmentModule::Appointment)); });
  if (created) walk.IndexCreated(id, EntryIdOf(appointment.GetMessage().get()));
}

// --- The check of new appointments ---------------------------------------------------

bool thread_folder_element_retrieve::ValidateNewAppointment(const TxmlNode& root, int index, std::string& reason) {
  const TxmlNode& prop = FetchResponseProp(root, index);
  bool accepted = true;
  std::optional<int64_t> start, end;
  std::string full_time, recurrence_type, month, day_in_month;
  bool has_days = false;
  for (const auto& child : prop.Children) {
    const std::string_view name = ServerFieldName(*child);
    if (name == "start_date") start = FetchNumber(child->Text, "cv:start_date");
    else if (name == "end_date") end = FetchNumber(child->Text, "cv:end_date");
    else if (name == "full_time") full_time = child->Text;
    else if (name == "days") has_days = true;
    else if (name == "recurrence_type") recurrence_type = child->Text;
    else if (name == "month") month = child->Text;
    else if (name == "day_in_month") day_in_month = child->Text;
  }
  // Without a start or an end there is nothing to check the times with: the
  // apply leaves the missing date to the wrapper's clear pass.
  if (cvplatform::SameTextIgnoringCase(full_time, "true") && start && end) {
    auto [start_hour, start_minute] = LocalHourMinute(*start);
    auto [end_hour, end_minute] = LocalHourMinute(*end);
    // Local midnights, or 00:00 UTC of each date (the apply moves those to
    // local midnight of the same dates).
    const bool local_midnights = start_hour == 0 && start_minute == 0 && end_hour == 0 && end_minute == 0;
    if (!local_midnights && !TLibOlAppointment::IsUtcAllDaySpan(*start, *end)) {
      accepted = false;
      reason = "Fulltime but strange startdate + enddate";
    }
  }
  if (start && end && *end < *start) {
    accepted = false;
    reason = "enddate < startdate";
  }
  if (recurrence_type == "yearly" && has_days &&
      (month.empty() || FetchNumber(day_in_month, "cv:day_in_month") > 5)) {
    accepted = false;
    reason = "corrupted yearly2 appointment";
  }
  return accepted;
}
