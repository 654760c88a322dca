// The strict JSON reader and the message helpers.
//
// The reader is a recursive descent over the bytes, bounded to 127 levels of nesting, that
// builds the ordered_json value and, beside it, a tree of positions of the same shape (one
// node per value, children in document order), so that any value can later be located by a
// JSON pointer. nlohmann's own parser is not used: it neither refuses duplicate keys nor gives
// the positions and wording our clients expect (see json.h for the conventions).

#include "glimmerbox/base/json.h"

#include <locale.h>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <unordered_set>

namespace glimmerbox::base {

namespace detail {

struct JsonPositionNode {
  JsonPosition start;
  JsonPosition end;
  JsonPosition key_end;  // after the closing quote of the key, for object members
  std::vector<JsonPositionNode> children;  // elements, or members in document order
};

}  // namespace detail

namespace {

using detail::JsonPositionNode;
using nlohmann::ordered_json;

// The messages clients expect.
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
constexpr std::string_view kControlCharacter = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kLoneLeadingSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kUnexpectedEndOfHexEscape = "unexpected end of hex escape";
constexpr std::string_view kRecursionLimit = "recursion limit exceeded";

// Arrays and objects open at most 127 levels deep, as clients expect.
constexpr int kMaxDepth = 128;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (s.size() - i < length) return false;
    const auto second = static_cast<unsigned char>(s[i + 1]);
    if (second < low || second > high) return false;
    for (std::size_t k = 2; k < length; ++k) {
      const auto next = static_cast<unsigned char>(s[i + k]);
      if (next < 0x80 || next > 0xBF) return false;
    }
    i += length;
  }
  return true;
}

void append_utf8(std::string& out, std::uint32_t code_point) {
  if (code_point < 0x80) {
    out += static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    out += static_cast<char>(0xC0 | (code_point >> 6));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    out += static_cast<char>(0xE0 | (code_point >> 12));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code_point >> 18));
    out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  }
}

// strtod in the "C" locale whatever the process's locale says about the decimal point.
double c_locale_strtod(const std::string& text) {
  static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return ::strtod_l(text.c_str(), nullptr, c_locale);
}

