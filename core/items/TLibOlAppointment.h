// TLibOlAppointment: one appointment message ("IPM.Appointment") of the
// user's store and its mapping to the fields of the server's appointment
// object. Every value crosses the wrapper as 8-bit (UTF-8) text, except the
// participants, which are a list.
//
// Two modes, chosen by RecurrenceId at each call:
// - "0" (master mode): every getter and setter works on the properties of the
//   wrapped message.
// - any other text (the server's series id; exception mode): the wrapper
//   stands for the occurrence of the wrapped series master given by
//   OccurrenceDateMs. Getters and setters work on the record Exception, which
//   Attach fills from the series and Save writes back into it. The
//   participants are always read from the master.
// The receiving side sets RecurrenceId and OccurrenceDateMs before Attach and
// leaves them alone afterwards.
//
// The fields are described once, in CV_APPOINTMENT_FIELDS; one getter and
// one setter per text field are generated from it, and GetField / SetField
// reach the same code by field id.
//
// Order of use. Receive: construct, set the mode, Attach (existing item) or
// CreateInFolder (new item); per element the server sent, the getter and the
// setter, SetStartDate before SetAlarm (the reminder is computed from the
// start the item holds when it is called); ClearUnsetFields; Save. Send:
// construct, Attach, getters.
//
// The recurrence pattern and the modified occurrences of a series are kept
// by the members declared under "Series" below; their sources are
// TLibOlAppointmentRecurrence.cpp and TLibOlAppointmentOccurrences.cpp.
//
// A wrapper is created, used and freed by one thread and takes no lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Unit_TimeZone.h"
#include "core/items/ItemProperties.h"
#include "core/items/TAppointmentRecurrencePattern.h"
#include "core/items/TLibOlItem.h"
#include "platform/mapi/mapi.h"

// One modified occurrence of a recurring appointment.
struct RAttachment {
  std::string Subject;
  std::string Location;
  int32_t ReminderMinutes = 0;  // minutes before the start; 0 = no reminder
  bool AllDay = false;
  std::string Body;
  std::string Categories;  // as one text
  int32_t BusyStatus = 0;  // 0 free, 1 tentative, 2 busy, 3 out of office
  TDateTime StartTime = 0;       // UTC
  TDateTime OccurrenceDate = 0;  // local calendar date the occurrence was scheduled on; its key
  TDateTime EndTime = 0;         // UTC
  TDateTime LastModified = 0;
  std::vector<std::string> ToUsers;   // address, then status text, per participant
  std::vector<std::string> BccUsers;  // resources: one address each
  std::vector<std::string> ToLists;   // distribution lists among the participants
  std::vector<std::string> BccLists;  // distribution lists among the resources
};

// X(accessor suffix, server element name); the participants, a list rather
// than a text, go through P.
#define CV_APPOINTMENT_FIELDS(X, P) \
  X(Title, "title")                 \
  X(Location, "location")           \
  X(Note, "note")                   \
  X(Categories, "categories")       \
  X(FullTime, "full_time")          \
  X(ShownAs, "shown_as")            \
  X(StartDate, "start_date")        \
  X(EndDate, "end_date")            \
  X(Alarm, "alarm")                 \
  P(Participants, "participants")

enum class TAppointmentFieldId : uint8_t {
#define CV_APPOINTMENT_FIELD_ID(id, name) id,
  CV_APPOINTMENT_FIELDS(CV_APPOINTMENT_FIELD_ID, CV_APPOINTMENT_FIELD_ID)
#undef CV_APPOINTMENT_FIELD_ID
};

// How a field's value is kept in master mode.
enum class TAppointmentFieldKind : uint8_t {
  Subject,       // PR_SUBJECT, PR_NORMALIZED_SUBJECT, PR_CONVERSATION_TOPIC; read from PR_SUBJECT
  Text,          // one PT_STRING8 property
  Categories,    // `Keywords`
  FullTime,      // boolean, "true" / "false"
  ShownAs,       // 32-bit busy status
  StartDate,     // UTC instants
  EndDate,
  Alarm,         // the reminder
  Participants,  // the recipients and the meeting properties
};

