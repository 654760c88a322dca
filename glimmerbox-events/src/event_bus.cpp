#include "glimmerbox/events/event_bus.h"

#include <map>
#include <mutex>
#include <vector>

#include "glimmerbox/base/interval.h"
#include "glimmerbox/base/json.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/base/runtime.h"

namespace glimmerbox::events {

namespace {
constexpr std::string_view kLogTarget = "glimmerbox_events::events_manager";
}  // namespace

namespace detail {

struct RegistryEntry {
  std::type_index type;
  std::optional<EventSubscription> spare;  // keeps a receiver on the ring while the entry lives
  base::Clock::time_point last_used;
};

void log_undecodable(std::string_view name, const base::Error& error) {
  base::logger(kLogTarget)->debug("skipping event {}: payload does not decode: {}", name, error.message);
}

// The ring and the registry of one bus. Subscriptions reach it through a weak pointer only, so
// that when the bus goes the ring's last sender goes with it and receivers see the end.
struct BusCore : std::enable_shared_from_this<BusCore> {
  explicit BusCore(EventBusOptions opts) : options(opts), sender(opts.capacity) {}

  EventSubscription make_subscription(std::string name, bool stamp_on_drop) {
    return EventSubscription(weak_from_this(), std::make_unique<EventRing>(sender.subscribe()), std::move(name),
                             stamp_on_drop);
  }

  // Starts the clean-up on the calling thread's runtime unless it runs already.
  void ensure_cleanup();

  // Takes out the entries last used entry_ttl or more before `now`; the caller destroys them
  // outside the lock.
  std::vector<RegistryEntry> take_stale(base::Clock::time_point now) {
    std::vector<RegistryEntry> removed;
    std::lock_guard lock(registry_mutex);
    for (auto it = registry.begin(); it != registry.end();) {
      if (now - it->second.last_used >= options.entry_ttl) {
        removed.push_back(std::move(it->second));
        it = registry.erase(it);
      } else {
        ++it;
      }
    }
    return removed;
  }

  const EventBusOptions options;
  const base::BroadcastSender<std::shared_ptr<const Event>> sender;

  // Only ever taken exclusively: by subscribe, by the clean-up, and by a dropped subscription
  // that finds it free (a drop never waits for it). Spares leaving the registry are destroyed
  // after the lock is released, so no destructor runs under it.
  mutable std::mutex registry_mutex;
  std::map<std::string, RegistryEntry, std::less<>> registry;

