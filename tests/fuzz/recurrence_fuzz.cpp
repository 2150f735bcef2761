// Recurrence pattern values from anywhere: the parser answers a structure or
// nothing without reading past the value; what it answers is written as a
// value that reads back to the same bytes (length fields are written from
// the texts, so a value whose two lengths disagree comes back mended); and
// writing one more modified occurrence into it still gives such a value.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/items/TAppointmentRecurrencePattern.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly `size` bytes, so that any read past it is caught.
  const std::vector<uint8_t> value(data, data + size);
  auto pattern = TAppointmentRecurrencePattern::Parse(value.data(), value.size());
  if (!pattern) return 0;
  const auto first = pattern->Serialize();
  const auto reread = TAppointmentRecurrencePattern::Parse(first);
  if (!reread || reread->Serialize() != first) std::abort();
  pattern->Kind();
  pattern->HasNoEnd();
  const uint32_t key = pattern->StartDate / 1440 * 1440;
  TExceptionInfo info;
  info.StartDateTime = key + 600;
  info.EndDateTime = key + 630;
  info.OriginalStartDate = key + 540;
  info.OverrideFlags = ARO_SUBJECT | ARO_LOCATION | ARO_BUSYSTATUS;
  info.Subject = "x";
  info.Location = "\xC3\xA4";
  pattern->PutException(key, key, info, size % 2 == 0);
  const auto written = pattern->Serialize();
  const auto again = TAppointmentRecurrencePattern::Parse(written);
  if (!again || again->Serialize() != written) std::abort();
  if (again->ExceptionInfo.size() != pattern->ExceptionInfo.size()) std::abort();
  return 0;
}