struct TAppointmentField {
  TAppointmentFieldId id;
  const char* name;  // local name of the server's element
  TAppointmentFieldKind kind;
  TItemProp prop;                          // master mode: the property read back
  std::string RAttachment::*text_member;   // exception mode, text fields; null otherwise
  bool has_set_flag;                       // start and end are never cleared and have none
};

inline constexpr size_t kAppointmentFieldCount = 10;
extern const std::array<TAppointmentField, kAppointmentFieldCount> AppointmentFields;

// The field with this server element name; nullptr when there is none.
const TAppointmentField* FindAppointmentField(std::string_view name);

// CreateInFolder makes messages of class "IPM.Appointment".
class TLibOlAppointment : public TLibOlItem {
 public:
  // Milliseconds since 1970-01-01 UTC, now.
  using TClock = std::function<int64_t()>;

  // `address_book_session` makes the recipients' one-off entries; the
  // receive path passes Outlook's session (MapiSession). Without one the
  // participants setter adds no recipient.
  explicit TLibOlAppointment(IMAPISession* address_book_session = nullptr);
  // Saves (Save) when the wrapper created its message and never saved it;
  // then releases the exception attachment and the message.
  ~TLibOlAppointment();

  // "0": master mode; any other text: exception mode.
  std::string RecurrenceId = "0";
  // Exception mode: the occurrence's date position from the server,
  // milliseconds since 1970-01-01 UTC.
  int64_t OccurrenceDateMs = 0;
  // Exception mode: the occurrence being edited.
  RAttachment Exception;

  bool IsMasterMode() const { return RecurrenceId == "0"; }

  // While the wrapper is unbound (CreateInFolder failed) every setter does
  // nothing and every getter reads as for an empty item.

  // Wraps an existing message (in exception mode: the series master) and, in
  // exception mode, selects the occurrence of OccurrenceDateMs into
  // Exception. The destructor will not save it.
  void Attach(IMessage* message);

  // Master mode: writes the version stamps and saves the message
  // (KEEP_OPEN_READWRITE; repeated once, forced, after another open instance
  // saved first). Exception mode: writes Exception into the series
  // (WriteException). Does nothing while unbound. The result is for
  // information only.
  HRESULT Save();

  // Empties title, location, note and categories whose setter was not
  // called, and switches the reminder off when SetAlarm was not called (in
  // exception mode all on Exception). Start, end, full-time flag, busy status
  // and participants stay. True when anything changed; the reminder counts
  // as a change whatever it was.
  bool ClearUnsetFields();

  // Master mode, from Save: the stamps that tell Outlook which version wrote
  // the item, by OutlookMajorVersion. A message without any recurrence
  // pattern is marked as not recurring; a series whose pattern is not
  // recognised stays a series.
  void WriteVersionStamps();

  // Getter and setter of a text field by id (the participants are not one:
  // GetField gives '', SetField does nothing). The empty text is "no value"
  // for the dates and numbers: start and end stay as they are, the reminder
  // goes off, the busy status is removed (an occurrence keeps its own). The
  // setters of start, end, busy status and reminder raise EConvertError on
  // other text that is not a number of their kind, having written nothing
  // and raised no flag.
  void GetField(TAppointmentFieldId id, std::string& text);
  void SetField(TAppointmentFieldId id, const std::string& text);
  // True once the field's setter ran in this pass (never for start and end;
  // for full_time only in master mode).
  bool IsFieldSet(TAppointmentFieldId id) const { return set_flags_[static_cast<size_t>(id)]; }

#define CV_APPOINTMENT_ACCESSORS(id, name)                                    \
  void Get##id(std::string& text) { GetField(TAppointmentFieldId::id, text); } \
  void Set##id(const std::string& text) { SetField(TAppointmentFieldId::id, text); }
#define CV_APPOINTMENT_NO_ACCESSORS(id, name)
  CV_APPOINTMENT_FIELDS(CV_APPOINTMENT_ACCESSORS, CV_APPOINTMENT_NO_ACCESSORS)
#undef CV_APPOINTMENT_NO_ACCESSORS
#undef CV_APPOINTMENT_ACCESSORS

