// parse_ics_events on a generated calendar of 10,000 events (about 3.7 MB), against
// python3-icalendar reading the same file (Calendar.from_ical plus a walk of its VEVENTs) in the
// same run.
//
// The events look like those of a busy work calendar: zoned times (IANA and Windows names),
// UTC times and all-day events, two attendees, a folded description and a location.
// They are spread over 200 days around the present, so that about 1 % lie in the reader's
// window and become records, as in a real subscription. Measured: the median of --runs parses
// (5) in ms, the peak resident memory our parse added (the process's high-water mark is reset
// before it), and the same for the baseline (its own process's peak, less the interpreter and
// modules loaded before the file is read). Goal: 5x faster than the baseline.
//
// Usage: bench_ics_parse_bench [--events N] [--runs N]. --benchmark_* arguments are ignored.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "glimmerbox/base/log.h"
#include "glimmerbox/base/process.h"
#include "glimmerbox/connect/ics_calendar.h"
#include "glimmerbox/test/temp_dir.h"

namespace fs = std::filesystem;
namespace gb = glimmerbox;
using Clock = std::chrono::steady_clock;

namespace {

std::string ics_time(std::chrono::sys_seconds t, bool utc) {
  return fmt::format("{:%Y%m%dT%H%M%S}{}", t, utc ? "Z" : "");
}

std::string generate(int events, std::chrono::sys_seconds now) {
  constexpr std::string_view kZones[] = {"Europe/Berlin", "America/New_York",
                                         "W. Europe Standard Time", "Pacific Standard Time"};
  std::string text =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//glimmerbox//bench//EN\r\nCALSCALE:GREGORIAN\r\n";
  for (int i = 0; i < events; ++i) {
    const auto start = std::chrono::floor<std::chrono::hours>(now) +
                       std::chrono::hours((i * 37) % (200 * 24) - 100 * 24);
    const auto end = start + std::chrono::minutes(30 + (i % 4) * 15);
    text += fmt::format("BEGIN:VEVENT\r\nUID:{:08}-bench@example.com\r\nDTSTAMP:{}\r\n", i,
                        ics_time(now, true));
    if (i % 10 == 0) {
      text += fmt::format("DTSTART;VALUE=DATE:{:%Y%m%d}\r\n", start);
    } else if (i % 3 == 0) {
      text += fmt::format("DTSTART:{}\r\nDTEND:{}\r\n", ics_time(start, true), ics_time(end, true));
    } else {
      const auto zone = kZones[i % 4];
      text += fmt::format("DTSTART;TZID=\"{}\":{}\r\nDTEND;TZID=\"{}\":{}\r\n", zone,
                          ics_time(start, false), zone, ics_time(end, false));
    }
    text += fmt::format(
        "SUMMARY:Project sync {} \\, planning\r\nLOCATION:Room {}\\; building B\r\n"
        "DESCRIPTION:Agenda: status of the release\\, open questions and next st\r\n"
        " eps.\r\n"
        "ATTENDEE;CN=Ann Lee:mailto:ann@example.com\r\n"
        "ATTENDEE;CN=Bob Stone:mailto:bob@example.com\r\n"
        "END:VEVENT\r\n",
        i, i % 40);
  }
  return text + "END:VCALENDAR\r\n";
}

long status_kb(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field)) return std::atol(line.c_str() + field.size());
  }
  return -1;
}

void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

constexpr const char* kBaseline = R"(
import resource, sys, time
import icalendar
data = open(sys.argv[1], 'rb').read()
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
times = []
for _ in range(int(sys.argv[2])):
    t = time.perf_counter()
    n = sum(1 for _ in icalendar.Calendar.from_ical(data).walk('VEVENT'))
    times.append((time.perf_counter() - t) * 1000)
times.sort()
print(times[len(times) // 2], n, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before)
)";

}  // namespace

int main(int argc, char** argv) {
  int events = 10'000;
  int runs = 5;
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--events") events = std::atoi(argv[++i]);
    if (arg == "--runs") runs = std::atoi(argv[++i]);
  }
  // The warning about unknown zones and debug lines are not what is measured.
  gb::base::LogConfig log;
  log.filter = "error";
  (void)gb::base::init_logging(log);

  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const std::string text = generate(events, now);
  gb::test::TempDir dir("gb-ics-bench");
  const fs::path file = dir.path() / "calendar.ics";
  std::ofstream(file, std::ios::binary) << text;

  std::vector<double> ours;
  std::size_t kept = 0;
  long peak_added_kb = 0;
  for (int r = 0; r < runs; ++r) {
    reset_peak();
    const long rss_before = status_kb("VmRSS:");
    const auto started = Clock::now();
    const auto records = gb::connect::parse_ics_events(text, "bench", {});
    ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
    peak_added_kb = std::max(peak_added_kb, status_kb("VmHWM:") - rss_before);
    kept = records.size();
  }

  gb::base::ProcessOptions python;
  python.program = "/usr/bin/python3";
  python.args = {"-c", kBaseline, file.string(), std::to_string(runs)};
  const auto baseline = gb::base::run_process(python, std::chrono::minutes(10));
  double theirs_ms = 0;
  long theirs_events = 0, theirs_kb = 0;
  if (!baseline || baseline->status.code != 0 ||
      std::sscanf(baseline->out.c_str(), "%lf %ld %ld", &theirs_ms, &theirs_events, &theirs_kb) != 3) {
    std::fprintf(stderr, "baseline failed (python3-icalendar installed?): %s\n",
                 baseline ? baseline->err.c_str() : baseline.error().message.c_str());
    return 1;
  }

  const double ours_ms = median(ours);
  std::printf("file: %d events, %.2f MB; %zu records in the window\n", events,
              static_cast<double>(text.size()) / 1e6, kept);
  std::printf("parse_ics_events: %.1f ms (median of %d), peak memory added %.1f MB\n", ours_ms, runs,
              static_cast<double>(peak_added_kb) / 1024.0);
  std::printf("python3-icalendar from_ical + walk: %.1f ms (median of %d, %ld events), peak memory added %.1f MB\n",
              theirs_ms, runs, theirs_events, static_cast<double>(theirs_kb) / 1024.0);
  std::printf("speed-up: %.1fx (goal 5x)\n", theirs_ms / ours_ms);
  return 0;
}
