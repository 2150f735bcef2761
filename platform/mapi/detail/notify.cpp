/*
 * Hands store events to advise sinks on a separate thread. Post numbers and queues an event; Run
 * takes a batch, sorts it by registration and calls the matching sinks with mu_ released, so a
 * sink may call back into the notifier. WaitIdle compares the counters posted_ and delivered_, and
 * Unadvise watches calling_ to see a running call end. Shutdown has to be called for the thread to
 * end, as the thread keeps its Notifier alive until then.
 */
#include "platform/mapi/detail/notify.h"

#include <atomic>
#include <cstring>

namespace cvplatform::mapi::detail {

namespace {

std::mutex g_registry_mu;
std::vector<std::weak_ptr<Notifier>>& Registry() {
  static auto& r = *new std::vector<std::weak_ptr<Notifier>>;  // never destroyed: workers write until the end
  return r;
}
std::atomic<ULONG> g_batch_limit{1};

bool Wanted(const Event& e, ULONG mask, const std::string& filter) {
  if (!(e.type & mask)) return false;
  // Both parents count: a filter on folder A sees an item moved from A to B through old_parent.
  return filter.empty() || e.eid == filter || e.parent == filter || e.old_parent == filter;
}

// Keeps the bytes that NOTIFICATION records point into alive for one call.
struct Batch {
  std::vector<NOTIFICATION> notes;
  std::vector<std::string> bytes;  // reserved up front: pointers stay valid