// Reads one document; one Parser per parse, used by one thread. Each parse_* function returns
// false after storing the error; the position rules it follows are described in json.h. The
// reader is at i_, the index of the next byte to consume.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  bool parse_document(ordered_json& value, JsonPositionNode& node) {
    if (!parse_value(value, node)) return false;
    skip_blanks();
    if (!at_end()) return fail_after_peek(kTrailingCharacters);
    return true;
  }

  Error take_error() { return std::move(error_); }

 private:
  bool at_end() const { return i_ >= text_.size(); }
  char peek() const { return text_[i_]; }

  void skip_blanks() {
    while (!at_end() && (peek() == ' ' || peek() == '\n' || peek() == '\t' || peek() == '\r')) ++i_;
  }

  // Line and column after the first `index` bytes. Requests come almost always in increasing
  // order, so the scan resumes where the previous one stopped.
  JsonPosition position_at(std::size_t index) {
    if (index < scanned_) {
      scanned_ = 0;
      line_ = 1;
      line_start_ = 0;
    }
    for (; scanned_ < index; ++scanned_) {
      if (text_[scanned_] == '\n') {
        ++line_;
        line_start_ = scanned_ + 1;
      }
    }
    return {line_, index - line_start_};
  }

  bool fail_at(std::string_view message, std::size_t index) {
    error_ = Error(ErrorCode::kInvalidInput, json_at(message, position_at(index)));
    return false;
  }
  // After what was consumed.
  bool fail_here(std::string_view message) { return fail_at(message, i_); }
  // After consuming the byte that was only peeked at, if there is one.
  bool fail_after_peek(std::string_view message) { return fail_at(message, std::min(text_.size(), i_ + 1)); }

  bool parse_value(ordered_json& out, JsonPositionNode& node) {
    skip_blanks();
    if (at_end()) return fail_after_peek(kEofValue);
    node.start = position_at(i_);
    switch (peek()) {
      case 'n':
        ++i_;
        if (!parse_ident("ull")) return false;
        out = nullptr;
        break;
      case 't':
        ++i_;
        if (!parse_ident("rue")) return false;
        out = true;
        break;
      case 'f':
        ++i_;
        if (!parse_ident("alse")) return false;
        out = false;
        break;
      case '-':
        ++i_;
        if (!parse_number(i_ - 1, false, out)) return false;
        break;
      case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9':
        if (!parse_number(i_, true, out)) return false;
        break;
      case '"': {
        ++i_;
        std::string s;
        if (!parse_string(s)) return false;
        out = std::move(s);
        break;
      }
      case '[':
        if (--depth_left_ == 0) return fail_after_peek(kRecursionLimit);
        ++i_;
        if (!parse_array(out, node)) return false;
        ++depth_left_;
        break;
      case '{':
        if (--depth_left_ == 0) return fail_after_peek(kRecursionLimit);
        ++i_;
        if (!parse_object(out, node)) return false;
        ++depth_left_;
        break;
      default:
        return fail_after_peek(kExpectedValue);
    }
    node.end = position_at(i_);
    return true;
  }

  bool parse_ident(std::string_view rest) {
    for (const char expected : rest) {
      if (at_end()) return fail_here(kEofValue);
      if (text_[i_++] != expected) return fail_here(kExpectedIdent);
    }
    return true;
  }

  // start is the index of the number's first byte (its '-' if any); i_ is past the '-'.
  bool parse_number(std::size_t start, bool positive, ordered_json& out) {
    if (at_end()) return fail_here(kEofValue);
    const char first = text_[i_++];
    std::uint64_t significand = 0;
    bool is_float = false;
    bool nonzero = false;  // a non-zero digit appears before the exponent
    if (first == '0') {
      if (!at_end() && is_digit(peek())) return fail_after_peek(kInvalidNumber);
    } else if (first >= '1' && first <= '9') {
      significand = static_cast<std::uint64_t>(first - '0');
      nonzero = true;
      for (; !at_end() && is_digit(peek()); ++i_) {
        const auto digit = static_cast<std::uint64_t>(peek() - '0');
        if (!is_float && significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
          is_float = true;  // beyond 64 bits the value becomes a double
        }
        if (!is_float) significand = significand * 10 + digit;
      }
    } else {
      return fail_here(kInvalidNumber);
    }
    if (!at_end() && peek() == '.') {
      is_float = true;
      ++i_;
      std::size_t digits = 0;
      for (; !at_end() && is_digit(peek()); ++i_, ++digits) nonzero |= peek() != '0';
      if (digits == 0) return fail_after_peek(at_end() ? kEofValue : kInvalidNumber);
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      is_float = true;
      ++i_;
      bool positive_exponent = true;
      if (!at_end() && (peek() == '+' || peek() == '-')) positive_exponent = text_[i_++] == '+';
      if (at_end()) return fail_here(kEofValue);
      const char e = text_[i_++];
      if (!is_digit(e)) return fail_here(kInvalidNumber);
      // Clients expect "number out of range" exactly where a 32-bit exponent overflows, when the
      // result would be infinite rather than zero.
      std::int64_t exponent = e - '0';
      bool exponent_overflowed = false;
      while (!at_end() && is_digit(peek())) {
        const int digit = text_[i_++] - '0';
        if (!exponent_overflowed && exponent * 10 + digit > std::numeric_limits<std::int32_t>::max()) {
          exponent_overflowed = true;
          if (nonzero && positive_exponent) return fail_here(kNumberOutOfRange);
        }
        if (!exponent_overflowed) exponent = exponent * 10 + digit;
      }
    }

    if (is_float) {
      const double value = c_locale_strtod(std::string(text_.substr(start, i_ - start)));
      if (std::isinf(value)) return fail_here(kNumberOutOfRange);
      out = value;
    } else if (positive) {
      out = significand;
    } else if (significand == 0) {
      out = -0.0;  // an integer cannot hold the sign
    } else if (significand <= std::uint64_t{1} << 63) {
      out = static_cast<std::int64_t>(0 - significand);
    } else {
      out = -static_cast<double>(significand);
    }
    return true;
  }

  // After the opening quote; consumes the closing one.
  bool parse_string(std::string& out) {
    std::size_t segment = i_;
    while (true) {
      while (!at_end() && peek() != '"' && peek() != '\\' && static_cast<unsigned char>(peek()) >= 0x20) ++i_;
      if (at_end()) return fail_here(kEofString);
      if (peek() == '"') {
        out.append(text_.substr(segment, i_ - segment));
        ++i_;
        // Escapes only produce valid UTF-8, and never a continuation byte that could complete
        // a raw fragment, so checking the whole result checks the raw bytes.
        if (!valid_utf8(out)) return fail_here(kInvalidCodePoint);
        return true;
      }
      if (peek() == '\\') {
        out.append(text_.substr(segment, i_ - segment));
        ++i_;
        if (!parse_escape(out)) return false;
        segment = i_;
        continue;
      }
      ++i_;
      return fail_here(kControlCharacter);
    }
  }

  bool parse_escape(std::string& out) {
    if (at_end()) return fail_here(kEofString);
    switch (text_[i_++]) {
      case '"': out += '"'; return true;
      case '\\': out += '\\'; return true;
      case '/': out += '/'; return true;
      case 'b': out += '\b'; return true;
      case 'f': out += '\f'; return true;
      case 'n': out += '\n'; return true;
      case 'r': out += '\r'; return true;
      case 't': out += '\t'; return true;
      case 'u': return parse_unicode_escape(out);
      default: return fail_here(kInvalidEscape);
    }
  }

  // Four hex digits, consumed together.
  bool parse_hex4(std::uint32_t& out) {
    if (text_.size() - i_ < 4) {
      i_ = text_.size();
      return fail_here(kEofString);
    }
    out = 0;
    bool ok = true;
    for (int k = 0; k < 4; ++k) {
      const char c = text_[i_++];
      const int digit = is_digit(c)               ? c - '0'
                        : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                        : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                                 : -1;
      ok &= digit >= 0;
      out = out * 16 + static_cast<std::uint32_t>(digit < 0 ? 0 : digit);
    }
    return ok || fail_here(kInvalidEscape);
  }

  // After "\u". A UTF-16 surrogate pair must come as two escapes, leading then trailing.
  bool parse_unicode_escape(std::string& out) {
    std::uint32_t unit = 0;
    if (!parse_hex4(unit)) return false;
    if (unit >= 0xDC00 && unit <= 0xDFFF) return fail_here(kLoneLeadingSurrogate);
    if (unit < 0xD800 || unit > 0xDBFF) {
      append_utf8(out, unit);
      return true;
    }
    for (const char expected : {'\\', 'u'}) {
      if (at_end()) return fail_here(kEofString);
      if (text_[i_++] != expected) return fail_here(kUnexpectedEndOfHexEscape);
    }
    std::uint32_t trailing = 0;
    if (!parse_hex4(trailing)) return false;
    if (trailing < 0xDC00 || trailing > 0xDFFF) return fail_here(kLoneLeadingSurrogate);
    append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (trailing - 0xDC00));
    return true;
  }

  // After the '['; consumes the ']'.
  bool parse_array(ordered_json& out, JsonPositionNode& node) {
    out = ordered_json::array();
    for (bool first = true;; first = false) {
      skip_blanks();
      if (at_end()) return fail_after_peek(kEofList);
      if (peek() == ']') {
        ++i_;
        return true;
      }
      if (!first) {
        if (peek() != ',') return fail_after_peek(kExpectedListCommaOrEnd);
        ++i_;
        skip_blanks();
        if (at_end()) return fail_after_peek(kEofValue);
        if (peek() == ']') return fail_after_peek(kTrailingComma);
      }
      ordered_json element;
      if (!parse_value(element, node.children.emplace_back())) return false;
      out.push_back(std::move(element));
    }
  }

  // After the '{'; consumes the '}'.
  bool parse_object(ordered_json& out, JsonPositionNode& node) {
    out = ordered_json::object();
    std::unordered_set<std::string> keys;
    for (bool first = true;; first = false) {
      skip_blanks();
      if (at_end()) return fail_after_peek(kEofObject);
      if (peek() == '}') {
        ++i_;
        return true;
      }
      if (!first) {
        if (peek() != ',') return fail_after_peek(kExpectedObjectCommaOrEnd);
        ++i_;
        skip_blanks();
        if (at_end()) return fail_after_peek(kEofValue);
        if (peek() == '}') return fail_after_peek(kTrailingComma);
      }
      if (peek() != '"') return fail_after_peek(kKeyMustBeString);
      ++i_;
      std::string key;
      if (!parse_string(key)) return false;
      if (!keys.insert(key).second) return fail_here(json_duplicate_field(key));
      JsonPositionNode& child = node.children.emplace_back();
      child.key_end = position_at(i_);
      skip_blanks();
      if (at_end()) return fail_after_peek(kEofObject);
      if (peek() != ':') return fail_after_peek(kExpectedColon);
      ++i_;
      ordered_json value;
      if (!parse_value(value, child)) return false;
      out.emplace(std::move(key), std::move(value));
    }
  }

  std::string_view text_;
  std::size_t i_ = 0;
  int depth_left_ = kMaxDepth;
  Error error_;
  // State of position_at.
  std::size_t scanned_ = 0;
  std::size_t line_ = 1;
  std::size_t line_start_ = 0;
};