  // Kind codes, the first character of a participant entry.
  static constexpr char kCodeUser = '\x01';        // a participant (getter and setter)
  static constexpr char kCodeResourceIn = '\x02';  // setter: a resource
  static constexpr char kCodeList = '\x02';        // getter: a distribution list among the participants
  static constexpr char kCodeResource = '\x03';    // getter: a resource
  static constexpr char kCodeOrganizer = '\x04';   // the organizer (getter and setter)
  static constexpr char kCodeBccList = '\x05';     // getter: a distribution list among the resources
  static constexpr char kCodeGroupIn = '\x06';     // setter: a group of participants, by its name

  // The address a participant's recipient gets from its server user id or
  // address: a user the directory cache knows by its mail, an address as it
  // is, another id as id@domain (the cache's mail domain); '' when there is
  // no domain (no recipient is added for it).
  static std::string ParticipantAddress(const TGroupUser& cache, const std::string& id);
  // The address of a resource (or group) by id or address: an id lives in
  // the cache's mail domain.
  static std::string ResourceAddress(const TGroupUser& cache, const std::string& id);

  // The master's participants, in either mode: the organizer as 0x04,
  // address, ":accept"; then, for a meeting (PidLidResponseStatus 1), each
  // user as 0x01, address, ":", status text; each distribution list among
  // them as 0x02 and its name; each resource as 0x03 and its address; each
  // distribution list among the resources as 0x05 and its name.
  std::vector<std::string> GetParticipants();
  // Master mode: replaces the recipients. The input holds pairs: a kind code
  // (kCodeOrganizer, kCodeResourceIn, kCodeGroupIn, any other a participant)
  // followed by a server user id, an address or a group's name, then the
  // status text ("accept", "decline", ...; a missing last one reads as
  // empty). Unless the organizer is alone, the item becomes a meeting with
  // the attendee text. Exception mode: only raises the flag.
  void SetParticipants(const std::vector<std::string>& participants);

  // All-day dates in the form many servers keep them: 00:00 UTC of each
  // date rather than local midnight. The zone is TimeZoneName's.
  // Both instants (milliseconds) lie at 00:00 UTC and not both at local
  // midnight.
  static bool IsUtcAllDaySpan(int64_t start_ms, int64_t end_ms);
  // Local midnight, as a UTC instant, of the UTC calendar date of ms.
  static int64_t LocalMidnightOfUtcDate(int64_t ms);
  // 00:00 UTC of the local calendar date of the instant ms.
  static int64_t UtcMidnightOfLocalDate(int64_t ms);
  // The item keeps its all-day dates for a server that holds them in UTC
  // form (NamedProps::kAllDayUtc).
  static bool KeepsUtcAllDay(IMessage* message);

  // The clock for the default start and end of an item without them.
  void SetClock(TClock utc_now_ms) { clock_ = std::move(utc_now_ms); }

  // Empties the texts and lists of the record and zeroes the rest.
  static void ClearException(RAttachment& record) { record = RAttachment{}; }

  // --- Series -----------------------------------------------------------------
  // The recurrence pattern (PidLidAppointmentRecur) lives on the series master,
  // the wrapped message, whatever RecurrenceId says. Every read and write goes
  // through TAppointmentRecurrencePattern; a value that does not parse counts
  // as an unrecognised pattern: getters answer '', setters write nothing.

