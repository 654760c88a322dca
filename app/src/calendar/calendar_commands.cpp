#include "glimmerbox/app/calendar_commands.h"

#include "calendar/calendar_list_text.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "glimmerbox/base/http_client.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/base/semaphore.h"
#include "glimmerbox/base/task_group.h"
#include "glimmerbox/base/timestamp.h"
#include "glimmerbox/connect/system_calendar.h"

namespace glimmerbox::app {

namespace {

using Json = nlohmann::ordered_json;

const auto& log() {
  static const auto l = base::logger("glimmerbox::calendar");
  return l;
}

constexpr std::chrono::hours kUpcomingWindow{8};

base::Timestamp now_of(const CalendarServices& services) { return services.now ? services.now() : base::now_utc(); }

std::string exception_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown panic";
  }
}

// Runs a platform job on the blocking pool; a job that throws ends as "task failed: <reason>".
template <class Fn>
base::Task<CommandResult> run_calendar_job(Fn fn) {
  std::exception_ptr thrown;
  std::optional<CommandResult> out;
  try {
    auto running = base::spawn_blocking([&] { out.emplace(fn()); });
    co_await std::move(running);
  } catch (...) {
    thrown = std::current_exception();
  }
  if (thrown) co_return std::unexpected("task failed: " + exception_text(thrown));
  co_return std::move(*out);
}

CommandResult events_json(const std::vector<connect::CalendarEvent>& events) { return base::write_json(events); }

connect::IcsCalendarEntry to_connect_entry(const IcsCalendarEntry& e) { return {e.name, e.url, e.enabled}; }

std::expected<std::vector<IcsCalendarEntry>, std::string> stored_entries(const CalendarServices& services) {
  auto stored = services.read_entries();
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return std::vector<IcsCalendarEntry>{};
  return std::move((*stored)->entries);
}

}  // namespace

CalendarServices default_calendar_services() {
  CalendarServices services;
  services.system_calendar = connect::make_eds_system_calendar();
  return services;
}

// ---- System calendar

base::Task<Json> calendar_status(const CalendarServices& services) {
  const Json unavailable{{"available", false}, {"authorized", false}, {"authorizationStatus", "unavailable"},
                         {"calendarCount", 0}};
  auto job = run_calendar_job([&]() -> CommandResult {
    auto store = services.system_calendar->open_store();
    if (!store) {
      log()->warn("calendar_status: failed to open store: {}", store.error().message);
      return unavailable;
    }
    const auto listed = (*store)->list_calendars();
    const std::uint32_t count = listed ? static_cast<std::uint32_t>(listed->size()) : 0;
    log()->info("calendar_status: store opened, {} calendars: {}", count, calendar_list_text(listed));
    return Json{{"available", true}, {"authorized", true}, {"authorizationStatus", "granted"}, {"calendarCount", count}};
  });
  auto answered = co_await std::move(job);
  co_return answered ? std::move(*answered) : unavailable;
}

Json calendar_authorize() { return "granted"; }

base::Task<CommandResult> calendar_get_events(const CalendarServices& services, std::optional<std::int64_t> hours_back,
                                              std::optional<std::int64_t> hours_ahead) {
  const std::int64_t back = hours_back.value_or(1);
  const std::int64_t ahead = hours_ahead.value_or(2);
  auto job = run_calendar_job([&]() -> CommandResult {
    auto store = services.system_calendar->open_store();
    if (!store) return std::unexpected(store.error().message);
    auto fetched = (*store)->fetch_events(back, ahead);
    if (!fetched) return std::unexpected(fetched.error().message);
    return events_json(connect::to_calendar_events(*fetched, services.parse_context.local_zone));
  });
  co_return co_await std::move(job);
}

base::Task<CommandResult> calendar_get_current_meeting(const CalendarServices& services) {
  auto job = run_calendar_job([&]() -> CommandResult {
    auto store = services.system_calendar->open_store();
    if (!store) return std::unexpected(store.error().message);
    auto fetched = (*store)->fetch_events(0, 1);
    if (!fetched) return std::unexpected(fetched.error().message);
    const base::Timestamp now = now_of(services);
    std::erase_if(*fetched, [&](const connect::SystemCalendarEvent& e) { return e.start > now || e.end < now; });
    return events_json(connect::to_calendar_events(*fetched, services.parse_context.local_zone));
  });
  co_return co_await std::move(job);
}

// ---- ICS subscriptions

CommandResult ics_calendar_get_entries(const CalendarServices& services) {
  auto entries = stored_entries(services);
  if (!entries) return std::unexpected(entries.error());
  return base::write_json(*entries);
}

CommandResult ics_calendar_save_entries(const CalendarServices& services, std::vector<IcsCalendarEntry> entries) {
  auto saved = services.save_entries(IcsCalendarSettingsStore{std::move(entries)});
  if (!saved) return std::unexpected(saved.error());
  return Json(nullptr);
}

base::Task<CommandResult> ics_calendar_test_url(const CalendarServices& services, std::string url) {
  auto job = base::spawn_blocking([&]() -> CommandResult {
    base::HttpClient client;
    auto text = connect::download_ics_text(client, connect::ics_request_url(url), services.fetch_limits);
    if (!text) {
      const bool body = text.error().stage == connect::IcsDownloadFailure::Stage::kReadBody;
      return std::unexpected((body ? "failed to read body: " : "failed to fetch: ") + text.error().message);
    }
    const auto events = connect::parse_ics_events(*text, "test", services.parse_context);
    return Json(static_cast<std::uint32_t>(events.size()));
  });
  co_return co_await std::move(job);
}

