#pragma once
// A Language in JSON (settings, request bodies): one string, its lower-case name. Reading takes
// whatever Language::from_str takes (a name or a code, any letter case); anything else fails
// with "unknown language: <text>". Kept apart from language.h so that users of the table alone
// do not compile the JSON library.

#include <string>

#include "glimmerbox/base/json.h"
#include "glimmerbox/core/language.h"

namespace glimmerbox::base {

template <>
struct JsonCodec<glimmerbox::core::Language> {
  static nlohmann::ordered_json write(glimmerbox::core::Language value) { return std::string(value.name()); }
  static Result<glimmerbox::core::Language> read(const nlohmann::ordered_json& json,
                                                 detail::JsonReadContext& context) {
    const auto* text = json.get_ptr<const std::string*>();
    if (text == nullptr) return fail(context.invalid_type(json, "a language name"));
    return glimmerbox::core::Language::from_str(*text);
  }
};

}  // namespace glimmerbox::base