  // The pattern of any message: one of "daily", "daily2", "weekly",
  // "monthly", "monthly2", "yearly", "yearly2", or '' when the pattern is
  // missing or not recognised. `missing` tells the two apart: true when the
  // message holds no pattern at all.
  static std::string ReadRecurrenceKind(IMessage* message, bool* missing = nullptr);
  // Where DeletedInstanceCount lies in the message's pattern (34, 38, 42);
  // -1 when the pattern is missing or not recognised.
  static int DeletedCountOffset(IMessage* message);
  // The message's pattern has no end (its EndType's low byte is 0x23 or
  // 0xFF); false when it has no recognised pattern.
  static bool HasNoEnd(IMessage* message);

  // The wrapped message's kind as the server names it: "daily", "weekly",
  // "monthly", "yearly" or ''; sets WeekdayOrNth.
  std::string GetRecurrenceType();
  // Set by every GetRecurrenceType: the pattern is the every-week-day or the
  // n-th weekday form.
  bool WeekdayOrNth() const { return weekday_or_nth_; }
  // The monthly or yearly pattern being written is of the n-th weekday form;
  // called before anything else of the pattern is written.
  void SetNthPattern() { nth_pattern_ = true; }
  bool NthPattern() const { return nth_pattern_; }

  // Readers: decimal text, '' when the field does not apply to the kind or
  // there is no recognised pattern.
  // Daily: days (the every-week-day form reads "0"); weekly, monthly: the
  // period; yearly: the years (the period in months / 12, at least 1).
  std::string GetInterval();
  // The week-day mask of a weekly pattern and of the n-th weekday forms.
  std::string GetDays();
  // Monthly and yearly: the week of the month (n-th forms) or the day.
  std::string GetDayInMonth();
  // Yearly: the month (0 = January) whose start FirstDateTime gives.
  std::string GetMonth();
  // The last day of a series with an end: its local date, taken as a UTC
  // instant, in milliseconds.
  std::string GetUntil();

  // Writes a new pattern of the server's kind ("daily", "weekly", "monthly",
  // "yearly"; any other text writes nothing) with its companion properties.
  // A pattern it replaces goes with its exception attachments. The companions:
  // recurrence type, side effects, the recurring flags, the zone's name and
  // PidLidTimeZoneStruct, the pattern's creator text and the icon.
  void CreateRecurrence(const std::string& kind);
  // Makes a series a single appointment again: removes the pattern (its
  // exception attachments with it) and marks the item as not recurring; the
  // clip end becomes the end. False when the item has no pattern.
  bool RemoveRecurrence();
  // Setters of the pattern's fields; each writes nothing when the kind does
  // not fit or the text is empty, and raises EConvertError on other text
  // that is not a number. A yearly
  // interval n is the period 12 x n.
  void SetInterval(const std::string& text);
  void SetDays(const std::string& text);
  void SetDayInMonth(const std::string& text);
  void SetMonth(const std::string& text);
  // The end of the series at the UTC date of the instant (milliseconds):
  // EndDate, PidLidClipEnd at that date's local midnight, and an end type
  // "after date"; the empty text: SetNoEnd.
  void SetUntil(const std::string& text);
  // The series never ends: end type "never", the pattern's end date of a
  // series without end, PidLidClipEnd at that date.
  void SetNoEnd();
  // After the other setters: FirstDateTime of daily and monthly patterns and
  // the end time offset, from the master's start and end.
  void UpdateRecurrenceOffsets();

  // Calculations of the pattern. A period of 0 gives 0.
  static uint32_t MinutesBeforeMonth(int month);
  static int64_t DaysOffsetModPeriod(int64_t period, TDateTime t);
  static uint32_t MonthStartOffset(int64_t period, TDateTime t);
  // The 48-byte PidLidTimeZoneStruct of a zone: the bias given, the zone's
  // own standard and daylight rule when it is listed, else the rule of last
  // Sunday of March 02:00 to last Sunday of October 03:00.
  static std::vector<uint8_t> TimeZoneStruct(int32_t bias, const std::string& zone);

  // --- Modified and deleted occurrences ------------------------------------------
  // An exception attachment is an attachment of the master that embeds a
  // message (PR_ATTACH_METHOD 5) and carries the exception flag
  // (PR_ATTACHMENT_FLAGS 2); an attached e-mail is none. Attachment n is the
  // n-th of them in the attachment table's order.

