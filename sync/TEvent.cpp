#include "sync/TEvent.h"

#include <map>

namespace {

struct NamedEvents {
  std::mutex mu;
  std::map<std::string, std::weak_ptr<TEvent>> events;
};

NamedEvents& Registry() {
  // Never freed: a worker that outlives the shut-down may still let go of its
  // event while the process ends.
  static NamedEvents* registry = new NamedEvents;
  return *registry;
}

}  // namespace

std::shared_ptr<TEvent> TEvent::Open(const std::string& name) {
  if (name.empty()) return std::make_shared<TEvent>();
  NamedEvents& r = Registry();
  std::lock_guard lock(r.mu);
  auto& slot = r.events[name];
  if (auto existing = slot.lock()) return existing;
  auto event = std::make_shared<TEvent>();
  slot = event;
  // Drop the names whose events have gone.
  std::erase_if(r.events, [](const auto& entry) { return entry.second.expired(); });
  return event;
}

void TEvent::Set() {
  std::lock_guard lock(mu_);
  set_ = true;
  cv_.notify_all();
}

bool TEvent::IsSet() const {
  std::lock_guard lock(mu_);
  return set_;
}

bool TEvent::WaitFor(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [this] { return set_; });
}
