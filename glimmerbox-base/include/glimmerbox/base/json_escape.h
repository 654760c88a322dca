#pragma once
// The body of a JSON string (without its quotes) as the engine's answers, the API description
// and the agent relay write it, which is also how nlohmann::json dumps a string: quotation
// mark, backslash and control characters below U+0020 escaped (the short forms where JSON has
// one, else lower-case \u00XX), every other byte copied. The caller has made sure the text is
// UTF-8.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace glimmerbox::base {

// Whether byte c must be escaped inside a JSON string.
constexpr bool json_needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// The index of the first byte at or after `from` that must be escaped, or text.size(). Long
// strings (agent output, run logs) are mostly plain, so eight bytes are tested at a time: a
// word holds such a byte exactly when one of its bytes is below 0x20 or equal to '"' or '\\'
// (the borrow tests below flag a byte only at or above a true hit, so "any flag" is exact).
inline std::size_t next_json_escape(std::string_view text, std::size_t from) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  std::size_t at = from;
  while (at + 8 <= text.size()) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + at, sizeof word);
    const std::uint64_t quote = word ^ (kOnes * '"');
    const std::uint64_t backslash = word ^ (kOnes * '\\');
    const std::uint64_t hit = (((word - kOnes * 0x20) & ~word) | ((quote - kOnes) & ~quote) |
                               ((backslash - kOnes) & ~backslash)) &
                              kHighs;
    if (hit != 0) break;
    at += 8;
  }
  while (at < text.size() && !json_needs_escape(static_cast<unsigned char>(text[at]))) ++at;
  return at;
}

// Out takes append(const char*, std::size_t) and += of a std::string_view and of a char
// (std::string, or a writer's own buffer).
template <class Out>
void append_json_escaped(Out& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = next_json_escape(text, 0); i < text.size(); i = next_json_escape(text, i + 1)) {
    const auto c = static_cast<unsigned char>(text[i]);
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += std::string_view("\\\""); break;
      case '\\': out += std::string_view("\\\\"); break;
      case '\n': out += std::string_view("\\n"); break;
      case '\r': out += std::string_view("\\r"); break;
      case '\t': out += std::string_view("\\t"); break;
      case '\b': out += std::string_view("\\b"); break;
      case '\f': out += std::string_view("\\f"); break;
      default:
        out += std::string_view("\\u00");
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(text.data() + run, text.size() - run);
}

}  // namespace glimmerbox::base
