#pragma once
// Points in time as the rest of the system stores and exchanges them: UTC, nanosecond
// resolution, written as RFC 3339 text.
//
// A Timestamp counts nanoseconds in a signed 64-bit integer, so it spans
// 1677-09-21T00:12:43.145224192Z to 2262-04-11T23:47:16.854775807Z. Text outside that span
// (year 9999, say) is refused by the parser rather than wrapped. Every function here is pure
// and thread-safe.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "glimmerbox/base/error.h"

namespace glimmerbox::base {

using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

// The system clock, in UTC.
Timestamp now_utc();

// The database's text form: "2025-01-31T12:00:00+00:00". A fraction appears only when it is
// not zero, with the fewest of 3, 6 or 9 digits that hold it exactly (".500", ".000001",
// ".000000001"). The offset is always "+00:00".
std::string format_rfc3339(Timestamp t);

// "2025-01-31T12:00:00.123Z": always three fraction digits, truncated (never rounded up into
// the next millisecond).
std::string format_millis_z(Timestamp t);

// "2025-01-31T12:00:00.123456Z": always six fraction digits, truncated. The log record form.
std::string format_micros_z(Timestamp t);

// Reads an RFC 3339 date-time, and the SQLite form without an offset.
//   - "YYYY-MM-DD" then 'T', 't' or a space, then "HH:MM:SS", each field of exactly that many
//     digits;
//   - an optional fraction of one or more digits; digits past the ninth are dropped;
//   - an offset "Z", "z" or "+HH:MM"/"-HH:MM" (hours 00-23, minutes 00-59), applied to give
//     UTC. The offset may be left out only with the space separator: that is what SQLite's
//     datetime('now') writes, and it is UTC. "2025-01-31T12:00:00" alone is refused as
//     ambiguous (it reads as local time to most people).
//   - Calendar checks: month 01-12, day within its month (29 February in leap years only),
//     hour 00-23, minute 00-59, second 00-59. Second 60 is accepted only where a leap second
//     can be, at 23:59:60 UTC, and reads as 23:59:59.999999999 of that day: the instant stays
//     in its own day and sorts before the next one, and the fraction given with it is dropped.
// Errors are kInvalidInput and quote the input.
[[nodiscard]] Result<Timestamp> parse_rfc3339(std::string_view text);

// Whole milliseconds or seconds since 1970-01-01T00:00:00Z, rounded towards the past (so
// 1 ns before the epoch is -1 ms), which keeps ranges built from them closed on the left.
std::int64_t to_unix_millis(Timestamp t);
std::int64_t to_unix_seconds(Timestamp t);

// The inverse; fails (kInvalidInput) when the value is outside a Timestamp's span.
[[nodiscard]] Result<Timestamp> from_unix_millis(std::int64_t millis);
[[nodiscard]] Result<Timestamp> from_unix_seconds(std::int64_t seconds);

}  // namespace glimmerbox::base
