// The reader on real-world files: the .ics files python3-icalendar ships with its own tests
// (Windows zone names with custom VTIMEZONEs, folded lines, two calendars in one file, events
// without UID, floating times). That library is the outside judge: for every event it reads,
// our start and end in UTC must equal its own, with our clock set at the event so that the
// event lies in our window.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "glimmerbox/base/json.h"
#include "glimmerbox/base/process.h"
#include "glimmerbox/connect/ics_calendar.h"
#include "glimmerbox/test/require_tool.h"
#include "glimmerbox/test/timestamps.h"

namespace glimmerbox::connect {
namespace {

namespace fs = std::filesystem;

const fs::path kFixtures = GLIMMERBOX_ICALENDAR_TESTS_DIR;
const fs::path kOracle = fs::path(GLIMMERBOX_CONNECT_TESTS_DIR) / "tools" / "icalendar_oracle.py";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The zone a file's custom VTIMEZONE stands for. We never read VTIMEZONE blocks: an unknown
// TZID reads as local time, so the local zone is set to what the block describes.
std::string local_zone_for(const std::string& file) {
  static const std::map<std::string, std::string> kZones = {
      {"america_new_york.ics", "America/New_York"},
      {"pacific_fiji.ics", "Pacific/Fiji"},
      {"timezone_rdate.ics", "Europe/Vaduz"},
  };
  const auto it = kZones.find(file);
  return it != kZones.end() ? it->second : "Europe/Berlin";
}

using glimmerbox::test::at;

const CalendarEvent* find_event(const std::vector<CalendarEvent>& events, const std::string& id) {
  for (const auto& e : events) {
    if (e.id == id) return &e;
  }
  return nullptr;
}

class IcsFixtures : public ::testing::Test {
 protected:
  void SetUp() override {
    // Debian's interpreter: the module is a Debian package, not on any other python3 of PATH.
    GLIMMERBOX_REQUIRE_TOOL("/usr/bin/python3");
    GLIMMERBOX_REQUIRE_PRESENT(fs::is_regular_file(kFixtures / "timezoned.ics"),
                               "python3-icalendar (its test files in " + kFixtures.string() + ")");
  }
};

TEST_F(IcsFixtures, StartAndEndInUtcEqualThoseOfPythonIcalendar) {
  std::size_t compared = 0;
  for (const auto& entry : fs::directory_iterator(kFixtures)) {
    if (entry.path().extension() != ".ics") continue;
    const std::string file = entry.path().filename().string();
    const std::string zone = local_zone_for(file);
    base::ProcessOptions options;
    options.program = "/usr/bin/python3";
    options.args = {kOracle.string(), entry.path().string(), zone};
    const auto run = base::run_process(options, std::chrono::seconds(60));
    ASSERT_TRUE(run.has_value()) << run.error().message;
    ASSERT_TRUE(base::check_success("icalendar_oracle.py", *run).has_value()) << run->err;
    const auto answer = base::parse_json_strict(run->out);
    ASSERT_TRUE(answer.has_value()) << run->out;
    const auto& json = answer->value();
    if (json.contains("error")) continue;  // the files it refuses are checked below

    const std::string text = read_file(entry.path());
    for (const auto& theirs : json["events"]) {
      const std::string start = theirs["start"];
      const std::string id = theirs["uid"].is_null()
                                 ? "ics-t-" + std::to_string(base::to_unix_seconds(at(start)))
                                 : "ics-" + theirs["uid"].get<std::string>();
      const auto ours = parse_ics_events(text, "t", {at(start), zone});
      const CalendarEvent* event = find_event(ours, id);
      if (theirs["end"].is_null()) {
        // A timed event without DTEND is not an appointment we can place.
        EXPECT_EQ(event, nullptr) << file << " " << id;
        continue;
      }
      ASSERT_NE(event, nullptr) << file << ": no event " << id;
      EXPECT_EQ(event->start, start) << file << " " << id;
      EXPECT_EQ(event->end, theirs["end"].get<std::string>()) << file << " " << id;
      ++compared;
    }
  }
  // Guards against an oracle that silently read nothing.
  EXPECT_GE(compared, 11u);
}

// The three files python3-icalendar refuses (or reads only when told the file holds several
// calendars), with what our rules make of them.
TEST_F(IcsFixtures, FilesTheOutsideReaderRefusesFollowOurRules) {
  struct Case {
    std::string file;
    std::string clock;
    std::string why;
  };
  const Case cases[] = {
      // Custom zone, DTSTART given twice and no DTEND: a timed event without an end.
      {"america_new_york.ics", "2014-08-29T12:00:00Z", "no DTEND"},
      {"pacific_fiji.ics", "2014-08-28T22:00:00Z", "no DTEND"},
      // Its first calendar folds with an empty line before the continuation, which is not a
      // fold, so its event has no readable DTSTART; the second calendar is never read.
      {"multiple.ics", "2003-12-25T12:00:00Z", "first calendar unreadable"},
      {"multiple.ics", "2003-05-01T12:00:00Z", "second calendar ignored"},
  };
  for (const auto& c : cases) {
    const auto events =
        parse_ics_events(read_file(kFixtures / c.file), "t", {at(c.clock), local_zone_for(c.file)});
    EXPECT_TRUE(events.empty()) << c.file << ": " << c.why;
  }
}

}  // namespace
}  // namespace glimmerbox::connect
