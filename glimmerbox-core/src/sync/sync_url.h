#pragma once
// The scheme and host of a URL, and what kind of address the host is, for the checks of the
// sync client. Literal addresses only: a name is judged by its text (localhost and *.localhost
// are loopback), not by what it resolves to.

#include <optional>
#include <string>
#include <string_view>

namespace glimmerbox::core::sync {

struct ParsedUrl {
  std::string scheme;  // lower-cased: "http" or "https"
  std::string host;    // lower-cased, an IPv6 literal without its brackets
};

// Empty unless the text is an http or https URL with a host.
[[nodiscard]] std::optional<ParsedUrl> parse_url(std::string_view url);

// localhost, *.localhost, 127.0.0.0/8, ::1, and IPv4-mapped loopback.
[[nodiscard]] bool host_is_loopback(std::string_view host);
// Private, link-local, unspecified and shared (carrier-grade) ranges of IPv4 and IPv6.
[[nodiscard]] bool host_is_private(std::string_view host);

}  // namespace glimmerbox::core::sync
