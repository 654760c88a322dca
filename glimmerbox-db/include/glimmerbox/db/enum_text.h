#pragma once
// Enumerations without data travel as one text per value: the same spelling in JSON, in query
// parameters and, for some, in stored columns. Each such enumeration describes its spellings
// once, in an EnumText specialisation beside it, and gets from here the name of a value, the
// exact reading of a text and its JSON form.
//
// Everything here is constexpr tables and pure functions: safe from any thread.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "glimmerbox/base/api_schema.h"
#include "glimmerbox/base/error.h"
#include "glimmerbox/base/json_fields.h"

namespace glimmerbox::db {

// Specialised for each enumeration written as text, with
//   static constexpr std::string_view type_name;             // "ContentType", for messages
//   static constexpr std::array<std::string_view, N> names;  // spelling of value i (0..N-1)
// and, only where reading accepts more than the written spellings,
//   static constexpr std::array<std::pair<std::string_view, E>, M> accepted;
// whose order is the order in which a refusal lists them.
template <class E>
struct EnumText;

template <class E>
concept TextEnum = std::is_enum_v<E> && requires {
  EnumText<E>::type_name;
  EnumText<E>::names;
};

// The spelling of a value.
template <TextEnum E>
constexpr std::string_view enum_name(E value) {
  return EnumText<E>::names[static_cast<std::size_t>(value)];
}

namespace detail {

template <TextEnum E>
constexpr bool has_accepted_list() {
  return requires { EnumText<E>::accepted; };
}

template <TextEnum E>
constexpr std::optional<E> find_enum(std::string_view text) {
  if constexpr (has_accepted_list<E>()) {
    for (const auto& [spelling, value] : EnumText<E>::accepted) {
      if (spelling == text) return value;
    }
  } else {
    for (std::size_t i = 0; i < EnumText<E>::names.size(); ++i) {
      if (EnumText<E>::names[i] == text) return static_cast<E>(i);
    }
  }
  return std::nullopt;
}

template <TextEnum E>
std::vector<std::string_view> accepted_spellings() {
  std::vector<std::string_view> out;
  if constexpr (has_accepted_list<E>()) {
    for (const auto& entry : EnumText<E>::accepted) out.push_back(entry.first);
  } else {
    out.assign(EnumText<E>::names.begin(), EnumText<E>::names.end());
  }
  return out;
}

}  // namespace detail

// Reads a spelling, compared exactly (case matters). Anything else fails with kInvalidInput
// and the reader's unknown-value wording: "unknown variant `Audio`, expected one of `All`,
// `all`, `ocr`, ...".
template <TextEnum E>
[[nodiscard]] base::Result<E> parse_enum(std::string_view text) {
  if (const std::optional<E> value = detail::find_enum<E>(text)) return *value;
  const std::vector<std::string_view> accepted = detail::accepted_spellings<E>();
  return base::fail(base::ErrorCode::kInvalidInput, base::json_unknown_variant(text, accepted));
}

}  // namespace glimmerbox::db

namespace glimmerbox::base {

// A text enumeration is one JSON string. Reading takes what parse_enum takes. The reading
// context offers no way yet to attach its member path to an unknown-variant error, so that
// error carries the wording alone. The JSON types are named through JsonTypesOf so that this
// header needs no JSON library: the bodies are compiled where an enumeration is written or
// read, in units that include json.h.
template <glimmerbox::db::TextEnum E>
struct JsonCodec<E> {
  using Json = typename detail::JsonTypesOf<E>::json;
  using Context = typename detail::JsonTypesOf<E>::context;
  static Json write(E value) { return Json(std::string(glimmerbox::db::enum_name(value))); }
  static Result<E> read(const Json& json, Context& context) {
    const auto* text = json.template get_ptr<const std::string*>();
    if (text == nullptr) {
      return fail(context.invalid_type(json, "enum " + std::string(glimmerbox::db::EnumText<E>::type_name)));
    }
    return glimmerbox::db::parse_enum<E>(*text);
  }
};

// In the API description a text enumeration is a component named by its type name, a string
// schema listing the written spellings in declaration order.
template <glimmerbox::db::TextEnum E>
struct ApiTypeName<E> {
  static constexpr std::string_view value = glimmerbox::db::EnumText<E>::type_name;
};

template <glimmerbox::db::TextEnum E>
struct ApiSchemaBuilder<E> {
  static ApiSchema build() { return ApiSchema::string_enum(glimmerbox::db::EnumText<E>::names); }
};

}  // namespace glimmerbox::base
