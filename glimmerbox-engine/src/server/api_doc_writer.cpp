// Writing a frozen API document: one walk of the tree feeds two writers side by side, compact
// JSON and block YAML, so the two forms cannot disagree and no intermediate document model is
// built (the tree is already the model).
//
// JSON: the escapes of the project's JSON library (`\"`, `\\`, \b \f \n \r \t, other control
// characters as lower-case \u00XX); UTF-8 is written as is.
//
// YAML: two spaces per level, sequences indented under their key, a map inside a sequence item
// starting on the item's line, empty collections as {} and []. A string is written plain only
// when a YAML 1.1 reader cannot take it for anything else (a number, a boolean such as `yes`
// or `off`, null, or text with an indicator); everything else is double-quoted on one line,
// with escapes for the quote, the backslash, control characters, and the characters a YAML
// reader refuses in a stream or reads as a line break (C1 controls, U+2028, U+2029, U+FEFF,
// U+FFFE, U+FFFF).

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "glimmerbox/base/json_escape.h"
#include "glimmerbox/base/utf8.h"
#include "glimmerbox/engine/server/api_doc.h"

namespace glimmerbox::engine::server {

namespace {

constexpr char kHexUpper[] = "0123456789ABCDEF";

// YAML reads a longer implicit key as an error.
constexpr std::size_t kMaxYamlKey = 1024;

bool ascii_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// An output text written through a cursor: a writer asks for room once per token (room()),
// then copies without further checks. Grows by doubling.
class OutText {
 public:
  // `expected` is the size the text will probably reach; the room asked for the last tokens
  // is more than they take, so a little is added to spare a regrowth at the very end.
  explicit OutText(std::size_t expected) {
    extend(expected + expected / 16 + 4096);
    cursor_ = text_.data();
    end_ = cursor_ + text_.size();
  }

  // Makes room for at least `n` more bytes.
  void room(std::size_t n) {
    if (static_cast<std::size_t>(end_ - cursor_) < n) grow(n);
  }
  void operator+=(char c) { *cursor_++ = c; }
  void operator+=(std::string_view s) { append(s.data(), s.size()); }
  void append(const char* data, std::size_t n) {
    std::memcpy(cursor_, data, n);
    cursor_ += n;
  }
  void spaces(std::size_t n) {
    std::memset(cursor_, ' ', n);
    cursor_ += n;
  }
  std::string finish() {
    text_.resize(static_cast<std::size_t>(cursor_ - text_.data()));
    return std::move(text_);
  }

 private:
  void grow(std::size_t n) {
    const std::size_t used = static_cast<std::size_t>(cursor_ - text_.data());
    extend(std::max(text_.size() * 2, used + n));
    cursor_ = text_.data() + used;
    end_ = text_.data() + text_.size();
  }

  // Sets the size to `size` without filling the new bytes (each is written before finish()
  // makes it part of the text): filling them first doubled the memory traffic of a write.
  void extend(std::size_t size) {
    text_.resize_and_overwrite(size, [](char*, std::size_t n) { return n; });
  }

