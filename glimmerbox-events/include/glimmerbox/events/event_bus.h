#pragma once
// The engine's in-process publish-and-subscribe channel for named JSON events.
//
// Producers send an event by name with a JSON payload; consumers subscribe by name and receive
// the events of that name, or subscribe with the empty name and receive every event. The bus is
// a broadcast ring of 16384 events: sending never waits, a consumer that falls behind silently
// skips what was overwritten and goes on with the oldest event still held.
//
// Sending while nobody listens costs nothing (the payload is not even serialised). To keep a
// name "warm" between consumers that come and go (a WebSocket client reconnecting, a meeting
// task restarting), subscribing through the registry also parks a spare receiver under that
// name; the spare keeps events flowing into the ring until the name has gone unused for ten
// minutes, when a clean-up task started with the bus removes it.
//
// The process-wide bus (init_event_bus and the free functions below) lives from first use to
// the end of the process. Separate EventBus objects exist for tests.
//
// Thread safety: every function here may be called from any thread or task. A subscription is
// used by one consumer at a time.
//
// The payload type is nlohmann's ordered_json, which glimmerbox/base/json.h exposes already;
// typed subscriptions decode it with that header's record mapping.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <typeindex>
#include <typeinfo>
#include <utility>

#include "glimmerbox/base/broadcast.h"
#include "glimmerbox/base/deadline.h"
#include "glimmerbox/base/error.h"
#include "glimmerbox/base/json.h"
#include "glimmerbox/base/task.h"

namespace glimmerbox::events {

// The message on the bus, and the JSON form of the /ws/events messages in both directions.
struct Event {
  std::string name;
  nlohmann::ordered_json data;

  static constexpr std::string_view json_name = "Event";
  static constexpr auto json_fields =
      std::make_tuple(base::json_field("name", &Event::name), base::json_field("data", &Event::data));
};

struct EventBusOptions {
  std::size_t capacity = 16384;                       // events the ring holds
  base::Clock::duration cleanup_period = std::chrono::seconds(60);
  base::Clock::duration entry_ttl = std::chrono::seconds(600);  // spare kept this long after last use
};

namespace detail {
struct BusCore;  // the ring's sender and the registry, in event_bus.cpp
using EventRing = base::BroadcastReceiver<std::shared_ptr<const Event>>;
// Logs (debug) a payload that a typed subscription could not decode; the event is skipped.
void log_undecodable(std::string_view name, const base::Error& error);
}  // namespace detail

// One consumer's view of the bus: a receiver that yields the events of its name (every event
// when the name is empty). Dropping it ends its receiver and refreshes the registry entry of
// its name, if the registry is not busy at that moment (dropping never waits).
class EventSubscription {
 public:
  EventSubscription(EventSubscription&&) noexcept;
  EventSubscription& operator=(EventSubscription&&) noexcept;
  ~EventSubscription();

  const std::string& name() const { return name_; }

  // The next matching event; empty once the bus is gone and every held event was read.
  base::Task<std::optional<Event>> next();
  // The same without waiting: empty when no matching event is ready.
  std::optional<Event> try_next();

 private:
  friend struct detail::BusCore;
  EventSubscription(std::weak_ptr<detail::BusCore> core, std::unique_ptr<detail::EventRing> ring, std::string name,
                    bool stamp_on_drop);
  bool matches(const Event& event) const { return name_.empty() || event.name == name_; }

  std::weak_ptr<detail::BusCore> core_;       // for the stamp on drop; never keeps the bus alive
  std::unique_ptr<detail::EventRing> ring_;   // null after a move
  std::string name_;
  bool stamp_on_drop_ = true;                 // false for the registry's own spares
};

// A subscription whose events' data is decoded into T (a record of base/json.h, or any type
// with a JsonCodec). Events whose data does not decode are skipped (logged at debug level).
template <class T>
class TypedEventSubscription {
 public:
  explicit TypedEventSubscription(EventSubscription inner) : inner_(std::move(inner)) {}

  const std::string& name() const { return inner_.name(); }

