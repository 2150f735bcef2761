/*
 * Points the engine's global state at a scenario's store for the life of one object, and runs
 * dispatcher cycles against it while counting answers. The globals are set before the sink is
 * registered; on the way out the sink goes first, then pending notifications are waited for, and
 * only then are the globals reset.
 */
#include "support/hooked_store.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "core/Unit_GLOBALVARIABLE.h"
#include "core/mapi/Unit_Mapi.h"
#include "platform/mapi/store_admin.h"
#include "support/item_props.h"
#include "sync/TFolderAdviseSink.h"
#include "sync/durable_record.h"

namespace cvtest {

HookedStore::HookedStore(Scenario& sc) : sc_(sc) {
  TrashEntryId.Set(get_entryid_hex(sc_.env().Special(PR_IPM_WASTEBASKET_ENTRYID).get()));
  MapiSession = ComPtr<IMAPISession>::Share(sc_.session());
  if (auto file = TDurableRecord::FileOf(sc_.Profile())) SetCurrentRecord(TDurableRecord::Open(*file));
  sink_ = ComPtr<IMAPIAdviseSink>(new TFolderAdviseSink());
  // A failed registration leaves 0, which ok() reports and the destructor takes as nothing to
  // undo.
  if (FAILED(sc_.store()->Advise(0, nullptr, TFolderAdviseSink::kEventMask, sink_.get(), &connection_)))
    connection_ = 0;
  Settle();
}

HookedStore::~HookedStore() {
  if (connection_) sc_.store()->Unadvise(connection_);
  cvplatform::mapi::WaitForNotifications();
  MapiSession.reset();
  SetCurrentRecord(nullptr);
  TrashEntryId.Set("");
}

// Only the folder queue is emptied; queued message changes stay for the dispatcher.
void HookedStore::Settle() {
  cvplatform::mapi::WaitForNotifications();
  FolderChangeQueue.TakeAll();
}

ComPtr<IMessage> HookedStore::Fresh(IMessage* message) const {
  auto eid = ReadBinary(message, PR_ENTRYID);
  if (!eid) return {};
  return open_store_message(sc_.store(), std::string_view(reinterpret_cast<const char*>(eid->data()), eid->size()));
}

HRESULT HookedStore::Move(IMessage* message, IMAPIFolder* from, IMAPIFolder* to) {
  auto eid = ReadBinary(message, PR_ENTRYID);
  if (!eid) return MAPI_E_NOT_FOUND;
  // Borrows the bytes of eid, which must live until CopyMessages returns.
  SBinary bin{static_cast<ULONG>(eid->size()), eid->data()};
  ENTRYLIST list{1, &bin};
  return from->CopyMessages(&list, nullptr, to, 0, nullptr, MESSAGE_MOVE);
}

size_t DispatchOnce(Scenario& sc, CycleRunner<Threadmessages>& dispatcher, const AnswerLine& answered) {
  HookedStore::Settle();
  // Only lines logged by this cycle count: with 10 lines before and 14 after, indexes 10 to 13 are
  // tested.
  const size_t before = sc.Lines().size();
  EXPECT_TRUE(dispatcher.RunOneCycle());
  const std::vector<std::string> lines = sc.Lines();
  size_t sent = 0;
  for (size_t i = before; i < lines.size(); ++i)
    if (answered(lines[i])) ++sent;
  return sent;
}

void DispatchUntilSettled(Scenario& sc, CycleRunner<Threadmessages>& dispatcher, const AnswerLine& answered) {
  DispatchOnce(sc, dispatcher, answered);
  // Bounds the work to four cycles in all, so changes that keep coming back cannot loop forever.
  for (int i = 0; i < 3; ++i) {
    HookedStore::Settle();
    if (MessageChangeQueue.Empty() && bypass_messages.Empty()) break;
    DispatchOnce(sc, dispatcher, answered);
  }
}

}  // namespace cvtest
