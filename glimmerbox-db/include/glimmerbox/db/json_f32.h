#pragma once
// 32-bit floats in JSON.
//
// A JSON value holds its numbers as 64-bit doubles, so a float put there as it is widens:
// 0.1f becomes 0.10000000149011612 and prints with all those digits. Records whose fields are
// 32-bit floats (text positions and their bounds, keyword-search hits) print each such field
// as the shortest decimal that reads back as the same float ("0.1"), by storing the double
// nearest to that decimal instead. The keyword search writes its hits in the widened form;
// widen_f32_numbers turns one form into the other.
//
// Pure functions; safe from any thread.

#include <type_traits>

#include "glimmerbox/base/json.h"

namespace glimmerbox::db {

// The double that prints as value's shortest round-trip decimal (0.1f gives 0.1). Not-finite
// values are returned as they are (JSON writes them as null).
double f32_json_number(float value);

// Every floating-point number in json, read back as a float and widened to double again (0.1
// becomes 0.10000000149011612). Meant for values whose floating-point numbers all came from
// 32-bit floats, such as the JSON of SearchMatch and SearchMatchGroup; integers are untouched.
nlohmann::ordered_json widen_f32_numbers(nlohmann::ordered_json json);

namespace detail {

// The record writer of json.h, except that float members are written with f32_json_number.
template <base::JsonRecord T>
nlohmann::ordered_json write_record_f32(const T& value) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  base::detail::for_each_json_field<T>([&](const auto& field, std::size_t) {
    using Member = typename std::remove_cvref_t<decltype(field)>::member_type;
    if constexpr (std::is_same_v<Member, float>) {
      json.emplace(std::string(field.name), f32_json_number(value.*field.member));
    } else {
      json.emplace(std::string(field.name), base::JsonCodec<Member>::write(value.*field.member));
    }
    return false;
  });
  return json;
}

}  // namespace detail
}  // namespace glimmerbox::db
