// Temporary stand-in for the local zone's name until the time-zone unit
// supplies it; weak, so that the real one takes its place.
#include "core/Unit_TimeZone.h"

__attribute__((weak)) std::string get_current_zone_name() { return "W. Europe Standard Time"; }
