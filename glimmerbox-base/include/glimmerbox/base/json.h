#pragma once
// JSON helpers: a strict reader that knows where each value sits in the text, the error
// wording clients of our HTTP interface already know, and the mapping of plain records to
// JSON and back.
//
// Error wording and positions follow the conventions that the clients of the HTTP interface
// were written against:
//   - "<what> at line L column C". Lines count from 1; the column counts the bytes consumed on
//     that line (so a multi-byte UTF-8 character advances it by its length). "line 1 column 0"
//     is the position before anything was read; after a '\n' the column is 0 again.
//   - A syntax error is reported where the reader stands after consuming the character that
//     revealed it: `{"a":1,}` fails with "trailing comma at line 1 column 8", the `}` counted.
//     At the end of the input nothing more can be consumed: "" fails with "EOF while parsing a
//     value at line 1 column 0".
//   - Errors inside a string (bad escape, control character) are reported after the offending
//     character; invalid UTF-8 is noticed only when the string is complete, after its closing
//     quote; a bad \u escape after its four hex digits.
//   - A duplicate key is reported after its closing quote: "duplicate field `a` at line 1
//     column 12" for `{"a":1, "a":2}`.
//   - Typed errors (wrong type, missing field) are reported at the end of the value they
//     concern (after `5` in `{"tags":["a",5]}`: column 14; after the `}` of `{}` for a missing
//     field: column 2), except that an array or object of the wrong type is reported at its
//     start, before its bracket, because a streaming reader only peeks at it.
//   - Nesting deeper than 127 arrays or objects fails with "recursion limit exceeded", so deep
//     input cannot exhaust the stack.
// One difference from a streaming reader remains: it checks types while it parses, so for a
// body that has both a wrong type and, later, a syntax error it reports the type error; we
// check syntax first and report the syntax error.
//
// Everything here is thread-safe in the usual sense: distinct objects may be used from
// distinct threads; a JsonDocument may be read from several threads at once.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "glimmerbox/base/error.h"
#include "glimmerbox/base/json_fields.h"
#include "glimmerbox/base/timestamp.h"

namespace glimmerbox::base {

// Where a value lies: start is before its first character (where a reader that only peeked
// at it stands), end is after its last one.
struct JsonSpan {
  JsonPosition start;
  JsonPosition end;
  friend bool operator==(const JsonSpan&, const JsonSpan&) = default;
};

namespace detail {
struct JsonPositionNode;  // positions of one value and of its children, in json.cpp
class JsonReadContext;
}  // namespace detail

// A parsed JSON text with the position of every value. Objects keep their keys in document
// order. Move-only; const member functions are safe to call from several threads.
class JsonDocument {
 public:
  JsonDocument(JsonDocument&&) noexcept;
  JsonDocument& operator=(JsonDocument&&) noexcept;
  ~JsonDocument();

  const nlohmann::ordered_json& value() const { return value_; }

  // The span of the value at a JSON pointer (RFC 6901: "" is the whole document, "/tags/1"
  // the second element of member "tags", "~1" and "~0" escape '/' and '~'); empty when the
  // pointer is malformed or names no value.
  std::optional<JsonSpan> position(std::string_view pointer) const;

  // For a pointer naming an object member: the position after the closing quote of its key
  // (where errors about the key itself, such as an unknown field, are reported).
  std::optional<JsonPosition> key_position(std::string_view pointer) const;

 private:
  friend Result<JsonDocument> parse_json_strict(std::string_view text);
  friend class detail::JsonReadContext;
  JsonDocument(nlohmann::ordered_json value, std::unique_ptr<detail::JsonPositionNode> positions);
  const detail::JsonPositionNode* find(std::string_view pointer, bool* is_member) const;

