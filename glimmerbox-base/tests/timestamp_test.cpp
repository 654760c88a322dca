#include "glimmerbox/base/timestamp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace glimmerbox::base {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

constexpr Timestamp at(year_month_day date, nanoseconds since_midnight = 0ns) {
  return Timestamp(sys_days(date)) + since_midnight;
}

constexpr Timestamp kNoon = at(2025y / January / 31, 12h);

TEST(TimestampFormat, ChoosesFractionWidthAndTruncates) {
  struct Case {
    Timestamp t;
    std::string rfc3339;
    std::string millis_z;
    std::string micros_z;
  };
  const std::vector<Case> cases = {
      {kNoon, "2025-01-31T12:00:00+00:00", "2025-01-31T12:00:00.000Z", "2025-01-31T12:00:00.000000Z"},
      {kNoon + 500ms, "2025-01-31T12:00:00.500+00:00", "2025-01-31T12:00:00.500Z", "2025-01-31T12:00:00.500000Z"},
      {kNoon + 1us, "2025-01-31T12:00:00.000001+00:00", "2025-01-31T12:00:00.000Z", "2025-01-31T12:00:00.000001Z"},
      {kNoon + 1ns, "2025-01-31T12:00:00.000000001+00:00", "2025-01-31T12:00:00.000Z", "2025-01-31T12:00:00.000000Z"},
      {kNoon + 120us, "2025-01-31T12:00:00.000120+00:00", "2025-01-31T12:00:00.000Z", "2025-01-31T12:00:00.000120Z"},
      // Truncation, never rounding into the next second (or day, or year).
      {at(2025y / December / 31, 24h - 1ns), "2025-12-31T23:59:59.999999999+00:00", "2025-12-31T23:59:59.999Z",
       "2025-12-31T23:59:59.999999Z"},
      {at(2024y / February / 29, 1min + 123456789ns), "2024-02-29T00:01:00.123456789+00:00",
       "2024-02-29T00:01:00.123Z", "2024-02-29T00:01:00.123456Z"},
      // Before 1970 the fraction still counts forward from the whole second before it.
      {Timestamp(-1ns), "1969-12-31T23:59:59.999999999+00:00", "1969-12-31T23:59:59.999Z",
       "1969-12-31T23:59:59.999999Z"},
      {Timestamp(-1500ms), "1969-12-31T23:59:58.500+00:00", "1969-12-31T23:59:58.500Z", "1969-12-31T23:59:58.500000Z"},
      {Timestamp(0ns), "1970-01-01T00:00:00+00:00", "1970-01-01T00:00:00.000Z", "1970-01-01T00:00:00.000000Z"},
      // Both ends of the span; a naive floor<seconds>(t) overflows at the low one.
      {Timestamp::min(), "1677-09-21T00:12:43.145224192+00:00", "1677-09-21T00:12:43.145Z",
       "1677-09-21T00:12:43.145224Z"},
      {Timestamp::max(), "2262-04-11T23:47:16.854775807+00:00", "2262-04-11T23:47:16.854Z",
       "2262-04-11T23:47:16.854775Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_rfc3339(c.t), c.rfc3339);
    EXPECT_EQ(format_millis_z(c.t), c.millis_z);
    EXPECT_EQ(format_micros_z(c.t), c.micros_z);
  }
}

TEST(TimestampParse, AcceptsRfc3339AndSqliteForms) {
  struct Case {
    std::string text;
    Timestamp expected;
  };
  const std::vector<Case> cases = {
      {"2025-01-31T12:00:00+00:00", kNoon},
      {"2025-01-31T12:00:00Z", kNoon},
      {"2025-01-31t12:00:00z", kNoon},
      {"2025-01-31T12:00:00-00:00", kNoon},
      {"2025-01-31T12:00:00.123Z", kNoon + 123ms},
      {"2025-01-31T12:00:00.5Z", kNoon + 500ms},
      {"2025-01-31T12:00:00.000000001+00:00", kNoon + 1ns},
      // Digits past nanoseconds are dropped, not rounded.
      {"2025-01-31T12:00:00.123456789999Z", kNoon + 123456789ns},
      {"2025-01-31 12:00:00", kNoon},
      {"2025-01-31 12:00:00.250", kNoon + 250ms},
      {"2025-01-31 12:00:00+01:00", kNoon - 1h},
      {"2025-01-31T14:30:00+02:30", kNoon},
      {"2025-01-31T07:00:00-05:00", kNoon},
      // An offset can move the instant into the previous or next UTC day and year.
      {"2025-01-01T01:00:00+02:00", at(2024y / December / 31, 23h)},
      {"2024-12-31T22:00:00-03:00", at(2025y / January / 1, 1h)},
      {"2024-02-29T00:00:00Z", at(2024y / February / 29)},
      {"2000-02-29T00:00:00Z", at(2000y / February / 29)},
      // A leap second stays in its own UTC day.
      {"2016-12-31T23:59:60Z", at(2016y / December / 31, 24h - 1ns)},
      {"2016-12-31T23:59:60.5Z", at(2016y / December / 31, 24h - 1ns)},
      {"2017-01-01T01:29:60+01:30", at(2016y / December / 31, 24h - 1ns)},
      {"1969-12-31T23:59:59.999999999Z", Timestamp(-1ns)},
      {"1677-09-21T00:12:43.145224192Z", Timestamp::min()},
      {"2262-04-11T23:47:16.854775807Z", Timestamp::max()},
  };
  for (const Case& c : cases) {
    const Result<Timestamp> t = parse_rfc3339(c.text);
    ASSERT_TRUE(t.has_value()) << c.text << ": " << t.error().message;
    EXPECT_EQ(*t, c.expected) << c.text << " read as " << format_rfc3339(*t);
  }
}

TEST(TimestampParse, RefusesMalformedTextNamingTheInput) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"", "invalid timestamp \"\": expected the year as YYYY-"},
      {"25-01-31T12:00:00Z", "invalid timestamp \"25-01-31T12:00:00Z\": expected the year as YYYY-"},
      {"2025-1-31T12:00:00Z", "invalid timestamp \"2025-1-31T12:00:00Z\": expected the month as MM-"},
      {"2025-01-31X12:00:00Z", "invalid timestamp \"2025-01-31X12:00:00Z\": expected 'T' or a space after the date"},
      {"2025-01-31", "invalid timestamp \"2025-01-31\": expected 'T' or a space after the date"},
      {"2025-01-31T12:00Z", "invalid timestamp \"2025-01-31T12:00Z\": expected the minute as MM:"},
      {"2025-13-01T00:00:00Z", "invalid timestamp \"2025-13-01T00:00:00Z\": month 13 out of range"},
      {"2025-00-10T00:00:00Z", "invalid timestamp \"2025-00-10T00:00:00Z\": month 00 out of range"},
      {"2023-02-29T00:00:00Z", "invalid timestamp \"2023-02-29T00:00:00Z\": day 29 out of range for 2023-02"},
      {"1900-02-29T00:00:00Z", "invalid timestamp \"1900-02-29T00:00:00Z\": day 29 out of range for 1900-02"},
      {"2025-04-31T00:00:00Z", "invalid timestamp \"2025-04-31T00:00:00Z\": day 31 out of range for 2025-04"},
      {"2025-01-00T00:00:00Z", "invalid timestamp \"2025-01-00T00:00:00Z\": day 00 out of range for 2025-01"},
      {"2025-01-31T24:00:00Z", "invalid timestamp \"2025-01-31T24:00:00Z\": hour 24 out of range"},
      {"2025-01-31T12:60:00Z", "invalid timestamp \"2025-01-31T12:60:00Z\": minute 60 out of range"},
      {"2025-01-31T12:00:61Z", "invalid timestamp \"2025-01-31T12:00:61Z\": second 61 out of range"},
      {"2025-01-31T12:59:60Z", "invalid timestamp \"2025-01-31T12:59:60Z\": second 60 is allowed only at 23:59:60 UTC"},
      {"2016-12-31T23:59:60+01:00",
       "invalid timestamp \"2016-12-31T23:59:60+01:00\": second 60 is allowed only at 23:59:60 UTC"},
      {"2025-01-31T12:00:00", "invalid timestamp \"2025-01-31T12:00:00\": missing UTC offset ('Z' or +HH:MM)"},
      {"2025-01-31T12:00:00.Z", "invalid timestamp \"2025-01-31T12:00:00.Z\": expected digits after the decimal point"},
      {"2025-01-31T12:00:00+0100", "invalid timestamp \"2025-01-31T12:00:00+0100\": expected the offset as +HH:MM or -HH:MM"},
      {"2025-01-31T12:00:00+24:00", "invalid timestamp \"2025-01-31T12:00:00+24:00\": offset out of range"},
      {"2025-01-31T12:00:00+01:60", "invalid timestamp \"2025-01-31T12:00:00+01:60\": offset out of range"},
      {"2025-01-31T12:00:00Zjunk", "invalid timestamp \"2025-01-31T12:00:00Zjunk\": unexpected characters after the offset"},
      {"2025-01-31T12:00:00 Z", "invalid timestamp \"2025-01-31T12:00:00 Z\": unexpected characters after the time"},
      {"2025-01-31T12:00:00Z\n", "invalid timestamp \"2025-01-31T12:00:00Z\\x0a\": unexpected characters after the offset"},
      {"9999-12-31T23:59:59Z",
       "invalid timestamp \"9999-12-31T23:59:59Z\": outside the representable range "
       "1677-09-21T00:12:43.145224192Z to 2262-04-11T23:47:16.854775807Z"},
      {"1677-09-21T00:12:43.145224191Z",
       "invalid timestamp \"1677-09-21T00:12:43.145224191Z\": outside the representable range "
       "1677-09-21T00:12:43.145224192Z to 2262-04-11T23:47:16.854775807Z"},
  };
  for (const Case& c : cases) {
    const Result<Timestamp> t = parse_rfc3339(c.text);
    ASSERT_FALSE(t.has_value()) << c.text << " read as " << format_rfc3339(*t);
    EXPECT_EQ(t.error().code, ErrorCode::kInvalidInput);
    EXPECT_EQ(t.error().message, c.message);
  }
  // A huge input is not echoed whole.
  const Result<Timestamp> long_input = parse_rfc3339(std::string(10000, '7'));
  ASSERT_FALSE(long_input.has_value());
  EXPECT_LT(long_input.error().message.size(), 200u);
}

