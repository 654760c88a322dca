// Reading the events of an ICS text. libical splits the text into components and properties
// and resolves TEXT escapes; everything about times is ours (ics_time.cpp), because libical's
// zone handling would consult the file's VTIMEZONE blocks and its own zone copy, and this
// reader must read zones by TZID name on the system database alone.

#include <libical/ical.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include <fmt/format.h>

#include "glimmerbox/base/log.h"
#include "glimmerbox/connect/ics_calendar.h"
#include "ics_line_check.h"
#include "replace_all.h"
#include "zones.h"

namespace glimmerbox::connect {
namespace {

constexpr std::string_view kIcsParseLogTarget = "glimmerbox_connect::ics_calendar";
// The window around the present whose events are kept, both ends inclusive.
constexpr std::chrono::seconds kWindowBefore{3600};
constexpr std::chrono::seconds kWindowAfter{172800};

struct ComponentFree {
  void operator()(icalcomponent* c) const { icalcomponent_free(c); }
};

// Joins folded lines: first every CRLF followed by a space, then every LF followed by a space
// in what remains (two passes: the first can leave an LF next to a space). Other folds are
// left to the reader.
std::string unfold(std::string_view text) {
  return detail::replace_all(detail::replace_all(text, "\r\n ", ""), "\n ", "");
}

// libical drops a property written with an empty value and leaves an X-LIC-ERROR saying so
// in its place; an empty SUMMARY or LOCATION is still a property that is present.
bool given_empty(icalcomponent* event, std::string_view name) {
  const std::string said = fmt::format("No value for {} property", name);
  for (icalproperty* p = icalcomponent_get_first_property(event, ICAL_XLICERROR_PROPERTY); p != nullptr;
       p = icalcomponent_get_next_property(event, ICAL_XLICERROR_PROPERTY)) {
    const char* text = icalproperty_get_xlicerror(p);
    if (text != nullptr && std::string_view(text).starts_with(said)) return true;
  }
  return false;
}

// The text of a TEXT property: its value, "" when written empty, nothing when absent.
std::optional<std::string> text_property(icalcomponent* event, icalproperty_kind kind,
                                         std::string_view name) {
  if (icalproperty* p = icalcomponent_get_first_property(event, kind)) {
    icalvalue* value = icalproperty_get_value(p);
    const char* text = value != nullptr ? icalvalue_get_text(value) : nullptr;
    return std::string(text != nullptr ? text : "");
  }
  if (given_empty(event, name)) return std::string();
  return std::nullopt;
}

// DTSTART or DTEND as written, with the parameters that decide its form.
std::optional<IcsDateValue> date_value(icalcomponent* event, icalproperty_kind kind) {
  icalproperty* prop = icalcomponent_get_first_property(event, kind);
  if (prop == nullptr) return std::nullopt;
  icalvalue* value = icalproperty_get_value(prop);
  if (value == nullptr) return std::nullopt;
  char* text = icalvalue_as_ical_string_r(value);
  if (text == nullptr) return std::nullopt;
  IcsDateValue out;
  out.text = text;
  icalmemory_free_buffer(text);
  if (icalparameter* tzid = icalproperty_get_first_parameter(prop, ICAL_TZID_PARAMETER)) {
    if (const char* name = icalparameter_get_tzid(tzid)) out.tzid = name;
  }
  if (icalparameter* type = icalproperty_get_first_parameter(prop, ICAL_VALUE_PARAMETER)) {
    out.value_is_date = icalparameter_get_value(type) == ICAL_VALUE_DATE;
  }
  return out;
}

// The attendee's common name (CN), unless it is missing or blank.
std::optional<std::string> common_name(icalproperty* attendee) {
  icalparameter* cn = icalproperty_get_first_parameter(attendee, ICAL_CN_PARAMETER);
  const char* name = cn != nullptr ? icalparameter_get_cn(cn) : nullptr;
  if (name == nullptr) return std::nullopt;
  std::string_view text = name;
  const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

// Attendees by name, as people call them and as speakers are named after them: the common
// name when the invitation gives one, else the address.
std::vector<std::string> attendees_of(icalcomponent* event) {
  std::vector<std::string> out;
  for (icalproperty* p = icalcomponent_get_first_property(event, ICAL_ATTENDEE_PROPERTY); p != nullptr;
       p = icalcomponent_get_next_property(event, ICAL_ATTENDEE_PROPERTY)) {
    const char* value = icalproperty_get_attendee(p);
    if (value == nullptr) continue;
    if (auto name = common_name(p)) {
      out.push_back(std::move(*name));
      continue;
    }
    std::string_view address = value;
    // Only the exact lower-case scheme is dropped; anything else is shown as written.
    if (address.starts_with("mailto:")) address.remove_prefix(7);
    out.emplace_back(address);
  }
  return out;
}

// The components whose VEVENTs are read: inside the first VCALENDAR when the text opens with
// one (later calendars of the same text are ignored), else the top-level components.
std::vector<icalcomponent*> event_components(icalcomponent* root) {
  std::vector<icalcomponent*> top;
  if (icalcomponent_isa(root) == ICAL_XROOT_COMPONENT) {
    for (icalcomponent* c = icalcomponent_get_first_component(root, ICAL_ANY_COMPONENT); c != nullptr;
         c = icalcomponent_get_next_component(root, ICAL_ANY_COMPONENT)) {
      top.push_back(c);
    }
  } else {
    top.push_back(root);
  }
  std::vector<icalcomponent*> scope = top;
  if (!top.empty() && icalcomponent_isa(top.front()) == ICAL_VCALENDAR_COMPONENT) {
    scope.clear();
    icalcomponent* calendar = top.front();
    for (icalcomponent* c = icalcomponent_get_first_component(calendar, ICAL_ANY_COMPONENT);
         c != nullptr; c = icalcomponent_get_next_component(calendar, ICAL_ANY_COMPONENT)) {
      scope.push_back(c);
    }
  }
  std::vector<icalcomponent*> events;
  for (icalcomponent* c : scope) {
    if (icalcomponent_isa(c) == ICAL_VEVENT_COMPONENT) events.push_back(c);
  }
  return events;
}

// Whether the first DTSTART and DTEND lines of an event say VALUE=DATE.
struct DeclaredDates {
  bool start = false;
  bool end = false;
};

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// libical reads "DTSTART;VALUE=DATE:20250304T120000" as a date-time and drops the parameter,
// but a value declared a date is readable only as a date. So the declarations are taken from
// the text itself: per VEVENT of the same scope as event_components(), in text order.
std::vector<DeclaredDates> declared_dates(std::string_view text) {
  std::vector<DeclaredDates> out;
  std::vector<std::string_view> open;  // names of the components the line is inside
  std::optional<bool> in_calendar;     // whether the first top-level component is VCALENDAR
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view head = line.substr(0, colon);
    const std::string_view value = line.substr(colon + 1);
    if (iequals(head, "BEGIN")) {
      if (open.empty() && !in_calendar) in_calendar = iequals(value, "VCALENDAR");
      open.push_back(value);
      const std::size_t depth = *in_calendar ? 2 : 1;
      if (open.size() == depth && iequals(value, "VEVENT")) out.emplace_back();
      continue;
    }
    if (iequals(head, "END")) {
      if (!open.empty()) open.pop_back();
      if (open.empty() && in_calendar.value_or(false)) break;  // later calendars are not read
      continue;
    }
    const std::size_t depth = in_calendar.value_or(false) ? 2 : 1;
    if (open.size() != depth || !iequals(open.back(), "VEVENT") || out.empty()) continue;
    const std::string_view name = head.substr(0, head.find(';'));
    bool* slot = iequals(name, "DTSTART") ? &out.back().start : iequals(name, "DTEND") ? &out.back().end : nullptr;
    if (slot == nullptr) continue;
    for (std::string_view params = head.substr(name.size()); !params.empty();) {
      params.remove_prefix(1);  // the ';'
      const std::string_view param = params.substr(0, params.find(';'));
      params.remove_prefix(param.size());
      if (iequals(param, "VALUE=DATE")) *slot = true;
    }
  }
  return out;
}

base::Timestamp to_timestamp(std::chrono::sys_seconds s) {
  return base::Timestamp(std::chrono::duration_cast<std::chrono::nanoseconds>(s.time_since_epoch()));
}

}  // namespace

std::vector<CalendarEvent> parse_ics_events(std::string_view text, std::string_view calendar_name,
                                            const IcsParseContext& context) {
  const std::string unfolded = unfold(text);
  std::unique_ptr<icalcomponent, ComponentFree> root(icalparser_parse_string(unfolded.c_str()));
  if (!root || icalcomponent_isa(root.get()) == ICAL_NO_COMPONENT) {
    base::logger(kIcsParseLogTarget)
        ->warn("ics_calendar: failed to parse ICS: {}", "error: " + detail::describe_ics_fault(unfolded));
    return {};
  }

  using std::chrono::sys_seconds;
  const auto now = std::chrono::floor<std::chrono::seconds>(context.now.value_or(base::now_utc()));
  const sys_seconds window_start = now - kWindowBefore;
  const sys_seconds window_end = now + kWindowAfter;
  const date::time_zone* local = detail::local_zone(context.local_zone);

  std::vector<CalendarEvent> out;
  const std::vector<icalcomponent*> events = event_components(root.get());
  std::vector<DeclaredDates> declared = declared_dates(unfolded);
  // Should the two readings of the structure disagree (a text broken in ways the reader
  // repaired), libical's alone is used.
  if (declared.size() != events.size()) declared.assign(events.size(), DeclaredDates{});
  for (std::size_t i = 0; i < events.size(); ++i) {
    icalcomponent* event = events[i];
    auto start_value = date_value(event, ICAL_DTSTART_PROPERTY);
    if (!start_value) continue;
    start_value->value_is_date = start_value->value_is_date || declared[i].start;
    const auto start = ics_time_to_utc(*start_value, context);
    if (!start) continue;
    std::optional<IcsInstant> end;
    if (auto end_value = date_value(event, ICAL_DTEND_PROPERTY)) {
      end_value->value_is_date = end_value->value_is_date || declared[i].end;
      end = ics_time_to_utc(*end_value, context);
      if (!end) continue;
    } else if (start->is_date) {
      end = IcsInstant{start->utc + date::days(1), true};
    } else {
      continue;  // a timed event needs its DTEND; DURATION is not read
    }
    if (end->utc < window_start || start->utc > window_end) continue;

    CalendarEvent record;
    const auto uid = text_property(event, ICAL_UID_PROPERTY, "UID");
    record.id = uid ? "ics-" + *uid
                    : fmt::format("ics-{}-{}", calendar_name, start->utc.time_since_epoch().count());
    record.title = text_property(event, ICAL_SUMMARY_PROPERTY, "SUMMARY").value_or("(no title)");
    record.start = calendar_utc_text(to_timestamp(start->utc));
    record.end = calendar_utc_text(to_timestamp(end->utc));
    if (start->is_date) {
      record.start_display = "All day";
      record.end_display = "All day";
    } else {
      record.start_display = calendar_display_time(to_timestamp(start->utc),
                                                   detail::utc_offset_at(local, start->utc));
      record.end_display =
          calendar_display_time(to_timestamp(end->utc), detail::utc_offset_at(local, end->utc));
    }
    record.attendees = attendees_of(event);
    record.location = text_property(event, ICAL_LOCATION_PROPERTY, "LOCATION");
    record.calendar_name = std::string(calendar_name);
    record.is_all_day = start->is_date;
    record.source = std::string(kCalendarSourceIcs);
    out.push_back(std::move(record));
  }
  return out;
}

}  // namespace glimmerbox::connect