  // How many exception attachments the master has; 0 when its attachment
  // table cannot be read.
  int GetExceptionCount();
  // Reads exception attachment n into `record`: 0 when it exists (the record
  // stays cleared when the attachment or its message does not open), 1
  // otherwise.
  int ReadException(int n, RAttachment& record);
  // The attachment number of the exception attachment read last.
  LONG ExceptionAttachNum() const { return exception_attach_num_; }
  // The deleted occurrences of the series (those without a readable
  // exception attachment) as decimal minutes since 1601, in pattern order.
  void GetDeletedExceptions(std::vector<std::string>& list);
  // The key of the occurrence a server date position names: its calendar
  // date, unconverted (the server writes 00:00 UTC of the occurrence's local
  // date).
  static TDateTime OccurrenceKeyOf(int64_t server_ms);
  // Marks the occurrence at the server date position `server_ms` as deleted
  // in the series' pattern and removes a modification of it (its pattern
  // entry and its exception attachment); nothing is saved. False when there
  // is no recognised pattern or the occurrence was deleted already.
  bool DeleteOccurrence(int64_t server_ms);
  // The deleted occurrence at `key` (decimal minutes since 1601, as
  // GetDeletedExceptions gives it) takes place again; nothing is saved.
  // False when there is no recognised pattern or it was not deleted.
  bool RestoreOccurrence(uint32_t key);
  // Removes every exception attachment of the master (not saved).
  void DeleteExceptionAttachments();
  // Exception mode: writes one modified occurrence into the series: the
  // pattern, the hidden exception attachment and its message; saves the
  // embedded message, the attachment and the master, in this order. The
  // result is that of opening the embedded message.
  HRESULT WriteException(const RAttachment& record);

 private:
  void ReadField(const TAppointmentField& field, std::string& text);
  // Throws EConvertError before writing anything.
  void WriteField(const TAppointmentField& field, const std::string& text);
  // The empty text of a date or number; false for the kinds whose empty
  // text is a value.
  bool WriteNoValue(const TAppointmentField& field);
  void WriteMasterAlarm(const std::string& text);
  // The clock's current local time taken as if it were UTC, in whole-second
  // milliseconds: the start of an item that has none.
  int64_t LocalNowAsUtcMs() const;

  // Series hooks of the master-mode setters and of Attach.
  // After SetStartDate wrote the master's start (FILETIME count): the
  // pattern's start fields of a recurring item.
  void WriteRecurrenceStart(uint64_t start);
  // Attach in exception mode: Exception becomes the occurrence of
  // OccurrenceDateMs.
  void SelectOccurrence();

  // The master's pattern, parsed; nullopt when missing or malformed.
  std::optional<TAppointmentRecurrencePattern> ReadPattern() const;
  void WritePattern(const TAppointmentRecurrencePattern& pattern);
  // The master's start or end as its getter reports it in master mode, as a
  // date-time from whole seconds (UTC).
  TDateTime MasterInstant(TAppointmentFieldId id);
  // Runs `read` with the wrapper in master mode and restores the mode after.
  template <class Fn>
  auto InMasterMode(Fn&& read) {
    std::string mode(1, '0');
    mode.swap(RecurrenceId);
    struct Restore {
      std::string& id;
      std::string& mode;
      ~Restore() { id.swap(mode); }
    } restore{RecurrenceId, mode};
    return read();
  }

  std::array<bool, kAppointmentFieldCount> set_flags_{};
  bool nth_pattern_ = false;  // the monthly or yearly pattern being written is of the n-th weekday form
  bool weekday_or_nth_ = false;  // set by GetRecurrenceType
  LONG exception_attach_num_ = 0;  // attachment number of the exception read last
  ComPtr<IAttach> exception_attach_;  // the exception attachment opened last
  ComPtr<IMAPISession> session_;
  TClock clock_;
};
