// Server time texts and FILETIME values from anywhere: the conversions either
// give a value that survives the way back or report an error, never more.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "core/Unit_TimeZone.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto ms = ParseServerTime(text)) {
    if (const auto ft = ServerTimeToFileTime(text)) {
      // Whole seconds, truncated toward zero, come back unchanged.
      if (FileTimeToServerTime(*ft) != std::to_string(*ms / 1000 * 1000)) std::abort();
    }
    ServerTimeToFileTime(text, TZoneConversion::LocalToUtc, "AUS Eastern Standard Time");
  }
  if (size >= 8) {
    uint64_t filetime = 0;
    std::memcpy(&filetime, data, 8);
    if (const auto sent = FileTimeToServerTime(filetime, TZoneConversion::UtcToLocal, "W. Europe Standard Time"))
      if (!ParseServerTime(*sent)) std::abort();
  }
  return 0;
}
