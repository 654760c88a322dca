#pragma once
// How the capture pipeline's debug lines print an optional text: Some("value") or None, the
// same form in every module's lines so that logs of one frame read alike.

#include <optional>
#include <string>

#include <fmt/format.h>

namespace glimmerbox::engine::capture {

inline std::string optional_debug(const std::optional<std::string>& value) {
  return value ? fmt::format("Some(\"{}\")", *value) : std::string("None");
}

}  // namespace glimmerbox::engine::capture
