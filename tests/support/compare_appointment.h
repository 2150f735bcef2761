// The store-versus-server comparison of appointments, for the scenario
// tests of the calendar (install it with ComparerScope for
// ObjectKind::Appointment): the fields, the series' pattern, its deleted
// occurrences by date and one exception attachment per modified occurrence
// on its day, with the occurrence's title, times, busy status and all-day
// state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/mapi/mapi.h"
#include "server/server_state.h"

namespace cvtest {

void CompareAppointment(IMessage* local, const ServerObject& server, const ServerState& state,
                        const std::string& what, std::vector<std::string>& diffs);

// UTC milliseconds of a local wall-clock time in the zone.
int64_t LocalMs(const std::string& zone, int y, unsigned m, unsigned d, int h = 0, int min = 0);

}  // namespace cvtest
