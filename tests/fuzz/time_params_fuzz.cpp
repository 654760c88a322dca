// Fuzz harness for the scalar readers of the interface: time parameters (absolute, relative,
// "now"), RFC 3339 text, decimal numbers, flags and id lists.
//
// Invariants: an absolute time read is written back and read again to the same instant; a
// relative time never lies after "now"; decimal readers agree with std::from_chars on texts
// of digits; an id list has one id per comma-separated piece.

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "glimmerbox/base/timestamp.h"
#include "glimmerbox/engine/api/time_params.h"

namespace {

namespace api = glimmerbox::engine::api;
namespace base = glimmerbox::base;
using glimmerbox::fuzz::require;

// 2024-06-01T12:00:00Z: a fixed "now" keeps every run the same.
const base::Timestamp kNow = base::Timestamp(std::chrono::seconds(1717243200));

// For a text of an optional sign and digits only, the reader's answer must be from_chars's
// (a leading '+' is allowed by the reader and not by from_chars).
template <class T>
void compare_decimal(std::string_view text, const base::Result<T>& got) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  const bool plain = !digits.empty() && std::all_of(digits.begin() + (digits.front() == '-' ? 1 : 0), digits.end(),
                                                    [](char c) { return c >= '0' && c <= '9'; });
  if (!plain || digits == "-" || (text.front() == '+' && digits.front() == '-')) return;
  T expected{};
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), expected);
  if (ec == std::errc() && end == digits.data() + digits.size()) {
    require(got.has_value() && *got == expected, "a decimal reader disagrees with from_chars");
  } else if (ec == std::errc::result_out_of_range) {
    require(!got.has_value(), "an out-of-range decimal was accepted");
  }
}

void check_absolute(const base::Result<base::Timestamp>& t) {
  if (!t) return;
  const base::Result<base::Timestamp> again = api::parse_rfc3339_with_offset(base::format_rfc3339(*t));
  require(again && *again == *t, "an instant changed when written and read back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = glimmerbox::fuzz::as_text(data, size);

  const base::Result<base::Timestamp> param = api::parse_time_param_at(text, kNow);
  if (param && text.find(':') == std::string_view::npos) require(*param <= kNow, "a relative time after now");
  if (!param) require(param.error().message.starts_with("invalid time '"), "a time refusal without its wording");
  check_absolute(api::parse_rfc3339_with_offset(text));
  check_absolute(base::parse_rfc3339(text));

  compare_decimal(text, api::parse_decimal_u64(text));
  compare_decimal(text, api::parse_decimal_i64(text));
  compare_decimal(text, api::parse_decimal_u32(text));
  compare_decimal(text, api::parse_decimal_i32(text));
  compare_decimal(text, api::parse_decimal_u8(text));
  (void)api::parse_decimal_f64(text);
  const base::Result<bool> flag = api::parse_flag(text);
  require(flag.has_value() == (text == "true" || text == "false"), "a flag other than true or false");

  const base::Result<std::vector<std::int64_t>> ids = api::parse_id_list(text);
  if (ids) {
    require(ids->size() == static_cast<std::size_t>(std::count(text.begin(), text.end(), ',')) + 1,
            "an id list of another length than its pieces");
  }
  return 0;
}
