#pragma once
// The scalar readers of the HTTP interface: time parameters ("2024-01-15T10:00:00Z", "now",
// "16h ago"), decimal numbers with the wording clients already know, flags, and comma-separated
// id lists. The query-string and JSON-body record readers attach them to single fields.
//
// Every function is pure apart from reading the system clock; safe from any thread. Errors are
// kInvalidInput and carry only the message clients see (no field name, no position).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "glimmerbox/base/error.h"
#include "glimmerbox/base/timestamp.h"

namespace glimmerbox::engine::api {

// An absolute RFC 3339 date-time with an offset (separator 'T', 't' or one space), "now" in any
// letter case, or a whole amount of s/m/h/d/w (and their spelled-out forms, lower case only)
// before now, "ago" optional. A fractional amount is truncated ("1.5h" is one hour). Fails with
// "invalid time '<input as received>': expected ISO 8601 (e.g. 2024-01-15T10:00:00Z) or
// relative (e.g. 16h ago, 2d ago, now)"; so does an amount reaching outside the timestamp range.
[[nodiscard]] base::Result<base::Timestamp> parse_time_param(std::string_view text);
// The same against a given current time, for tests.
[[nodiscard]] base::Result<base::Timestamp> parse_time_param_at(std::string_view text, base::Timestamp now);

// An RFC 3339 date-time that carries its offset ("Z" or "+02:00"), converted to UTC. The
// offset-less form the database also reads is refused here: it names no instant a client could
// mean. The error is the shared RFC 3339 reader's.
[[nodiscard]] base::Result<base::Timestamp> parse_rfc3339_with_offset(std::string_view text);

// Decimal integers as clients' number readers take them: an optional '+' (and '-' for signed
// kinds) then digits only. Messages: "cannot parse integer from empty string", "invalid digit
// found in string", "number too large to fit in target type", "number too small to fit in
// target type". The first fault met reading from the left wins.
[[nodiscard]] base::Result<std::uint64_t> parse_decimal_u64(std::string_view text);
[[nodiscard]] base::Result<std::int64_t> parse_decimal_i64(std::string_view text);
[[nodiscard]] base::Result<std::uint32_t> parse_decimal_u32(std::string_view text);
[[nodiscard]] base::Result<std::int32_t> parse_decimal_i32(std::string_view text);
[[nodiscard]] base::Result<std::uint8_t> parse_decimal_u8(std::string_view text);

// A decimal floating-point number ("2", "0.5", ".5", "1e3", "inf", "NaN", an optional sign).
// Messages: "cannot parse float from empty string", "invalid float literal".
[[nodiscard]] base::Result<double> parse_decimal_f64(std::string_view text);

// Exactly "true" or "false"; else "provided string was not `true` or `false`".
[[nodiscard]] base::Result<bool> parse_flag(std::string_view text);

// "1,2,3" -> [1, 2, 3]: split at every comma, empty pieces kept (and refused), pieces not
// trimmed, each read by parse_decimal_i64; the first bad piece's message.
[[nodiscard]] base::Result<std::vector<std::int64_t>> parse_id_list(std::string_view text);

// A 32-bit unsigned number handed over as text (the paging pair folded into the search
// query): parse_decimal_u32.
[[nodiscard]] base::Result<std::uint32_t> deserialize_u32_from_str(std::string_view text);

}  // namespace glimmerbox::engine::api
