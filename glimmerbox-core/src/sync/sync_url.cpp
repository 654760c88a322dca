#include "sync_url.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "glimmerbox/base/text.h"

namespace glimmerbox::core::sync {

namespace {

std::optional<std::array<std::uint8_t, 4>> ipv4_of(const std::string& host) {
  in_addr address{};
  if (inet_pton(AF_INET, host.c_str(), &address) != 1) return std::nullopt;
  std::array<std::uint8_t, 4> bytes{};
  const auto* raw = reinterpret_cast<const std::uint8_t*>(&address.s_addr);
  for (std::size_t i = 0; i < 4; ++i) bytes[i] = raw[i];
  return bytes;
}

std::optional<std::array<std::uint8_t, 16>> ipv6_of(const std::string& host) {
  in6_addr address{};
  if (inet_pton(AF_INET6, host.c_str(), &address) != 1) return std::nullopt;
  std::array<std::uint8_t, 16> bytes{};
  for (std::size_t i = 0; i < 16; ++i) bytes[i] = address.s6_addr[i];
  return bytes;
}

// The IPv4 address inside an IPv4-mapped IPv6 one (::ffff:a.b.c.d).
std::optional<std::array<std::uint8_t, 4>> mapped_ipv4(const std::array<std::uint8_t, 16>& v6) {
  for (std::size_t i = 0; i < 10; ++i) {
    if (v6[i] != 0) return std::nullopt;
  }
  if (v6[10] != 0xff || v6[11] != 0xff) return std::nullopt;
  return std::array<std::uint8_t, 4>{v6[12], v6[13], v6[14], v6[15]};
}

bool v4_loopback(const std::array<std::uint8_t, 4>& a) { return a[0] == 127; }

bool v4_private(const std::array<std::uint8_t, 4>& a) {
  return a[0] == 10 || a[0] == 0 || (a[0] == 172 && (a[1] & 0xf0) == 16) || (a[0] == 192 && a[1] == 168) ||
         (a[0] == 169 && a[1] == 254) || (a[0] == 100 && (a[1] & 0xc0) == 64) || a[0] >= 224;
}

}  // namespace

std::optional<ParsedUrl> parse_url(std::string_view url) {
  const std::size_t colon = url.find("://");
  if (colon == std::string_view::npos) return std::nullopt;
  ParsedUrl parsed;
  parsed.scheme = base::ascii_lower(url.substr(0, colon));
  if (parsed.scheme != "http" && parsed.scheme != "https") return std::nullopt;
  std::string_view rest = url.substr(colon + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  std::string_view host;
  if (rest.starts_with('[')) {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = rest.substr(1, close - 1);
    const std::string_view after = rest.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return std::nullopt;
  } else {
    host = rest.substr(0, rest.find(':'));
  }
  if (host.empty()) return std::nullopt;
  for (char c : host) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == '\\' || c == '%') return std::nullopt;
  }
  parsed.host = base::ascii_lower(host);
  if (parsed.host.ends_with('.')) parsed.host.pop_back();
  return parsed;
}

bool host_is_loopback(std::string_view host) {
  const std::string text(host);
  if (text == "localhost" || text.ends_with(".localhost")) return true;
  if (auto v4 = ipv4_of(text)) return v4_loopback(*v4);
  if (auto v6 = ipv6_of(text)) {
    static constexpr std::array<std::uint8_t, 16> kLoopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (*v6 == kLoopback) return true;
    if (auto mapped = mapped_ipv4(*v6)) return v4_loopback(*mapped);
  }
  return false;
}

bool host_is_private(std::string_view host) {
  const std::string text(host);
  if (auto v4 = ipv4_of(text)) return v4_private(*v4);
  if (auto v6 = ipv6_of(text)) {
    if (auto mapped = mapped_ipv4(*v6)) return v4_private(*mapped) || v4_loopback(*mapped);
    const bool unspecified = std::all_of(v6->begin(), v6->end(), [](std::uint8_t b) { return b == 0; });
    return unspecified || ((*v6)[0] & 0xfe) == 0xfc || ((*v6)[0] == 0xfe && ((*v6)[1] & 0xc0) == 0x80) ||
           (*v6)[0] == 0xff;
  }
  return false;
}

}  // namespace glimmerbox::core::sync