  std::mutex cleanup_mutex;
  base::TaskHandle cleanup_task;
};

}  // namespace detail

namespace {

// Wakes every cleanup_period (first tick at once) and drops the stale registry entries; ends
// when the bus is gone.
base::Task<void> run_event_registry_cleanup(std::weak_ptr<detail::BusCore> weak, base::Clock::duration period) {
  base::Interval interval(period);
  for (;;) {
    co_await interval.tick();
    std::shared_ptr<detail::BusCore> core = weak.lock();
    if (!core) co_return;
    core->take_stale(base::Clock::now());
  }
}

}  // namespace

void detail::BusCore::ensure_cleanup() {
  base::Runtime* runtime = base::Runtime::current();
  if (runtime == nullptr) return;
  std::lock_guard lock(cleanup_mutex);
  // A finished task means the runtime it ran on was shut down (an engine restart): start again
  // on the caller's.
  if (cleanup_task.valid() && !cleanup_task.finished()) return;
  cleanup_task = runtime->spawn(run_event_registry_cleanup(weak_from_this(), options.cleanup_period),
                                "event registry cleanup");
}

// ---- EventSubscription ----------------------------------------------------------------------

EventSubscription::EventSubscription(std::weak_ptr<detail::BusCore> core, std::unique_ptr<detail::EventRing> ring,
                                     std::string name, bool stamp_on_drop)
    : core_(std::move(core)), ring_(std::move(ring)), name_(std::move(name)), stamp_on_drop_(stamp_on_drop) {}

EventSubscription::EventSubscription(EventSubscription&&) noexcept = default;
EventSubscription& EventSubscription::operator=(EventSubscription&&) noexcept = default;

EventSubscription::~EventSubscription() {
  if (!ring_ || !stamp_on_drop_) return;
  if (std::shared_ptr<detail::BusCore> core = core_.lock()) {
    std::unique_lock lock(core->registry_mutex, std::try_to_lock);
    if (lock.owns_lock()) {
      if (auto it = core->registry.find(name_); it != core->registry.end()) {
        it->second.last_used = base::Clock::now();
      }
    }
  }
}

base::Task<std::optional<Event>> EventSubscription::next() {
  for (;;) {
    base::BroadcastResult<std::shared_ptr<const Event>> received = co_await ring_->recv();
    if (!received) {
      if (received.error().kind == base::BroadcastRecvError::Kind::kClosed) co_return std::nullopt;
      continue;  // lagged: the overwritten events are gone; go on with the oldest one held
    }
    if (matches(**received)) co_return **received;
  }
}

std::optional<Event> EventSubscription::try_next() {
  while (std::optional<base::BroadcastResult<std::shared_ptr<const Event>>> received = ring_->try_recv()) {
    if (!*received) {
      if (received->error().kind == base::BroadcastRecvError::Kind::kClosed) return std::nullopt;
      continue;
    }
    if (matches(***received)) return ***received;
  }
  return std::nullopt;
}

// ---- EventBus -------------------------------------------------------------------------------

std::shared_ptr<EventBus> EventBus::create(EventBusOptions options) {
  auto core = std::make_shared<detail::BusCore>(options);
  core->ensure_cleanup();
  return std::shared_ptr<EventBus>(new EventBus(std::move(core)));
}

EventBus::EventBus(std::shared_ptr<detail::BusCore> core) : core_(std::move(core)) {}

EventBus::~EventBus() {
  std::lock_guard lock(core_->cleanup_mutex);
  if (core_->cleanup_task.valid()) core_->cleanup_task.cancel();
}

bool EventBus::has_receivers() const { return core_->sender.receiver_count() > 0; }

base::Result<void> EventBus::send(std::string_view name, nlohmann::ordered_json data) {
  if (!has_receivers()) return {};
  base::logger(kLogTarget)->debug("sending event {} ", name);
  // The broadcast ring cannot fail a send: with every receiver gone the event simply reaches
  // nobody, which is success.
  core_->sender.send(std::make_shared<const Event>(Event{std::string(name), std::move(data)}));
  return {};
}

EventSubscription EventBus::new_subscription(std::string name) {
  return core_->make_subscription(std::move(name), true);
}

EventSubscription EventBus::subscribe_registered(std::string name, std::type_index type) {
  core_->ensure_cleanup();
  std::optional<detail::RegistryEntry> replaced;  // destroyed after the lock is released
  EventSubscription subscription = core_->make_subscription(name, true);
  {
    std::lock_guard lock(core_->registry_mutex);
    const auto now = base::Clock::now();
    auto it = core_->registry.find(name);
    if (it != core_->registry.end() && it->second.type == type) {
      it->second.last_used = now;
      return subscription;
    }
    detail::RegistryEntry entry{type, core_->make_subscription(name, false), now};
    if (it != core_->registry.end()) {
      replaced.emplace(std::move(it->second));
      it->second = std::move(entry);
    } else {
      core_->registry.emplace(std::move(name), std::move(entry));
    }
  }
  return subscription;
}

std::size_t EventBus::cleanup_registry(base::Clock::time_point now) {
  return core_->take_stale(now).size();
}

std::optional<base::Clock::time_point> EventBus::registry_last_used(std::string_view name) const {
  std::lock_guard lock(core_->registry_mutex);
  auto it = core_->registry.find(name);
  if (it == core_->registry.end()) return std::nullopt;
  return it->second.last_used;
}

// ---- The process-wide bus -------------------------------------------------------------------

std::shared_ptr<EventBus> init_event_bus() {
  // Never destroyed: subscriptions in static objects may outlive main's locals.
  static std::shared_ptr<EventBus>* const bus = new std::shared_ptr<EventBus>(EventBus::create());
  return *bus;
}

base::Result<void> send_event(std::string_view name, nlohmann::ordered_json data) {
  return init_event_bus()->send(name, std::move(data));
}

EventSubscription new_event_subscription(std::string name) { return init_event_bus()->new_subscription(std::move(name)); }

EventSubscription subscribe_to_all_events() { return init_event_bus()->subscribe(std::string()); }

}  // namespace glimmerbox::events
