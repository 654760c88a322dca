#pragma once
// The tests' name for the foundation's ScopedEnv: an environment variable set (or unset) for
// the life of the object. Not thread-safe: use it where no other thread of the test reads the
// variable at the same time.

#include "glimmerbox/base/scoped_env.h"

namespace glimmerbox::test {

using ScopedEnv = base::ScopedEnv;

}  // namespace glimmerbox::test