  nlohmann::ordered_json value_;
  std::unique_ptr<detail::JsonPositionNode> positions_;
};

// Parses one JSON text by RFC 8259 and nothing more: no comments, no trailing commas, no
// leading zeros, no duplicate keys, strings of valid UTF-8 without raw control characters,
// nothing after the value but blanks (space, tab, CR, LF). Integers become signed or unsigned
// 64-bit integers, "-0" and integers beyond 64 bits become doubles, and a number too large
// for a double is an error. Errors are kInvalidInput with the messages described above.
[[nodiscard]] Result<JsonDocument> parse_json_strict(std::string_view text);

// Building blocks of typed-deserialisation messages, in the reference wording.

// How a value is named in "invalid type" messages: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"" (quoted, with \" \\ \n \r \t \0 and \u{..} escapes), "sequence",
// "map".
std::string json_unexpected(const nlohmann::ordered_json& value);
// "invalid type: integer `5`, expected a string"
std::string json_invalid_type(const nlohmann::ordered_json& value, std::string_view expected);
// "invalid value: integer `300`, expected u8"
std::string json_invalid_value(const nlohmann::ordered_json& value, std::string_view expected);
// The wording helpers that name no JSON value (json_missing_field, json_unknown_field, json_at,
// ...) are in json_fields.h.

// Serialises without throwing: invalid UTF-8 in strings is replaced by U+FFFD (nlohmann's own
// dump() throws on it). indent < 0 writes everything on one line.
std::string dump_json(const nlohmann::ordered_json& value, int indent = -1);

// ---------------------------------------------------------------------------------------------
// Records.
//
// A record lists its fields once, in json_fields.h's form (json_field, json_name,
// json_deny_unknown_fields,
// json_missing_uses_default), and may be compiled once as that header describes.
//
// Writing gives an object with the fields in declaration order, empty optionals as null.
// Reading takes the members in document order, so the first faulty member in the text is the
// one reported; a missing field is an error unless it is a std::optional (missing or null
// reads as empty). Errors are kInvalidInput and name the faulty member's path, member names
// joined by '.' and list elements as [i]: "tags[1]: invalid type: integer `5`, expected a
// string". Read from a JsonDocument, they also end with the position.
//
// Supported members: bool, integers (range-checked), float and double, std::string,
// std::chrono::sys_time (RFC 3339 text through timestamp.h), std::optional, std::vector,
// std::map with string keys, nlohmann::ordered_json (kept as is) and other records. Another
// type is added by specialising JsonCodec with the same two static functions.

namespace detail {

// Tracks where a typed read stands (the member path, and positions when reading a document)
// and builds errors that name it. One per read; not shared between threads.
class JsonReadContext {
 public:
  explicit JsonReadContext(const JsonDocument* document);
  ~JsonReadContext();
  JsonReadContext(const JsonReadContext&) = delete;
  JsonReadContext& operator=(const JsonReadContext&) = delete;

  // Moves to member key, the index-th member of the current object in document order, or to
  // element index of the current array; leave() comes back.
  void enter_member(std::string_view key, std::size_t index);
  void enter_element(std::size_t index);
  void leave();

  // Errors about the current value.
  Error invalid_type(const nlohmann::ordered_json& value, std::string_view expected) const;
  Error invalid_value(const nlohmann::ordered_json& value, std::string_view expected) const;
  // Errors about the current object: a field it lacks, or its index-th member, unknown.
  Error missing_field(std::string_view field) const;
  Error unknown_field(std::string_view key, std::size_t index, std::span<const std::string_view> expected) const;

 private:
  struct Segment {
    std::string_view key;  // empty for an element
    std::size_t index = 0;
    bool is_element = false;
  };
  enum class At { kStart, kEnd };
  Error make(std::string_view message, std::optional<JsonPosition> position) const;
  std::optional<JsonPosition> current(At at) const;

  const JsonDocument* document_;
  std::vector<Segment> path_;
  std::vector<const JsonPositionNode*> nodes_;  // the root's, then one per segment; null if unknown
};

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

// Calls f(field, i) for each declared field of T in order until f returns true; returns
// whether one did.
template <JsonRecord T, class F>
bool for_each_json_field(F&& f) {
  return std::apply(
      [&](const auto&... fields) {
        std::size_t i = 0;
        return (f(fields, i++) || ...);
      },
      T::json_fields);
}

template <JsonRecord T>
consteval bool json_field_names_unique() {
  return std::apply(
      [](const auto&... fields) {
        const std::array<std::string_view, sizeof...(fields)> names{fields.name...};
        for (std::size_t i = 0; i < names.size(); ++i) {
          for (std::size_t j = i + 1; j < names.size(); ++j) {
            if (names[i] == names[j]) return false;
          }
        }
        return true;
      },
      T::json_fields);
}

template <class T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_signed_v<T>) {
    return sizeof(T) == 1 ? "i8" : sizeof(T) == 2 ? "i16" : sizeof(T) == 4 ? "i32" : "i64";
  } else {
    return sizeof(T) == 1 ? "u8" : sizeof(T) == 2 ? "u16" : sizeof(T) == 4 ? "u32" : "u64";
  }
}

}  // namespace detail

// The names of a record's fields, in declaration order (for json_unknown_field).
template <JsonRecord T>
std::vector<std::string_view> json_field_names() {
  std::vector<std::string_view> names;
  detail::for_each_json_field<T>([&](const auto& field, std::size_t) {
    names.push_back(field.name);
    return false;
  });
  return names;
}

template <>
struct JsonCodec<bool> {
  static nlohmann::ordered_json write(bool value) { return value; }
  static Result<bool> read(const nlohmann::ordered_json& json, detail::JsonReadContext& context) {
    if (!json.is_boolean()) return fail(context.invalid_type(json, "a boolean"));
    return *json.get_ptr<const bool*>();
  }
};