  std::string text_;
  char* cursor_;
  char* end_;
};

// Room a token of `n` bytes may take once escaped (\u00XX and \uXXXX are the longest: six
// bytes for one, or for three of a character) with its quotes, separators and line end.
constexpr std::size_t escaped_room(std::size_t n) { return 6 * n + 8; }

// What each byte asks of the two writers.
enum ByteFlag : std::uint8_t {
  kJsonEscape = 1,  // control character, quotation mark or backslash
  kYamlEscape = 2,  // the same and DEL
  kNotPlain = 4,    // not one of the letters, digits and "_-./" a plain YAML scalar may hold
  kHigh = 8,        // part of a multi-byte UTF-8 character
};

constexpr std::array<std::uint8_t, 256> kByteFlags = [] {
  std::array<std::uint8_t, 256> flags{};
  for (unsigned c = 0; c < 256; ++c) {
    std::uint8_t f = 0;
    if (base::json_needs_escape(static_cast<unsigned char>(c))) f |= kJsonEscape | kYamlEscape;
    if (c == 0x7F) f |= kYamlEscape;
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                       c == '-' || c == '.' || c == '/';
    if (!plain) f |= kNotPlain;
    if (c >= 0x80) f |= kHigh;
    flags[c] = f;
  }
  return flags;
}();

// The union of the flags of the bytes of `text`.
std::uint8_t text_flags(std::string_view text) {
  std::uint8_t any = 0;
  for (char c : text) any |= kByteFlags[static_cast<unsigned char>(c)];
  return any;
}

bool equals_ignoring_case(std::string_view text, std::string_view lower_word) {
  if (text.size() != lower_word.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const char folded = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
    if (folded != lower_word[i]) return false;
  }
  return true;
}

// Whether a YAML 1.1 reader reads `text` (whose bytes' flags are `flags`), written plain, back
// as this same string: it starts with a letter, '/' or '_' (no number, indicator or sign),
// holds only letters, digits and "_-./" (no ": ", " #", quotes or flow characters), and is
// none of the words read as booleans or null in any letter case.
bool plain_yaml_safe(std::string_view text, std::uint8_t flags) {
  if (text.empty() || (flags & kNotPlain) != 0) return false;
  const unsigned char first = static_cast<unsigned char>(text.front());
  if (!ascii_alpha(first) && first != '/' && first != '_') return false;
  if (text.size() > 5) return true;
  static constexpr std::array<std::string_view, 11> kReserved = {"y",     "n",  "yes", "no",   "true", "false",
                                                                 "on",    "off", "null", "nan", "inf"};
  for (std::string_view word : kReserved) {
    if (equals_ignoring_case(text, word)) return false;
  }
  return true;
}

// `text` between JSON quotes, without them.
void append_json_body(OutText& out, std::string_view text, std::uint8_t flags) {
  if ((flags & kJsonEscape) == 0) {
    out += text;
  } else {
    base::append_json_escaped(out, text);
  }
}

// The length of the escape-worthy character at text[i] (valid UTF-8) and its code point, or
// 0 when the bytes there are written as they are.
std::pair<std::size_t, std::uint32_t> yaml_escaped_at(std::string_view text, std::size_t i) {
  const unsigned char c = static_cast<unsigned char>(text[i]);
  if ((kByteFlags[c] & kYamlEscape) != 0) return {1, c};
  if (c < 0x80) return {0, 0};
  const auto byte = [&](std::size_t k) {
    return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0u;
  };
  if (c == 0xC2 && byte(1) >= 0x80 && byte(1) <= 0x9F) return {2, byte(1)};  // C1 controls, NEL
  if (c == 0xE2 && byte(1) == 0x80 && (byte(2) == 0xA8 || byte(2) == 0xA9)) return {3, 0x2000u + byte(2) - 0x80};
  if (c == 0xEF && byte(1) == 0xBB && byte(2) == 0xBF) return {3, 0xFEFF};
  if (c == 0xEF && byte(1) == 0xBF && (byte(2) == 0xBE || byte(2) == 0xBF)) return {3, 0xFF00u + byte(2) + 0x40};
  return {0, 0};
}

// `text` between YAML double quotes, without them.
void append_yaml_quoted_body(OutText& out, std::string_view text, std::uint8_t flags) {
  if ((flags & (kYamlEscape | kHigh)) == 0) {
    out += text;
    return;
  }
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto [length, code] = yaml_escaped_at(text, i);
    if (length == 0) {
      ++i;
      continue;
    }
    out.append(text.data() + run, i - run);
    i += length;
    run = i;
    switch (code) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (code <= 0xFF) {
          out += "\\x";
        } else {
          out += "\\u";
          out += kHexUpper[code >> 12];
          out += kHexUpper[(code >> 8) & 0xF];
        }
        out += kHexUpper[(code >> 4) & 0xF];
        out += kHexUpper[code & 0xF];
    }
  }
  out.append(text.data() + run, text.size() - run);
}

