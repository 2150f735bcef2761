// The store of a scenario as the hook-in leaves it for the engine's workers:
// TrashEntryId names its Deleted Items, MapiSession is the scenario's
// session, the profile's durable record is the current one and the add-in's
// advise sink is registered on the whole store, so that the user's changes
// reach MessageChangeQueue. The destructor undoes all four.
//
//   cvtest::Scenario sc(...);
//   cvtest::HookedStore hooked(sc);
//   ... the user changes items ...
//   cvtest::HookedStore::Settle();        // their notifications are queued
//   dispatcher->RunOneCycle();
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "platform/mapi/mapi.h"
#include "support/scenario.h"
#include "sync/Unit_messages.h"

namespace cvtest {

class HookedStore {
 public:
  explicit HookedStore(Scenario& sc);
  ~HookedStore();
  HookedStore(const HookedStore&) = delete;
  HookedStore& operator=(const HookedStore&) = delete;

  // The sink is registered.
  bool ok() const { return connection_ != 0; }

  // Lets the store's notifications reach the queues, then forgets those of
  // the folders.
  static void Settle();
  // The message opened afresh on the scenario's store: an open instance
  // does not see the add-in's saves.
  ComPtr<IMessage> Fresh(IMessage* message) const;
  // Moves a message into another folder, as the user does.
  static HRESULT Move(IMessage* message, IMAPIFolder* from, IMAPIFolder* to);

 private:
  Scenario& sc_;
  ComPtr<IMAPIAdviseSink> sink_;
  ULONG connection_ = 0;
};

// Whether a debug line is a sender's report of a change request's answer
// (each sender logs the status it got; status 0 means no request was made).
using AnswerLine = std::function<bool(const std::string&)>;

// One dispatcher cycle once the store's notifications are in; the change
// requests the senders made in it, counted by their answer lines.
size_t DispatchOnce(Scenario& sc, CycleRunner<Threadmessages>& dispatcher, const AnswerLine& answered);
// Dispatcher cycles until the write-backs' echoes have come back and gone.
void DispatchUntilSettled(Scenario& sc, CycleRunner<Threadmessages>& dispatcher, const AnswerLine& answered);

}  // namespace cvtest
