#include "glimmerbox/base/sorted_json.h"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "glimmerbox/base/json_escape.h"

namespace glimmerbox::base {

namespace {

// Deeper nesting is left to the full parser.
constexpr int kMaxSortedJsonDepth = 64;

bool sorted_json_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool sorted_json_digit(char c) { return c >= '0' && c <= '9'; }

// Recursive descent over one text. Values are written to `out_` as they are read; an object
// whose keys do not come in order has its members reordered in place once it is complete, so
// text that is already in order (nested objects included) is copied once and never moved.
// Without `out_` the same checks run and nothing is written.
class SortedJsonWriter {
 public:
  SortedJsonWriter(std::string_view text, std::string* out) : text_(text), out_(out) {}

  bool document(std::string_view* type) {
    skip_blanks();
    if (!value(0, type)) return false;
    skip_blanks();
    return pos_ == text_.size();
  }

 private:
  // One member of an object being written: its key (a view into the text) and where its
  // `"key":value` text lies in `out_`.
  struct Member {
    std::string_view key;
    std::size_t begin;
    std::size_t end;
  };

  void put(std::string_view text) {
    if (out_ != nullptr) out_->append(text);
  }
  void put(char c) {
    if (out_ != nullptr) out_->push_back(c);
  }
  std::size_t size() const { return out_ != nullptr ? out_->size() : 0; }

  void skip_blanks() {
    while (pos_ < text_.size() && sorted_json_blank(text_[pos_])) ++pos_;
  }
  bool at(char c) const { return pos_ < text_.size() && text_[pos_] == c; }

  bool value(int depth, std::string_view* type) {
    if (pos_ >= text_.size()) return false;
    switch (text_[pos_]) {
      case '{': return object(depth, type);
      case '[': return array(depth);
      case '"': return string_value();
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return number();
    }
  }

  bool literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    put(word);
    pos_ += word.size();
    return true;
  }

  // Integers that fit both of the parser's integer types are written as they came; every other
  // number would be reformatted, so it is declined.
  bool number() {
    const std::size_t start = pos_;
    if (at('-')) ++pos_;
    const std::size_t digits = pos_;
    if (at('0')) {
      ++pos_;
      if (digits != start) return false;  // "-0" is written as 0
    } else {
      while (pos_ < text_.size() && sorted_json_digit(text_[pos_])) ++pos_;
    }
    const std::size_t count = pos_ - digits;
    if (count == 0 || count > 18) return false;
    if (pos_ < text_.size()) {
      const char next = text_[pos_];
      if (next == '.' || next == 'e' || next == 'E' || sorted_json_digit(next)) return false;
    }
    put(text_.substr(start, pos_ - start));
    return true;
  }

  // A string copied as it is: the escapes taken here are the ones the dump itself writes.
  bool string_value() {
    const std::size_t start = pos_++;
    while ((pos_ = next_json_escape(text_, pos_)) < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        ++pos_;
        put(text_.substr(start, pos_ - start));
        return true;
      }
      if (c < 0x20) return false;
      if (pos_ + 1 >= text_.size()) return false;
      switch (text_[pos_ + 1]) {
        case '"':
        case '\\':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't': pos_ += 2; continue;
        case 'u':
          if (!control_escape(text_.substr(pos_ + 2, 4))) return false;
          pos_ += 6;
          continue;
        default: return false;
      }
    }
    return false;
  }

  // "00XX" with lower-case hex, XX a control character the dump writes in this form.
  static bool control_escape(std::string_view hex) {
    if (hex.size() != 4 || hex[0] != '0' || hex[1] != '0' || (hex[2] != '0' && hex[2] != '1')) return false;
    const char low = hex[3];
    int value = 0;
    if (sorted_json_digit(low)) {
      value = low - '0';
    } else if (low >= 'a' && low <= 'f') {
      value = low - 'a' + 10;
    } else {
      return false;
    }
    value += (hex[2] - '0') * 16;
    return value != '\b' && value != '\t' && value != '\n' && value != '\f' && value != '\r';
  }

