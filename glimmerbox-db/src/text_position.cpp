#include "glimmerbox/db/text_position.h"

#include "glimmerbox/base/json.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <system_error>

namespace glimmerbox::db {

using nlohmann::ordered_json;

namespace {

// ---- UTF-8

// One code point of UTF-8 text, or one byte that does not start a well-formed sequence
// (valid == false; such bytes are passed through untouched).
struct CodePoint {
  char32_t value = 0;
  std::size_t offset = 0;  // byte offset in the text
  std::size_t length = 1;  // bytes
  bool valid = true;
};

bool continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Decodes at offset by RFC 3629: no overlong forms, no surrogates, nothing above U+10FFFF.
CodePoint decode_at(std::string_view text, std::size_t offset) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[offset + i]); };
  const std::size_t left = text.size() - offset;
  const unsigned char lead = byte(0);
  CodePoint out{lead, offset, 1, true};
  if (lead < 0x80) return out;
  std::size_t length = 0;
  char32_t value = 0;
  unsigned char min_second = 0x80;
  unsigned char max_second = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
    if (lead == 0xE0) min_second = 0xA0;
    if (lead == 0xED) max_second = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
    if (lead == 0xF0) min_second = 0x90;
    if (lead == 0xF4) max_second = 0x8F;
  }
  if (length == 0 || left < length || byte(1) < min_second || byte(1) > max_second) {
    out.valid = false;
    return out;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (!continuation(byte(i))) {
      out.valid = false;
      return out;
    }
    value = (value << 6) | (byte(i) & 0x3F);
  }
  out.value = value;
  out.length = length;
  return out;
}

std::vector<CodePoint> decode(std::string_view text) {
  std::vector<CodePoint> out;
  out.reserve(text.size());
  for (std::size_t offset = 0; offset < text.size();) {
    out.push_back(decode_at(text, offset));
    offset += out.back().length;
  }
  return out;
}

