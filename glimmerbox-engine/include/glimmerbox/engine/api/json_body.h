#pragma once
// JSON request bodies: the content-type test, the size limit, the syntax check and the typed
// reading of a body into a plain record, with the refusals clients of the HTTP interface know.
//
// A record lists its fields once, in body_fields.h's form (body_field, body_name).
//
// Object form: members are matched by exact name, others skipped; after the last member the
// first missing field in declaration order is refused ("missing field `x`"), except that a
// field marked kBodyDefault keeps the member's initial value and a std::optional field stays
// empty. null reads as empty for std::optional fields and is refused elsewhere.
// Array form: elements fill the fields in declaration order. Too few: the first unfilled field
// without kBodyDefault is refused with "invalid length <its index>, expected struct
// <body_name> with <n> element(s)". Too many: a syntax fault, "trailing characters".
// A field may name its own reader (the time fields do); otherwise the value is read by kind:
// records of this header, std::optional, std::vector, and everything json.h reads.
//
// Refusals, in the order they are tested (decode_json_body):
//   415 "Expected request with `Content-Type: application/json`"
//   413 "Failed to buffer the request body: length limit exceeded"
//   400 "Failed to parse the request body as JSON: <parser message at line L column C>"
//   422 "Failed to deserialize the JSON body into the target type: [<path>: ]<message> at line
//       L column C"
// The body must start with one complete JSON value; what follows it is not examined.
//
// One deliberate difference from a lenient reader: the project's strict reader refuses a
// member name given twice in any object, so duplicate names are refused (422, "duplicate
// field") even inside maps and free-form values, where a lenient reader would keep the later
// value.
//
// Pure functions over values; safe from any thread.

#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "glimmerbox/base/error.h"
#include "glimmerbox/base/json.h"
#include "glimmerbox/engine/api/body_fields.h"

