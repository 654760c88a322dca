#pragma once
// AT-SPI roles as control-type names ("Button", "Edit", "Document"), so that stored trees and
// the walker's text rules read the same whatever toolkit drew the window. Pure.

#include <atspi/atspi.h>

#include <string_view>

namespace glimmerbox::a11y::detail {

// `editable`: the element has ATSPI_STATE_EDITABLE (a text view that accepts input is an
// "Edit", a read-only one "Text").
std::string_view control_type_for_role(AtspiRole role, bool editable);

}  // namespace glimmerbox::a11y::detail
