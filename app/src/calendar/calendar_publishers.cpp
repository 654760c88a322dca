#include <exception>
#include <utility>

#include "glimmerbox/app/calendar_commands.h"
#include "calendar/calendar_list_text.h"
#include "glimmerbox/base/http_client.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/connect/system_calendar.h"
#include "glimmerbox/events/event_bus.h"

namespace glimmerbox::app {

namespace {

const auto& calendar_publishers_log() {
  static const auto l = base::logger("glimmerbox::calendar");
  return l;
}

const auto& ics_log() {
  static const auto l = base::logger("glimmerbox::ics_calendar");
  return l;
}

base::Result<void> send_batch(const CalendarServices& services, const std::vector<connect::CalendarEvent>& batch) {
  std::shared_ptr<events::EventBus> bus = services.bus ? services.bus : events::init_event_bus();
  return bus->send(connect::kCalendarEventsEvent, batch);
}

}  // namespace

base::Task<std::optional<std::vector<connect::CalendarEvent>>> publish_ics_calendars_once(
    const CalendarServices& services, base::HttpClient& client) {
  auto stored = services.read_entries();
  if (!stored || !*stored) co_return std::nullopt;
  auto fetching = fetch_enabled_ics_events(services, client, (*stored)->entries);
  std::vector<connect::CalendarEvent> batch = co_await std::move(fetching);
  if (batch.empty()) co_return std::nullopt;
  if (auto sent = send_batch(services, batch); !sent) {
    ics_log()->debug("ics_calendar: failed to send events: {}", sent.error().message);
  }
  co_return batch;
}

base::Task<std::optional<std::vector<connect::CalendarEvent>>> publish_system_calendar_once(
    const CalendarServices& services) {
  using Fetched = base::Result<std::vector<connect::SystemCalendarEvent>>;
  std::optional<Fetched> fetched;
  try {
    auto job = base::spawn_blocking([&]() -> Fetched {
      auto store = services.system_calendar->open_store();
      if (!store) return std::unexpected(store.error());
      const auto listed = (*store)->list_calendars();
      // A listing that fails counts as no calendar; the appointments are still fetched.
      const auto shown = listed ? listed : base::Result<std::vector<connect::SystemCalendarInfo>>();
      calendar_publishers_log()->info("calendar publisher: found {} calendars: {}", shown->size(), calendar_list_text(shown));
      return (*store)->fetch_events(1, 2);
    });
    fetched.emplace(co_await std::move(job));
  } catch (const std::exception& e) {
    calendar_publishers_log()->error("calendar publisher: task panicked: {}", e.what());
    co_return std::nullopt;
  }
  if (!*fetched) {
    calendar_publishers_log()->warn("calendar publisher: fetch failed: {}", fetched->error().message);
    co_return std::nullopt;
  }
  calendar_publishers_log()->info("calendar publisher: fetched {} events", (*fetched)->size());
  // Sent also when empty: the engine then knows the system calendar has nothing now.
  std::vector<connect::CalendarEvent> batch = connect::to_calendar_events(**fetched, services.parse_context.local_zone);
  if (auto sent = send_batch(services, batch); !sent) {
    calendar_publishers_log()->warn("calendar publisher: failed to send event: {}", sent.error().message);
  }
  co_return batch;
}

base::Task<void> publish_calendar_events(std::shared_ptr<const CalendarServices> services, PublisherTiming timing) {
  auto first = timing.clock->sleep_for(timing.first_wait);
  co_await std::move(first);
  calendar_publishers_log()->info("calendar events publisher: started");
  for (;;) {
    auto cycle = publish_system_calendar_once(*services);
    (void)co_await std::move(cycle);
    auto pause = timing.clock->sleep_for(timing.interval);
    co_await std::move(pause);
  }
}

base::Task<void> poll_ics_calendars(std::shared_ptr<const CalendarServices> services, PublisherTiming timing) {
  auto first = timing.clock->sleep_for(timing.first_wait);
  co_await std::move(first);
  ics_log()->info("ics_calendar: poller started");
  base::HttpClient client;  // one client for every download, keeping its connections
  for (;;) {
    auto cycle = publish_ics_calendars_once(*services, client);
    (void)co_await std::move(cycle);
    auto pause = timing.clock->sleep_for(timing.interval);
    co_await std::move(pause);
  }
}

}  // namespace glimmerbox::app
