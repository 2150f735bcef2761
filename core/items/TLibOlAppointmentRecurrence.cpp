// The recurrence pattern of a series (PidLidAppointmentRecur): recognising
// its kind, and the hooks through which the master-mode setters keep it in
// step with the series' start.
#include "core/items/TLibOlAppointment.h"

#include "core/mapi/Unit_Mapi.h"

namespace {

constexpr LONG kLidAppointmentRecur = 0x8216;
// RecurFrequency's low byte, then PatternType and CalendarType read together.
constexpr size_t kFrequencyOffset = 4;
constexpr size_t kPatternTypeOffset = 6;

uint32_t Le32(const BYTE* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t{p[3]} << 24); }

}  // namespace

std::string TLibOlAppointment::ReadRecurrenceKind(IMessage* message, bool* missing) {
  MapiBuffer<SPropValue> value;
  const bool present = message &&
                       get_named_prop_id(message, PSETID_Appointment, kLidAppointmentRecur, PT_BINARY, value) &&
                       PROP_TYPE(value->ulPropTag) == PT_BINARY && value->Value.bin.cb > 0;
  if (missing) *missing = !present;
  if (!present || value->Value.bin.cb < kPatternTypeOffset + 4) return {};
  const BYTE* bytes = value->Value.bin.lpb;
  const BYTE frequency = bytes[kFrequencyOffset];
  // A calendar type other than 0 (Gregorian) makes the value unrecognised.
  switch (Le32(bytes + kPatternTypeOffset)) {
    case 0:
      return frequency == 0x0A ? "daily" : "";
    case 1:
      return frequency == 0x0A ? "daily2" : frequency == 0x0B ? "weekly" : "";
    case 2:
      return frequency == 0x0C ? "monthly" : frequency == 0x0D ? "yearly" : "";
    case 3:
      return frequency == 0x0C ? "monthly2" : frequency == 0x0D ? "yearly2" : "";
    default:
      return {};
  }
}

std::string TLibOlAppointment::GetRecurrenceType() {
  const std::string kind = ReadRecurrenceKind(message_.get());
  weekday_or_nth_ = kind == "daily2" || kind == "monthly2" || kind == "yearly2";
  if (weekday_or_nth_) return kind.substr(0, kind.size() - 1);
  return kind;
}

// The pattern's start date and start time offset follow the series' start;
// until the pattern writer is in place a series keeps the pattern it has.
void TLibOlAppointment::WriteRecurrenceStart(uint64_t /*start*/) {}
