// The scalar readers: time parameters, decimal numbers, flags and id lists, with the exact
// texts clients see.

#include "glimmerbox/engine/api/time_params.h"
#include "glimmerbox/test/timestamps.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace glimmerbox::engine::api {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

using glimmerbox::test::at;

std::string invalid_time(std::string_view input) {
  return "invalid time '" + std::string(input) +
         "': expected ISO 8601 (e.g. 2024-01-15T10:00:00Z) or relative (e.g. 16h ago, 2d ago, now)";
}

TEST(ApiTimeParams, AcceptedFormsGiveTheirInstant) {
  const base::Timestamp now = at("2025-06-01T12:00:00Z");
  struct Case {
    std::string input;
    base::Timestamp expected;
  };
  const Case cases[] = {
      {"2024-01-15T10:00:00Z", at("2024-01-15T10:00:00Z")},
      {"2024-01-15 10:00:00+02:00", at("2024-01-15T08:00:00Z")},
      {"2024-01-15T10:00:00.5Z", at("2024-01-15T10:00:00.5Z")},
      {"2030-01-01T00:00:00Z", at("2030-01-01T00:00:00Z")},  // the future is fine when absolute
      {"now", now},
      {"NOW", now},
      {"Now", now},
      {"  now  ", now},
      {"16h ago", now - hours(16)},
      {"16h", now - hours(16)},
      {"16 h", now - hours(16)},
      {"16hago", now - hours(16)},
      {"16 hours ago", now - hours(16)},
      {"2d", now - hours(48)},
      {"1w", now - hours(24 * 7)},
      {"90s", now - seconds(90)},
      {"5 min", now - minutes(5)},
      {"3 minutes ago", now - minutes(3)},
      {"5m", now - minutes(5)},
      {"1.5h", now - hours(1)},
      {"0.9d", now},
      {"5.h", now - hours(5)},
      {".5h", now},
  };
  for (const Case& c : cases) {
    const base::Result<base::Timestamp> t = parse_time_param_at(c.input, now);
    ASSERT_TRUE(t.has_value()) << c.input << ": " << t.error().message;
    EXPECT_EQ(*t, c.expected) << c.input;
  }
}

TEST(ApiTimeParams, RefusalsQuoteTheInputAsReceived) {
  const base::Timestamp now = at("2025-06-01T12:00:00Z");
  for (const std::string input :
       {"2024-01-15", "2024-01-15T10:00", "2024-01-15 10:00:00", "now ago", "16H", "16 Hours", "16hrs", "1mo", "1y",
        "1h30m", "5m AGO", "-5m", "+5m", "ago", "", "   ", "5", ".", "h", "1.2.3h", " 5x "}) {
    const base::Result<base::Timestamp> t = parse_time_param_at(input, now);
    ASSERT_FALSE(t.has_value()) << input;
    EXPECT_EQ(t.error().message, invalid_time(input));
  }
}

TEST(ApiTimeParams, HugeAmountsAreRefusedNotWrapped) {
  const base::Timestamp now = at("2025-06-01T12:00:00Z");
  for (const std::string input : {"99999999999999999999999w", "9223372036854775807s", "400000w"}) {
    EXPECT_FALSE(parse_time_param_at(input, now).has_value()) << input;
  }
  // The oldest amount that still fits is accepted.
  EXPECT_TRUE(parse_time_param_at("10000w", now).has_value());
  // The edge, to the second: the earliest instant is 1677-09-21T00:12:43.145224192Z, so from
  // this "now" 10972151236 s back still fits and one more second does not. (The distance from
  // the earliest instant to now overflows 64-bit nanoseconds; it must not be computed.)
  const base::Result<base::Timestamp> edge = parse_time_param_at("10972151236s", now);
  ASSERT_TRUE(edge.has_value());
  EXPECT_EQ(*edge, at("1677-09-21T00:12:44Z"));
  EXPECT_FALSE(parse_time_param_at("10972151237s", now).has_value());
}

TEST(ApiTimeParams, DecimalReadersUseTheIntegerMessages) {
  struct Case {
    std::string input;
    std::optional<std::uint32_t> value;
    std::string error;
  };
  const Case cases[] = {
      {"+20", 20u, ""},
      {"4294967295", 4294967295u, ""},
      {"-1", std::nullopt, "invalid digit found in string"},
      {" 1", std::nullopt, "invalid digit found in string"},
      {"+", std::nullopt, "invalid digit found in string"},
      {"", std::nullopt, "cannot parse integer from empty string"},
      {"4294967296", std::nullopt, "number too large to fit in target type"},
      {"99999999999x", std::nullopt, "number too large to fit in target type"},  // first fault wins
  };
  for (const Case& c : cases) {
    const base::Result<std::uint32_t> r = deserialize_u32_from_str(c.input);
    if (c.value) {
      ASSERT_TRUE(r.has_value()) << c.input;
      EXPECT_EQ(*r, *c.value);
    } else {
      ASSERT_FALSE(r.has_value()) << c.input;
      EXPECT_EQ(r.error().message, c.error) << c.input;
    }
  }
  EXPECT_EQ(*parse_decimal_i64("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(parse_decimal_i64("-9223372036854775809").error().message, "number too small to fit in target type");
  EXPECT_EQ(parse_decimal_i64("-").error().message, "invalid digit found in string");
  EXPECT_EQ(*parse_decimal_u64("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(parse_decimal_u64("18446744073709551616").error().message, "number too large to fit in target type");
}

TEST(ApiTimeParams, IdListsKeepOrderAndRefuseEmptyOrSpacedPieces) {
  EXPECT_EQ(*parse_id_list("1,2,3"), (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(*parse_id_list("-4,+5"), (std::vector<std::int64_t>{-4, 5}));
  EXPECT_EQ(*parse_id_list("7,7"), (std::vector<std::int64_t>{7, 7}));
  for (const std::string input : {"1,,2", "1,", "", ",1"}) {
    EXPECT_EQ(parse_id_list(input).error().message, "cannot parse integer from empty string") << input;
  }
  EXPECT_EQ(parse_id_list("1, 2").error().message, "invalid digit found in string");
}

TEST(ApiTimeParams, FlagsAndFloats) {
  EXPECT_TRUE(*parse_flag("true"));
  EXPECT_FALSE(*parse_flag("false"));
  for (const std::string input : {"TRUE", "1", "", "yes"}) {
    EXPECT_EQ(parse_flag(input).error().message, "provided string was not `true` or `false`");
  }
  EXPECT_EQ(*parse_decimal_f64("2"), 2.0);
  EXPECT_EQ(*parse_decimal_f64(".5"), 0.5);
  EXPECT_EQ(*parse_decimal_f64("+1e3"), 1000.0);
  EXPECT_EQ(parse_decimal_f64("").error().message, "cannot parse float from empty string");
  EXPECT_EQ(parse_decimal_f64("abc").error().message, "invalid float literal");
  EXPECT_EQ(parse_decimal_f64("0x10").error().message, "invalid float literal");
}

}  // namespace
}  // namespace glimmerbox::engine::api