// The shortest round-trip rendering of a double, as the messages clients expect print it:
// plain decimals with at least one fractional digit for magnitudes from 1e-5 to
// below 1e16, otherwise "1.5e-7" / "1e300".
std::string format_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  std::string out = std::signbit(value) ? "-" : "";
  if (value == 0) return out + "0.0";
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(value), std::chars_format::scientific);
  const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  const std::size_t e = text.find('e');
  std::string digits;
  for (const char c : text.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(), exponent);
  // value = digits x 10^(point - length): `point` is where the decimal point goes in digits.
  const int length = static_cast<int>(digits.size());
  const int point = exponent + 1;
  if (point >= length && point <= 16) {
    out += digits + std::string(static_cast<std::size_t>(point - length), '0') + ".0";
  } else if (point > 0 && point <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  } else if (point > -5 && point <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (length == 1) {
    out += digits + "e" + std::to_string(point - 1);
  } else {
    out += digits.substr(0, 1) + "." + digits.substr(1) + "e" + std::to_string(point - 1);
  }
  return out;
}

// A string as the messages quote it: with \" \\ \n \r \t \0 and \u{..} for other
// control characters.
std::string debug_string(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F &&
                   static_cast<unsigned char>(s[i + 1]) >= 0x80) {
          // C1 control characters, U+0080 to U+009F.
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(s[i + 1]));
          ++i;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string one_of(std::span<const std::string_view> names) {
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

// Splits the next reference token off an RFC 6901 pointer and unescapes it; false when the
// token is malformed.
bool next_pointer_token(std::string_view& pointer, std::string& token) {
  // The caller has checked that pointer starts with '/'.
  pointer.remove_prefix(1);
  const std::size_t end = pointer.find('/');
  const std::string_view raw = pointer.substr(0, end);
  pointer = end == std::string_view::npos ? std::string_view() : pointer.substr(end);
  token.clear();
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '~') {
      token += raw[i];
    } else if (i + 1 < raw.size() && (raw[i + 1] == '0' || raw[i + 1] == '1')) {
      token += raw[i + 1] == '0' ? '~' : '/';
      ++i;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

// ---- JsonDocument

JsonDocument::JsonDocument(ordered_json value, std::unique_ptr<detail::JsonPositionNode> positions)
    : value_(std::move(value)), positions_(std::move(positions)) {}
JsonDocument::JsonDocument(JsonDocument&&) noexcept = default;
JsonDocument& JsonDocument::operator=(JsonDocument&&) noexcept = default;
JsonDocument::~JsonDocument() = default;

const detail::JsonPositionNode* JsonDocument::find(std::string_view pointer, bool* is_member) const {
  const ordered_json* value = &value_;
  const detail::JsonPositionNode* node = positions_.get();
  *is_member = false;
  std::string token;
  while (!pointer.empty()) {
    if (pointer.front() != '/' || !next_pointer_token(pointer, token)) return nullptr;
    std::size_t index = 0;
    if (value->is_object()) {
      const auto it = value->find(token);
      if (it == value->end()) return nullptr;
      index = static_cast<std::size_t>(std::distance(value->begin(), it));
      value = &it.value();
      *is_member = true;
    } else if (value->is_array()) {
      const bool digits_only = !token.empty() && token.find_first_not_of("0123456789") == std::string::npos;
      if (!digits_only || (token.size() > 1 && token[0] == '0')) return nullptr;
      const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), index);
      if (ec != std::errc() || index >= value->size()) return nullptr;
      value = &(*value)[index];
      *is_member = false;
    } else {
      return nullptr;
    }
    node = &node->children[index];
  }
  return node;
}

