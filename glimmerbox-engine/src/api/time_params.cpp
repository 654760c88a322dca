// Time parameters and decimal readers.
//
// The relative form is read in the order clients rely on: a leading number (digits and at most
// one point) directly at the start, then a unit word looked up exactly. Only the whole part of
// the number counts, so it is read as an integer that saturates at the largest signed 64-bit
// value rather than through a floating-point value that would lose digits.

#include "glimmerbox/engine/api/time_params.h"
#include "glimmerbox/base/text.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

namespace glimmerbox::engine::api {

namespace {

constexpr std::string_view kEmptyInteger = "cannot parse integer from empty string";
constexpr std::string_view kInvalidDigit = "invalid digit found in string";
constexpr std::string_view kTooLarge = "number too large to fit in target type";
constexpr std::string_view kTooSmall = "number too small to fit in target type";

std::unexpected<base::Error> invalid(std::string_view message) {
  return base::fail(base::ErrorCode::kInvalidInput, std::string(message));
}

std::unexpected<base::Error> invalid_time(std::string_view text) {
  return base::fail(base::ErrorCode::kInvalidInput,
                    fmt::format("invalid time '{}': expected ISO 8601 (e.g. 2024-01-15T10:00:00Z) or relative "
                                "(e.g. 16h ago, 2d ago, now)",
                                text));
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The offset is mandatory here, while the shared RFC 3339 reader also takes the offset-less
// form SQLite writes: "2024-01-15 10:00:00" alone names no instant a client could mean.
bool ends_with_offset(std::string_view s) {
  if (s.empty()) return false;
  if (s.back() == 'Z' || s.back() == 'z') return true;
  return s.size() >= 6 && (s[s.size() - 6] == '+' || s[s.size() - 6] == '-') && s[s.size() - 3] == ':';
}

struct Unit {
  std::string_view word;
  std::int64_t seconds;
};

constexpr std::array<Unit, 18> kUnits = {{
    {"s", 1},        {"sec", 1},       {"second", 1},    {"seconds", 1},   {"m", 60},
    {"min", 60},     {"minute", 60},   {"minutes", 60},  {"h", 3600},      {"hr", 3600},
    {"hour", 3600},  {"hours", 3600},  {"d", 86400},     {"day", 86400},   {"days", 86400},
    {"w", 604800},   {"week", 604800}, {"weeks", 604800},
}};

// Digits (unsigned kinds) after the sign has been dealt with; the first fault wins.
template <class T>
base::Result<T> accumulate_digits(std::string_view digits, bool negative) {
  if (digits.empty()) return invalid(kInvalidDigit);
  T value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return invalid(kInvalidDigit);
    const T digit = static_cast<T>(c - '0');
    if (__builtin_mul_overflow(value, T{10}, &value)) return invalid(negative ? kTooSmall : kTooLarge);
    const bool overflow = negative ? __builtin_sub_overflow(value, digit, &value)
                                   : __builtin_add_overflow(value, digit, &value);
    if (overflow) return invalid(negative ? kTooSmall : kTooLarge);
  }
  return value;
}

template <class T>
base::Result<T> parse_integer(std::string_view text) {
  if (text.empty()) return invalid(kEmptyInteger);
  bool negative = false;
  if (text.front() == '+') {
    text.remove_prefix(1);
  } else if (text.front() == '-' && std::is_signed_v<T>) {
    negative = true;
    text.remove_prefix(1);
  }
  return accumulate_digits<T>(text, negative);
}

}  // namespace

base::Result<base::Timestamp> parse_rfc3339_with_offset(std::string_view text) {
  if (!ends_with_offset(text)) {
    return base::fail(base::ErrorCode::kInvalidInput, fmt::format("date-time without an offset: '{}'", text));
  }
  return base::parse_rfc3339(text);
}

base::Result<base::Timestamp> parse_time_param_at(std::string_view text, base::Timestamp now) {
  if (base::Result<base::Timestamp> absolute = parse_rfc3339_with_offset(text)) return *absolute;
  std::string_view rest = base::trim(text);
  if (rest.size() == 3 && iequals_ascii(rest, "now")) return now;
  if (rest.size() >= 3 && rest.substr(rest.size() - 3) == "ago") rest = base::trim(rest.substr(0, rest.size() - 3));

  std::size_t p = 0;
  while (p < rest.size() && ((rest[p] >= '0' && rest[p] <= '9') || rest[p] == '.')) ++p;
  if (p == rest.size() || p == 0) return invalid_time(text);
  const std::string_view number = rest.substr(0, p);
  const std::size_t point = number.find('.');
  if (number.find('.', point == std::string_view::npos ? number.size() : point + 1) != std::string_view::npos ||
      number == ".") {
    return invalid_time(text);
  }
  const std::string_view whole = number.substr(0, point);
  std::int64_t count = 0;
  for (const char c : whole) {
    const int digit = c - '0';
    count = count > (std::numeric_limits<std::int64_t>::max() - digit) / 10 ? std::numeric_limits<std::int64_t>::max()
                                                                           : count * 10 + digit;
  }
  const std::string_view unit = base::trim(rest.substr(p));
  for (const Unit& u : kUnits) {
    if (u.word != unit) continue;
    // Refused rather than wrapped: an amount whose instant lies before the earliest
    // representable time has no answer. Computed in 128 bits: neither the amount nor the
    // distance from the earliest instant to now need fit 64-bit nanoseconds (from 2025 the
    // earliest instant lies about 1.1e19 ns back) while the instant itself does.
    std::int64_t amount_seconds = 0;
    if (__builtin_mul_overflow(count, u.seconds, &amount_seconds)) return invalid_time(text);
    const __int128 instant_ns =
        static_cast<__int128>(now.time_since_epoch().count()) - static_cast<__int128>(amount_seconds) * 1'000'000'000;
    if (instant_ns < std::numeric_limits<std::int64_t>::min()) return invalid_time(text);
    return base::Timestamp(std::chrono::nanoseconds(static_cast<std::int64_t>(instant_ns)));
  }
  return invalid_time(text);
}

base::Result<base::Timestamp> parse_time_param(std::string_view text) {
  return parse_time_param_at(text, base::now_utc());
}

base::Result<std::uint64_t> parse_decimal_u64(std::string_view text) { return parse_integer<std::uint64_t>(text); }
base::Result<std::int64_t> parse_decimal_i64(std::string_view text) { return parse_integer<std::int64_t>(text); }
base::Result<std::uint32_t> parse_decimal_u32(std::string_view text) { return parse_integer<std::uint32_t>(text); }
base::Result<std::int32_t> parse_decimal_i32(std::string_view text) { return parse_integer<std::int32_t>(text); }
base::Result<std::uint8_t> parse_decimal_u8(std::string_view text) { return parse_integer<std::uint8_t>(text); }

base::Result<double> parse_decimal_f64(std::string_view text) {
  if (text.empty()) return invalid("cannot parse float from empty string");
  std::string_view body = text;
  bool negative = false;
  if (body.front() == '+' || body.front() == '-') {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (iequals_ascii(body, "inf") || iequals_ascii(body, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (iequals_ascii(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
  // Only digits, one point and an exponent: from_chars alone would also take "inf" spellings
  // and hexadecimal forms in places clients do not.
  bool digits = false;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (c >= '0' && c <= '9') {
      digits = true;
    } else if (c != '.' && c != 'e' && c != 'E' && !((c == '+' || c == '-') && i > 0 &&
                                                     (body[i - 1] == 'e' || body[i - 1] == 'E'))) {
      return invalid("invalid float literal");
    }
  }
  double value = 0;
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  if (!digits || end != body.data() + body.size() ||
      (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    return invalid("invalid float literal");
  }
  if (ec == std::errc::result_out_of_range) {
    // Overflow reads as infinity, underflow as zero, as in clients' float readers.
    const std::size_t e = body.find_first_of("eE");
    const bool tiny = e != std::string_view::npos && e + 1 < body.size() && body[e + 1] == '-';
    value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
  }
  return negative ? -value : value;
}

base::Result<bool> parse_flag(std::string_view text) {
  if (text == "true") return true;
  if (text == "false") return false;
  return invalid("provided string was not `true` or `false`");
}

base::Result<std::vector<std::int64_t>> parse_id_list(std::string_view text) {
  std::vector<std::int64_t> ids;
  while (true) {
    const std::size_t comma = text.find(',');
    base::Result<std::int64_t> id = parse_decimal_i64(text.substr(0, comma));
    if (!id) return base::fail(std::move(id.error()));
    ids.push_back(*id);
    if (comma == std::string_view::npos) return ids;
    text.remove_prefix(comma + 1);
  }
}

base::Result<std::uint32_t> deserialize_u32_from_str(std::string_view text) { return parse_decimal_u32(text); }

}  // namespace glimmerbox::engine::api
