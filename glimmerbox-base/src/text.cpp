#include "glimmerbox/base/text.h"

#include <cstring>

namespace glimmerbox::base {

std::string errno_text(int err) {
  char buffer[256];
  // GNU strerror_r: returns either the buffer or a static string.
  return strerror_r(err, buffer, sizeof buffer);
}

}  // namespace glimmerbox::base
