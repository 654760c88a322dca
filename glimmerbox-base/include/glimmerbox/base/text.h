#pragma once
// Small text helpers that many files need with the same meaning: ASCII white space, trimming,
// ASCII lower case, and the text of an errno value.

#include <string>
#include <string_view>

namespace glimmerbox::base {

// The bytes `isspace` matches in the "C" locale. Locale-free, so a process that set a locale
// (GTK does) still trims and splits the same way.
inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";

[[nodiscard]] constexpr bool is_ascii_space(char c) noexcept { return kAsciiSpace.find(c) != std::string_view::npos; }

// `text` without leading and trailing bytes of `chars` (ASCII white space unless given).
[[nodiscard]] constexpr std::string_view trim(std::string_view text, std::string_view chars = kAsciiSpace) noexcept {
  const auto first = text.find_first_not_of(chars);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(chars) - first + 1);
}

[[nodiscard]] constexpr char ascii_lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Only A-Z change; other bytes, UTF-8 sequences included, stay as they are.
[[nodiscard]] inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// The system's message for an errno value ("No such file or directory").
[[nodiscard]] std::string errno_text(int err);

}  // namespace glimmerbox::base
