#include "glimmerbox/base/timestamp.h"

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <optional>

namespace glimmerbox::base {
namespace {

using std::chrono::days;
using std::chrono::sys_days;
using std::chrono::sys_seconds;

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// A Timestamp split into whole seconds (rounded towards the past) and the nanoseconds after
// them, always in [0, 1e9). Working on the count avoids converting floor<seconds>(t) back to
// nanoseconds, which overflows at the low end of the range.
struct SplitTime {
  std::int64_t seconds;
  std::int64_t nanos;
};

SplitTime split(Timestamp t) {
  const std::int64_t count = t.time_since_epoch().count();
  SplitTime out{count / kNanosPerSecond, count % kNanosPerSecond};
  if (out.nanos < 0) {
    out.nanos += kNanosPerSecond;
    out.seconds -= 1;
  }
  return out;
}

// fraction_digits: 3, 6 or 9 for a fixed width, 0 for the shortest exact one of those widths
// (nothing at all when the fraction is zero).
std::string format_utc(Timestamp t, int fraction_digits, std::string_view offset) {
  const SplitTime parts = split(t);
  const sys_seconds seconds{std::chrono::seconds(parts.seconds)};
  const sys_days day = std::chrono::floor<days>(seconds);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss hms{seconds - day};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  if (fraction_digits == 0 && parts.nanos != 0) {
    fraction_digits = parts.nanos % 1'000'000 == 0 ? 3 : parts.nanos % 1'000 == 0 ? 6 : 9;
  }
  switch (fraction_digits) {
    case 3: out += fmt::format(".{:03}", parts.nanos / 1'000'000); break;
    case 6: out += fmt::format(".{:06}", parts.nanos / 1'000); break;
    case 9: out += fmt::format(".{:09}", parts.nanos); break;
    default: break;
  }
  out += offset;
  return out;
}

// The input as it goes into an error message: quoted, non-printable bytes escaped, and cut
// short so that a caller echoing a huge parameter does not produce a huge message.
std::string quote_input(std::string_view text) {
  constexpr std::size_t kMaxShown = 64;
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size() && i < kMaxShown; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  if (text.size() > kMaxShown) out += "...";
  out += '"';
  return out;
}

// Reads fixed-width decimal fields left to right over one input; any failure is reported by
// the caller with the field's name. Local to one parse.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  std::optional<int> digits(std::size_t count) {
    if (text_.size() - pos_ < count) return std::nullopt;
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const char c = text_[pos_ + i];
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    pos_ += count;
    return value;
  }

