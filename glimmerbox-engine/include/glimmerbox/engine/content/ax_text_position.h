#pragma once
// Text positions of the frame text route for frames whose text came from the accessibility
// tree: each stored node that carries visible text in a real box becomes one position.
//
// Pure; safe from any thread.

#include <optional>

#include "glimmerbox/base/json_fields.h"
#include "glimmerbox/db/text_position.h"

namespace glimmerbox::engine::content {

// The position of one node of a stored accessibility tree, or none when the node is not an
// object, its "text" is missing, not a string or only white space, or its "bounds" object lacks
// a numeric left, top, width or height, or has a width or height (as 32-bit floats) not above 0.
// Unlike the keyword search, any box wider and taller than 0 counts, and left and top may be
// negative (a monitor left of or above the main one). The text is kept untrimmed; confidence
// is 1.
std::optional<db::TextPosition> text_position_from_accessibility_node(const nlohmann::ordered_json& node);

}  // namespace glimmerbox::engine::content
