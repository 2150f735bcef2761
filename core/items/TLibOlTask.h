// TLibOlTask: one task message ("IPM.Task") of the user's store and its
// mapping to the fields of the server's task object. Every value crosses the
// wrapper as 8-bit (UTF-8) text, except the participants, which are a list.
//
// The fields are described once, in CV_TASK_FIELDS (in the order of their
// set flags); one getter and one setter per text field (GetTitle /
// SetTitle, ...) are generated from it, and GetField / SetField reach the
// same code by field id, so that a pass can walk TaskFields by the server's
// element names.
//
// Order of use. Receive: construct, Attach (existing task) or CreateInFolder
// (new task); per element the server sent, the getter (to notice a change)
// and the setter; SetAlarm after SetStartDate, as the reminder is computed
// from the start the task holds when it is called; the participants only when
// the server sent at least one and the list differs from the getter's; then
// ClearUnsetFields; when anything changed, Save(KEEP_OPEN_READWRITE). Send:
// construct, Attach, getters; after the server accepted the task,
// NormalizeAssignment, and Save when it or the caller's own writes changed
// the message.
//
// A wrapper is created, used and freed by one thread and takes no lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <optional>
#include <string_view>
#include <vector>

#include "core/items/ItemProperties.h"
#include "core/items/TLibOlItem.h"
#include "platform/mapi/mapi.h"

// X(accessor suffix, server element name), in the order of the set flags;
// the participants, a list rather than a text, go through P.
#define CV_TASK_FIELDS(X, P)                       \
  X(Title, "title")                                \
  X(Note, "note")                                  \
  X(StartDate, "start_date")                       \
  X(EndDate, "end_date")                           \
  X(Priority, "priority")                          \
  X(BillingInformation, "billing_information")     \
  X(Categories, "categories")                      \
  X(PercentComplete, "percent_complete")           \
  X(Status, "status")                              \
  X(TripMeter, "trip_meter")                       \
  X(Companies, "companies")                        \
  P(Participants, "participants")                  \
  X(Alarm, "alarm")

enum class TTaskFieldId : uint8_t {
#define CV_TASK_FIELD_ID(id, name) id,
  CV_TASK_FIELDS(CV_TASK_FIELD_ID, CV_TASK_FIELD_ID)
#undef CV_TASK_FIELD_ID
};

// How a field's value is kept in the message.
enum class TTaskFieldKind : uint8_t {
  Subject,       // PR_SUBJECT, PR_NORMALIZED_SUBJECT, PR_CONVERSATION_TOPIC; read from PR_SUBJECT
  Text,          // one PT_STRING8 property
  Date,          // the task date as received, and the common date as UTC of the local zone
  Integer,       // PT_LONG holding the server's number plus `offset`
  Categories,    // `Keywords`
  Percent,       // PT_DOUBLE fraction and the complete flag
  MultiText,     // PT_MV_STRING8 holding the whole text as its one value
  Participants,  // the recipients and the attendee text
  Alarm,         // the reminder
};

struct TTaskField {
  TTaskFieldId id;
  const char* name;  // local name of the server's element
  TTaskFieldKind kind;
  TItemProp prop;    // the property read back
  TItemProp second;  // written alongside (dates: the common date); tag PR_NULL when none
  int32_t offset;    // Integer: stored value = server value + offset
};

inline constexpr size_t kTaskFieldCount = 13;
extern const std::array<TTaskField, kTaskFieldCount> TaskFields;

// The field with this server element name; nullptr when there is none.
const TTaskField* FindTaskField(std::string_view name);

class TGroupUser;

// One participant of an assigned task as the server lists it: a server user
// id or an e-mail address with the user's answer ("accept", "decline" or
// "none"), or a group (a distribution list among the recipients).
struct TTaskParticipant {
  std::string id;
  std::string confirm = "none";
  bool group = false;

  bool operator==(const TTaskParticipant&) const = default;
};

