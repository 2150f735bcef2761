#include "extension/Unit_HookIn.h"

#include <dlfcn.h>

#include <array>
#include <cstdlib>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "core/TRegs.h"
#include "core/Unit_GLOBALVARIABLE.h"
#include "core/Unit_TimeZone.h"
#include "core/Unit_debugging.h"
#include "core/mapi/Unit_Mapi.h"
#include "platform/host/activity.h"
#include "platform/ui/application.h"
#include "sync/TFolderAdviseSink.h"
#include "sync/durable_record.h"
#include "sync/ThreadsendingAttachments.h"
#include "sync/Unit_Folders.h"
#include "sync/Unit_folders_send.h"
#include "sync/Unit_groupuser.h"
#include "sync/Unit_messages.h"
#include "sync/thread_folder_element_retrieve.h"

namespace {

constexpr char kCaption[] = "CVlink";

void ShowError(const char* text) {
  cvplatform::ui::Application().MessageBox(text, kCaption, cvplatform::ui::MessageKind::Error);
}

// The five long-running workers, in the order they are signalled, and all
// six. Built on each call: the references are set up at run time.
std::array<std::shared_ptr<TWorkerThread>*, 5> LongRunningWorkers() {
  return {&FoldersThread, &FoldersSendThread, &ElementThread, &MessagesThread, &AttachmentsThread};
}
std::array<std::shared_ptr<TWorkerThread>*, 6> AllWorkers() {
  return {&GroupUserThread, &FoldersThread, &FoldersSendThread, &ElementThread, &MessagesThread, &AttachmentsThread};
}

// Signals every worker of the list that is running to stop, then waits for
// them all, at most timeout. The references stay held during the wait.
template <size_t N>
void StopAndWait(const std::array<std::shared_ptr<TWorkerThread>*, N>& workers, std::chrono::milliseconds timeout) {
  std::array<TThread*, N> running{};
  size_t n = 0;
  for (auto* worker : workers) {
    if (!*worker) continue;
    (*worker)->SignalStop();
    running[n++] = worker->get();
  }
  TThread::WaitForAll(std::span(running.data(), n), timeout);
}

// Pins the library that holds this code: a thread still running in it must
// never see it unloaded.
void KeepLibraryLoaded() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&KeepLibraryLoaded), &info) && info.dli_fname)
    dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

// Frees the workers whose bodies have ended (their MAPI sessions go with them).
void FreeEndedWorkers() {
  for (auto* worker : AllWorkers()) {
    if (*worker && (*worker)->Finished()) worker->reset();
  }
}

// What the host reads to know whether the workers' work has settled: read
// on the host's thread, which is also the only one that sets or resets the
// worker references.
cvplatform::host::Activity ReadWorkerActivity() {
  cvplatform::host::Activity a;
  a.ready = SyncReady;
  for (auto* worker : LongRunningWorkers())
    if (!*worker || (*worker)->CyclesEnded() == 0) a.ready = false;
  for (const TEntryIdQueue* queue : {&MessageChangeQueue, &FolderChangeQueue, &AttachmentSendQueue,
                                     &SelectedFolderQueue})
    a.queued += queue->Count() + queue->HeldBack();
  a.in_cycle = TWorkerThread::CyclesRunning();
  a.cycles_begun = TWorkerThread::CyclesBegun();
  return a;
}

}  // namespace