template <class T>
  requires std::is_integral_v<T> && (!std::is_same_v<T, bool>) && (!std::is_same_v<T, char>) &&
           (!std::is_same_v<T, char8_t>) && (!std::is_same_v<T, char16_t>) && (!std::is_same_v<T, char32_t>) &&
           (!std::is_same_v<T, wchar_t>)
struct JsonCodec<T> {
  static nlohmann::ordered_json write(T value) { return value; }
  static Result<T> read(const nlohmann::ordered_json& json, detail::JsonReadContext& context) {
    constexpr std::string_view expected = detail::integer_name<T>();
    if (const auto* u = json.get_ptr<const std::uint64_t*>()) {
      if (!std::in_range<T>(*u)) return fail(context.invalid_value(json, expected));
      return static_cast<T>(*u);
    }
    if (const auto* i = json.get_ptr<const std::int64_t*>()) {
      if (!std::in_range<T>(*i)) return fail(context.invalid_value(json, expected));
      return static_cast<T>(*i);
    }
    return fail(context.invalid_type(json, expected));
  }
};

template <std::floating_point T>
struct JsonCodec<T> {
  static nlohmann::ordered_json write(T value) { return value; }
  static Result<T> read(const nlohmann::ordered_json& json, detail::JsonReadContext& context) {
    if (!json.is_number()) return fail(context.invalid_type(json, sizeof(T) == 4 ? "f32" : "f64"));
    return static_cast<T>(json.get<double>());
  }
};

template <>
struct JsonCodec<std::string> {
  static nlohmann::ordered_json write(const std::string& value) { return value; }
  static Result<std::string> read(const nlohmann::ordered_json& json, detail::JsonReadContext& context) {
    if (!json.is_string()) return fail(context.invalid_type(json, "a string"));
    return *json.get_ptr<const std::string*>();
  }
};

template <class Duration>
struct JsonCodec<std::chrono::sys_time<Duration>> {
  static constexpr std::string_view kExpected = "an RFC 3339 date-time string";
  static nlohmann::ordered_json write(std::chrono::sys_time<Duration> value) {
    return format_rfc3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(value));
  }
  static Result<std::chrono::sys_time<Duration>> read(const nlohmann::ordered_json& json,
                                                      detail::JsonReadContext& context) {
    if (!json.is_string()) return fail(context.invalid_type(json, kExpected));
    const Result<Timestamp> t = parse_rfc3339(*json.get_ptr<const std::string*>());
    if (!t) return fail(context.invalid_value(json, kExpected));
    return std::chrono::floor<Duration>(*t);
  }
};

template <>
struct JsonCodec<nlohmann::ordered_json> {
  static nlohmann::ordered_json write(const nlohmann::ordered_json& value) { return value; }
  static Result<nlohmann::ordered_json> read(const nlohmann::ordered_json& json, detail::JsonReadContext&) {
    return json;
  }
};

template <class T>
struct JsonCodec<std::optional<T>> {
  static nlohmann::ordered_json write(const std::optional<T>& value) {
    return value ? JsonCodec<T>::write(*value) : nlohmann::ordered_json(nullptr);
  }
  static Result<std::optional<T>> read(const nlohmann::ordered_json& json, detail::JsonReadContext& context) {
    if (json.is_null()) return std::optional<T>();
    Result<T> value = JsonCodec<T>::read(json, context);
    if (!value) return fail(std::move(value.error()));
    return std::optional<T>(std::move(*value));
  }
};

template <class T>
struct JsonCodec<std::vector<T>> {
  static nlohmann::ordered_json write(const std::vector<T>& values) {
    nlohmann::ordered_json json = nlohmann::ordered_json::array();
    for (const T& value : values) json.push_back(JsonCodec<T>::write(value));
    return json;
  }
  static Result<std::vector<T>> read(const nlohmann::ordered_json& json, detail::JsonReadContext& context) {
    if (!json.is_array()) return fail(context.invalid_type(json, "a sequence"));
    std::vector<T> out;
    out.reserve(json.size());
    for (std::size_t i = 0; i < json.size(); ++i) {
      context.enter_element(i);
      Result<T> value = JsonCodec<T>::read(json[i], context);
      context.leave();
      if (!value) return fail(std::move(value.error()));
      out.push_back(std::move(*value));
    }
    return out;
  }
};

template <class T, class Compare, class Allocator>
struct JsonCodec<std::map<std::string, T, Compare, Allocator>> {
  using Map = std::map<std::string, T, Compare, Allocator>;
  static nlohmann::ordered_json write(const Map& values) {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    for (const auto& [key, value] : values) json.emplace(key, JsonCodec<T>::write(value));
    return json;
  }
  static Result<Map> read(const nlohmann::ordered_json& json, detail::JsonReadContext& context) {
    if (!json.is_object()) return fail(context.invalid_type(json, "a map"));
    Map out;
    std::size_t index = 0;
    for (auto it = json.begin(); it != json.end(); ++it, ++index) {
      context.enter_member(it.key(), index);
      Result<T> value = JsonCodec<T>::read(it.value(), context);
      context.leave();
      if (!value) return fail(std::move(value.error()));
      out.emplace(it.key(), std::move(*value));
    }
    return out;
  }
};

