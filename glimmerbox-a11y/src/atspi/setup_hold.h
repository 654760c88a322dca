#pragma once
// A seam for tests of callers beside a slow set-up of the accessibility connection.

#include <functional>

namespace glimmerbox::a11y::detail {

// Runs `hold` in every later set-up of the process's accessibility connection, at its start,
// while the set-up holds the service (as a slow bus or a busy main loop would); empty: none.
// Thread-safe.
void hold_setups_for_testing(std::function<void()> hold);

}  // namespace glimmerbox::a11y::detail
