#include "support/peak_memory.h"

#include <malloc.h>

#include <fstream>
#include <string>

namespace cvtest {
namespace {

// A "Vm...:" line of /proc/self/status in bytes; -1 when absent.
int64_t StatusBytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) != 0) continue;
    return std::stoll(line.substr(field.size() + 1)) * 1024;  // in kB
  }
  return -1;
}

bool ResetPeak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

bool UnderSanitizer() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  return true;
#else
  return false;
#endif
#else
  return false;
#endif
}

}  // namespace

PeakMemory::PeakMemory() {
  // Fixed thresholds also end glibc's habit of raising them after a large
  // block was freed.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  mallopt(M_TRIM_THRESHOLD, 256 * 1024);
  ok_ = !UnderSanitizer() && StatusBytes("VmHWM") > 0 && ResetPeak();
}

int64_t PeakMemory::Measure(const std::function<void()>& work) {
  malloc_trim(0);
  ResetPeak();
  const int64_t start = StatusBytes("VmRSS");
  work();
  return StatusBytes("VmHWM") - start;
}

}  // namespace cvtest
