// Schedule texts, our cron parser and the run's prompt header.
//
// The cron search walks forward from the second after the last run and, at the first field
// that does not match, jumps to the start of the next unit of that field (next year, month,
// day, hour, minute, second) instead of stepping one second at a time. The longest walk, an
// expression that never fires, visits each day up to 2099 once: about 27,000 steps.

#include "glimmerbox/core/pipes/schedule.h"
#include "glimmerbox/base/text.h"

#include <time.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "pipes/text.h"

namespace glimmerbox::core::pipes {
namespace {

using base::ErrorCode;
using base::Result;
using base::Timestamp;
namespace chr = std::chrono;

constexpr int kFirstYear = 1970;
constexpr int kLastYear = 2099;

// The number rule of intervals: one optional "+", then ASCII digits only, fitting 64 bits.
std::optional<std::uint64_t> interval_number(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

std::vector<std::string_view> split_fields(std::string_view s) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r' || s[i] == '\v' || s[i] == '\f')) ++i;
    const std::size_t start = i;
    while (i < s.size() && !(s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r' || s[i] == '\v' || s[i] == '\f')) ++i;
    if (i > start) fields.push_back(s.substr(start, i - start));
  }
  return fields;
}

struct FieldSpec {
  const char* name;
  int min;
  int max;
  const std::array<std::string_view, 12>* names;  // names[i] is the value names_base + i
  int names_base;
  bool allows_question_mark;
};

constexpr std::array<std::string_view, 12> kMonthNames = {"jan", "feb", "mar", "apr", "may", "jun",
                                                          "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr std::array<std::string_view, 12> kDayNames = {"sun", "mon", "tue", "wed", "thu", "fri", "sat",
                                                        "",    "",    "",    "",    ""};

constexpr std::array<FieldSpec, 7> kSpecs{{
    {"seconds", 0, 59, nullptr, 0, false},
    {"minutes", 0, 59, nullptr, 0, false},
    {"hours", 0, 23, nullptr, 0, false},
    {"day of month", 1, 31, nullptr, 0, true},
    {"month", 1, 12, &kMonthNames, 1, false},
    {"day of week", 0, 7, &kDayNames, 0, true},
    {"year", kFirstYear, kLastYear, nullptr, 0, false},
}};

base::Error field_error(const FieldSpec& spec, std::string_view field, std::string_view why) {
  return base::Error(ErrorCode::kInvalidInput,
                     std::string("invalid cron ") + spec.name + " field '" + std::string(field) + "': " + std::string(why));
}

Result<int> field_value(const FieldSpec& spec, std::string_view field, std::string_view text) {
  if (spec.names != nullptr) {
    const std::string lower = base::ascii_lower(text);
    for (std::size_t i = 0; i < spec.names->size(); ++i) {
      if (!(*spec.names)[i].empty() && lower == (*spec.names)[i]) return spec.names_base + static_cast<int>(i);
    }
  }
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return std::unexpected(field_error(spec, field, "'" + std::string(text) + "' is not a value"));
  }
  if (value < spec.min || value > spec.max) {
    return std::unexpected(field_error(spec, field,
                                       std::to_string(value) + " is outside " + std::to_string(spec.min) + "-" +
                                           std::to_string(spec.max)));
  }
  return value;
}

// The values of one field, as a set over spec.min..spec.max; *any is set for "*" and "?".
Result<std::vector<bool>> parse_field(const FieldSpec& spec, std::string_view field, bool* any) {
  std::vector<bool> set(static_cast<std::size_t>(spec.max - spec.min + 1), false);
  *any = field == "*" || (spec.allows_question_mark && field == "?");
  std::size_t pos = 0;
  while (true) {
    const std::size_t comma = field.find(',', pos);
    const std::string_view item = field.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    if (item.empty()) return std::unexpected(field_error(spec, field, "empty list item"));
    std::string_view range = item;
    int step = 1;
    bool stepped = false;
    if (const std::size_t slash = item.find('/'); slash != std::string_view::npos) {
      range = item.substr(0, slash);
      const std::string_view step_text = item.substr(slash + 1);
      const auto [end, ec] = std::from_chars(step_text.data(), step_text.data() + step_text.size(), step);
      if (step_text.empty() || ec != std::errc() || end != step_text.data() + step_text.size() || step < 1) {
        return std::unexpected(field_error(spec, field, "bad step '" + std::string(step_text) + "'"));
      }
      stepped = true;
    }
    int low = spec.min;
    int high = spec.max;
    if (range == "*" || (spec.allows_question_mark && range == "?")) {
      // the whole range
    } else if (const std::size_t dash = range.find('-'); dash != std::string_view::npos) {
      Result<int> a = field_value(spec, field, range.substr(0, dash));
      if (!a) return std::unexpected(a.error());
      Result<int> b = field_value(spec, field, range.substr(dash + 1));
      if (!b) return std::unexpected(b.error());
      if (*a > *b) return std::unexpected(field_error(spec, field, "range " + std::string(range) + " runs backwards"));
      low = *a;
      high = *b;
    } else {
      Result<int> a = field_value(spec, field, range);
      if (!a) return std::unexpected(a.error());
      low = *a;
      high = stepped ? spec.max : *a;  // "5/15" steps from 5 to the end of the range
    }
    for (int v = low; v <= high; v += step) set[static_cast<std::size_t>(v - spec.min)] = true;
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return set;
}

std::string_view shorthand(std::string_view text) {
  if (text == "@yearly") return "0 0 0 1 1 * *";
  if (text == "@monthly") return "0 0 0 1 * * *";
  if (text == "@weekly") return "0 0 0 * * 0 *";
  if (text == "@daily") return "0 0 0 * * * *";
  if (text == "@hourly") return "0 0 * * * * *";
  return {};
}

template <std::size_t N>
void fill(std::bitset<N>& bits, const std::vector<bool>& set, int offset) {
  for (std::size_t i = 0; i < set.size(); ++i) {
    if (set[i]) bits.set(i + static_cast<std::size_t>(offset));
  }
}

}  // namespace

std::optional<std::uint64_t> parse_every_interval(std::string_view schedule) {
  std::string text = base::ascii_lower(trim_space(schedule));
  std::string_view rest = text;
  if (rest.starts_with("every")) rest = trim_space(rest.substr(5));
  struct Unit {
    std::array<std::string_view, 4> endings;
    std::uint64_t seconds;
  };
  static constexpr std::array<Unit, 3> kUnits{{
      {{"h", "hr", "hours", "hour"}, 3600},
      {{"m", "min", "mins", "minutes"}, 60},
      {{"seconds", "sec", "s", ""}, 1},
  }};
  for (const Unit& unit : kUnits) {
    for (std::string_view ending : unit.endings) {
      if (ending.empty() || !rest.ends_with(ending)) continue;
      const std::optional<std::uint64_t> n = interval_number(trim_space(rest.substr(0, rest.size() - ending.size())));
      if (n && *n <= UINT64_MAX / unit.seconds) return *n * unit.seconds;
      break;  // only the first ending that fits is tried within a unit
    }
  }
  return std::nullopt;
}

Result<CronSchedule> CronSchedule::parse(std::string_view expression) {
  const std::string_view trimmed = trim_space(expression);
  std::vector<std::string_view> fields = split_fields(trimmed);
  std::string normalised;
  if (fields.size() == 5) {
    normalised = "0 " + std::string(trimmed) + " *";
  } else if (fields.size() == 6) {
    normalised = std::string(trimmed) + " *";
  } else if (fields.size() == 1 && !shorthand(fields[0]).empty()) {
    normalised = shorthand(fields[0]);
  } else {
    normalised = std::string(trimmed);
  }
  fields = split_fields(normalised);
  if (fields.size() != 7) {
    return base::fail(ErrorCode::kInvalidInput, "invalid cron expression '" + std::string(trimmed) +
                                                    "': expected 5, 6 or 7 fields or a shorthand, got " +
                                                    std::to_string(split_fields(trimmed).size()));
  }
  CronSchedule cron;
  std::array<std::vector<bool>, 7> sets;
  std::array<bool, 7> any{};
  for (std::size_t i = 0; i < 7; ++i) {
    bool field_any = false;
    Result<std::vector<bool>> set = parse_field(kSpecs[i], fields[i], &field_any);
    if (!set) return std::unexpected(set.error());
    sets[i] = std::move(*set);
    any[i] = field_any;
  }
  fill(cron.seconds_, sets[0], 0);
  fill(cron.minutes_, sets[1], 0);
  fill(cron.hours_, sets[2], 0);
  fill(cron.days_of_month_, sets[3], 1);
  fill(cron.months_, sets[4], 1);
  for (std::size_t d = 0; d < sets[5].size(); ++d) {
    if (sets[5][d]) cron.days_of_week_.set(d % 7);  // 7 is Sunday again
  }
  fill(cron.years_, sets[6], 0);
  cron.any_day_of_month_ = any[3];
  cron.any_day_of_week_ = any[5];
  return cron;
}

bool CronSchedule::day_matches(chr::year_month_day ymd) const {
  const bool dom = days_of_month_.test(static_cast<unsigned>(ymd.day()));
  const bool dow = days_of_week_.test(chr::weekday(chr::sys_days(ymd)).c_encoding());
  if (any_day_of_month_ && any_day_of_week_) return true;
  if (any_day_of_month_) return dow;
  if (any_day_of_week_) return dom;
  return dom || dow;  // both restricted: either one fires, as in classic cron
}

std::optional<Timestamp> CronSchedule::next_after(Timestamp t) const {
  using chr::days;
  using chr::hours;
  using chr::minutes;
  using chr::seconds;
  chr::sys_seconds cursor = chr::floor<seconds>(t) + seconds(1);
  const chr::sys_seconds epoch{};
  if (cursor < epoch) cursor = epoch;
  while (true) {
    const chr::sys_days day = chr::floor<days>(cursor);
    const chr::year_month_day ymd(day);
    const int year = static_cast<int>(ymd.year());
    if (year > kLastYear) return std::nullopt;
    if (!years_.test(static_cast<std::size_t>(year - kFirstYear))) {
      cursor = chr::sys_days(chr::year(year + 1) / chr::January / 1);
      continue;
    }
    if (!months_.test(static_cast<unsigned>(ymd.month()))) {
      cursor = chr::sys_days((ymd.year() / ymd.month() / 1) + chr::months(1));
      continue;
    }
    if (!day_matches(ymd)) {
      cursor = day + days(1);
      continue;
    }
    const chr::hh_mm_ss<seconds> time(cursor - day);
    if (!hours_.test(static_cast<std::size_t>(time.hours().count()))) {
      cursor = chr::floor<hours>(cursor) + hours(1);
      continue;
    }
    if (!minutes_.test(static_cast<std::size_t>(time.minutes().count()))) {
      cursor = chr::floor<minutes>(cursor) + minutes(1);
      continue;
    }
    if (!seconds_.test(static_cast<std::size_t>(time.seconds().count()))) {
      cursor += seconds(1);
      continue;
    }
    return Timestamp(cursor);
  }
}

Schedule parse_schedule(std::string_view text) {
  const std::string_view trimmed = trim_space(text);
  const std::string lower = base::ascii_lower(trimmed);
  if (lower == "manual") return ManualSchedule{};
  if (lower == "daily") return IntervalSchedule{chr::seconds(86400)};
  if (const auto n = parse_every_interval(trimmed)) {
    // Seconds beyond what chrono holds are "never" in practice.
    const std::uint64_t capped = std::min<std::uint64_t>(*n, static_cast<std::uint64_t>(INT64_MAX / 1000000000));
    return IntervalSchedule{chr::seconds(static_cast<std::int64_t>(capped))};
  }
  Result<CronSchedule> cron = CronSchedule::parse(trimmed);
  if (!cron) return InvalidSchedule{cron.error().message};
  return CronScheduleForm{std::move(*cron)};
}

bool is_due(const Schedule& schedule, std::optional<Timestamp> last_run, Timestamp now) {
  const Timestamp last = last_run.value_or(Timestamp{});
  if (const auto* interval = std::get_if<IntervalSchedule>(&schedule)) {
    if (interval->every.count() == 0) return true;
    const auto elapsed = now > last ? now - last : Timestamp::duration::zero();
    return elapsed >= interval->every;
  }
  if (const auto* cron = std::get_if<CronScheduleForm>(&schedule)) {
    const std::optional<Timestamp> next = cron->cron.next_after(last);
    return next.has_value() && *next <= now;
  }
  return false;
}

std::string build_run_context_header(std::string_view schedule, std::string_view prompt_body, std::uint16_t api_port,
                                     const std::optional<std::string>& system_prompt,
                                     const std::optional<std::string>& extra_context, Timestamp now) {
  std::uint64_t window = parse_every_interval(schedule).value_or(3600);
  if (window > 28800) window = 28800;
  const Timestamp start = now - chr::seconds(static_cast<std::int64_t>(window));
  auto utc = [](Timestamp t) {
    const std::time_t secs = static_cast<std::time_t>(base::to_unix_seconds(t));
    std::tm tm{};
    ::gmtime_r(&secs, &tm);
    std::array<char, 32> buf{};
    return std::string(buf.data(), std::strftime(buf.data(), buf.size(), "%Y-%m-%dT%H:%M:%SZ", &tm));
  };
  const std::time_t now_secs = static_cast<std::time_t>(base::to_unix_seconds(now));
  std::tm local{};
  ::localtime_r(&now_secs, &local);
  std::array<char, 64> date{};
  const std::size_t date_len = std::strftime(date.data(), date.size(), "%Y-%m-%d", &local);
  const long offset = local.tm_gmtoff;
  const long abs_offset = offset < 0 ? -offset : offset;
  std::array<char, 48> offset_text{};
  std::snprintf(offset_text.data(), offset_text.size(), "%c%02ld:%02ld", offset < 0 ? '-' : '+', abs_offset / 3600,
                (abs_offset % 3600) / 60);
  const std::string zone = local.tm_zone != nullptr ? local.tm_zone : offset_text.data();

  std::string out;
  if (system_prompt) out += "System prompt:\n" + *system_prompt + "\n\n";
  out += "Time range: " + utc(start) + " to " + utc(now) + "\n";
  out += "Date: " + std::string(date.data(), date_len) + "\n";
  out += "Timezone: " + zone + " (UTC" + offset_text.data() + ")\n";
  out += "OS: linux\n";
  out += "Output directory: ./output/\n";
  out += "Glimmerbox API: http://localhost:" + std::to_string(api_port) + "\n";
  if (extra_context) out += *extra_context;
  out += "\n";
  out += prompt_body;
  return out;
}

}  // namespace glimmerbox::core::pipes