  explicit Batch(size_t n) {
    notes.reserve(n);
    // Each event keeps up to four ids. Growing past the reserve would move the strings, and with
    // them the bytes of short ones that records already point to.
    bytes.reserve(4 * n);
  }
  LPENTRYID Keep(const std::string& b, ULONG* cb) {
    *cb = static_cast<ULONG>(b.size());
    if (b.empty()) return nullptr;
    bytes.push_back(b);
    return reinterpret_cast<LPENTRYID>(bytes.back().data());
  }
  void Add(const Event& e) {
    NOTIFICATION n;
    std::memset(&n, 0, sizeof n);
    n.ulEventType = e.type;
    OBJECT_NOTIFICATION& o = n.info.obj;
    o.ulObjType = e.obj_type;
    o.lpEntryID = Keep(e.eid, &o.cbEntryID);
    o.lpParentID = Keep(e.parent, &o.cbParentID);
    o.lpOldID = Keep(e.old_eid, &o.cbOldID);
    o.lpOldParentID = Keep(e.old_parent, &o.cbOldParentID);
    notes.push_back(n);
  }
};

}  // namespace

std::shared_ptr<Notifier> Notifier::Create() {
  std::shared_ptr<Notifier> n(new Notifier);
  // The thread holds its own reference, so a store released from inside a
  // sink cannot pull the notifier away under the running loop.
  n->thread_ = std::thread([self = n] { self->Run(); });
  RegisterNotifier(n);
  return n;
}

Notifier::~Notifier() {
  // Only reached once the thread has let go of its reference.
  if (thread_.joinable()) thread_.detach();
}

ULONG Notifier::Advise(std::string filter, ULONG mask, ComPtr<IMAPIAdviseSink> sink) {
  std::lock_guard lock(mu_);
  ULONG c = next_connection_++;
  // posted_ becomes the starting mark: with 7 events posted so far, this sink gets number 8
  // onwards.
  regs_.emplace(c, Reg{mask, std::move(filter), std::move(sink), posted_});
  return c;
}

HRESULT Notifier::Unadvise(ULONG connection) {
  ComPtr<IMAPIAdviseSink> released;
  {
    std::unique_lock lock(mu_);
    auto it = regs_.find(connection);
    if (it == regs_.end()) return MAPI_E_NOT_FOUND;
    // Moved out so that this reference is dropped after the lock, since releasing a sink may run
    // its own code.
    released = std::move(it->second.sink);
    regs_.erase(it);
    // A sink that unadvises itself would otherwise wait here for its own call to finish.
    if (std::this_thread::get_id() != thread_.get_id())
      idle_.wait(lock, [&] { return calling_ != connection; });
  }
  return S_OK;
}

bool Notifier::HasSinks() {
  std::lock_guard lock(mu_);
  return !regs_.empty();
}

void Notifier::Post(Event e) {
  std::lock_guard lock(mu_);
  // An event posted while nobody is registered gets no number, so WaitIdle does not wait for it.
  if (stop_ || regs_.empty()) return;
  queue_.emplace_back(++posted_, std::move(e));
  wake_.notify_one();
}

void Notifier::WaitIdle() {
  std::unique_lock lock(mu_);
  if (std::this_thread::get_id() == thread_.get_id()) return;
  // Fixed at entry, so later posts do not prolong the wait.
  uint64_t target = posted_;
  idle_.wait(lock, [&] { return stop_ || delivered_ >= target; });
}

void Notifier::Shutdown() {
  std::map<ULONG, Reg> regs;
  {
    std::lock_guard lock(mu_);
    if (stop_) return;
    stop_ = true;
    regs.swap(regs_);
    wake_.notify_all();
    idle_.notify_all();
  }
  regs.clear();  // sinks released outside the lock
  if (std::this_thread::get_id() == thread_.get_id()) return;  // the loop ends by itself
  if (thread_.joinable()) thread_.join();
}

void Notifier::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
    if (stop_) break;
    const size_t limit = std::max<ULONG>(1, g_batch_limit.load());
    std::vector<std::pair<uint64_t, Event>> events;
    // With a limit of 3 and 5 queued events, one round takes 3 and the next 2.
    while (!queue_.empty() && events.size() < limit) {
      events.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    struct Target {
      ULONG connection;
      ComPtr<IMAPIAdviseSink> sink;
      std::vector<const Event*> events;
    };
    std::vector<Target> targets;
    for (auto& [c, reg] : regs_) {
      Target t{c, reg.sink, {}};
      for (const auto& [seq, e] : events)
        if (seq > reg.since && Wanted(e, reg.mask, reg.filter)) t.events.push_back(&e);
      if (!t.events.empty()) targets.push_back(std::move(t));
    }
    for (auto& t : targets) {
      if (!regs_.count(t.connection)) continue;  // unadvised meanwhile
      calling_ = t.connection;
      lock.unlock();
      {
        Batch batch(t.events.size());
        for (const Event* e : t.events) batch.Add(*e);
        try {
          t.sink->OnNotify(static_cast<ULONG>(batch.notes.size()), batch.notes.data());
        } catch (...) {
          // A sink must not throw; the store goes on with the next one.
        }
        // Released before locking again, because dropping the last reference may run the sink's
        // destructor, which could call Unadvise.
        t.sink.reset();
      }
      lock.lock();
      calling_ = 0;
      idle_.notify_all();
    }
    delivered_ += events.size();
    idle_.notify_all();
  }
  // Events still queued at shutdown are dropped but counted as delivered, which leaves the two
  // counters level.
  delivered_ = posted_;
  queue_.clear();
  idle_.notify_all();
}

void RegisterNotifier(const std::shared_ptr<Notifier>& n) {
  std::lock_guard lock(g_registry_mu);
  auto& r = Registry();
  std::erase_if(r, [](const std::weak_ptr<Notifier>& w) { return w.expired(); });
  r.push_back(n);
}

void WaitAllNotifiers() {
  std::vector<std::shared_ptr<Notifier>> live;
  {
    std::lock_guard lock(g_registry_mu);
    for (auto& w : Registry())
      if (auto n = w.lock()) live.push_back(std::move(n));
  }
  // Waits without the registry lock, so a notifier can be created meanwhile; the shared pointers
  // keep these alive.
  for (auto& n : live) n->WaitIdle();
}

ULONG NotificationBatchLimit() { return g_batch_limit.load(); }
// Zero is taken as 1, since a batch of none would never empty the queue.
void SetNotificationBatchLimitImpl(ULONG max) { g_batch_limit.store(max ? max : 1); }

}  // namespace cvplatform::mapi::detail
