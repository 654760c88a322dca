#pragma once
// The system calendar: the appointments of the calendars the desktop's calendar service
// aggregates (Evolution Data Server on Linux: every enabled calendar source, local and
// online accounts alike), turned into CalendarEvent records with source "native".
//
// Each request (one command, one publisher cycle) opens its own store, uses it from one thread
// and drops it; the operations block, so callers run them on the blocking pool. A reader is
// thread-safe: any number of requests may run at once, each with its own store.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "glimmerbox/base/error.h"
#include "glimmerbox/base/timestamp.h"
#include "glimmerbox/connect/calendar_event.h"

namespace glimmerbox::connect {

// One calendar of the store; either text is empty when the service gives none.
struct SystemCalendarInfo {
  std::string id;
  std::string display_name;

  friend bool operator==(const SystemCalendarInfo&, const SystemCalendarInfo&) = default;
};

// One appointment (one occurrence of a recurring one) as the store gives it.
struct SystemCalendarEvent {
  std::string id;                       // the appointment's identifier; empty when unreadable
  std::string title;                    // empty when unreadable
  std::vector<std::string> attendees;   // display names of the attendees, empty ones left out
  std::string calendar_name;            // display name of its calendar; empty when unknown
  std::optional<std::string> location;  // absent when unreadable or empty
  base::Timestamp start;                // UTC
  base::Timestamp end;                  // UTC
  bool all_day = false;

  friend bool operator==(const SystemCalendarEvent&, const SystemCalendarEvent&) = default;
};

// A store opened for one request. Not thread-safe: one thread uses it, then drops it.
class SystemCalendarStore {
 public:
  virtual ~SystemCalendarStore() = default;

  [[nodiscard]] virtual base::Result<std::vector<SystemCalendarInfo>> list_calendars() = 0;

  // The appointments (occurrences) overlapping the window from hours_back hours before now to
  // hours_ahead hours after it, both ends inclusive, sorted by start (stable: equal starts keep
  // the store's order). A window whose ends leave the representable range is refused with
  // kInvalidInput.
  [[nodiscard]] virtual base::Result<std::vector<SystemCalendarEvent>> fetch_events(
      std::int64_t hours_back, std::int64_t hours_ahead) = 0;
};

class SystemCalendar {
 public:
  virtual ~SystemCalendar() = default;

  // Fails with kUnavailable ("system calendar unavailable: <cause>") when there is no session
  // bus or no calendar service on it.
  [[nodiscard]] virtual base::Result<std::unique_ptr<SystemCalendarStore>> open_store() = 0;
};

struct EdsCalendarOptions {
  // The present; the system clock when empty. Read once per fetch.
  std::function<base::Timestamp()> now;
  // Bound of each wait on the service (connecting a calendar, reading its occurrences).
  std::chrono::milliseconds timeout{15'000};
};

// The reader on Evolution Data Server. Its first failure to reach the service is logged as a
// warning (target "glimmerbox_connect::system_calendar"), later ones at debug level: a machine
// without the service would otherwise warn on every poll.
std::shared_ptr<SystemCalendar> make_eds_system_calendar(EdsCalendarOptions options = {});

// The records of the fetched appointments, in the same order: display times in `local_zone`
// (IANA name; the machine's zone when empty or unknown), also for all-day appointments.
std::vector<CalendarEvent> to_calendar_events(const std::vector<SystemCalendarEvent>& events,
                                              const std::optional<std::string>& local_zone = {});

}  // namespace glimmerbox::connect
