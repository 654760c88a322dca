#pragma once
// The field list of a record and the declarations of its JSON form, without the JSON library:
// record headers include this, and only the units that build or read JSON include json.h.
//
// A record lists its fields once, in the order they are written:
//
//   struct Frame {
//     std::int64_t id = 0;
//     std::optional<std::string> app_name;
//     static constexpr auto json_fields = std::make_tuple(
//         glimmerbox::base::json_field("id", &Frame::id),
//         glimmerbox::base::json_field("app_name", &Frame::app_name));
//   };
//
// Optional extras: `static constexpr std::string_view json_name = "Frame";` names it in
// messages ("expected struct Frame"; otherwise "expected a map"), and
// `static constexpr bool json_deny_unknown_fields = true;` refuses members it does not
// declare (they are ignored otherwise), and `static constexpr bool json_missing_uses_default =
// true;` lets a missing member keep the value of the record's default member initialiser
// instead of being an error (null still has to suit the member's type). json.h describes the JSON form itself.
//
// Compiled once. Writing and reading a record expands into code for every field, and that
// code used to be generated again in every unit that wrote or read the record. A record
// whose form is used in many units is compiled in one unit of its component instead: after
// the record, at global scope, its header says
//
//   extern template struct glimmerbox::base::JsonRecordCodec<glimmerbox::db::Frame>;
//
// and one .cpp of the component that includes json.h (and whatever codecs its members
// need) says the same without `extern`. Records without these lines are compiled where they
// are used, as before.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "glimmerbox/base/error.h"

namespace glimmerbox::base {

// A place in JSON text: lines count from 1, the column counts the bytes consumed on the line.
struct JsonPosition {
  std::size_t line = 1;
  std::size_t column = 0;  // bytes consumed on the line
  friend bool operator==(const JsonPosition&, const JsonPosition&) = default;
};

// Building blocks of typed-deserialisation messages, in the reference wording (those naming a
// JSON value are in json.h).

// "invalid length 0, expected at least one tag"
std::string json_invalid_length(std::size_t length, std::string_view expected);
// "missing field `tags`"
std::string json_missing_field(std::string_view field);
// "duplicate field `tags`"
std::string json_duplicate_field(std::string_view field);
// "unknown field `x`, expected `a`", "... expected `a` or `b`", "... expected one of `a`, `b`,
// `c`", or "unknown field `x`, there are no fields".
std::string json_unknown_field(std::string_view field, std::span<const std::string_view> expected);
// The same for enumerations: "unknown variant `x`, expected one of ...".
std::string json_unknown_variant(std::string_view variant, std::span<const std::string_view> expected);
// "<message> at line L column C"
std::string json_at(std::string_view message, JsonPosition position);

template <class Record, class Member>
struct JsonField {
  using member_type = Member;
  std::string_view name;
  Member Record::*member;
};

template <class Record, class Member>
constexpr JsonField<Record, Member> json_field(std::string_view name, Member Record::*member) {
  return {name, member};
}

template <class T>
concept JsonRecord = requires { T::json_fields; };

// The JSON form of a T: static write(const T&) -> ordered_json and static read(const
// ordered_json&, JsonReadContext&) -> Result<T>. json.h defines it for the types it supports;
// another type is added by specialising it.
template <class T>
struct JsonCodec;

namespace detail {
class JsonReadContext;  // json.h

// nlohmann::ordered_json and the read context as types that depend on T. A codec defined in a
// light header (one that does not include json.h) names them through these, so its body is
// checked only where it is used, in a unit that includes json.h.
template <class T>
struct JsonTypesOf {
  using json = nlohmann::ordered_json;
  using context = JsonReadContext;
};

}  // namespace detail

// Writing and reading of a record, declared here and defined in json.h; see "Compiled once"
// above.
template <JsonRecord T>
struct JsonRecordCodec {
  static nlohmann::ordered_json write(const T& value);
  [[nodiscard]] static Result<T> read(const nlohmann::ordered_json& json, detail::JsonReadContext& context);
};

}  // namespace glimmerbox::base
