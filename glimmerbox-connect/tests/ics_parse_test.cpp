#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "glimmerbox/base/timestamp.h"
#include "glimmerbox/connect/ics_calendar.h"
#include "glimmerbox/test/log_capture.h"
#include "glimmerbox/test/scoped_env.h"

namespace glimmerbox::connect {
namespace {

}  // namespace

void PrintTo(const CalendarEvent& event, std::ostream* out) { *out << calendar_events_json_text({event}); }

namespace {

constexpr std::string_view kTarget = "glimmerbox_connect::ics_calendar";

// 2025-03-04T12:00:00Z, a Tuesday; Berlin is on +01:00 then.
IcsParseContext at_noon(std::string zone = "Europe/Berlin") {
  return {base::parse_rfc3339("2025-03-04T12:00:00Z").value(), std::move(zone)};
}

// A calendar around the given content lines, with CRLF line ends as servers send them.
std::string calendar(std::initializer_list<std::string_view> lines) {
  std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\n";
  for (auto line : lines) text.append(line).append("\r\n");
  return text + "END:VCALENDAR\r\n";
}

std::string event(std::initializer_list<std::string_view> lines) {
  std::string text = "BEGIN:VEVENT\r\n";
  for (auto line : lines) text.append(line).append("\r\n");
  return text + "END:VEVENT";
}

TEST(ParseIcsEvents, BuildsTheRecordFromEveryProperty) {
  // Folded lines, TEXT escapes, an empty LOCATION, attendees by name and by address.
  const auto text = calendar({event({"UID:abc@example.com", "SUMMARY:Plan\\, review\\; ship\\n",
                                     " today", "DTSTART:20250304T120000Z",
                                     "DTEND;TZID=Europe/Berlin:20250304T140000", "LOCATION:",
                                     "ATTENDEE;CN=Ann:mailto:ann@example.com",
                                     "ATTENDEE:MAILTO:bob@example.com",
                                     "BEGIN:VALARM", "ACTION:DISPLAY", "TRIGGER:-PT5M",
                                     "END:VALARM"})});
  const auto events = parse_ics_events(text, "Work", at_noon());
  ASSERT_EQ(events.size(), 1u);
  CalendarEvent expected;
  expected.id = "ics-abc@example.com";
  expected.title = "Plan, review; ship\ntoday";
  expected.start = "2025-03-04T12:00:00+00:00";
  expected.end = "2025-03-04T13:00:00+00:00";
  expected.start_display = "1:00 PM";
  expected.end_display = "2:00 PM";
  expected.attendees = {"Ann", "MAILTO:bob@example.com"};
  expected.location = "";
  expected.calendar_name = "Work";
  expected.is_all_day = false;
  expected.source = "ics";
  EXPECT_EQ(events[0], expected);
}

// Speakers are named after attendees: an attendee is its common name when the invitation gives
// one, else its address, never the address when a name is there.
TEST(ParseIcsEvents, AttendeesAreTheirCommonNamesElseTheirAddresses) {
  struct Case {
    const char* line;
    const char* attendee;
  };
  const Case cases[] = {
      {"ATTENDEE;CN=Charles Babbage:mailto:charles@example.com", "Charles Babbage"},
      {"ATTENDEE;ROLE=REQ-PARTICIPANT;CN=\"Lovelace, Ada\";RSVP=TRUE:mailto:ada@example.com", "Lovelace, Ada"},
      {"ATTENDEE;CN=\"  Grace Hopper \":mailto:grace@example.com", "Grace Hopper"},
      {"ATTENDEE;CN=\"\":mailto:nameless@example.com", "nameless@example.com"},
      {"ATTENDEE;CN=\"   \":mailto:blank@example.com", "blank@example.com"},
      {"ATTENDEE:mailto:plain@example.com", "plain@example.com"},
      {"ATTENDEE:MAILTO:upper@example.com", "MAILTO:upper@example.com"},
  };
  for (const Case& c : cases) {
    const auto events = parse_ics_events(
        calendar({event({"UID:a", "DTSTART:20250304T150000Z", "DTEND:20250304T160000Z", c.line})}), "Work", at_noon());
    ASSERT_EQ(events.size(), 1u) << c.line;
    EXPECT_EQ(events[0].attendees, std::vector<std::string>{c.attendee}) << c.line;
  }
}

TEST(ParseIcsEvents, EmptySummaryStaysEmpty) {
  const auto events = parse_ics_events(
      calendar({event({"UID:x", "SUMMARY:", "DTSTART:20250304T150000Z", "DTEND:20250304T160000Z"})}),
      "Work", at_noon());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].title, "");
}

