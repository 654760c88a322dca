#pragma once
// The desktop side of the calendars: the commands the pages use to read the system calendar
// and to manage ICS subscriptions, and the two publishers that keep the engine told of the
// user's appointments by sending each batch as "calendar_events" on the event bus.
//
// Every platform call and download runs on the blocking pool; the bodies are coroutines of the
// application's runtime. Downloads are bounded (connect 10 s, 30 s in all, 10 MB of body) so a
// silent or endless server never holds a command or a poll cycle for long.
//
// Thread safety: the functions keep no state between calls and may run side by side.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "glimmerbox/app/command_dispatcher.h"
#include "glimmerbox/app/store_sections.h"
#include "glimmerbox/base/task.h"
#include "glimmerbox/base/time_source.h"
#include "glimmerbox/connect/calendar_event.h"
#include "glimmerbox/connect/ics_calendar.h"

namespace glimmerbox::base {
class HttpClient;
}
namespace glimmerbox::connect {
class SystemCalendar;
}
namespace glimmerbox::events {
class EventBus;
}

namespace glimmerbox::app {

// What the calendar commands and publishers read besides their arguments; tests replace each.
struct CalendarServices {
  std::shared_ptr<connect::SystemCalendar> system_calendar;  // the Evolution Data Server reader
  connect::IcsFetchLimits fetch_limits;
  connect::IcsParseContext parse_context;                    // the clock and local zone of parsing
  std::function<base::Timestamp()> now;                      // the system clock when empty
  // The subscriptions (the settings store's "ics_calendars") and their save.
  std::function<std::expected<std::optional<IcsCalendarSettingsStore>, std::string>()> read_entries =
      read_ics_calendars;
  std::function<std::expected<void, std::string>(const IcsCalendarSettingsStore&)> save_entries = save_ics_calendars;
  std::shared_ptr<events::EventBus> bus;  // the process-wide bus when null
};

// The services of the running application: the system calendar on Evolution Data Server.
[[nodiscard]] CalendarServices default_calendar_services();

// ---- System calendar commands

// {"available", "authorized", "authorizationStatus", "calendarCount"}; never fails.
base::Task<nlohmann::ordered_json> calendar_status(const CalendarServices& services);
// Always "granted": the calendar service asks for no permission.
nlohmann::ordered_json calendar_authorize();
// The appointments from hours_back hours ago to hours_ahead hours ahead (defaults 1 and 2).
base::Task<CommandResult> calendar_get_events(const CalendarServices& services, std::optional<std::int64_t> hours_back,
                                              std::optional<std::int64_t> hours_ahead);
// The appointments of the next hour that run now (both ends inclusive), in start order.
base::Task<CommandResult> calendar_get_current_meeting(const CalendarServices& services);

// ---- ICS subscription commands

CommandResult ics_calendar_get_entries(const CalendarServices& services);
CommandResult ics_calendar_save_entries(const CalendarServices& services, std::vector<IcsCalendarEntry> entries);
// The number of events of the parse window at `url`; "failed to fetch: ..." when no answer
// came, "failed to read body: ..." when its body could not be read whole.
base::Task<CommandResult> ics_calendar_test_url(const CalendarServices& services, std::string url);
// The events of the enabled subscriptions that end after now and start within 8 hours, one
// per id, by start.
base::Task<CommandResult> ics_calendar_get_upcoming(const CalendarServices& services);

// Adds the eight commands above: calendar_status, calendar_authorize, calendar_get_events
// (hoursBack, hoursAhead), calendar_get_current_meeting, ics_calendar_get_entries,
// ics_calendar_save_entries (entries), ics_calendar_test_url (url), ics_calendar_get_upcoming.
void add_calendar_commands(CommandDispatcher& dispatcher, std::shared_ptr<const CalendarServices> services);

// ---- Publishers

// The events of the enabled subscriptions among `entries`, downloaded on `client` at most 10
// at a time, one record per id (a record of a download that finished later replaces an
// earlier one's). A failed subscription adds nothing.
base::Task<std::vector<connect::CalendarEvent>> fetch_enabled_ics_events(const CalendarServices& services,
                                                                         base::HttpClient& client,
                                                                         const std::vector<IcsCalendarEntry>& entries);

// One cycle of each publisher; returns the batch sent (none when nothing was sent: the ICS
// poller sends no empty batch, so a cycle whose downloads all failed leaves the engine with the
// appointments of the last good one).
base::Task<std::optional<std::vector<connect::CalendarEvent>>> publish_ics_calendars_once(
    const CalendarServices& services, base::HttpClient& client);
base::Task<std::optional<std::vector<connect::CalendarEvent>>> publish_system_calendar_once(
    const CalendarServices& services);

struct PublisherTiming {
  std::chrono::milliseconds first_wait;
  std::chrono::milliseconds interval;  // the pause after each cycle
  std::shared_ptr<base::TimeSource> clock = base::system_time_source();
};
inline constexpr std::chrono::seconds kIcsPollInterval{600};
[[nodiscard]] inline PublisherTiming ics_poll_timing(std::chrono::milliseconds interval = kIcsPollInterval) {
  return {std::chrono::seconds(15), interval};
}
[[nodiscard]] inline PublisherTiming system_calendar_timing() { return {std::chrono::seconds(10), std::chrono::seconds(60)}; }

// The two background tasks the application starts at set-up, in this order; they run until
// cancelled. The ICS poll interval is a setting of the caller's.
base::Task<void> publish_calendar_events(std::shared_ptr<const CalendarServices> services,
                                         PublisherTiming timing = system_calendar_timing());
base::Task<void> poll_ics_calendars(std::shared_ptr<const CalendarServices> services,
                                    PublisherTiming timing = ics_poll_timing());

}  // namespace glimmerbox::app
