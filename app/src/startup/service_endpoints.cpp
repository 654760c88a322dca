#include "glimmerbox/app/service_endpoints.h"

#include <algorithm>
#include <cstdlib>

// Set for this unit by app/CMakeLists.txt from the cache variables of the same names.
#ifndef GLIMMERBOX_DEFAULT_UPDATE_ENDPOINT
#define GLIMMERBOX_DEFAULT_UPDATE_ENDPOINT ""
#endif
#ifndef GLIMMERBOX_DEFAULT_CRASH_DSN
#define GLIMMERBOX_DEFAULT_CRASH_DSN ""
#endif
#ifndef GLIMMERBOX_DEFAULT_API_HOST
#define GLIMMERBOX_DEFAULT_API_HOST ""
#endif

namespace glimmerbox::app {
namespace {

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

std::string service_setting(const char* variable, std::string_view build_default) {
  const char* value = std::getenv(variable);
  return value != nullptr ? std::string(value) : std::string(build_default);
}

bool secure_or_loopback(std::string_view url) {
  if (url.starts_with("https://")) return url.size() > 8;
  if (!url.starts_with("http://")) return false;
  std::string_view host = url.substr(7);
  host = host.substr(0, host.find_first_of("/?#"));
  if (host.find('@') != std::string_view::npos) return false;  // credentials could hide the real host
  host = host.starts_with('[') ? host.substr(0, host.find(']') + 1) : host.substr(0, host.find(':'));
  if (host == "localhost" || host == "[::1]") return true;
  // 127.a.b.c, digits only: "127.0.0.1.example.com" is somebody else's host.
  if (!host.starts_with("127.") || std::count(host.begin(), host.end(), '.') != 3) return false;
  return std::all_of(host.begin(), host.end(), [](char c) { return c == '.' || (c >= '0' && c <= '9'); }) &&
         host.find("..") == std::string_view::npos && !host.ends_with('.');
}

ServiceEndpoints ServiceEndpoints::from_environment() {
  return ServiceEndpoints{
      .update_endpoint = service_setting("GLIMMERBOX_UPDATE_ENDPOINT", GLIMMERBOX_DEFAULT_UPDATE_ENDPOINT),
      .crash_dsn = service_setting("GLIMMERBOX_CRASH_DSN", GLIMMERBOX_DEFAULT_CRASH_DSN),
      .api_host = service_setting("GLIMMERBOX_API_HOST", GLIMMERBOX_DEFAULT_API_HOST),
  };
}

base::Result<std::string> update_check_url(std::string_view endpoint, std::string_view version) {
  if (endpoint.empty()) return base::fail(base::ErrorCode::kUnavailable, "updates are not configured");
  if (!secure_or_loopback(endpoint)) {
    return base::fail(base::ErrorCode::kInvalidInput,
                      "the update endpoint must be an https address: " + std::string(endpoint));
  }
  std::string url = replace_all(std::string(endpoint), "{{target}}", "linux");
  url = replace_all(std::move(url), "{{arch}}", "x86_64");
  return replace_all(std::move(url), "{{current_version}}", version);
}

}  // namespace glimmerbox::app
