#include "glimmerbox/connect/system_calendar.h"

#include "zones.h"

namespace glimmerbox::connect {

std::vector<CalendarEvent> to_calendar_events(const std::vector<SystemCalendarEvent>& events,
                                              const std::optional<std::string>& local_zone) {
  const date::time_zone* zone = detail::local_zone(local_zone);
  const auto offset = [zone](base::Timestamp t) {
    return detail::utc_offset_at(zone, std::chrono::floor<std::chrono::seconds>(t));
  };
  std::vector<CalendarEvent> out;
  out.reserve(events.size());
  for (const auto& e : events) {
    CalendarEvent record;
    record.id = e.id;
    record.title = e.title;
    record.start = calendar_utc_text(e.start);
    record.end = calendar_utc_text(e.end);
    record.start_display = calendar_display_time(e.start, offset(e.start));
    record.end_display = calendar_display_time(e.end, offset(e.end));
    record.attendees = e.attendees;
    record.location = e.location;
    record.calendar_name = e.calendar_name;
    record.is_all_day = e.all_day;
    record.source = std::string(kCalendarSourceNative);
    out.push_back(std::move(record));
  }
  return out;
}

}  // namespace glimmerbox::connect