void HookIn(TOutlookExt& ext, IExchExtCallback* callback, ComPtr<IMsgStore> store) {
  DefaultStore = std::move(store);

  // 1. Fresh queues and echo lists, before any worker exists.
  for (TEntryIdQueue* queue : {&MessageChangeQueue, &FolderChangeQueue, &AttachmentSendQueue, &SelectedFolderQueue})
    queue->TakeAll();
  bypass_folders.Clear();
  bypass_messages.Clear();

  // 2. The sink.
  debug_write("Hook in.");
  ext.FSink = ComPtr<IMAPIAdviseSink>(new TFolderAdviseSink());

  // 3. The host's session.
  {
    IMAPISession* session = nullptr;
    IAddrBook* address_book = nullptr;
    HRESULT hr = callback ? callback->GetSession(&session, &address_book) : E_FAIL;
    if (address_book) address_book->Release();
    MapiSession = ComPtr<IMAPISession>(session);
    if (FAILED(hr) || !MapiSession) {
      MapiSession.reset();
      ShowError("Error getting session!");
    }
  }

  // The profile's durable record: the changes left by the last session go
  // back on their queues before any worker takes from them, and the sink
  // records from its first notification on.
  {
    std::shared_ptr<TDurableRecord> record;
    std::optional<std::filesystem::path> file;
    if (MapiSession) file = TDurableRecord::FileOf(get_profile_name(MapiSession.get()));
    if (file) record = TDurableRecord::Open(*file);
    if (!record) debug_write("The durable record could not be opened; pending changes are kept in memory only.");
    SetCurrentRecord(record);
    const size_t requeued = record ? RequeuePending(*record) : 0;
    if (requeued > 0) debug_write("Pending changes re-queued: " + std::to_string(requeued) + ".");
  }

  // 4. The registration on the whole store.
  ext.FAdviseConnection = 0;
  if (FAILED(
          DefaultStore->Advise(0, nullptr, TFolderAdviseSink::kEventMask, ext.FSink.get(), &ext.FAdviseConnection))) {
    ext.FAdviseConnection = 0;
    ShowError("Error on advise!");
    cvplatform::ui::Application().Terminate();
  }

  // 5. The host's local free/busy data.
  if (auto calendar = open_default_folder(PR_IPM_APPOINTMENT_ENTRYID, DefaultStore.get())) {
    refresh_local_freebusy(calendar.get());
  } else {
    debug_write("Error retrieving default calendar");
  }
  debug_write("Refreshing Free/Busy.");

  // 6. The profile and its settings subkey.
  ProfileName.Set(MapiSession ? get_profile_name(MapiSession.get()) : std::string());
  debug_write("Working with profile \"" + ProfileName.Get() + "\". Preparing registry.");
  TRegs().CreateKey(ProfileName.Get());
  debug_write("Open Registry, create folder.");


  // 7. No worker cycle until the directory load has ended.
  SyncReady = false;

  // The Outbox, Deleted Items and the entry-id text by which the senders
  // recognise deletions, in place before the first worker can read them.
  debug_write("Get Outbox folder.");
  OutboxFolder.reset();
  open_outbox(DefaultStore.get(), OutboxFolder);
  debug_write("Get Trash folder.");
  TrashFolder.reset();
  TrashEntryId.Set("");
  if (FAILED(open_wastebasket(DefaultStore.get(), TrashFolder)) || !TrashFolder) {
    TrashFolder.reset();
    debug_write("Error on retrieving Trash folder!");
  } else {
    TrashEntryId.Set(get_entryid_hex(TrashFolder.get()));
  }
  debug_write("Trash ID is: " + TrashEntryId.Get());

  // 8. The workers, in this order; each runs as soon as it is constructed.
  // Workers still running at the end of the process are joined before the
  // process-wide state they use goes away.
  static std::once_flag exit_join;
  std::call_once(exit_join, [] { std::atexit([] { JoinAllWorkers(); }); });
  TURLInfo info = ServerInfo.Get();
  std::string profile = ProfileName.Get();
  debug_write("Retrieve groupuser items.");
  GroupUserThread = TThread::Create<TGroupUserRetrieve>(info, profile);
  debug_write("Creating Thread 1.");
  FoldersThread = TThread::Create<ThreadFolders>(60000, info, profile);
  debug_write("Creating Thread 2.");
  FoldersSendThread = TThread::Create<Threadfolders_send>(2000, info, profile);
  debug_write("Creating Thread 3.");
  ElementThread = TThread::Create<thread_folder_element_retrieve>(info, 3000, profile);
  debug_write("Creating Thread 4.");
  MessagesThread = TThread::Create<Threadmessages>(2000, info, profile);
  debug_write("Creating Thread 5.");
  AttachmentsThread = TThread::Create<ThreadsendingAttachments>(2000, info, profile);
  cvplatform::host::SetActivityProbe(ReadWorkerActivity);

  debug_write("Done with all init configurations.");
}

void StopWorkers(TOutlookExt&) {
  cvplatform::host::SetActivityProbe({});
  if (auto top = open_ipm_subtree(DefaultStore.get())) {
    if (SUCCEEDED(set_named_string(top.get(), NamedProps::kCVlinkEnded, LocalDateTimeText())))
      top->SaveChanges(KEEP_OPEN_READWRITE);
  }

  debug_write("Quitting outlook. Waiting for the termination of all threads.");
  // A worker that outlives the wait is kept (not freed) until it ends or
  // the process does.
  StopAndWait(LongRunningWorkers(), kWorkerStopWait);
  FreeEndedWorkers();
}

void ReleaseHookIn(TOutlookExt& ext) {
  if (DefaultStore && ext.FAdviseConnection != 0) DefaultStore->Unadvise(ext.FAdviseConnection);
  ext.FAdviseConnection = 0;
  ext.FSink.reset();
  SetCurrentRecord(nullptr);
  std::this_thread::sleep_for(kReleasePause);
}

void InstallWorkerControl() {
  auto& hooks = OutlookExtHooks();
  hooks.HookIn = HookIn;
  hooks.Stop = StopWorkers;
  hooks.Release = ReleaseHookIn;
}

bool JoinAllWorkers() {
  TWorkerThread::RefuseRequests(true);
  StopAndWait(AllWorkers(), kExitWait);
  bool all_ended = true;
  for (auto* worker : AllWorkers()) {
    if (!*worker) continue;
    if ((*worker)->Finished()) {
      worker->reset();  // joins at once and frees it
      continue;
    }
    // Still inside a request: keep its thread's objects and code for as long
    // as the process lives. Its further requests stay refused.
    all_ended = false;
    static auto& abandoned = *new std::vector<std::shared_ptr<TWorkerThread>>;
    abandoned.push_back(std::move(*worker));
    KeepLibraryLoaded();
  }
  if (all_ended) TWorkerThread::RefuseRequests(false);
  return all_ended;
}