// Emits JSON and YAML from one stream of events. Containers are announced empty or not, since
// YAML writes an empty one in flow style. Not thread-safe; one per document.
class TwinWriter {
 public:
  // Sizes the two texts are expected to reach; they grow beyond them when needed.
  TwinWriter(std::size_t json_size, std::size_t yaml_size) : json_(json_size), yaml_(yaml_size) {}

  void begin_map() { begin_container(Kind::kMap, '{'); }
  void end_map() { end_container('}'); }
  void begin_seq() { begin_container(Kind::kSeq, '['); }
  void end_seq() { end_container(']'); }
  void empty_map() { empty("{}"); }
  void empty_seq() { empty("[]"); }

  // The next member's name; its value follows.
  void key(std::string_view name) {
    const std::uint8_t flags = text_flags(name);
    if (!check_text(name, flags)) return;
    if (name.size() > kMaxYamlKey) fail("a key longer than 1024 bytes: " + std::string(base::utf8_prefix(name, 40)));
    make_room(name.size());
    begin_key();
    json_ += '"';
    append_json_body(json_, name, flags);
    json_ += "\":";
    append_yaml_scalar(name, flags);
    yaml_ += ':';
  }

  // A key that is one of the document's own words: ASCII, nothing to escape, plain in YAML.
  void word_key(std::string_view name) {
    make_room(name.size());
    begin_key();
    json_ += '"';
    json_ += name;
    json_ += "\":";
    yaml_ += name;
    yaml_ += ':';
  }

  void string(std::string_view text) {
    const std::uint8_t flags = text_flags(text);
    if (!check_text(text, flags)) return;
    make_room(text.size());
    begin_scalar();
    json_ += '"';
    append_json_body(json_, text, flags);
    json_ += '"';
    append_yaml_scalar(text, flags);
    yaml_ += '\n';
  }

  // A value that is one of the document's own words, as for word_key.
  void word(std::string_view text) {
    make_room(text.size());
    begin_scalar();
    json_ += '"';
    json_ += text;
    json_ += '"';
    yaml_ += text;
    yaml_ += '\n';
  }

  // The string `head` followed by `tail`, where head is ASCII with nothing to escape and
  // starts with a character that is never plain in YAML (a reference: "#/components/...").
  void string(std::string_view head, std::string_view tail) {
    const std::uint8_t flags = text_flags(tail);
    if (!check_text(tail, flags)) return;
    make_room(head.size() + tail.size());
    begin_scalar();
    json_ += '"';
    json_ += head;
    append_json_body(json_, tail, flags);
    json_ += '"';
    yaml_ += '"';
    yaml_ += head;
    append_yaml_quoted_body(yaml_, tail, flags);
    yaml_ += "\"\n";
  }

  void boolean(bool value) {
    make_room(5);
    begin_scalar();
    json_ += value ? "true" : "false";
    yaml_ += value ? "true\n" : "false\n";
  }

  const std::string& error() const { return error_; }

  // The written texts; the writer is spent afterwards.
  std::string finish_json() { return json_.finish(); }
  std::string finish_yaml() { return yaml_.finish(); }

 private:
  enum class Kind { kMap, kSeq };
  struct Level {
    Kind kind;
    std::size_t indent;  // column of this container's keys or dashes
    bool first = true;
    bool inline_first = false;  // the first entry continues the line of a "- "
  };

  // Writes what precedes a value in its parent; returns the indent a container value takes
  // and whether its first entry continues the current line.
  std::pair<std::size_t, bool> begin_value(bool container) {
    if (levels_.empty()) return {0, false};
    Level& parent = levels_.back();
    if (parent.kind == Kind::kMap) {
      yaml_ += container ? '\n' : ' ';
      return {parent.indent + 2, false};
    }
    if (!parent.first) json_ += ',';
    if (!(parent.first && parent.inline_first)) indent(parent.indent);
    parent.first = false;
    yaml_ += "- ";
    return {parent.indent + 2, true};
  }