TEST(ParseIcsEvents, FillsDefaultsForMissingSummaryUidAndLocation) {
  const auto text = calendar({event({"DTSTART:20250304T150000Z", "DTEND:20250304T160000Z"})});
  const auto events = parse_ics_events(text, "Work", at_noon());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].title, "(no title)");
  EXPECT_EQ(events[0].id, "ics-Work-1741100400");
  EXPECT_EQ(events[0].location, std::nullopt);
  EXPECT_TRUE(events[0].attendees.empty());
}

TEST(ParseIcsEvents, AllDayEventWithoutEndCoversItsDateInUtc) {
  const auto events =
      parse_ics_events(calendar({event({"UID:d", "SUMMARY:Off", "DTSTART;VALUE=DATE:20250304"})}),
                       "Home", at_noon("America/New_York"));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].start, "2025-03-04T00:00:00+00:00");
  EXPECT_EQ(events[0].end, "2025-03-05T00:00:00+00:00");
  EXPECT_EQ(events[0].start_display, "All day");
  EXPECT_EQ(events[0].end_display, "All day");
  EXPECT_TRUE(events[0].is_all_day);
}

TEST(ParseIcsEvents, KeepsOnlyEventsTouchingTheWindowAndWithReadableTimes) {
  struct Case {
    std::string_view what;
    std::string body;
    bool kept;
  };
  const Case cases[] = {
      {"ended exactly one hour ago", event({"DTSTART:20250304T100000Z", "DTEND:20250304T110000Z"}), true},
      {"ended one second earlier", event({"DTSTART:20250304T100000Z", "DTEND:20250304T105959Z"}), false},
      {"starts exactly 48 h ahead", event({"DTSTART:20250306T120000Z", "DTEND:20250306T130000Z"}), true},
      {"starts one second later", event({"DTSTART:20250306T120001Z", "DTEND:20250306T130000Z"}), false},
      {"timed without DTEND, DURATION ignored", event({"DTSTART:20250304T120000Z", "DURATION:PT1H"}), false},
      {"weekly series that began a month ago",
       event({"DTSTART:20250204T120000Z", "DTEND:20250204T130000Z", "RRULE:FREQ=WEEKLY"}), false},
      {"no DTSTART", event({"DTEND:20250304T130000Z"}), false},
      {"TZID with a trailing Z", event({"DTSTART;TZID=Europe/Berlin:20250304T120000Z",
                                        "DTEND:20250304T130000Z"}), false},
      {"VALUE=DATE holding a time", event({"DTSTART;VALUE=DATE:20250304T120000",
                                           "DTEND:20250304T130000Z"}), false},
      {"VALUE=DATE end holding a time", event({"DTSTART;VALUE=DATE:20250304",
                                               "DTEND;value=date:20250305T000000"}), false},
      {"unreadable DTEND", event({"DTSTART:20250304T120000Z", "DTEND:tomorrow"}), false},
      {"end before start is not checked", event({"DTSTART:20250304T130000Z", "DTEND:20250304T120000Z"}), true},
      {"year 9999 stays out of the window", event({"DTSTART:99991231T000000Z", "DTEND:99991231T010000Z"}), false},
      {"a gap in local time", event({"DTSTART;TZID=Europe/Berlin:20250330T023000",
                                     "DTEND:20250330T030000Z"}), false},
  };
  for (const auto& c : cases) {
    const auto events = parse_ics_events(calendar({c.body}), "W", at_noon());
    EXPECT_EQ(events.size(), c.kept ? 1u : 0u) << c.what;
  }
}

TEST(ParseIcsEvents, ReadsOnlyTheEventsOfTheFirstCalendar) {
  const std::string text =
      calendar({event({"UID:one", "DTSTART:20250304T120000Z", "DTEND:20250304T130000Z"}),
                "BEGIN:VTODO", "UID:todo", "DTSTART:20250304T120000Z", "END:VTODO",
                event({"UID:two", "DTSTART:20250304T140000Z", "DTEND:20250304T150000Z"})}) +
      calendar({event({"UID:three", "DTSTART:20250304T120000Z", "DTEND:20250304T130000Z"})});
  const auto events = parse_ics_events(text, "W", at_noon());
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].id, "ics-one");
  EXPECT_EQ(events[1].id, "ics-two");
}