template <JsonRecord T>
struct JsonCodec<T> {
  static nlohmann::ordered_json write(const T& value) { return JsonRecordCodec<T>::write(value); }
  static Result<T> read(const nlohmann::ordered_json& json, detail::JsonReadContext& context) {
    return JsonRecordCodec<T>::read(json, context);
  }
};

namespace detail {

template <JsonRecord T>
std::string json_record_expected() {
  if constexpr (requires { T::json_name; }) {
    return "struct " + std::string(T::json_name);
  } else {
    return "a map";
  }
}

template <JsonRecord T>
constexpr bool json_record_denies_unknown() {
  if constexpr (requires { T::json_deny_unknown_fields; }) {
    return T::json_deny_unknown_fields;
  } else {
    return false;
  }
}

template <class T>
constexpr bool json_record_missing_uses_default() {
  if constexpr (requires { T::json_missing_uses_default; }) {
    return T::json_missing_uses_default;
  } else {
    return false;
  }
}

}  // namespace detail

template <JsonRecord T>
nlohmann::ordered_json JsonRecordCodec<T>::write(const T& value) {
  static_assert(detail::json_field_names_unique<T>(), "two fields of this record have the same JSON name");
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  detail::for_each_json_field<T>([&](const auto& field, std::size_t) {
    using Member = typename std::remove_cvref_t<decltype(field)>::member_type;
    json.emplace(std::string(field.name), JsonCodec<Member>::write(value.*field.member));
    return false;
  });
  return json;
}

template <JsonRecord T>
Result<T> JsonRecordCodec<T>::read(const nlohmann::ordered_json& json, detail::JsonReadContext& context) {
  static_assert(detail::json_field_names_unique<T>(), "two fields of this record have the same JSON name");
  if (!json.is_object()) return fail(context.invalid_type(json, detail::json_record_expected<T>()));
  T out{};
  std::array<bool, std::tuple_size_v<std::remove_cvref_t<decltype(T::json_fields)>>> seen{};
  std::optional<Error> error;
  std::size_t index = 0;
  for (auto it = json.begin(); it != json.end() && !error; ++it, ++index) {
    const bool known = detail::for_each_json_field<T>([&](const auto& field, std::size_t i) {
      if (field.name != it.key()) return false;
      using Member = typename std::remove_cvref_t<decltype(field)>::member_type;
      seen[i] = true;
      context.enter_member(it.key(), index);
      Result<Member> value = JsonCodec<Member>::read(it.value(), context);
      context.leave();
      if (value) {
        out.*field.member = std::move(*value);
      } else {
        error = std::move(value.error());
      }
      return true;
    });
    if (!known && detail::json_record_denies_unknown<T>()) {
      const std::vector<std::string_view> names = json_field_names<T>();
      error = context.unknown_field(it.key(), index, names);
    }
  }
  if (error) return fail(std::move(*error));
  detail::for_each_json_field<T>([&](const auto& field, std::size_t i) {
    using Member = typename std::remove_cvref_t<decltype(field)>::member_type;
    if (seen[i]) return false;
    if constexpr (detail::json_record_missing_uses_default<T>()) {
      return false;  // keeps the value the record's own initialiser gave it
    } else if constexpr (detail::kIsOptional<Member>) {
      out.*field.member = std::nullopt;
      return false;
    } else {
      error = context.missing_field(field.name);
      return true;
    }
  });
  if (error) return fail(std::move(*error));
  return out;
}

// The JSON form of value (a record or any other supported type).
template <class T>
nlohmann::ordered_json write_json(const T& value) {
  return JsonCodec<T>::write(value);
}

// Reads a T from a JSON value; errors name the member path.
template <class T>
[[nodiscard]] Result<T> read_json(const nlohmann::ordered_json& json) {
  detail::JsonReadContext context(nullptr);
  return JsonCodec<T>::read(json, context);
}

// Reads a T from a parsed document; errors name the member path and end with the position.
template <class T>
[[nodiscard]] Result<T> read_json(const JsonDocument& document) {
  detail::JsonReadContext context(&document);
  return JsonCodec<T>::read(document.value(), context);
}

// parse_json_strict, then read_json: the whole path from a request body to a record.
template <class T>
[[nodiscard]] Result<T> parse_json_as(std::string_view text) {
  Result<JsonDocument> document = parse_json_strict(text);
  if (!document) return fail(std::move(document.error()));
  return read_json<T>(*document);
}

}  // namespace glimmerbox::base
