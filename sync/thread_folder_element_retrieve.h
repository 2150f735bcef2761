// The item retrieval: brings the server's changes into the folders the user
// opens. Each wake takes the folders queued on SelectedFolderQueue and, for
// every synchronised contacts, tasks or calendar folder among them, asks the
// server with one PROPFIND for the objects new, modified or deleted since the
// folder's `lastsync` stamp; it creates, updates and deletes the local items
// accordingly, hands local items without `objectid` to the change
// dispatcher, and advances the stamp.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/THashTable.h"
#include "sync/TWorkerThread.h"
#include "sync/failing_objects.h"

class TxmlNode;

// The value of the object and series indexes: one local item's PR_ENTRYID.
class Tmsgstructure_mapi : public TLink {
 public:
  explicit Tmsgstructure_mapi(TEntryId entry_id) : EntryId(std::move(entry_id)) {}
  TEntryId EntryId;
};

class thread_folder_element_retrieve : public TWorkerThread {
 public:
  thread_folder_element_retrieve(TURLInfo Info, int32_t Interval, std::string Profile);

  // Walks one answer for one folder: indexes the folder's local items,
  // applies every object of the answer and gives the folder's next stamp as
  // decimal text: the newest `cv:last_modified` of the objects that are not
  // deleted when that is newer than sent_stamp, else sent_stamp. An object
  // that cannot be applied (an element missing, a number that is not one,
  // an item that does not open, a save that fails) is skipped and logged,
  // and the stamp then stays at sent_stamp, so that the next fetch brings it
  // again; an object that failed TFailingObjects::kLimit fetches in a row
  // (the same version of it) gets one alert line and no longer holds the
  // stamp, until the server changes it; a folder whose local items cannot be indexed is not walked at all.
  // container_class is the folder's class in lower case.
  // The answer is read one response at a time (each its own small tree):
  // memory follows the largest object, not the answer. check is the parts
  // check's verdict on the whole answer (made while it was received): an
  // answer it did not accept is not walked, so nothing of it is written.
  std::string ProcessFolderResponse(IMAPIFolder* folder, TStream& answer, const TPartsVerdict& check,
                                    const std::string& container_class, int64_t sent_stamp);

  // Checks response `index` (1-based) of the answer `root` before a new
  // appointment is created from it; false with the reason when refused.
  static bool ValidateNewAppointment(const TxmlNode& root, int index, std::string& reason);

  // The request body of one folder fetch.
  static std::string FetchRequestBody(const std::string& lastsync, const std::string& folder_id);

 protected:
  void Cycle() override;

 private:
  struct TAnswerWalk;

  void RetrieveFolder(const TEntryId& entry, int number);
  bool IndexLocalItems(TAnswerWalk& walk);
  // The walk's current response: moves newest by its `cv:last_modified`,
  // applies it, and keeps count of objects that keep failing.
  void WalkObject(TAnswerWalk& walk, int64_t& newest);
  void HandleObject(TAnswerWalk& walk, int index);
  void HandleAppointment(TAnswerWalk& walk, int index, const std::string& href, int32_t id);
  void HandleTask(TAnswerWalk& walk, int index, const std::string& href, int32_t id);
  void HandleContactFolderObject(TAnswerWalk& walk, int index, const std::string& href, int32_t id);
  void DeleteObject(TAnswerWalk& walk, int32_t id, const char* tag);
  // The session for the wrappers' address-book work (one-off entries,
  // recipients, list members): the host's, else the worker's own, so that
  // no receive path silently writes items without them.
  IMAPISession* AddressBookSession() const;
  // The local message indexed under the object id; null when there is none.
  // found tells whether the index named one (that may not have opened).
  ComPtr<IMessage> OpenIndexed(TAnswerWalk& walk, int32_t id, bool& found);

  // A named string's tag in the worker's store, resolved once per cycle
  // (the store's ids of names never change); kept only while a cycle runs.
  struct TNamedTag {
    ULONG tag = PR_NULL;  // not resolved yet
    HRESULT result = S_OK;
  };
  ULONG NamedTag(TNamedTag& slot, IMAPIProp* object, std::string_view name, HRESULT* result = nullptr);
  TNamedTag lastsync_tag_, objectid_tag_, recid_tag_;
  bool in_cycle_ = false;

  // Objects that could not be applied, across the session's fetches.
  TFailingObjects failing_;
  // Entry-id texts of the folders handled in this cycle.
  std::set<std::string> handled_folders_;
};