TEST(ParseIcsEvents, RejectedTextIsLoggedWithItsPosition) {
  struct Case {
    std::string_view text;
    std::string_view warning;
  };
  const Case cases[] = {
      {"<!DOCTYPE html>\n<html><body><h1>404 Not Found</h1></body></html>\n",
       "ics_calendar: failed to parse ICS: error: line 1, column 1: expected a property name, "
       "found '<'"},
      {"BEGIN:VCALENDAR\r\nSUMMARY here\r\n",
       "ics_calendar: failed to parse ICS: error: line 2, column 8: expected ':' or ';' after the "
       "name, found ' '"},
      {"", "ics_calendar: failed to parse ICS: error: line 1, column 1: expected BEGIN:VCALENDAR, "
           "found end of text"},
  };
  for (const auto& c : cases) {
    test::LogCapture log(kTarget);
    EXPECT_TRUE(parse_ics_events(c.text, "W", at_noon()).empty());
    EXPECT_EQ(log.texts("warning"), std::vector<std::string>{std::string(c.warning)}) << c.text;
  }
}

TEST(ParseIcsEvents, WindowsZoneNamesReadAsTheirIanaZone) {
  const auto berlin = parse_ics_events(
      calendar({event({"UID:a", "DTSTART;TZID=Europe/Berlin:20250304T140000",
                       "DTEND;TZID=Europe/Berlin:20250304T150000"})}),
      "W", at_noon("America/New_York"));
  const auto windows = parse_ics_events(
      calendar({event({"UID:a", "DTSTART;TZID=\"W. Europe Standard Time\":20250304T140000",
                       "DTEND;TZID=W. Europe Standard Time:20250304T150000"})}),
      "W", at_noon("America/New_York"));
  ASSERT_EQ(berlin.size(), 1u);
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0].start, "2025-03-04T13:00:00+00:00");
  EXPECT_EQ(windows[0].start, berlin[0].start);
  EXPECT_EQ(windows[0].end, berlin[0].end);
  // Displayed in the local zone, not the event's.
  EXPECT_EQ(windows[0].start_display, "8:00 AM");
}

TEST(ParseIcsEvents, UnknownZoneReadsAsLocalTimeAndWarnsOnce) {
  test::LogCapture log(kTarget);
  const auto events = parse_ics_events(
      calendar({event({"UID:a", "DTSTART;TZID=w. europe standard time:20250304T140000",
                       "DTEND;TZID=w. europe standard time:20250304T150000"}),
                event({"UID:b", "DTSTART;TZID=w. europe standard time:20250304T160000",
                       "DTEND:20250304T230000Z"})}),
      "W", at_noon("America/New_York"));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].start, "2025-03-04T19:00:00+00:00");  // 14:00 in New York
  EXPECT_EQ(events[1].start, "2025-03-04T21:00:00+00:00");
  parse_ics_events(calendar({event({"DTSTART;TZID=w. europe standard time:20250304T140000",
                                    "DTEND:20250304T230000Z"})}),
                   "W", at_noon("America/New_York"));
  EXPECT_EQ(log.texts("warning"),
            std::vector<std::string>{
                "ics_calendar: unknown timezone 'w. europe standard time', falling back to local"});
}

TEST(ParseIcsEvents, ParsesFromSeveralThreadsAtOnce) {
  // Subscriptions are fetched side by side; the reader and the zone lookups must not share
  // unguarded state.
  const std::string text = calendar(
      {event({"UID:a", "DTSTART;TZID=W. Europe Standard Time:20250304T140000",
              "DTEND;TZID=Asia/Kolkata:20250304T230000", "SUMMARY:One", "ATTENDEE:mailto:a@x"}),
       event({"UID:b", "DTSTART:20250304T150000", "DTEND:20250304T160000", "LOCATION:Here"}),
       event({"UID:c", "DTSTART;VALUE=DATE:20250305"})});
  const auto expected = parse_ics_events(text, "W", at_noon());
  ASSERT_EQ(expected.size(), 3u);
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        if (parse_ics_events(text, "W", at_noon()) != expected) ++mismatches;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST(ParseIcsEvents, ReadsAnEventWrittenWithoutACalendar) {
  const auto events = parse_ics_events(
      "BEGIN:VEVENT\r\nUID:bare\r\nDTSTART:20250304T120000Z\r\nDTEND:20250304T130000Z\r\nEND:VEVENT\r\n",
      "W", at_noon());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].id, "ics-bare");
}

