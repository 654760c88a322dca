#pragma once
// When a pipe runs: its `schedule` text, and the prompt header of one run.
//
// A schedule text is read as the first of these forms that fits (after trimming):
//   "manual" (any letter case)   never started by the scheduler
//   "daily" (any letter case)    every 86,400 seconds after the last run, at no fixed hour
//   an interval                  "every 2h", "30m", "every 45 sec": seconds after the last run
//   anything else                a cron expression, in UTC
// Cron expressions have 7 fields, seconds minute hour day-of-month month day-of-week year;
// 5 fields get seconds 0 in front and year "*" behind, 6 fields year "*". Each field is "*",
// a value, a range a-b, or a list of those joined by ","; "/n" after "*", a value or a range
// steps through it. Months and weekdays take names (JAN, mon; any case), weekdays run 0-7
// with 0 and 7 both Sunday, "?" stands for "*" in the two day fields, and when both day
// fields are restricted a day matching either one fires. Years run 1970-2099. The shorthands
// @yearly, @monthly, @weekly (Sunday), @daily and @hourly stand alone. A cron schedule is due
// when its first firing strictly after the last run is not later than now; an expression we
// refuse is never due.
//
// Everything here is pure and thread-safe.

#include <bitset>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "glimmerbox/base/error.h"
#include "glimmerbox/base/timestamp.h"

namespace glimmerbox::core::pipes {

// The interval form: trimmed and lower-cased, an optional leading "every", then a whole
// number (digits after an optional "+", up to 2^64-1) and a unit: "h", "hr", "hours",
// "hour"; "m", "min", "mins", "minutes"; "seconds", "sec", "s" (blanks between them
// allowed). Within a unit only the first ending that fits is tried. nullopt when the text is
// not an interval ("every 1.5h", "every 10 secs", "everyday").
[[nodiscard]] std::optional<std::uint64_t> parse_every_interval(std::string_view schedule);

// A parsed cron expression; see the file comment for the syntax.
class CronSchedule {
 public:
  // Normalises 5 and 6 fields to 7 and parses. kInvalidInput names the field and the reason.
  [[nodiscard]] static base::Result<CronSchedule> parse(std::string_view expression);

  // The first firing strictly after `t` (whole seconds, UTC), or nullopt when there is none
  // up to the end of 2099 (a 31st of February, a year already past).
  [[nodiscard]] std::optional<base::Timestamp> next_after(base::Timestamp t) const;

 private:
  CronSchedule() = default;
  bool day_matches(std::chrono::year_month_day ymd) const;

  std::bitset<60> seconds_;
  std::bitset<60> minutes_;
  std::bitset<24> hours_;
  std::bitset<32> days_of_month_;  // 1-31
  std::bitset<13> months_;         // 1-12
  std::bitset<7> days_of_week_;    // 0-6, Sunday 0
  std::bitset<130> years_;         // 1970 + index
  bool any_day_of_month_ = false;  // the field was "*" or "?"
  bool any_day_of_week_ = false;
};

// A schedule text read into its form.
struct ManualSchedule {};
struct IntervalSchedule {
  std::chrono::seconds every;
};
struct CronScheduleForm {
  CronSchedule cron;
};
struct InvalidSchedule {
  std::string reason;  // the cron parser's refusal
};
using Schedule = std::variant<ManualSchedule, IntervalSchedule, CronScheduleForm, InvalidSchedule>;

[[nodiscard]] Schedule parse_schedule(std::string_view text);

// Whether a pipe last started at `last_run` (never: treated as 1970-01-01T00:00:00Z) is due
// at `now`. A last run in the future counts as no time elapsed; an interval of 0 is always due.
[[nodiscard]] bool is_due(const Schedule& schedule, std::optional<base::Timestamp> last_run, base::Timestamp now);

// The prompt of one run: an optional "System prompt:" block (the preset's prompt), a header
// that tells the agent the time window to look at (one schedule interval back from now,
// 3600 s for schedules without one, at most 8 hours), the local date and zone, the operating
// system, its output folder and the local API's address; then the optional extra context,
// a line feed and the pipe's prompt body.
[[nodiscard]] std::string build_run_context_header(std::string_view schedule, std::string_view prompt_body,
                                                   std::uint16_t api_port,
                                                   const std::optional<std::string>& system_prompt,
                                                   const std::optional<std::string>& extra_context,
                                                   base::Timestamp now);

}  // namespace glimmerbox::core::pipes
