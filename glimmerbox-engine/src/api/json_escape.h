#pragma once
// The body of a JSON string (without its quotes) as the answers and the API description write
// it: quotation mark, backslash and control characters below U+0020 escaped (the short forms
// where JSON has one, else lower-case \u00XX), every other byte copied. The caller has made
// sure the text is UTF-8.

#include <cstddef>
#include <string_view>

namespace glimmerbox::engine::api {

// Whether byte c must be escaped inside a JSON string.
constexpr bool json_needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// Out takes append(const char*, std::size_t) and += of a std::string_view and of a char
// (std::string, or a writer's own buffer).
template <class Out>
void append_json_escaped(Out& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!json_needs_escape(c)) continue;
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

}  // namespace glimmerbox::engine::api