  void begin_scalar() { begin_value(false); }

  void begin_key() {
    Level& map = levels_.back();
    if (!map.first) json_ += ',';
    if (!(map.first && map.inline_first)) indent(map.indent);
    map.first = false;
  }

  void indent(std::size_t columns) { yaml_.spaces(columns); }

  // Room for a token of n bytes in both texts, with the indentation and separators around it.
  void make_room(std::size_t n) {
    const std::size_t depth = levels_.empty() ? 0 : levels_.back().indent;
    json_.room(escaped_room(n));
    yaml_.room(escaped_room(n) + depth + 4);
  }

  void append_yaml_scalar(std::string_view text, std::uint8_t flags) {
    if (plain_yaml_safe(text, flags)) {
      yaml_ += text;
      return;
    }
    yaml_ += '"';
    append_yaml_quoted_body(yaml_, text, flags);
    yaml_ += '"';
  }

  void begin_container(Kind kind, char open) {
    make_room(0);
    const auto [indent, inline_first] = begin_value(true);
    json_ += open;
    levels_.push_back({kind, indent, true, inline_first});
  }

  void end_container(char close) {
    json_.room(1);
    json_ += close;
    levels_.pop_back();
  }

  void empty(std::string_view flow) {
    make_room(flow.size());
    begin_scalar();
    json_ += flow;
    yaml_ += flow;
    yaml_ += '\n';
  }

  bool check_text(std::string_view text, std::uint8_t flags) {
    if ((flags & kHigh) == 0 || base::is_valid_utf8(text)) return true;
    fail("text that is not UTF-8");
    return false;
  }

  void fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
  }

  OutText json_;
  OutText yaml_;
  std::vector<Level> levels_;
  std::string scratch_;
  std::string error_;
};

bool empty_schema(const base::ApiSchema& s) {
  return s.ref.empty() && !s.nullable && s.description.empty() && s.type.empty() && s.format.empty() &&
         s.enum_values.empty() && s.properties.empty() && s.required.empty() && s.items.empty() &&
         s.additional_properties.empty() && s.one_of.empty();
}

void write_string_list(TwinWriter& w, const std::vector<std::string>& values) {
  w.begin_seq();
  for (const std::string& value : values) w.string(value);
  w.end_seq();
}

// A schema with its keys in document order; see base::ApiSchema.
void write_schema(TwinWriter& w, const base::ApiSchema& s) {
  if (empty_schema(s)) {
    w.empty_map();
    return;
  }
  w.begin_map();
  if (s.is_reference()) {
    w.key("$ref");
    w.string("#/components/schemas/", s.ref);
  } else if (!s.one_of.empty()) {
    w.word_key("oneOf");
    w.begin_seq();
    for (const base::ApiSchema& alternative : s.one_of) write_schema(w, alternative);
    w.end_seq();
  } else {
    if (s.nullable) w.word_key("nullable"), w.boolean(true);
    if (!s.description.empty()) w.word_key("description"), w.string(s.description);
    if (!s.type.empty()) w.word_key("type"), w.string(s.type);
    if (!s.format.empty()) w.word_key("format"), w.string(s.format);
    if (!s.enum_values.empty()) w.word_key("enum"), write_string_list(w, s.enum_values);
    if (!s.properties.empty()) {
      w.word_key("properties");
      w.begin_map();
      for (const base::ApiProperty& p : s.properties) {
        w.key(p.name);
        write_schema(w, p.schema);
      }
      w.end_map();
    }
    if (!s.required.empty()) w.word_key("required"), write_string_list(w, s.required);
    if (!s.items.empty()) w.word_key("items"), write_schema(w, s.items.front());
    if (!s.additional_properties.empty()) w.word_key("additionalProperties"), write_schema(w, s.additional_properties.front());
  }
  w.end_map();
}

