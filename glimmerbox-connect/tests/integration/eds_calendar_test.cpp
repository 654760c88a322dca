// The reader against a real Evolution Data Server on a private session bus. The test runs
// itself a second time under dbus-run-session: HOME and the XDG folders point into a temporary
// folder before the bus starts, because the services the bus activates take its environment,
// and the built-in "system" calendar reads $XDG_DATA_HOME/evolution/calendar/system/calendar.ics,
// which the outer run seeds with appointments around the present.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include "glimmerbox/base/process.h"
#include "glimmerbox/base/timestamp.h"
#include "glimmerbox/connect/system_calendar.h"
#include "glimmerbox/test/require_tool.h"
#include "glimmerbox/test/temp_dir.h"

namespace glimmerbox::connect {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

constexpr const char* kInnerMode = "GLIMMERBOX_EDS_TEST_INNER";

bool inner_run() { return std::getenv(kInnerMode) != nullptr; }

std::string ics_utc(sys_seconds t) {
  return date::format("%Y%m%dT%H%M%SZ", t);
}

// Runs this test again under a private bus with the folders of `home`, with `extra` in the
// environment, and returns its output after checking it passed.
void run_inside_session(const fs::path& home, const std::string& test_name,
                        std::vector<std::pair<std::string, std::optional<std::string>>> extra = {},
                        std::vector<std::string> bus_args = {}) {
  for (const char* sub : {"config", "data", "cache", "runtime"}) fs::create_directories(home / sub);
  fs::permissions(home / "runtime", fs::perms::owner_all, fs::perm_options::replace);
  base::ProcessOptions options;
  options.program = "dbus-run-session";
  options.args = std::move(bus_args);
  for (std::string arg : {std::string("--"), fs::read_symlink("/proc/self/exe").string(),
                          "--gtest_filter=" + test_name}) {
    options.args.push_back(std::move(arg));
  }
  options.env_changes = {
      {kInnerMode, "1"},
      {"HOME", home.string()},
      {"XDG_CONFIG_HOME", (home / "config").string()},
      {"XDG_DATA_HOME", (home / "data").string()},
      {"XDG_CACHE_HOME", (home / "cache").string()},
      {"XDG_RUNTIME_DIR", (home / "runtime").string()},
      {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
      {"GSETTINGS_BACKEND", "memory"},
      // Found even when XDG_DATA_DIRS is emptied: GLib aborts without any schema.
      {"GSETTINGS_SCHEMA_DIR", "/usr/share/glib-2.0/schemas"},
      {"TZ", "Europe/Berlin"},
  };
  for (auto& e : extra) options.env_changes.push_back(std::move(e));
  options.new_process_group = true;
  const auto run = base::run_process(options, seconds(120));
  ASSERT_TRUE(run.has_value()) << run.error().message;
  EXPECT_EQ(run->status.code, 0) << run->out << run->err;
  EXPECT_NE(run->out.find("[  PASSED  ] 1 test"), std::string::npos) << run->out << run->err;
}

class EdsCalendar : public ::testing::Test {
 protected:
  void SetUp() override {
    if (inner_run()) return;
    GLIMMERBOX_REQUIRE_TOOL("dbus-run-session", "/usr/libexec/evolution-source-registry",
                            "/usr/libexec/evolution-calendar-factory");
  }
};

TEST_F(EdsCalendar, ReadsOccurrencesAndAttendeesOfTheSystemCalendar) {
  if (!inner_run()) {
    test::TempDir home("gb-eds");
    const auto now = floor<seconds>(system_clock::now());
    const auto daily = now + minutes(30) - days(7);
    const auto tokyo_wall = [](sys_seconds t) { return date::format("%Y%m%dT%H%M%S", t + hours(9)); };
    // The inner run's local zone is Europe/Berlin (TZ below); its all-day appointments begin at
    // local midnight.
    const auto berlin_today = date::floor<date::days>(
        date::make_zoned(date::locate_zone("Europe/Berlin"), now).get_local_time());
    const std::string ics = fmt::format(
        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\n"
        "BEGIN:VTIMEZONE\r\nTZID:Asia/Tokyo\r\nBEGIN:STANDARD\r\nDTSTART:19700101T000000\r\n"
        "TZOFFSETFROM:+0900\r\nTZOFFSETTO:+0900\r\nTZNAME:JST\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n"
        "BEGIN:VEVENT\r\nUID:review-1\r\nSUMMARY:Design review\r\nLOCATION:Room 4\r\n"
        "DTSTART:{}\r\nDTEND:{}\r\n"
        "ATTENDEE;CN=Ann Lee:mailto:ann@example.com\r\n"
        "ATTENDEE;CN=Bob Stone:mailto:bob@example.com\r\n"
        "ATTENDEE:mailto:nocn@example.com\r\nEND:VEVENT\r\n"
        "BEGIN:VEVENT\r\nUID:sync-1\r\nSUMMARY:Daily sync\r\nDTSTART:{}\r\nDTEND:{}\r\n"
        "RRULE:FREQ=DAILY\r\nEND:VEVENT\r\n"
        "BEGIN:VEVENT\r\nUID:later-1\r\nSUMMARY:Later\r\nDTSTART:{}\r\nDTEND:{}\r\nEND:VEVENT\r\n"
        "BEGIN:VEVENT\r\nUID:tokyo-1\r\nSUMMARY:Tokyo call\r\n"
        "DTSTART;TZID=Asia/Tokyo:{}\r\nDTEND;TZID=Asia/Tokyo:{}\r\nEND:VEVENT\r\n"
        "BEGIN:VEVENT\r\nUID:day-1\r\nSUMMARY:Offsite\r\n"
        "DTSTART;VALUE=DATE:{}\r\nDTEND;VALUE=DATE:{}\r\nEND:VEVENT\r\n"
        "END:VCALENDAR\r\n",
        ics_utc(now - minutes(10)), ics_utc(now + minutes(50)), ics_utc(daily),
        ics_utc(daily + minutes(15)), ics_utc(now + days(3)), ics_utc(now + days(3) + hours(1)),
        // Tokyo has no daylight saving: its wall clock is UTC + 9 h all year.
        tokyo_wall(now + minutes(60)), tokyo_wall(now + minutes(70)),
        date::format("%Y%m%d", berlin_today), date::format("%Y%m%d", berlin_today + date::days(1)));
    const fs::path folder = home.path() / "data" / "evolution" / "calendar" / "system";
    fs::create_directories(folder);
    std::ofstream(folder / "calendar.ics") << ics;
    run_inside_session(home.path(), "EdsCalendar.ReadsOccurrencesAndAttendeesOfTheSystemCalendar",
                       {{"GLIMMERBOX_EDS_TEST_NOW", std::to_string(now.time_since_epoch().count())}});
    return;
  }

  const sys_seconds now{seconds(std::stoll(std::getenv("GLIMMERBOX_EDS_TEST_NOW")))};
  EdsCalendarOptions options;
  options.now = [now] { return base::Timestamp(now); };
  const auto calendar = make_eds_system_calendar(options);
  auto store = calendar->open_store();
  ASSERT_TRUE(store.has_value()) << store.error().message;

  const auto calendars = (*store)->list_calendars();
  ASSERT_TRUE(calendars.has_value()) << calendars.error().message;
  std::string system_name;
  for (const auto& c : *calendars) {
    if (c.id == "system-calendar") system_name = c.display_name;
  }
  ASSERT_FALSE(system_name.empty()) << "no system calendar among " << calendars->size();

  const auto events = (*store)->fetch_events(1, 2);
  ASSERT_TRUE(events.has_value()) << events.error().message;
  std::string listed;
  for (const auto& e : *events) listed += e.id + " " + base::format_rfc3339(e.start) + "; ";
  ASSERT_EQ(events->size(), 4u) << listed;
  // Sorted by start. Which comes first depends on the hour: just after local midnight the
  // review (begun ten minutes ago) starts the day before the all-day appointment.
  for (std::size_t i = 1; i < events->size(); ++i) {
    EXPECT_LE((*events)[i - 1].start, (*events)[i].start) << listed;
  }
  const auto by_id = [&](const std::string& id) -> const SystemCalendarEvent& {
    for (const auto& e : *events) {
      if (e.id == id) return e;
    }
    ADD_FAILURE() << "no " << id << " among " << listed;
    return events->front();
  };
  const auto& day = by_id("day-1");
  EXPECT_TRUE(day.all_day);
  const auto* berlin = date::locate_zone("Europe/Berlin");
  const auto midnight = date::floor<date::days>(date::make_zoned(berlin, now).get_local_time());
  EXPECT_EQ(day.start, base::Timestamp(berlin->to_sys(midnight)));
  EXPECT_EQ(day.end, base::Timestamp(berlin->to_sys(midnight + date::days(1))));
  const auto& review = by_id("review-1");
  EXPECT_EQ(review.title, "Design review");
  EXPECT_EQ(review.location, "Room 4");
  EXPECT_EQ(review.attendees, (std::vector<std::string>{"Ann Lee", "Bob Stone"}));
  EXPECT_EQ(review.calendar_name, system_name);
  EXPECT_EQ(review.start, base::Timestamp(now - minutes(10)));
  EXPECT_EQ(review.end, base::Timestamp(now + minutes(50)));
  // Today's occurrence of the series that began a week ago.
  const auto& sync = by_id("sync-1");
  EXPECT_EQ(sync.start, base::Timestamp(now + minutes(30)));
  EXPECT_EQ(sync.end, base::Timestamp(now + minutes(45)));
  EXPECT_FALSE(sync.all_day);
  const auto& tokyo = by_id("tokyo-1");
  EXPECT_EQ(tokyo.start, base::Timestamp(now + minutes(60)));
  EXPECT_EQ(tokyo.end, base::Timestamp(now + minutes(70)));

  const auto records = to_calendar_events(*events);
  ASSERT_EQ(records.size(), 4u);
  const auto at = [&](const SystemCalendarEvent& e) { return static_cast<std::size_t>(&e - events->data()); };
  EXPECT_EQ(records[at(day)].start_display, "12:00 AM");  // clock times even when all day
  EXPECT_EQ(records[at(review)].attendees, review.attendees);
  EXPECT_EQ(records[at(review)].source, "native");
}

TEST_F(EdsCalendar, ABusWithoutTheServiceIsUnavailable) {
  if (!inner_run()) {
    test::TempDir home("gb-eds");
    // The stock session bus with its service folders replaced by an empty one: nothing can
    // be activated on it.
    const fs::path services = home.path() / "no-services";
    fs::create_directories(services);
    std::ifstream stock("/usr/share/dbus-1/session.conf");
    std::string text((std::istreambuf_iterator<char>(stock)), std::istreambuf_iterator<char>());
    const std::string standard = "<standard_session_servicedirs />";
    const auto at = text.find(standard);
    ASSERT_NE(at, std::string::npos) << "unexpected /usr/share/dbus-1/session.conf";
    text.replace(at, standard.size(), "<servicedir>" + services.string() + "</servicedir>");
    const fs::path config = home.path() / "bus.conf";
    std::ofstream(config) << text;
    run_inside_session(home.path(), "EdsCalendar.ABusWithoutTheServiceIsUnavailable", {},
                       {"--config-file=" + config.string()});
    return;
  }
  const auto store = make_eds_system_calendar()->open_store();
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error().code, base::ErrorCode::kUnavailable);
  EXPECT_EQ(store.error().message, "system calendar unavailable: no calendar service on the session bus");
}

}  // namespace
}  // namespace glimmerbox::connect