TEST(TimestampParse, ReadsBackWhatTheFormattersWrite) {
  const std::vector<Timestamp> samples = {kNoon,           kNoon + 1ns,      kNoon + 987654321ns, Timestamp(-1ns),
                                          Timestamp(-1ms), Timestamp::min(), Timestamp::max()};
  for (const Timestamp t : samples) {
    const Result<Timestamp> exact = parse_rfc3339(format_rfc3339(t));
    ASSERT_TRUE(exact.has_value()) << exact.error().message;
    EXPECT_EQ(*exact, t);
    // The millisecond form of the lowest instant lies before the span: see below.
    if (t == Timestamp::min()) continue;
    const Result<Timestamp> millis = parse_rfc3339(format_millis_z(t));
    ASSERT_TRUE(millis.has_value()) << millis.error().message;
    EXPECT_EQ(*millis, floor<milliseconds>(t));
  }
  EXPECT_FALSE(parse_rfc3339(format_millis_z(Timestamp::min())).has_value());
}

TEST(TimestampUnix, RoundsTowardsThePastAndRefusesOverflow) {
  EXPECT_EQ(to_unix_millis(Timestamp(-1ns)), -1);
  EXPECT_EQ(to_unix_seconds(Timestamp(-1ns)), -1);
  EXPECT_EQ(to_unix_millis(kNoon + 123999999ns), 1738324800123);
  EXPECT_EQ(to_unix_seconds(kNoon + 999ms), 1738324800);
  EXPECT_EQ(to_unix_millis(Timestamp::min()), -9223372036855);

  const Result<Timestamp> from_ms = from_unix_millis(1738324800123);
  ASSERT_TRUE(from_ms.has_value());
  EXPECT_EQ(format_millis_z(*from_ms), "2025-01-31T12:00:00.123Z");
  const Result<Timestamp> from_s = from_unix_seconds(-1);
  ASSERT_TRUE(from_s.has_value());
  EXPECT_EQ(format_rfc3339(*from_s), "1969-12-31T23:59:59+00:00");

  for (const std::int64_t millis : {std::numeric_limits<std::int64_t>::max(), std::int64_t{9'300'000'000'000},
                                    std::int64_t{-9'300'000'000'000}}) {
    const Result<Timestamp> t = from_unix_millis(millis);
    ASSERT_FALSE(t.has_value()) << millis;
    EXPECT_EQ(t.error().message, "unix time " + std::to_string(millis) + " ms is outside the representable range");
  }
  EXPECT_FALSE(from_unix_seconds(9'300'000'000).has_value());
  EXPECT_LT(abs(now_utc() - Timestamp(system_clock::now())), 1s);
}

}  // namespace
}  // namespace glimmerbox::base
