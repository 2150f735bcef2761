// The appointment sender: one block of changed appointments in one
// PROPPATCH, and the server's answer written back. A series goes with its
// pattern and deleted occurrences; a series the server knows also with one
// extra set per modified occurrence; a series the server has just created
// gets its modified occurrences in a second request at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sync/TBlockSender.h"
#include "sync/change_request.h"

class TLibOlAppointment;
struct RAttachment;

class ThreadAppoinment : public TBlockSender, public TChangeKind {
 public:
  ThreadAppoinment(const std::vector<TEntryId>& List, TURLInfo Info, std::string Profile, int32_t Start,
                   int32_t End);

  // The field elements of an appointment's set (`item` is the message the
  // wrapper is attached to), in the order the server reads them: the plain
  // fields, the participants, then the series' deleted occurrences, pattern
  // and end.
  static void WriteFields(TLibOlAppointment& a, IMessage* item, TChangeBody& body);
  // The busy status as the server numbers it (busy 1, tentative 2, out of
  // office 3, free 4); any other text unchanged.
  static std::string ShownAsToServer(const std::string& outlook);

  // The extra sets of a series' modified occurrences: one per exception
  // attachment that reads as an occurrence, identified by the series'
  // `objectid`, folder and `recid`. None unless the appointment is a
  // recognised series with a series id other than "0". Each set names the
  // appointment (`entry_id`, `entry`) for the pairing; its response writes
  // nothing back. The identity elements open each set: `cv:recurrence_id`,
  // `cv:folder_id`, `cv:object_id` for a series the server knew already, and
  // `cv:object_id`, `cv:folder_id`, `cv:recurrence_id` in the follow-up
  // request of a series just created (`follow_up`). The number of sets
  // written.
  static int WriteOccurrenceSets(TLibOlAppointment& a, const std::string& object_id, const std::string& folder_id,
                                 const std::string& recid, const TEntryId& entry_id, size_t entry,
                                 TChangeBody& body, bool follow_up = false);

  // TChangeKind
  std::string_view Tag() const override;
  std::string_view AlertKind() const override { return "appointment"; }
  // The series id of the answer into an appointment that has none yet.
  bool AmendAccepted(const TChangeResponse& response, IMAPIProp* object) override;
  // The attachment check, before the write-back.
  void CheckAccepted(const TChangeResponse& response, IMAPIProp* object) override;
  // The follow-up request of a series just created.
  void WriteBack(const TChangeResponse& response, IMAPIProp* object, bool created) override;
  // A series found on the server after a lost answer takes its series id;
  // its modified occurrences then go as with a known series.
  bool Adopted(const TxmlNode& prop, IMessage* item) override;

 protected:
  void SendBlock() override;

 private:
  // The modified occurrences of a series the server has just created, in a
  // request of their own; when it does not get through, the series is kept
  // for another attempt (then as a known series with its occurrence sets).
  void SendOccurrencesOfNewSeries(IMessage* series, const std::string& object_id, const std::string& recid,
                                  const TChangeSet& set);

  // Set by AmendAccepted: the accepted response carried no usable series id.
  bool recid_missing_ = false;
};