  // A key: any escape declines, so the key's bytes are the ones the parser sorts by.
  bool key(std::string_view& key_text) {
    const std::size_t start = ++pos_;
    while (pos_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        key_text = text_.substr(start, pos_ - start);
        ++pos_;
        return true;
      }
      if (c < 0x20 || c == '\\') return false;
      ++pos_;
    }
    return false;
  }

  bool array(int depth) {
    if (depth >= kMaxSortedJsonDepth) return false;
    ++pos_;
    put('[');
    skip_blanks();
    if (at(']')) {
      ++pos_;
      put(']');
      return true;
    }
    while (true) {
      skip_blanks();
      if (!value(depth + 1, nullptr)) return false;
      skip_blanks();
      if (at(',')) {
        ++pos_;
        put(',');
        continue;
      }
      if (!at(']')) return false;
      ++pos_;
      put(']');
      return true;
    }
  }

  bool object(int depth, std::string_view* type) {
    if (depth >= kMaxSortedJsonDepth) return false;
    ++pos_;
    put('{');
    const std::size_t body = size();
    const std::size_t base = members_.size();
    skip_blanks();
    if (!at('}')) {
      while (true) {
        skip_blanks();
        std::string_view name;
        if (!at('"') || !key(name)) return false;
        skip_blanks();
        if (!at(':')) return false;
        ++pos_;
        skip_blanks();
        if (members_.size() > base) put(',');
        const std::size_t begin = size();
        put('"');
        put(name);
        put("\":");
        const std::size_t value_start = pos_;
        if (!value(depth + 1, nullptr)) return false;
        if (type != nullptr && name == "type" && text_[value_start] == '"') {
          const std::string_view quoted = text_.substr(value_start, pos_ - value_start);
          if (quoted.find('\\') != std::string_view::npos) return false;
          *type = quoted.substr(1, quoted.size() - 2);
        }
        members_.push_back({name, begin, size()});
        skip_blanks();
        if (at(',')) {
          ++pos_;
          continue;
        }
        if (!at('}')) return false;
        break;
      }
    }
    ++pos_;
    const bool ordered = std::adjacent_find(members_.begin() + static_cast<std::ptrdiff_t>(base), members_.end(),
                                            [](const Member& a, const Member& b) { return !(a.key < b.key); }) ==
                         members_.end();
    if (!ordered && !reorder(body, base)) return false;
    members_.resize(base);
    put('}');
    return true;
  }

  // Rewrites the members from `base` on (written from `body` on) in key order. A key given
  // twice declines: the parser keeps the last value at the first key's place.
  bool reorder(std::size_t body, std::size_t base) {
    const auto first = members_.begin() + static_cast<std::ptrdiff_t>(base);
    std::sort(first, members_.end(), [](const Member& a, const Member& b) { return a.key < b.key; });
    if (std::adjacent_find(first, members_.end(), [](const Member& a, const Member& b) { return a.key == b.key; }) !=
        members_.end()) {
      return false;
    }
    if (out_ == nullptr) return true;
    scratch_.clear();
    for (auto it = first; it != members_.end(); ++it) {
      if (it != first) scratch_ += ',';
      scratch_.append(*out_, it->begin, it->end - it->begin);
    }
    out_->replace(body, std::string::npos, scratch_);
    return true;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::string* out_;  // null when only checking
  std::vector<Member> members_;  // the members of every object open, innermost last
  std::string scratch_;
};

}  // namespace

bool append_sorted_json(std::string_view text, std::string& out, std::string_view* type) {
  if (type != nullptr) *type = {};
  const std::size_t size = out.size();
  SortedJsonWriter writer(text, &out);
  if (!writer.document(type)) {
    out.resize(size);
    if (type != nullptr) *type = {};
    return false;
  }
  return true;
}

bool is_sorted_json_input(std::string_view text) {
  SortedJsonWriter writer(text, nullptr);
  return writer.document(nullptr);
}

}  // namespace glimmerbox::base