std::optional<JsonSpan> JsonDocument::position(std::string_view pointer) const {
  bool is_member = false;
  const detail::JsonPositionNode* node = find(pointer, &is_member);
  if (node == nullptr) return std::nullopt;
  return JsonSpan{node->start, node->end};
}

std::optional<JsonPosition> JsonDocument::key_position(std::string_view pointer) const {
  bool is_member = false;
  const detail::JsonPositionNode* node = find(pointer, &is_member);
  if (node == nullptr || !is_member) return std::nullopt;
  return node->key_end;
}

Result<JsonDocument> parse_json_strict(std::string_view text) {
  ordered_json value;
  auto positions = std::make_unique<detail::JsonPositionNode>();
  Parser parser(text);
  if (!parser.parse_document(value, *positions)) return fail(parser.take_error());
  return JsonDocument(std::move(value), std::move(positions));
}

// ---- Messages

std::string json_unexpected(const ordered_json& value) {
  switch (value.type()) {
    case ordered_json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case ordered_json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case ordered_json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case ordered_json::value_t::number_float:
      return fmt::format("floating point `{}`", format_float(value.get<double>()));
    case ordered_json::value_t::string:
      return "string " + debug_string(*value.get_ptr<const std::string*>());
    case ordered_json::value_t::array:
      return "sequence";
    case ordered_json::value_t::object:
      return "map";
    case ordered_json::value_t::binary:
      return "byte array";
    case ordered_json::value_t::null:
    case ordered_json::value_t::discarded:
      break;
  }
  return "null";
}