  // The next decodable payload; empty once the bus is gone.
  base::Task<std::optional<T>> next() {
    for (;;) {
      std::optional<Event> event = co_await inner_.next();
      if (!event) co_return std::nullopt;
      base::Result<T> value = base::read_json<T>(event->data);
      if (value) co_return std::move(*value);
      detail::log_undecodable(event->name, value.error());
    }
  }

  std::optional<T> try_next() {
    while (std::optional<Event> event = inner_.try_next()) {
      base::Result<T> value = base::read_json<T>(event->data);
      if (value) return std::move(*value);
      detail::log_undecodable(event->name, value.error());
    }
    return std::nullopt;
  }

 private:
  EventSubscription inner_;
};

class EventBus {
 public:
  // A new bus. Its registry clean-up runs on the calling thread's runtime; created outside a
  // runtime, the clean-up starts with the first subscription made from inside one.
  static std::shared_ptr<EventBus> create(EventBusOptions options = {});
  EventBus(const EventBus&) = delete;
  EventBus& operator=(const EventBus&) = delete;
  ~EventBus();  // stops the clean-up; subscriptions drain what is held, then end

  // Whether any receiver (a consumer's or a registry spare) would see a send.
  bool has_receivers() const;

  // Broadcasts {name, data}. With no receiver at all, returns at once. Never waits.
  [[nodiscard]] base::Result<void> send(std::string_view name, nlohmann::ordered_json data);

  // The same for a payload of any JSON-mappable type, serialised only when someone listens;
  // a payload that cannot be serialised fails the send and nothing is broadcast.
  template <class T>
  [[nodiscard]] base::Result<void> send(std::string_view name, const T& payload) {
    if (!has_receivers()) return {};
    nlohmann::ordered_json data;
    try {
      data = base::write_json(payload);
    } catch (const std::exception& e) {
      return base::fail(base::ErrorCode::kInvalidInput, std::string("failed to serialise event payload: ") + e.what());
    }
    return send(name, std::move(data));
  }

  // A fresh subscription, not registered.
  EventSubscription new_subscription(std::string name);

  // A subscription through the registry: reuses and refreshes the entry of `name` when it was
  // registered for the same payload type, else registers a spare under `name` (replacing any
  // entry of another type).
  EventSubscription subscribe(std::string name) { return subscribe_registered(std::move(name), typeid(Event)); }
  template <class T>
  TypedEventSubscription<T> subscribe_to(std::string name) {
    return TypedEventSubscription<T>(subscribe_registered(std::move(name), typeid(T)));
  }

  // Removes every registry entry last used `entry_ttl` or more before `now`; returns how many.
  std::size_t cleanup_registry(base::Clock::time_point now);
  // When the entry of `name` was last used; empty when there is none.
  std::optional<base::Clock::time_point> registry_last_used(std::string_view name) const;

 private:
  explicit EventBus(std::shared_ptr<detail::BusCore> core);
  EventSubscription subscribe_registered(std::string name, std::type_index type);

  std::shared_ptr<detail::BusCore> core_;
};

// ---- The process-wide bus -------------------------------------------------------------------

// The bus of this process, created on first use (with its clean-up on the caller's runtime).
std::shared_ptr<EventBus> init_event_bus();

// EventBus::send on the process-wide bus.
[[nodiscard]] base::Result<void> send_event(std::string_view name, nlohmann::ordered_json data);
template <class T>
[[nodiscard]] base::Result<void> send_event(std::string_view name, const T& payload) {
  return init_event_bus()->send(name, payload);
}

// EventBus::subscribe_to<T> on the process-wide bus.
template <class T>
TypedEventSubscription<T> subscribe_to_event(std::string name) {
  return init_event_bus()->subscribe_to<T>(std::move(name));
}

// A fresh, unregistered subscription of the process-wide bus.
EventSubscription new_event_subscription(std::string name);

// Every event of the process-wide bus, with a spare registered under the empty name (what the
// /ws/events endpoint holds for each client).
EventSubscription subscribe_to_all_events();

}  // namespace glimmerbox::events
