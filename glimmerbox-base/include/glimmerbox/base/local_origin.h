#pragma once
// Who may talk to our loopback servers (the engine's interface and the companion server): the
// Host and Origin rules that keep pages of other sites out while local programs, which send
// neither header or loopback ones, pass. Pure functions; any thread.

#include <optional>
#include <string_view>

namespace glimmerbox::base {

// "localhost", "127.x.y.z" or "[::1]", with or without a port; any letter case.
[[nodiscard]] bool is_loopback_host(std::string_view host);

// http(s)/ws(s) origins on a loopback host (any port), and origins of the app's page scheme.
[[nodiscard]] bool is_allowed_origin(std::string_view origin);

// Methods a browser may send to any site without asking first and that our routes never let
// change anything.
[[nodiscard]] bool is_read_method(std::string_view method);

// True when a browser says the request comes from a page we do not serve, from its Origin and
// Sec-Fetch-Site headers (absent: nullopt). Native clients send neither. An Origin we allow
// wins over "Sec-Fetch-Site: cross-site": the application's own pages (app://) and pages on
// another loopback name (localhost against 127.0.0.1) are other sites to the browser, yet
// theirs is exactly the origin we allow.
[[nodiscard]] bool is_foreign_page_request(std::optional<std::string_view> origin,
                                           std::optional<std::string_view> fetch_site);

}  // namespace glimmerbox::base
