#include "glimmerbox/connect/calendar_event.h"

#include <fmt/format.h>

#include "glimmerbox/base/json.h"

namespace glimmerbox::connect {

std::string calendar_events_json_text(const std::vector<CalendarEvent>& events) {
  return base::dump_json(base::write_json(events));
}

std::string calendar_utc_text(base::Timestamp instant) { return base::format_rfc3339(instant); }

std::string calendar_display_time(base::Timestamp instant, std::chrono::seconds utc_offset) {
  using namespace std::chrono;
  const auto local = floor<seconds>(instant) + utc_offset;
  const auto since_midnight = local - floor<days>(local);
  const auto hour = duration_cast<hours>(since_midnight).count();
  const auto minute = duration_cast<minutes>(since_midnight).count() % 60;
  const auto hour12 = hour % 12 == 0 ? 12 : hour % 12;
  return fmt::format("{}:{:02} {}", hour12, minute, hour < 12 ? "AM" : "PM");
}

}  // namespace glimmerbox::connect
