// Modified occurrences of a series: selecting the occurrence an exception-mode
// wrapper stands for, and writing it back into the series.
#include "core/items/TLibOlAppointment.h"

#include "core/Unit_GLOBALVARIABLE.h"

void TLibOlAppointment::SelectOccurrence() {
  exception_attach_.reset();
  // The occurrence's key: the server's date position, taken as local time and
  // converted to UTC. An occurrence without an exception attachment starts
  // from the record as it was, under that key.
  const TDateTime local = UnixSecondsToDateTime(OccurrenceDateMs / 1000);
  Exception.OccurrenceDate = local_to_utc_in_zone(TimeZoneName.Get(), local);
}

// Until the series writer is in place an occurrence is not written back.
HRESULT TLibOlAppointment::WriteException(const RAttachment& /*record*/) { return MAPI_E_NO_SUPPORT; }