TEST(IcsTimeToUtc, ReadsTheFourFormsAndResolvesGapsAndOverlaps) {
  struct Case {
    IcsDateValue value;
    std::optional<std::string_view> utc;  // nothing: no instant
    bool is_date = false;
  };
  using V = IcsDateValue;
  const Case cases[] = {
      {V{"20250304", {}, true}, "2025-03-04T00:00:00Z", true},
      {V{"20250304", {}, false}, "2025-03-04T00:00:00Z", true},
      {V{"20250304", "Asia/Tokyo", false}, "2025-03-04T00:00:00Z", true},
      {V{"20250304T150000Z", {}, false}, "2025-03-04T15:00:00Z"},
      {V{"20250304T150000Z", {}, true}, std::nullopt},
      {V{"20250304T150000", "Asia/Tokyo", false}, "2025-03-04T06:00:00Z"},
      {V{"20250304T150000", "Asia/Calcutta", false}, "2025-03-04T09:30:00Z"},
      {V{"20250304T150000", "Nepal Standard Time", false}, "2025-03-04T09:15:00Z"},
      // Floating: the local zone of the context (Berlin, +01:00 in March).
      {V{"20250304T150000", {}, false}, "2025-03-04T14:00:00Z"},
      // Berlin moves 02:00 -> 03:00 on 30 March 2025: 02:30 does not exist.
      {V{"20250330T023000", {}, false}, std::nullopt},
      {V{"20250330T023000", "Europe/Berlin", false}, std::nullopt},
      // ... and 03:00 -> 02:00 on 26 October: 02:30 happens twice; the first is on +02:00.
      {V{"20251026T023000", {}, false}, "2025-10-26T00:30:00Z"},
      {V{"20251026T023000", "W. Europe Standard Time", false}, "2025-10-26T00:30:00Z"},
      {V{"20250230T100000Z", {}, false}, std::nullopt},
      {V{"20250304T246000", {}, false}, std::nullopt},
      {V{"2025-03-04", {}, false}, std::nullopt},
      {V{"20250304T1500", {}, false}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = ics_time_to_utc(c.value, at_noon());
    const std::string label = c.value.text + " " + c.value.tzid.value_or("-");
    if (!c.utc) {
      EXPECT_FALSE(got.has_value()) << label;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << label;
    EXPECT_EQ(got->utc, std::chrono::floor<std::chrono::seconds>(base::parse_rfc3339(*c.utc).value()))
        << label;
    EXPECT_EQ(got->is_date, c.is_date) << label;
  }
}

TEST(IcsTimeToUtc, WithoutAGivenZoneFloatingTimesFollowTz) {
  const IcsDateValue floating{"20250304T150000", {}, false};
  for (const char* tz : {"Asia/Tokyo", ":Asia/Tokyo", "/usr/share/zoneinfo/Asia/Tokyo"}) {
    test::ScopedEnv env("TZ", tz);
    const auto got = ics_time_to_utc(floating, {});
    ASSERT_TRUE(got.has_value()) << tz;
    EXPECT_EQ(got->utc, std::chrono::floor<std::chrono::seconds>(base::parse_rfc3339("2025-03-04T06:00:00Z").value()))
        << tz;
  }
}

TEST(IcsRequestUrl, RewritesWebcalOnly) {
  EXPECT_EQ(ics_request_url("webcal://example.com/cal.ics"), "https://example.com/cal.ics");
  EXPECT_EQ(ics_request_url("http://example.com/a.ics"), "http://example.com/a.ics");
  EXPECT_EQ(ics_request_url("https://example.com/a.ics"), "https://example.com/a.ics");
  EXPECT_EQ(ics_request_url("WEBCAL://example.com/a.ics"), "WEBCAL://example.com/a.ics");
}

}  // namespace
}  // namespace glimmerbox::connect