std::string json_invalid_type(const ordered_json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", json_unexpected(value), expected);
}

std::string json_invalid_value(const ordered_json& value, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", json_unexpected(value), expected);
}

std::string json_invalid_length(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

std::string json_missing_field(std::string_view field) { return fmt::format("missing field `{}`", field); }

std::string json_duplicate_field(std::string_view field) { return fmt::format("duplicate field `{}`", field); }

std::string json_unknown_field(std::string_view field, std::span<const std::string_view> expected) {
  if (expected.empty()) return fmt::format("unknown field `{}`, there are no fields", field);
  return fmt::format("unknown field `{}`, expected {}", field, one_of(expected));
}

std::string json_unknown_variant(std::string_view variant, std::span<const std::string_view> expected) {
  if (expected.empty()) return fmt::format("unknown variant `{}`, there are no variants", variant);
  return fmt::format("unknown variant `{}`, expected {}", variant, one_of(expected));
}

std::string json_at(std::string_view message, JsonPosition position) {
  return fmt::format("{} at line {} column {}", message, position.line, position.column);
}

std::string dump_json(const ordered_json& value, int indent) {
  return value.dump(indent, ' ', false, ordered_json::error_handler_t::replace);
}

// ---- JsonReadContext

namespace detail {

JsonReadContext::JsonReadContext(const JsonDocument* document) : document_(document) {
  nodes_.push_back(document != nullptr ? document->positions_.get() : nullptr);
}

JsonReadContext::~JsonReadContext() = default;

void JsonReadContext::enter_member(std::string_view key, std::size_t index) {
  const JsonPositionNode* parent = nodes_.back();
  nodes_.push_back(parent != nullptr && index < parent->children.size() ? &parent->children[index] : nullptr);
  path_.push_back({key, index, false});
}

void JsonReadContext::enter_element(std::size_t index) {
  const JsonPositionNode* parent = nodes_.back();
  nodes_.push_back(parent != nullptr && index < parent->children.size() ? &parent->children[index] : nullptr);
  path_.push_back({{}, index, true});
}

void JsonReadContext::leave() {
  nodes_.pop_back();
  path_.pop_back();
}

std::optional<JsonPosition> JsonReadContext::current(At at) const {
  const JsonPositionNode* node = nodes_.back();
  if (node == nullptr) return std::nullopt;
  return at == At::kStart ? node->start : node->end;
}

Error JsonReadContext::make(std::string_view message, std::optional<JsonPosition> position) const {
  std::string text;
  for (std::size_t i = 0; i < path_.size(); ++i) {
    if (path_[i].is_element) {
      text += fmt::format("[{}]", path_[i].index);
    } else {
      if (i > 0) text += '.';
      text += path_[i].key;
    }
  }
  if (!text.empty()) text += ": ";
  text += message;
  if (position) text = json_at(text, *position);
  return Error(ErrorCode::kInvalidInput, std::move(text));
}

Error JsonReadContext::invalid_type(const ordered_json& value, std::string_view expected) const {
  // A streaming reader consumes a scalar before judging it, but only peeks at a bracket.
  const At at = value.is_array() || value.is_object() ? At::kStart : At::kEnd;
  return make(json_invalid_type(value, expected), current(at));
}

Error JsonReadContext::invalid_value(const ordered_json& value, std::string_view expected) const {
  return make(json_invalid_value(value, expected), current(At::kEnd));
}

Error JsonReadContext::missing_field(std::string_view field) const {
  return make(json_missing_field(field), current(At::kEnd));
}

Error JsonReadContext::unknown_field(std::string_view key, std::size_t index,
                                     std::span<const std::string_view> expected) const {
  const JsonPositionNode* node = nodes_.back();
  std::optional<JsonPosition> position;
  if (node != nullptr && index < node->children.size()) position = node->children[index].key_end;
  return make(json_unknown_field(key, expected), position);
}

}  // namespace detail

}  // namespace glimmerbox::base
