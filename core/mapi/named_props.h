// The named-property catalogue: every named property the add-in and the
// profile cleaner use, defined once. String-named properties live in
// PS_PUBLIC_STRINGS and are reached through the utility library's
// *_named_string functions; numeric ones are a published property set and a
// LID with their type, reached through the typed access of typed_props.h.
#pragma once

#include "core/mapi/typed_props.h"
#include "platform/mapi/mapi.h"

namespace NamedProps {

// --- String-named (PS_PUBLIC_STRINGS) --------------------------------------------------

// Folders: the server's ids and attributes of a synchronised folder.
inline constexpr char kObjectId[] = "objectid";        // folders and items: the server's object id
inline constexpr char kParentId[] = "parentid";
inline constexpr char kPermissions[] = "permissions";
inline constexpr char kName[] = "name";
inline constexpr char kOwner[] = "owner";
inline constexpr char kType[] = "type";
inline constexpr char kLastSync[] = "lastsync";        // the folder's SyncStamp
// Items.
inline constexpr char kRecId[] = "recid";              // appointments: the series id
inline constexpr char kAllDayUtc[] = "alldayutc";      // appointments: "1" when the server keeps the all-day dates at 00:00 UTC
inline constexpr char kUid[] = "uid";
inline constexpr char kAttachments[] = "Attachments";  // multi-valued: server ids of the uploaded attachments
inline constexpr char kKeywords[] = "Keywords";        // multi-valued: the categories
// Attachments.
inline constexpr char kAttachmentObjectId[] = "object_id";
inline constexpr char kLastModTime[] = "lastmodtime";
inline constexpr char kMd5Sum[] = "md5sum";
inline constexpr char kAttachmentOwnerId[] = "owner_id";  // a series master's attachment of an occurrence: its server id
// Special folders.
inline constexpr char kLastMod[] = "lastmod";
inline constexpr char kCVlinkEnded[] = "CVlinkEnded";

// --- PSETID_Appointment ---------------------------------------------------------------

inline constexpr TItemProp kBusyStatus = TItemProp::Named(PSETID_Appointment, 0x8205, PT_LONG);
inline constexpr TItemProp kExceptionalBody = TItemProp::Named(PSETID_Appointment, 0x8206, PT_BOOLEAN);
inline constexpr TItemProp kLocation = TItemProp::Named(PSETID_Appointment, 0x8208, PT_STRING8);
inline constexpr TItemProp kStartWhole = TItemProp::Named(PSETID_Appointment, 0x820D, PT_SYSTIME);
inline constexpr TItemProp kEndWhole = TItemProp::Named(PSETID_Appointment, 0x820E, PT_SYSTIME);
inline constexpr TItemProp kAllDay = TItemProp::Named(PSETID_Appointment, 0x8215, PT_BOOLEAN);
inline constexpr LONG kLidAppointmentRecur = 0x8216;  // PT_BINARY: the recurrence pattern
inline constexpr TItemProp kAppointmentRecur = TItemProp::Named(PSETID_Appointment, kLidAppointmentRecur, PT_BINARY);
inline constexpr TItemProp kStateFlags = TItemProp::Named(PSETID_Appointment, 0x8217, PT_LONG);
inline constexpr TItemProp kResponseStatus = TItemProp::Named(PSETID_Appointment, 0x8218, PT_LONG);
inline constexpr TItemProp kRecurring = TItemProp::Named(PSETID_Appointment, 0x8223, PT_BOOLEAN);
inline constexpr TItemProp kIntendedBusyStatus = TItemProp::Named(PSETID_Appointment, 0x8224, PT_LONG);
inline constexpr TItemProp kExceptionReplaceTime = TItemProp::Named(PSETID_Appointment, 0x8228, PT_SYSTIME);
inline constexpr TItemProp kInvited = TItemProp::Named(PSETID_Appointment, 0x8229, PT_BOOLEAN);
inline constexpr TItemProp kExceptionalAttendees = TItemProp::Named(PSETID_Appointment, 0x822B, PT_BOOLEAN);
inline constexpr TItemProp kRecurrenceType = TItemProp::Named(PSETID_Appointment, 0x8231, PT_LONG);
inline constexpr TItemProp kRecurrencePatternText = TItemProp::Named(PSETID_Appointment, 0x8232, PT_STRING8);
inline constexpr LONG kLidTimeZoneStruct = 0x8233;  // PT_BINARY
inline constexpr TItemProp kTimeZoneDescription = TItemProp::Named(PSETID_Appointment, 0x8234, PT_STRING8);
inline constexpr TItemProp kClipStart = TItemProp::Named(PSETID_Appointment, 0x8235, PT_SYSTIME);
inline constexpr TItemProp kClipEnd = TItemProp::Named(PSETID_Appointment, 0x8236, PT_SYSTIME);
inline constexpr TItemProp kToAttendees = TItemProp::Named(PSETID_Appointment, 0x823B, PT_STRING8);

// --- PSETID_Common ---------------------------------------------------------------------

inline constexpr TItemProp kReminderDelta = TItemProp::Named(PSETID_Common, 0x8501, PT_LONG);
inline constexpr TItemProp kReminderTime = TItemProp::Named(PSETID_Common, 0x8502, PT_SYSTIME);
inline constexpr TItemProp kReminderSet = TItemProp::Named(PSETID_Common, 0x8503, PT_BOOLEAN);
inline constexpr TItemProp kAgingDontAgeMe = TItemProp::Named(PSETID_Common, 0x850E, PT_BOOLEAN);
inline constexpr TItemProp kSideEffects = TItemProp::Named(PSETID_Common, 0x8510, PT_LONG);
inline constexpr TItemProp kRemoteStatus = TItemProp::Named(PSETID_Common, 0x8511, PT_LONG);
inline constexpr TItemProp kCommonStart = TItemProp::Named(PSETID_Common, 0x8516, PT_SYSTIME);
inline constexpr TItemProp kCommonEnd = TItemProp::Named(PSETID_Common, 0x8517, PT_SYSTIME);
inline constexpr TItemProp kTaskMode = TItemProp::Named(PSETID_Common, 0x8518, PT_LONG);
inline constexpr TItemProp kMileage = TItemProp::Named(PSETID_Common, 0x8534, PT_STRING8);
inline constexpr TItemProp kBilling = TItemProp::Named(PSETID_Common, 0x8535, PT_STRING8);
inline constexpr TItemProp kCompanies = TItemProp::Named(PSETID_Common, 0x8539, PT_MV_STRING8);
inline constexpr TItemProp kCurrentVersion = TItemProp::Named(PSETID_Common, 0x8552, PT_LONG);
inline constexpr TItemProp kCurrentVersionName = TItemProp::Named(PSETID_Common, 0x8554, PT_STRING8);
inline constexpr TItemProp kReminderSignalTime = TItemProp::Named(PSETID_Common, 0x8560, PT_SYSTIME);

// --- PSETID_Task -----------------------------------------------------------------------

inline constexpr TItemProp kTaskStatus = TItemProp::Named(PSETID_Task, 0x8101, PT_LONG);
inline constexpr TItemProp kPercentComplete = TItemProp::Named(PSETID_Task, 0x8102, PT_DOUBLE);
inline constexpr TItemProp kTaskStartDate = TItemProp::Named(PSETID_Task, 0x8104, PT_SYSTIME);
inline constexpr TItemProp kTaskDueDate = TItemProp::Named(PSETID_Task, 0x8105, PT_SYSTIME);
inline constexpr TItemProp kTaskState = TItemProp::Named(PSETID_Task, 0x8113, PT_LONG);
inline constexpr TItemProp kTaskStatusOnComplete = TItemProp::Named(PSETID_Task, 0x8119, PT_BOOLEAN);
inline constexpr TItemProp kTaskUpdates = TItemProp::Named(PSETID_Task, 0x811B, PT_BOOLEAN);  // the task is assigned
inline constexpr TItemProp kTaskComplete = TItemProp::Named(PSETID_Task, 0x811C, PT_BOOLEAN);

// --- PSETID_Address ---------------------------------------------------------------------

inline constexpr LONG kLidFileUnder = 0x8005;
inline constexpr TItemProp kFileUnder = TItemProp::Named(PSETID_Address, kLidFileUnder, PT_STRING8);
inline constexpr LONG kLidHomeAddress = 0x801A;
inline constexpr LONG kLidWorkAddress = 0x801B;
inline constexpr LONG kLidOtherAddress = 0x801C;
inline constexpr LONG kLidSlotList = 0x8028;  // PT_MV_LONG: the e-mail slots in use
inline constexpr LONG kLidSlotMask = 0x8029;  // PT_LONG
inline constexpr TItemProp kDistributionListName = TItemProp::Named(PSETID_Address, 0x8053, PT_STRING8);
// Distribution-list members, both PT_MV_BINARY and parallel: one one-off
// entry per member, and the same one-off or a wrapped entry of a contact.
inline constexpr LONG kLidDistListOneOffMembers = 0x8054;
inline constexpr LONG kLidDistListMembers = 0x8055;
// E-mail slot 1; slots 2 and 3 follow at + kEmailSlotStride.
inline constexpr LONG kLidEmailDisplayName = 0x8080;
inline constexpr LONG kLidEmailAddressType = 0x8082;
inline constexpr LONG kLidEmailAddress = 0x8083;
inline constexpr LONG kLidEmailAddressCopy = 0x8084;
inline constexpr LONG kLidEmailEntryId = 0x8085;
inline constexpr LONG kEmailSlotStride = 0x10;

}  // namespace NamedProps