void write_json_content(TwinWriter& w, const base::ApiSchema& schema) {
  w.begin_map();
  w.word_key("application/json");
  w.begin_map();
  w.word_key("schema");
  write_schema(w, schema);
  w.end_map();
  w.end_map();
}

void write_parameter(TwinWriter& w, const ApiParameter& parameter) {
  const bool in_path = parameter.in == "path";
  w.begin_map();
  w.word_key("name"), w.string(parameter.name);
  if (in_path) w.word_key("required"), w.boolean(true);
  w.word_key("schema"), write_schema(w, parameter.schema);
  w.word_key("in"), w.string(parameter.in);
  w.word_key("style"), w.word(in_path ? "simple" : "form");
  w.end_map();
}

void write_operation(TwinWriter& w, const ApiOperation& operation) {
  w.begin_map();
  if (!operation.description.empty()) w.word_key("description"), w.string(operation.description);
  w.word_key("operationId"), w.string(operation.operation_id);
  if (!operation.parameters.empty()) {
    w.word_key("parameters");
    w.begin_seq();
    for (const ApiParameter& p : operation.parameters) write_parameter(w, p);
    w.end_seq();
  }
  if (operation.request_body) {
    w.word_key("requestBody");
    w.begin_map();
    w.word_key("content"), write_json_content(w, *operation.request_body);
    w.word_key("required"), w.boolean(true);
    w.end_map();
  }
  w.word_key("responses");
  w.begin_map();
  w.key("200");
  w.begin_map();
  w.word_key("description"), w.word("OK");
  w.word_key("content"), write_json_content(w, operation.response);
  w.end_map();
  w.end_map();
  w.end_map();
}

void write_document(TwinWriter& w, const ApiDocumentTree& tree) {
  w.begin_map();
  w.word_key("openapi"), w.string("3.0.3");
  w.word_key("info");
  w.begin_map();
  w.word_key("title"), w.string("");
  w.word_key("version"), w.string("");
  w.end_map();
  w.word_key("paths");
  if (tree.paths.empty()) {
    w.empty_map();
  } else {
    w.begin_map();
    for (const ApiPathItem& item : tree.paths) {
      w.key(item.path);
      if (item.operations.empty()) {
        w.empty_map();
        continue;
      }
      w.begin_map();
      for (const auto& [method, operation] : item.operations) {
        w.key(method);
        write_operation(w, operation);
      }
      w.end_map();
    }
    w.end_map();
  }
  w.word_key("components");
  w.begin_map();
  w.word_key("schemas");
  if (tree.schemas.empty()) {
    w.empty_map();
  } else {
    w.begin_map();
    for (const auto& [name, schema] : tree.schemas) {
      w.key(name);
      write_schema(w, schema);
    }
    w.end_map();
  }
  w.end_map();
  w.end_map();
}

}  // namespace

base::Result<ApiDocument> write_api_document(const ApiDocumentTree& tree) {
  // Each form starts at the size it had when last written (the same document, unless a test
  // writes another), which saves regrowing and copying it while it is written.
  static std::atomic<std::size_t> last_json_size{0};
  static std::atomic<std::size_t> last_yaml_size{0};
  TwinWriter writer(last_json_size.load(std::memory_order_relaxed), last_yaml_size.load(std::memory_order_relaxed));
  write_document(writer, tree);
  if (!writer.error().empty()) {
    return base::fail(base::ErrorCode::kInvalidInput, "writing the API document: " + writer.error());
  }
  ApiDocument document;
  document.json = writer.finish_json();
  document.yaml = writer.finish_yaml();
  last_json_size.store(document.json.size(), std::memory_order_relaxed);
  last_yaml_size.store(document.yaml.size(), std::memory_order_relaxed);
  return document;
}

}  // namespace glimmerbox::engine::server
