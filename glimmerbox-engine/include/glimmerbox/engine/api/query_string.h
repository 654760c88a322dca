#pragma once
// Query-string records: the form-encoded query of a request URI read into a plain record.
//
// A record lists its fields once, in declaration order, each with the reader of its value:
//
//   struct FrameQuery {
//     std::int64_t frame_id = 0;
//     std::string direction = "forward";          // default: the member's initial value
//     std::optional<std::int32_t> limit;          // optional: absent stays empty
//     static constexpr auto query_fields = std::make_tuple(
//         query_field("frame_id", &FrameQuery::frame_id, &parse_decimal_i64, kQueryRequired),
//         query_field("direction", &FrameQuery::direction, &query_text),
//         query_field("limit", &FrameQuery::limit, &parse_decimal_i32));
//   };
//
// Reading (decode_query): pairs are split at '&' (empty pieces skipped) and at the first '='
// (a key without '=' has the empty value), '+' is a space, percent escapes are decoded and
// bytes that are not UTF-8 become U+FFFD. Keys the record does not declare are skipped; a
// declared key given twice is refused with "duplicate field `k`"; a reader's failure refuses
// with its message; after the last pair the first missing required field in declaration
// order is refused with "missing field `k`". Fields marked kQueryDeferred are read only after
// every other pair, so their faults come second whatever their place in the query (the paging
// pair folded into the search query works this way). Absent fields keep the member's initial
// value. The refusal a client sees is query_rejection_text(error).
//
// Pure functions over values; safe from any thread.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "glimmerbox/base/error.h"
#include "glimmerbox/base/timestamp.h"
#include "glimmerbox/engine/api/time_params.h"

namespace glimmerbox::engine::api {

// One decoded key and value.
struct QueryPair {
  std::string key;
  std::string value;
  friend bool operator==(const QueryPair&, const QueryPair&) = default;
};

// The pairs of a raw query ("a=1&b=%20x+y"), in order, decoded as described above.
std::vector<QueryPair> parse_query_pairs(std::string_view raw_query);

// "Failed to deserialize query string: " + the error's message; the body of the 400 answer.
std::string query_rejection_text(const base::Error& error);

enum QueryFieldFlags : unsigned {
  kQueryOptional = 0,     // absent keeps the member's initial value
  kQueryRequired = 1,     // absent is "missing field `name`"
  kQueryDeferred = 2,     // read after every other pair
};

template <class Record, class Member, class Value>
struct QueryField {
  using member_type = Member;
  std::string_view name;
  Member Record::*member;
  base::Result<Value> (*reader)(std::string_view);
  unsigned flags;
};

// `reader` yields the member's type, or its inner type for a std::optional member.
template <class Record, class Member, class Value>
constexpr QueryField<Record, Member, Value> query_field(std::string_view name, Member Record::*member,
                                                        base::Result<Value> (*reader)(std::string_view),
                                                        unsigned flags = kQueryOptional) {
  return {name, member, reader, flags};
}

// ---- Value readers for fields (besides those of time_params.h)

// The value verbatim; the empty value is a present, empty text.
base::Result<std::string> query_text(std::string_view value);
// An optional time: the empty value is absent; anything else goes through parse_time_param.
base::Result<std::optional<base::Timestamp>> parse_opt_time_field_query(std::string_view value);
// A required time: parse_time_param, the empty value included (and refused by it).
base::Result<base::Timestamp> parse_time_field_query(std::string_view value);
// An optional comma-separated id list (parse_id_list); named as clients know the rule.
base::Result<std::vector<std::int64_t>> deserialize_id_list(std::string_view value);
// Texts split at every comma, pieces verbatim, empty ones kept ("a,,b" gives three).
base::Result<std::vector<std::string>> query_text_list(std::string_view value);

template <class T>
concept QueryRecord = requires { T::query_fields; };

namespace detail {

template <class Member, class Value>
base::Result<void> assign_query_value(Member& member, base::Result<Value> value) {
  if (!value) return base::fail(std::move(value.error()));
  member = std::move(*value);
  return {};
}

}  // namespace detail

// Reads a record from the raw query of a request URI (the empty text when it has none). The
// reader expands into code for every field; a record read in several units is compiled once:
// after the record, at global scope, its header declares
//   extern template glimmerbox::base::Result<R> glimmerbox::engine::api::decode_query<R>(std::string_view);
// and src/api/record_json.cpp instantiates it.
template <QueryRecord T>
[[nodiscard]] base::Result<T> decode_query(std::string_view raw_query) {
  constexpr std::size_t kCount = std::tuple_size_v<std::remove_cvref_t<decltype(T::query_fields)>>;
  T out{};
  std::array<bool, kCount> seen{};
  std::vector<const QueryPair*> deferred;
  const std::vector<QueryPair> pairs = parse_query_pairs(raw_query);

  // Reads `pair` into its field when it names one with the given deferral; false when none.
  const auto read_pair = [&](const QueryPair& pair, bool deferred_pass, std::optional<base::Error>& error) {
    return std::apply(
        [&](const auto&... fields) {
          std::size_t i = 0;
          return ([&](const auto& field) {
            const std::size_t index = i++;
            if (field.name != pair.key) return false;
            if (((field.flags & kQueryDeferred) != 0) != deferred_pass) return false;
            if (seen[index]) {
              error = base::Error(base::ErrorCode::kInvalidInput, "duplicate field `" + pair.key + "`");
              return true;
            }
            seen[index] = true;
            base::Result<void> r = detail::assign_query_value(out.*field.member, field.reader(pair.value));
            if (!r) error = std::move(r.error());
            return true;
          }(fields) || ...);
        },
        T::query_fields);
  };

  std::optional<base::Error> error;
  for (const QueryPair& pair : pairs) {
    if (!read_pair(pair, false, error)) deferred.push_back(&pair);
    if (error) return base::fail(std::move(*error));
  }
  for (const QueryPair* pair : deferred) {
    read_pair(*pair, true, error);
    if (error) return base::fail(std::move(*error));
  }
  std::apply(
      [&](const auto&... fields) {
        std::size_t i = 0;
        ([&](const auto& field) {
          const std::size_t index = i++;
          if (error || seen[index] || (field.flags & kQueryRequired) == 0) return;
          error = base::Error(base::ErrorCode::kInvalidInput, "missing field `" + std::string(field.name) + "`");
        }(fields), ...);
      },
      T::query_fields);
  if (error) return base::fail(std::move(*error));
  return out;
}

}  // namespace glimmerbox::engine::api