// CreateInFolder makes messages of class "IPM.Task". A task created here is
// saved (KEEP_OPEN_READWRITE) once more by the destructor, even after Save.
class TLibOlTask : public TLibOlItem {
 public:
  // `address_book_session` makes the recipients' one-off entries; the
  // receive path passes Outlook's session (MapiSession). Without one the
  // participants setter adds no recipient.
  explicit TLibOlTask(IMAPISession* address_book_session = nullptr);

  // Getter and setter of a text field by id; the participants are not a text
  // field (GetField gives '', SetField does nothing). The empty text is "no
  // value" for the dates and numbers: the setter removes the value (the
  // reminder goes off) and the getter then reads ''. The setters of
  // start_date, end_date, priority, percent_complete and status, and of the
  // alarm when the task has a start date, raise EConvertError on other text
  // that is not a number of their kind, having written nothing and raised no
  // flag.
  void GetField(TTaskFieldId id, std::string& text);
  void SetField(TTaskFieldId id, const std::string& text);
  // True once the field's setter ran (for the participants also their getter).
  bool IsFieldSet(TTaskFieldId id) const { return set_flags_[static_cast<size_t>(id)]; }

#define CV_TASK_ACCESSORS(id, name)                                       \
  void Get##id(std::string& text) { GetField(TTaskFieldId::id, text); }    \
  void Set##id(const std::string& text) { SetField(TTaskFieldId::id, text); }
#define CV_TASK_NO_ACCESSORS(id, name)
  CV_TASK_FIELDS(CV_TASK_ACCESSORS, CV_TASK_NO_ACCESSORS)
#undef CV_TASK_NO_ACCESSORS
#undef CV_TASK_ACCESSORS

  // The e-mail addresses of the To recipients that are mail users and not the
  // organizer, in the recipient table's order; empty unless the task is
  // assigned (PidLidTaskUpdates true). Raises the participants flag.
  std::vector<std::string> GetParticipants();
  // Replaces the recipients by the given server user ids or e-mail
  // addresses: a user the directory cache knows by its name and mail, an
  // address containing "@" by its part before the "@" and itself, anything
  // else by nothing; then the attendee text and the assignment flags.
  void SetParticipants(const std::vector<std::string>& participants);
  // The same with each participant's answer (its track status) and groups:
  // a user id the cache does not know becomes the address id@domain (the
  // cache's mail domain), and a group a distribution-list To recipient
  // named by its id.
  void SetParticipants(const std::vector<TTaskParticipant>& participants);
  // The recipients as participants, in the recipient table's order: the To
  // mail users that are not the organizer (address and answer), then the
  // To distribution lists (groups); empty unless the task is assigned.
  // Raises the participants flag.
  std::vector<TTaskParticipant> GetParticipantList();
  // The address a participant's id stands for: the cache's mail of a known
  // user, the id itself when it holds "@", else id@domain; empty when there
  // is none (an unknown id and no domain).
  static std::string ParticipantAddress(const TGroupUser& cache, const std::string& domain, const std::string& id);

  // Empties every field whose flag is not raised (dates deleted, the
  // reminder switched off, the recipients removed unless the task is an
  // unassigned one); priority, percent_complete and status stay. True when
  // the message changed (switching the reminder off does not count).
  bool ClearUnsetFields();

  // After the server accepted an assigned task: its mode and state become 1
  // where present with another value. True when it wrote either.
  bool NormalizeAssignment();

  // SaveChanges(flags), repeated once, forced, after another open instance
  // saved first. The result is the last save's (callers need not look at it).
  HRESULT Save(ULONG flags);

 private:
  void ReadField(const TTaskField& field, std::string& text);
  // Throws EConvertError before writing anything.
  void WriteField(const TTaskField& field, const std::string& text);
  // The empty text of a date or number: removes the value; false for the
  // kinds whose empty text is a value.
  bool WriteNoValue(const TTaskField& field);
  // The display text of the recipients, and the flags of an assigned task.
  void WriteAssignment(const std::string& display);
  // The start date as whole seconds, taken as local time of the zone and
  // converted to UTC, in milliseconds; nullopt when the task has none.
  std::optional<int64_t> StartUtcMs();

  std::array<bool, kTaskFieldCount> set_flags_{};
  ComPtr<IMAPISession> session_;
};
