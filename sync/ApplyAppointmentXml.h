// Appointments from the server: the apply of one fetched appointment.
#pragma once

class TAttachmentDownload;
class TLibOlAppointment;
class TxmlNode;

// Copies the appointment of response `index` (1-based) of the fetch answer
// `root` into the item that `item` is bound to (master mode: the
// appointment itself; exception mode: one occurrence of a local series
// master, written into the master), fetching the attachments it lacks
// through `attachments` (module 1), clearing the fields the server did not
// send, and saving when anything changed. True when the item changed and
// its save succeeded: only then does the caller register the item's echo
// key. Raises EResponseError (sync/FetchAnswer.h) for an element that is
// missing or not a number where one is needed; the caller then skips the
// object.
bool ApplyAppointmentXml(TLibOlAppointment& item, const TxmlNode& root, int index, TAttachmentDownload& attachments);
