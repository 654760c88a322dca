#include "glimmerbox/base/local_origin.h"

#include <string>

#include "glimmerbox/base/text.h"

namespace glimmerbox::base {
namespace {

// The page scheme of the desktop shell's embedded interface.
constexpr std::string_view kAppPageScheme = "app";

bool is_ipv4_loopback(std::string_view host) {
  // Dotted quad of decimal octets whose first is 127.
  int parts = 0;
  std::size_t i = 0;
  std::string first;
  while (i <= host.size()) {
    const auto dot = host.find('.', i);
    const std::string_view part = host.substr(i, dot == std::string_view::npos ? std::string_view::npos : dot - i);
    if (part.empty() || part.size() > 3) return false;
    int value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255) return false;
    if (parts == 0) first = std::string(part);
    ++parts;
    if (dot == std::string_view::npos) break;
    i = dot + 1;
  }
  return parts == 4 && first == "127";
}

// Host without its port; IPv6 literals keep their brackets.
std::string_view strip_port(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return host;
    const std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return std::string_view();
    return host.substr(0, close + 1);
  }
  const auto colon = host.find(':');
  if (colon == std::string_view::npos) return host;
  for (char c : host.substr(colon + 1)) {
    if (c < '0' || c > '9') return std::string_view();
  }
  return host.substr(0, colon);
}

}  // namespace

bool is_loopback_host(std::string_view host) {
  const std::string name = ascii_lower(strip_port(host));
  if (name.empty()) return false;
  return name == "localhost" || name == "[::1]" || is_ipv4_loopback(name);
}

bool is_allowed_origin(std::string_view origin) {
  const auto sep = origin.find("://");
  if (sep == std::string_view::npos) return false;
  const std::string scheme = ascii_lower(origin.substr(0, sep));
  const std::string_view authority = origin.substr(sep + 3);
  if (authority.empty() || authority.find('/') != std::string_view::npos ||
      authority.find('@') != std::string_view::npos) {
    return false;
  }
  if (scheme == kAppPageScheme) return true;
  if (scheme != "http" && scheme != "https" && scheme != "ws" && scheme != "wss") return false;
  return is_loopback_host(authority);
}

bool is_read_method(std::string_view method) { return method == "GET" || method == "HEAD" || method == "OPTIONS"; }

bool is_foreign_page_request(std::optional<std::string_view> origin, std::optional<std::string_view> fetch_site) {
  if (origin) return !is_allowed_origin(*origin);
  return fetch_site && ascii_lower(*fetch_site) == "cross-site";
}

}  // namespace glimmerbox::base