namespace glimmerbox::engine::api {

namespace detail {

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;
template <class T>
inline constexpr bool kIsVector = false;
template <class T>
inline constexpr bool kIsVector<std::vector<T>> = true;

template <BodyRecord T>
std::string body_expecting() {
  constexpr std::size_t n = std::tuple_size_v<std::remove_cvref_t<decltype(BodyTraits<T>::fields)>>;
  return "struct " + std::string(BodyTraits<T>::name) + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
}

template <BodyRecord T>
base::Result<T> read_body_record(const nlohmann::ordered_json& json, BodyReader& reader) {
  constexpr std::size_t kCount = std::tuple_size_v<std::remove_cvref_t<decltype(BodyTraits<T>::fields)>>;
  T out{};
  std::optional<base::Error> error;

  const auto read_into = [&](const auto& field, const nlohmann::ordered_json& value) {
    using Field = std::remove_cvref_t<decltype(field)>;
    using Member = typename Field::member_type;
    base::Result<Member> r = [&] {
      if constexpr (Field::by_kind) {
        return read_body_value<Member>(value, reader);
      } else {
        return field.reader(value, reader);
      }
    }();
    if (r) {
      out.*field.member = std::move(*r);
    } else {
      error = std::move(r.error());
    }
  };

  if (json.is_array()) {
    std::apply(
        [&](const auto&... fields) {
          std::size_t i = 0;
          ([&](const auto& field) {
            const std::size_t index = i++;
            if (error) return;
            if (index < json.size()) {
              reader.enter_element(index);
              read_into(field, json[index]);
              reader.leave();
            } else if ((field.flags & kBodyDefault) == 0) {
              error = reader.custom(json, base::json_invalid_length(index, body_expecting<T>()));
            }
          }(fields), ...);
        },
        BodyTraits<T>::fields);
    if (!error && json.size() > kCount) error = reader.trailing_characters(kCount);
    if (error) return base::fail(std::move(*error));
    return out;
  }

  if (!json.is_object()) {
    return base::fail(reader.context().invalid_type(json, "struct " + std::string(BodyTraits<T>::name)));
  }
  std::array<bool, kCount> seen{};
  std::size_t index = 0;
  for (auto it = json.begin(); it != json.end() && !error; ++it, ++index) {
    std::apply(
        [&](const auto&... fields) {
          std::size_t i = 0;
          (void)(([&](const auto& field) {
                   const std::size_t field_index = i++;
                   if (field.name != it.key()) return false;
                   seen[field_index] = true;
                   reader.enter_member(it.key(), index);
                   read_into(field, it.value());
                   reader.leave();
                   return true;
                 }(fields)) ||
                 ...);
        },
        BodyTraits<T>::fields);
  }
  if (error) return base::fail(std::move(*error));
  std::apply(
      [&](const auto&... fields) {
        std::size_t i = 0;
        ([&](const auto& field) {
          using Member = typename std::remove_cvref_t<decltype(field)>::member_type;
          const std::size_t field_index = i++;
          if (error || seen[field_index] || (field.flags & kBodyDefault) != 0) return;
          if (kIsOptional<Member> && (field.flags & kBodyRequired) == 0) return;
          error = reader.context().missing_field(field.name);
        }(fields), ...);
      },
      BodyTraits<T>::fields);
  if (error) return base::fail(std::move(*error));
  return out;
}

}  // namespace detail

template <class T>
base::Result<T> read_body_value(const nlohmann::ordered_json& json, BodyReader& reader) {
  if constexpr (BodyCustom<T>) {
    return T::read_body(json, reader);
  } else if constexpr (BodyRecord<T>) {
    return BodyRecordReader<T>::read(json, reader);
  } else if constexpr (detail::kIsOptional<T>) {
    if (json.is_null()) return T();
    base::Result<typename T::value_type> value = read_body_value<typename T::value_type>(json, reader);
    if (!value) return base::fail(std::move(value.error()));
    return T(std::move(*value));
  } else if constexpr (detail::kIsVector<T>) {
    if (!json.is_array()) return base::fail(reader.context().invalid_type(json, "a sequence"));
    T out;
    out.reserve(json.size());
    for (std::size_t i = 0; i < json.size(); ++i) {
      reader.enter_element(i);
      base::Result<typename T::value_type> value = read_body_value<typename T::value_type>(json[i], reader);
      reader.leave();
      if (!value) return base::fail(std::move(value.error()));
      out.push_back(std::move(*value));
    }
    return out;
  } else {
    return base::JsonCodec<T>::read(json, reader.context());
  }
}

template <BodyRecord T>
base::Result<T> BodyRecordReader<T>::read(const nlohmann::ordered_json& json, BodyReader& reader) {
  return detail::read_body_record<T>(json, reader);
}

// Syntax check of a body: one JSON value at its start (what follows is not examined). The
// 400 refusal on failure; a member name given twice is the 422 one.
[[nodiscard]] std::expected<base::JsonDocument, Rejection> parse_json_body(std::string_view body);

// The 422 or 400 refusal of a typed read that failed.
Rejection typed_read_rejection(const base::Error& error, bool syntax_fault);

// Reads a record from a parsed document (or from a JSON text read elsewhere); the error
// carries the detail only, without the refusal prefixes.
template <class T>
[[nodiscard]] base::Result<T> read_body_document(const base::JsonDocument& document, bool* syntax_fault = nullptr) {
  base::detail::JsonReadContext context(&document);
  BodyReader reader(&document, context);
  base::Result<T> value = read_body_value<T>(document.value(), reader);
  if (syntax_fault != nullptr) *syntax_fault = reader.syntax_fault();
  return value;
}

// The whole path from a request to a record: content type (nullopt when the header is
// missing), size, syntax, then the typed read.
template <class T>
[[nodiscard]] std::expected<T, Rejection> decode_json_body(std::optional<std::string_view> content_type,
                                                           std::string_view body) {
  if (!content_type || !is_json_content_type(*content_type)) {
    return std::unexpected(Rejection{415, "Expected request with `Content-Type: application/json`"});
  }
  if (body.size() > kMaxJsonBodyBytes) {
    return std::unexpected(Rejection{413, "Failed to buffer the request body: length limit exceeded"});
  }
  std::expected<base::JsonDocument, Rejection> document = parse_json_body(body);
  if (!document) return std::unexpected(std::move(document.error()));
  bool syntax_fault = false;
  base::Result<T> value = read_body_document<T>(*document, &syntax_fault);
  if (!value) return std::unexpected(typed_read_rejection(value.error(), syntax_fault));
  return std::move(*value);
}

}  // namespace glimmerbox::engine::api
