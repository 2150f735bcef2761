/*
 * Counts consecutive failures per object version, so that callers can skip hopeless objects.
 */
#include "sync/failing_objects.h"

bool TFailingObjects::GivenUp(const std::string& folder, const std::string& object,
                              const std::string& last_modified) const {
  const auto it = records_.find({folder, object});
  return it != records_.end() && it->second.last_modified == last_modified && it->second.count >= kLimit;
}

bool TFailingObjects::Failed(const std::string& folder, const std::string& object, const std::string& last_modified) {
  TRecord& record = records_[{folder, object}];
  // A different version restarts the count.
  if (record.last_modified != last_modified) record = {last_modified, 0};
  // Equality makes this true once: failures one and two return false, the third true, the fourth
  // false.
  return ++record.count == kLimit;
}

void TFailingObjects::Succeeded(const std::string& folder, const std::string& object) {
  records_.erase({folder, object});
}
