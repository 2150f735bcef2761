// What the host asks an extension between script commands: whether the
// extension's background work has settled. An extension that has such work
// registers a probe when it starts it and removes the probe when it stops;
// the host reads it on its own thread. Host and extension share this library
// in the process, so neither needs the other's headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

namespace cvplatform::host {

struct Activity {
  // The background work runs: started, gated open, and every long-lived
  // worker has been through at least one cycle.
  bool ready = false;
  // Entries waiting on the extension's queues (held back ones included).
  size_t queued = 0;
  // Workers inside a cycle at this moment.
  size_t in_cycle = 0;
  // Cycles begun since the process started: two equal readings around a
  // check mean no cycle started in between.
  uint64_t cycles_begun = 0;

  bool Idle() const { return ready && queued == 0 && in_cycle == 0; }
};

// Registers the probe (an empty function removes it). Safe from any thread.
void SetActivityProbe(std::function<Activity()> probe);
// The probe's reading; nullopt when no extension registered one.
std::optional<Activity> ReadActivity();

}  // namespace cvplatform::host
