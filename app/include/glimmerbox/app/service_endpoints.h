#pragma once
// Addresses of the maker's services the application talks to. None is fixed in the program:
// each is a setting, read at start-up from the environment, with a default chosen when the
// program is built (CMake cache variables of the same names), empty unless the build names one.
//
//   GLIMMERBOX_UPDATE_ENDPOINT  the update check: an https URL template in which {{target}},
//                               {{arch}} and {{current_version}} are filled in
//   GLIMMERBOX_CRASH_DSN        the crash-report service (crash_reports.h); empty: no reports
//   GLIMMERBOX_API_HOST         the product's API host name
//
// A variable that is set, even to an empty value, replaces the build's default, so a user can
// turn off a service the build names.

#include <string>
#include <string_view>

#include "glimmerbox/base/error.h"

namespace glimmerbox::app {

struct ServiceEndpoints {
  std::string update_endpoint;
  std::string crash_dsn;
  std::string api_host;

  // The build's defaults, each replaced by its environment variable when that is set.
  [[nodiscard]] static ServiceEndpoints from_environment();
};

// A setting of the build: the environment variable `variable` when it is set (even to an empty
// value), else `build_default`.
[[nodiscard]] std::string service_setting(const char* variable, std::string_view build_default);

// Whether a service address may carry the user's data: https, or http to a loopback host
// (localhost, 127.x.x.x, [::1]) that never leaves the machine.
[[nodiscard]] bool secure_or_loopback(std::string_view url);

// The update check's address for `version`: "{{target}}" becomes "linux", "{{arch}}" "x86_64"
// and "{{current_version}}" the version. Fails when the endpoint is empty ("updates are not
// configured") or is not an https address (http only for a loopback host).
[[nodiscard]] base::Result<std::string> update_check_url(std::string_view endpoint, std::string_view version);

}  // namespace glimmerbox::app