base::Task<CommandResult> ics_calendar_get_upcoming(const CalendarServices& services) {
  auto entries = stored_entries(services);
  if (!entries) co_return std::unexpected(entries.error());
  base::HttpClient client;
  auto fetching = fetch_enabled_ics_events(services, client, *entries);
  std::vector<connect::CalendarEvent> events = co_await std::move(fetching);

  const base::Timestamp now = now_of(services);
  const base::Timestamp horizon = now + kUpcomingWindow;
  std::erase_if(events, [&](const connect::CalendarEvent& e) {
    const auto start = base::parse_rfc3339(e.start);
    const auto end = base::parse_rfc3339(e.end);
    return !start || !end || !(*end > now) || !(*start < horizon);
  });
  std::stable_sort(events.begin(), events.end(),
                   [](const connect::CalendarEvent& a, const connect::CalendarEvent& b) { return a.start < b.start; });
  co_return events_json(events);
}

base::Task<std::vector<connect::CalendarEvent>> fetch_enabled_ics_events(const CalendarServices& services,
                                                                         base::HttpClient& client,
                                                                         const std::vector<IcsCalendarEntry>& entries) {
  std::vector<connect::IcsCalendarEntry> enabled;
  for (const auto& e : entries) {
    if (e.enabled) enabled.push_back(to_connect_entry(e));
  }
  // At most 10 downloads at once, each on its own blocking worker; the lists are kept in the
  // order the downloads finish, which decides which record of a repeated id survives.
  std::mutex finished_mutex;
  std::vector<std::vector<connect::CalendarEvent>> finished;
  base::Semaphore slots(10);
  std::vector<base::Task<void>> downloads;
  for (const auto& entry : enabled) {
    downloads.push_back([](const CalendarServices& s, base::HttpClient& c, const connect::IcsCalendarEntry& e,
                           base::Semaphore& slots, std::mutex& m,
                           std::vector<std::vector<connect::CalendarEvent>>& out) -> base::Task<void> {
      auto acquiring = slots.acquire();
      auto permit = co_await std::move(acquiring);
      auto fetching =
          base::spawn_blocking([&] { return connect::fetch_ics_calendar(c, e, s.fetch_limits, s.parse_context); });
      auto events = co_await std::move(fetching);
      std::lock_guard lock(m);
      out.push_back(std::move(events));
    }(services, client, entry, slots, finished_mutex, finished));
  }
  auto all = base::when_all(std::move(downloads));
  (void)co_await std::move(all);

  std::vector<connect::CalendarEvent> merged;
  std::unordered_map<std::string, std::size_t> position;  // id -> index in merged
  for (auto& list : finished) {
    for (auto& event : list) {
      const auto [it, added] = position.try_emplace(event.id, merged.size());
      if (added) {
        merged.push_back(std::move(event));
      } else {
        merged[it->second] = std::move(event);
      }
    }
  }
  co_return merged;
}

void add_calendar_commands(CommandDispatcher& dispatcher, std::shared_ptr<const CalendarServices> services) {
  using Body = std::function<base::Task<CommandResult>(CommandContext)>;
  const auto add = [&](std::string name, Body body) {
    Command command;
    command.name = std::move(name);
    command.async = std::move(body);
    dispatcher.add(std::move(command));
  };
  add("calendar_status", [services](CommandContext) -> base::Task<CommandResult> {
    auto status = calendar_status(*services);
    co_return co_await std::move(status);
  });
  add("calendar_authorize", [](CommandContext) -> base::Task<CommandResult> { co_return calendar_authorize(); });
  add("calendar_get_events", [services](CommandContext ctx) -> base::Task<CommandResult> {
    // Read before the job starts: a bad argument fails the call without touching the calendar.
    auto back = ctx.optional_arg<std::int64_t>("hoursBack");
    if (!back) co_return std::unexpected(back.error());
    auto ahead = ctx.optional_arg<std::int64_t>("hoursAhead");
    if (!ahead) co_return std::unexpected(ahead.error());
    auto events = calendar_get_events(*services, *back, *ahead);
    co_return co_await std::move(events);
  });
  add("calendar_get_current_meeting", [services](CommandContext) -> base::Task<CommandResult> {
    auto events = calendar_get_current_meeting(*services);
    co_return co_await std::move(events);
  });
  add("ics_calendar_get_entries", [services](CommandContext) -> base::Task<CommandResult> {
    co_return ics_calendar_get_entries(*services);
  });
  add("ics_calendar_save_entries", [services](CommandContext ctx) -> base::Task<CommandResult> {
    auto entries = ctx.arg<std::vector<IcsCalendarEntry>>("entries");
    if (!entries) co_return std::unexpected(entries.error());
    co_return ics_calendar_save_entries(*services, std::move(*entries));
  });
  add("ics_calendar_test_url", [services](CommandContext ctx) -> base::Task<CommandResult> {
    auto url = ctx.arg<std::string>("url");
    if (!url) co_return std::unexpected(url.error());
    auto counted = ics_calendar_test_url(*services, std::move(*url));
    co_return co_await std::move(counted);
  });
  add("ics_calendar_get_upcoming", [services](CommandContext) -> base::Task<CommandResult> {
    auto upcoming = ics_calendar_get_upcoming(*services);
    co_return co_await std::move(upcoming);
  });
}

}  // namespace glimmerbox::app
