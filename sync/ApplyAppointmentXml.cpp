#include "sync/ApplyAppointmentXml.h"

#include "core/TxmlParserMS.h"
#include "core/items/TLibOlAppointment.h"
#include "sync/TAttachmentDownload.h"

bool ApplyAppointmentXml(TLibOlAppointment& /*item*/, const TxmlNode& /*root*/, int /*index*/,
                         TAttachmentDownload& /*attachments*/) {
  // Nothing is applied yet: the appointment's fields arrive with their own unit.
  return false;
}
