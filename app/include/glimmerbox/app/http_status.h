#pragma once
// An HTTP status as messages show it: "404 Not Found", "500 Internal Server Error", and
// "<n> <unknown status code>" for a number without a standard reason phrase.

#include <string>

namespace glimmerbox::app {

[[nodiscard]] std::string http_status_text(int status);

}  // namespace glimmerbox::app