void encode(char32_t value, std::string& out) {
  if (value < 0x80) {
    out += static_cast<char>(value);
  } else if (value < 0x800) {
    out += static_cast<char>(0xC0 | (value >> 6));
    out += static_cast<char>(0x80 | (value & 0x3F));
  } else if (value < 0x10000) {
    out += static_cast<char>(0xE0 | (value >> 12));
    out += static_cast<char>(0x80 | ((value >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (value & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (value >> 18));
    out += static_cast<char>(0x80 | ((value >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((value >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (value & 0x3F));
  }
}

// ---- Unicode properties

// The White_Space property (Unicode 15), the set Unicode-aware white-space tests use.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The simple case mappings come from the C library's C.UTF-8 tables, which cover all of
// Unicode; created once, never freed. Without that locale only ASCII is mapped.
locale_t unicode_ctype() {
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return locale;
}

char32_t simple_lower(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
  const locale_t locale = unicode_ctype();
  if (locale == static_cast<locale_t>(nullptr)) return c;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), locale));
}

// A letter that has case: it changes under lower- or upper-casing.
bool is_cased(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  const locale_t locale = unicode_ctype();
  if (locale == static_cast<locale_t>(nullptr)) return false;
  const auto w = static_cast<wint_t>(c);
  return towlower_l(w, locale) != w || towupper_l(w, locale) != w;
}

// The characters the final-sigma rule looks through: apostrophes, word-internal punctuation
// and combining marks (the common part of the Case_Ignorable property).
bool is_case_ignorable(char32_t c) {
  switch (c) {
    case 0x27: case 0x2E: case 0x3A: case 0x5E: case 0x60: case 0xA8: case 0xAD: case 0xAF:
    case 0xB4: case 0xB7: case 0xB8: case 0x2018: case 0x2019: case 0x2024: case 0x2027:
      return true;
    default:
      break;
  }
  return (c >= 0x0300 && c <= 0x036F) || (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF) ||
         (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xFE20 && c <= 0xFE2F);
}

// Final_Sigma: a cased letter before (through case-ignorables), none after.
bool is_final_sigma(const std::vector<CodePoint>& points, std::size_t index) {
  const auto cased_through_ignorables = [&](auto begin, auto end) {
    for (auto it = begin; it != end; ++it) {
      if (!it->valid) return false;
      if (is_case_ignorable(it->value)) continue;
      return is_cased(it->value);
    }
    return false;
  };
  const auto here = points.begin() + static_cast<std::ptrdiff_t>(index);
  const bool before = cased_through_ignorables(std::make_reverse_iterator(here), points.rend());
  const bool after = cased_through_ignorables(here + 1, points.end());
  return before && !after;
}

// ---- Numbers

std::optional<float> json_f32(const ordered_json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  return static_cast<float>(it->get<double>());
}

}  // namespace

float ocr_number_f32(std::string_view text) {
  if (text.size() > 1 && text[0] == '+' && text[1] != '-' && text[1] != '+') text.remove_prefix(1);
  float value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end || !std::isfinite(value)) return 0;
  return value;
}

std::string lowercase_text(std::string_view text) {
  const std::vector<CodePoint> points = decode(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < points.size(); ++i) {
    const CodePoint& point = points[i];
    if (!point.valid) {
      out.append(text.substr(point.offset, point.length));
    } else if (point.value == 0x0130) {  // İ: i and COMBINING DOT ABOVE, keeping the dot
      encode(0x69, out);
      encode(0x0307, out);
    } else if (point.value == 0x03A3) {  // Σ
      encode(is_final_sigma(points, i) ? 0x03C2 : 0x03C3, out);
    } else {
      encode(simple_lower(point.value), out);
    }
  }
  return out;
}

std::vector<std::string> split_white_space(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  bool in_word = false;
  for (const CodePoint& point : decode(text)) {
    const bool space = point.valid && is_white_space(point.value);
    if (space && in_word) {
      out.emplace_back(text.substr(start, point.offset - start));
      in_word = false;
    } else if (!space && !in_word) {
      start = point.offset;
      in_word = true;
    }
  }
  if (in_word) out.emplace_back(text.substr(start));
  return out;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (const CodePoint& point : decode(text)) {
    if (point.valid && is_white_space(point.value)) continue;
    begin = std::min(begin, point.offset);
    end = point.offset + point.length;
  }
  return begin < end ? text.substr(begin, end - begin) : std::string_view();
}

std::optional<TextPosition> text_position_from_ocr_word(const OcrTextBlock& word) {
  if (trim_white_space(word.text).empty()) return std::nullopt;
  const float confidence = ocr_number_f32(word.conf);
  if (confidence < 0) return std::nullopt;
  const TextBounds bounds{ocr_number_f32(word.left), ocr_number_f32(word.top),
                          ocr_number_f32(word.width), ocr_number_f32(word.height)};
  if (bounds.width <= 0 || bounds.height <= 0) return std::nullopt;
  return TextPosition{word.text, confidence, bounds};
}

std::optional<TextPosition> text_position_from_ax_node(const ordered_json& node, std::string_view query_lower,
                                                       std::span<const std::string> words) {
  if (!node.is_object()) return std::nullopt;
  const auto text_it = node.find("text");
  if (text_it == node.end() || !text_it->is_string()) return std::nullopt;
  const std::string& text = text_it->get_ref<const std::string&>();
  if (trim_white_space(text).empty()) return std::nullopt;

  const std::string lower = lowercase_text(text);
  const bool matches = lower.contains(query_lower) ||
                       std::any_of(words.begin(), words.end(), [&](const std::string& w) { return lower.contains(w); });
  if (!matches) return std::nullopt;

  const auto bounds_it = node.find("bounds");
  if (bounds_it == node.end() || !bounds_it->is_object()) return std::nullopt;
  const std::optional<float> left = json_f32(*bounds_it, "left");
  const std::optional<float> top = json_f32(*bounds_it, "top");
  const std::optional<float> width = json_f32(*bounds_it, "width");
  const std::optional<float> height = json_f32(*bounds_it, "height");
  if (!left || !top || !width || !height) return std::nullopt;
  // Boxes this thin are artefacts of the tree (collapsed or off-screen nodes), not text.
  if (!(*width > 0.001F) || !(*height > 0.001F)) return std::nullopt;
  return TextPosition{text, 1.0F, TextBounds{*left, *top, *width, *height}};
}

std::vector<TextPosition> find_text_positions_in_ax_tree(std::string_view tree_json, std::string_view search_text) {
  const ordered_json tree = ordered_json::parse(tree_json.begin(), tree_json.end(), nullptr,
                                                /*allow_exceptions=*/false);
  if (!tree.is_array()) return {};
  const std::string query_lower = lowercase_text(search_text);
  const std::vector<std::string> words = split_white_space(query_lower);

  std::vector<TextPosition> positions;
  for (const ordered_json& node : tree) {
    if (std::optional<TextPosition> position = text_position_from_ax_node(node, query_lower, words)) {
      positions.push_back(std::move(*position));
    }
  }
  // Largest box first; then a text repeated by neighbouring nodes (a label and the control
  // that repeats it) is kept once, in its largest box.
  std::stable_sort(positions.begin(), positions.end(), [](const TextPosition& a, const TextPosition& b) {
    return a.bounds.width * a.bounds.height > b.bounds.width * b.bounds.height;
  });
  positions.erase(std::unique(positions.begin(), positions.end(),
                              [](const TextPosition& a, const TextPosition& b) { return a.text == b.text; }),
                  positions.end());
  return positions;
}

}  // namespace glimmerbox::db
