// Applying one appointment object of an item fetch's answer to the appointment
// it is bound to: a single appointment, a series master (its pattern,
// participants, reminder, busy status, attachments) or, through a wrapper in
// exception mode, one modified occurrence written into its local master.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/TxmlParserMS.h"
#include "core/items/TLibOlAppointment.h"
#include "platform/mapi/mapi.h"
#include "sync/TAttachmentDownload.h"

// Why the appointment object at the 1-based `index` of the answer cannot be
// applied ("" when it can): it has no properties, no `cv:created_by`, or a
// `cv:recurrence_position` that is not a number. Checked before an item is
// bound or created for the object.
std::string AppointmentObjectFault(const TxmlNode& root, int index);

// The object's `cv:recurrence_position`, 0 when absent or not a number.
int AppointmentPosition(const TxmlNode& root, int index);

// Whether the response at `index` is an occurrence (a series id other than
// "0" and a position other than "0", not deleted). A calendar answer is
// applied with every other object (single appointments, series masters,
// deleted objects) first, in answer order, then the occurrences in answer
// order, so that an occurrence finds its master even when the answer lists
// it first.
bool AppointmentIsOccurrence(const TxmlNode& root, int index);

// Copies the object's fields into the bound appointment, clears the fields
// the server did not send and saves when anything changed; returns whether
// anything changed. A faulty object (AppointmentObjectFault) is logged and
// left alone. A failed save throws EResponseError: the object counts as not
// applied and comes again with the next fetch. `download` fetches missing
// attachments (none when empty).
bool ApplyAppointmentXml(TLibOlAppointment& appointment, const TxmlNode& root, int index,
                         const TAttachmentDownload& download);
