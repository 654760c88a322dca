#pragma once
// X keysyms as virtual-key codes (US layout numbering), the key numbers stored in `ui_events`
// and understood by key_to_char. Pure.

#include <cstdint>

namespace glimmerbox::a11y::detail {

// 0 for a keysym without a virtual-key code. Letters are given by their lower-case keysym
// (the base level of the key).
std::uint16_t virtual_key_for_keysym(unsigned long keysym);

}  // namespace glimmerbox::a11y::detail
