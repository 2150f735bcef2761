/*
 * Keeps one process-wide probe behind a mutex. The probe runs with that mutex held, so it must not
 * call either function here, and removing it waits for a running reading.
 */
#include "platform/host/activity.h"

#include <mutex>

namespace cvplatform::host {
namespace {

std::mutex& ProbeMutex() {
  static std::mutex mu;
  return mu;
}
std::function<Activity()>& Probe() {
  static std::function<Activity()> probe;
  return probe;
}

}  // namespace

void SetActivityProbe(std::function<Activity()> probe) {
  std::lock_guard lock(ProbeMutex());
  Probe() = std::move(probe);
}

std::optional<Activity> ReadActivity() {
  std::lock_guard lock(ProbeMutex());
  if (!Probe()) return std::nullopt;
  return Probe()();
}

}  // namespace cvplatform::host