  bool take(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  std::optional<char> peek() const {
    if (pos_ < text_.size()) return text_[pos_];
    return std::nullopt;
  }

  bool at_digit() const { return pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9'; }
  void advance() { ++pos_; }
  bool done() const { return pos_ == text_.size(); }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// Empty when the instant is outside a Timestamp's span.
std::optional<Timestamp> seconds_to_timestamp(std::int64_t seconds, std::int64_t nanos) {
  // At the low end seconds * 1e9 alone is below the range while the sum is not, so a
  // negative second borrows its fraction first.
  if (seconds < 0 && nanos > 0) {
    seconds += 1;
    nanos -= kNanosPerSecond;
  }
  std::int64_t count = 0;
  if (__builtin_mul_overflow(seconds, kNanosPerSecond, &count) ||
      __builtin_add_overflow(count, nanos, &count)) {
    return std::nullopt;
  }
  return Timestamp(std::chrono::nanoseconds(count));
}

}  // namespace

Timestamp now_utc() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

std::string format_rfc3339(Timestamp t) { return format_utc(t, 0, "+00:00"); }
std::string format_millis_z(Timestamp t) { return format_utc(t, 3, "Z"); }
std::string format_micros_z(Timestamp t) { return format_utc(t, 6, "Z"); }

Result<Timestamp> parse_rfc3339(std::string_view text) {
  const auto bad = [&](std::string_view why) {
    return fail(ErrorCode::kInvalidInput, fmt::format("invalid timestamp {}: {}", quote_input(text), why));
  };
  Cursor in(text);

  const auto year = in.digits(4);
  if (!year || !in.take('-')) return bad("expected the year as YYYY-");
  const auto month = in.digits(2);
  if (!month || !in.take('-')) return bad("expected the month as MM-");
  const auto day = in.digits(2);
  if (!day) return bad("expected the day as DD");
  const std::optional<char> separator = in.peek();
  if (separator != 'T' && separator != 't' && separator != ' ') {
    return bad("expected 'T' or a space after the date");
  }
  in.advance();
  const auto hour = in.digits(2);
  if (!hour || !in.take(':')) return bad("expected the hour as HH:");
  const auto minute = in.digits(2);
  if (!minute || !in.take(':')) return bad("expected the minute as MM:");
  const auto second = in.digits(2);
  if (!second) return bad("expected the second as SS");

  std::int64_t nanos = 0;
  if (in.take('.')) {
    if (!in.at_digit()) return bad("expected digits after the decimal point");
    int kept = 0;
    for (; in.at_digit(); in.advance()) {
      if (kept < 9) {
        nanos = nanos * 10 + (*in.peek() - '0');
        ++kept;
      }
    }
    for (; kept < 9; ++kept) nanos *= 10;
  }

  int offset_minutes = 0;
  const std::optional<char> sign = in.peek();
  if (sign == '+' || sign == '-') {
    in.advance();
    const auto offset_hour = in.digits(2);
    if (!offset_hour || !in.take(':')) return bad("expected the offset as +HH:MM or -HH:MM");
    const auto offset_minute = in.digits(2);
    if (!offset_minute) return bad("expected the offset as +HH:MM or -HH:MM");
    if (*offset_hour > 23 || *offset_minute > 59) return bad("offset out of range");
    offset_minutes = (*offset_hour * 60 + *offset_minute) * (*sign == '-' ? -1 : 1);
  } else if (in.take('Z') || in.take('z')) {
    // UTC already.
  } else if (in.done() && separator == ' ') {
    // SQLite's own form carries no offset and is UTC.
  } else if (in.done()) {
    return bad("missing UTC offset ('Z' or +HH:MM)");
  } else {
    return bad("unexpected characters after the time");
  }
  if (!in.done()) return bad("unexpected characters after the offset");

  const std::chrono::year_month_day ymd{std::chrono::year(*year), std::chrono::month(*month),
                                        std::chrono::day(*day)};
  if (!ymd.month().ok()) return bad(fmt::format("month {:02} out of range", *month));
  if (!ymd.ok()) return bad(fmt::format("day {:02} out of range for {:04}-{:02}", *day, *year, *month));
  if (*hour > 23) return bad(fmt::format("hour {:02} out of range", *hour));
  if (*minute > 59) return bad(fmt::format("minute {:02} out of range", *minute));
  if (*second > 60) return bad(fmt::format("second {:02} out of range", *second));

  const std::int64_t day_seconds = static_cast<std::int64_t>(sys_days(ymd).time_since_epoch().count()) * 86400;
  std::int64_t utc_seconds = day_seconds + *hour * 3600 + *minute * 60 - offset_minutes * 60;
  if (*second == 60) {
    // Leap seconds exist only as the last second of a UTC day.
    const std::int64_t minute_of_day = ((utc_seconds % 86400 + 86400) % 86400) / 60;
    if (minute_of_day != 23 * 60 + 59) return bad("second 60 is allowed only at 23:59:60 UTC");
    utc_seconds += 59;
    nanos = kNanosPerSecond - 1;
  } else {
    utc_seconds += *second;
  }

  const std::optional<Timestamp> t = seconds_to_timestamp(utc_seconds, nanos);
  if (!t) {
    return bad(fmt::format("outside the representable range {} to {}",
                           format_utc(Timestamp::min(), 9, "Z"), format_utc(Timestamp::max(), 9, "Z")));
  }
  return *t;
}

std::int64_t to_unix_seconds(Timestamp t) { return split(t).seconds; }

std::int64_t to_unix_millis(Timestamp t) {
  const SplitTime parts = split(t);
  // seconds * 1000 cannot overflow: |seconds| < 9.3e9.
  return parts.seconds * 1000 + parts.nanos / 1'000'000;
}

Result<Timestamp> from_unix_seconds(std::int64_t seconds) {
  const std::optional<Timestamp> t = seconds_to_timestamp(seconds, 0);
  if (!t) {
    return fail(ErrorCode::kInvalidInput, fmt::format("unix time {} s is outside the representable range", seconds));
  }
  return *t;
}

Result<Timestamp> from_unix_millis(std::int64_t millis) {
  std::int64_t count = 0;
  if (__builtin_mul_overflow(millis, std::int64_t{1'000'000}, &count)) {
    return fail(ErrorCode::kInvalidInput, fmt::format("unix time {} ms is outside the representable range", millis));
  }
  return Timestamp(std::chrono::nanoseconds(count));
}

}  // namespace glimmerbox::base
