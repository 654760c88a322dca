#pragma once
// Waiting for the first of several events: each wait is a coroutine; when one of them ends,
// the others are cancelled (at their current suspension point) and awaited, so nothing they
// hold outlives the call.

#include <vector>

#include "glimmerbox/base/task.h"

namespace glimmerbox::engine::capture {

// Runs `waits` together on the caller's executor until the first ends. Rethrows the exception
// the first one ended with: when the caller is cancelled, every wait ends with
// operation_aborted, and so does the call. An empty list returns at once.
base::Task<void> first_of(std::vector<base::Task<void>> waits);

}  // namespace glimmerbox::engine::capture
