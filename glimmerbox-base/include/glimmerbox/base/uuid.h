#pragma once
// Random identifiers. Thread-safe.

#include <string>

namespace glimmerbox::base {

// A random (version 4, RFC 4122 variant) UUID in lower-case hyphenated form, from the kernel's
// random source.
std::string random_uuid_v4();

}  // namespace glimmerbox::base
