// pipe.md reading and writing on yaml-cpp 0.7.
//
// yaml-cpp gives us the node tree but not YAML 1.2 semantics, so two things are done here on
// top of it:
//   - Scalar resolution. yaml-cpp tags a quoted scalar "!" and a plain one "?", and turns the
//     plain null words and an empty value into Null nodes; what a plain scalar *is* (boolean,
//     integer, float, text) is decided here by the core schema's regular forms, so `yes`, `on`
//     and `0777x` stay text.
//   - Duplicate keys. yaml-cpp keeps both pairs of a repeated key in a mapping; we walk the
//     pairs ourselves and refuse a member given twice.
// A Null node does not say which null it was, and a text field must give "~" back for `~`
// but "" for an empty value: the source text at the node's mark tells them apart.

#include "glimmerbox/core/pipes/pipe_config.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <system_error>
#include <vector>

#include "glimmerbox/base/json.h"
#include "pipes/text.h"

namespace glimmerbox::core::pipes {
namespace {

using base::ErrorCode;
using base::Result;
using nlohmann::ordered_json;

// Members in write order, each with its hyphen spelling where it has one.
struct FieldName {
  std::string_view underscore;
  std::string_view hyphen;  // empty for single-word keys
};
constexpr std::array<FieldName, 18> kFields{{
    {"name", ""},
    {"schedule", ""},
    {"enabled", ""},
    {"agent", ""},
    {"model", ""},
    {"provider", ""},
    {"preset", ""},
    {"allow_apps", "allow-apps"},
    {"deny_apps", "deny-apps"},
    {"allow_windows", "allow-windows"},
    {"deny_windows", "deny-windows"},
    {"allow_content_types", "allow-content-types"},
    {"deny_content_types", "deny-content-types"},
    {"time_range", "time-range"},
    {"days", ""},
    {"allow_raw_sql", "allow-raw-sql"},
    {"allow_frames", "allow-frames"},
    {"connections", ""},
}};

// Index into kFields, or -1.
int field_index(std::string_view key) {
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    if (key == kFields[i].underscore || (!kFields[i].hyphen.empty() && key == kFields[i].hyphen)) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// The bounds a front matter must keep (see BoundsScan) and which one it broke.
enum class FrontMatterBound { kValues, kDepth, kLoop };

// ---- YAML 1.2 core schema ---------------------------------------------------------------------

bool is_null_word(std::string_view s) { return s == "~" || s == "null" || s == "Null" || s == "NULL"; }

std::optional<bool> core_bool(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

bool all_of(std::string_view s, bool (*pred)(char)) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}
bool is_dec(char c) { return c >= '0' && c <= '9'; }
bool is_oct(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) { return is_dec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// [-+]?[0-9]+ | 0o[0-7]+ | 0x[0-9a-fA-F]+, as a JSON integer (a float when it does not fit 64
// bits, as a decimal that large is still a number to the schema).
std::optional<ordered_json> core_int(std::string_view s) {
  int base = 10;
  bool negative = false;
  std::string_view digits = s;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'x')) {
    base = s[1] == 'o' ? 8 : 16;
    digits = s.substr(2);
    if (!all_of(digits, base == 8 ? is_oct : is_hex)) return std::nullopt;
  } else {
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
      negative = digits[0] == '-';
      digits.remove_prefix(1);
    }
    if (!all_of(digits, is_dec)) return std::nullopt;
  }
  std::uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  if (ec == std::errc() && end == digits.data() + digits.size()) {
    if (!negative) return ordered_json(magnitude);
    if (magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
      return ordered_json(static_cast<std::int64_t>(0 - magnitude));
    }
  }
  double value = 0;
  for (char c : digits) value = value * base + (is_dec(c) ? c - '0' : (c | 0x20) - 'a' + 10);
  return ordered_json(negative ? -value : value);
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)? | [-+]?\.(inf|Inf|INF) | \.(nan|NaN|NAN)
std::optional<double> core_float(std::string_view s) {
  std::string_view rest = s;
  bool negative = false;
  if (!rest.empty() && (rest[0] == '-' || rest[0] == '+')) {
    negative = rest[0] == '-';
    rest.remove_prefix(1);
  }
  if (rest == ".inf" || rest == ".Inf" || rest == ".INF") {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  std::size_t i = 0;
  std::size_t int_digits = 0;
  std::size_t frac_digits = 0;
  while (i < rest.size() && is_dec(rest[i])) ++i, ++int_digits;
  if (i < rest.size() && rest[i] == '.') {
    ++i;
    while (i < rest.size() && is_dec(rest[i])) ++i, ++frac_digits;
    if (int_digits == 0 && frac_digits == 0) return std::nullopt;
  } else if (int_digits == 0) {
    return std::nullopt;
  }
  if (i < rest.size() && (rest[i] == 'e' || rest[i] == 'E')) {
    ++i;
    if (i < rest.size() && (rest[i] == '-' || rest[i] == '+')) ++i;
    std::size_t exp_digits = 0;
    while (i < rest.size() && is_dec(rest[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != rest.size()) return std::nullopt;
  const std::string copy(s);
  return std::strtod(copy.c_str(), nullptr);
}

// What a plain scalar means under the core schema, as JSON.
ordered_json resolve_plain(std::string_view s) {
  if (s.empty() || is_null_word(s)) return nullptr;
  if (const auto b = core_bool(s)) return *b;
  if (auto i = core_int(s)) return std::move(*i);
  if (const auto f = core_float(s)) return *f;
  return std::string(s);
}

// ---- Reading ----------------------------------------------------------------------------------

class Reader {
 public:
  explicit Reader(std::string_view source) : source_(source) {}

  static std::string at(std::string_view message, const YAML::Mark& mark) {
    if (mark.is_null()) return std::string(message);
    return base::json_at(message, base::JsonPosition{static_cast<std::size_t>(mark.line) + 1,
                                                     static_cast<std::size_t>(mark.column) + 1});
  }

  static bool is_quoted(const YAML::Node& node) { return node.Tag() == "!"; }

  // The null word a Null node was written as, or "" for an empty value.
  std::string null_text(const YAML::Node& node) const {
    const YAML::Mark mark = node.Mark();
    if (mark.is_null() || mark.pos < 0 || static_cast<std::size_t>(mark.pos) >= source_.size()) return {};
    const std::string_view rest = source_.substr(static_cast<std::size_t>(mark.pos));
    for (std::string_view word : {"~", "null", "Null", "NULL"}) {
      if (!rest.starts_with(word)) continue;
      const std::string_view after = rest.substr(word.size());
      if (after.empty() || std::string_view(" \t\r\n#,]}").find(after[0]) != std::string_view::npos) {
        return std::string(word);
      }
    }
    return {};
  }

  // How a value is named in a type error.
  std::string describe(const YAML::Node& node) const {
    switch (node.Type()) {
      case YAML::NodeType::Sequence:
        return "sequence";
      case YAML::NodeType::Map:
        return "map";
      case YAML::NodeType::Scalar: {
        if (is_quoted(node)) return base::json_unexpected(ordered_json(node.Scalar()));
        const ordered_json value = resolve_plain(node.Scalar());
        return value.is_null() ? "unit value" : base::json_unexpected(value);
      }
      default:
        return "unit value";
    }
  }

  base::Error type_error(std::string_view key, const YAML::Node& node, std::string_view expected) const {
    return base::Error(ErrorCode::kInvalidInput,
                       at(std::string(key) + ": invalid type: " + describe(node) + ", expected " +
                              std::string(expected),
                          node.Mark()));
  }

  Result<std::string> text(std::string_view key, const YAML::Node& node) const {
    if (node.IsScalar()) return node.Scalar();
    if (node.IsNull()) return null_text(node);
    return std::unexpected(type_error(key, node, "a string"));
  }

  Result<std::optional<std::string>> optional_text(std::string_view key, const YAML::Node& node) const {
    if (node.IsNull()) return std::optional<std::string>();
    if (node.IsScalar()) return std::optional<std::string>(node.Scalar());
    return std::unexpected(type_error(key, node, "a string"));
  }

  Result<bool> boolean(std::string_view key, const YAML::Node& node) const {
    if (node.IsScalar() && !is_quoted(node)) {
      if (const auto b = core_bool(node.Scalar())) return *b;
    }
    return std::unexpected(type_error(key, node, "a boolean"));
  }

  Result<std::vector<std::string>> list(std::string_view key, const YAML::Node& node) const {
    std::vector<std::string> out;
    if (node.IsNull()) {
      if (null_text(node).empty()) return out;  // an empty value; a null word is refused
      return std::unexpected(type_error(key, node, "a sequence"));
    }
    if (!node.IsSequence()) return std::unexpected(type_error(key, node, "a sequence"));
    for (const YAML::Node& item : node) {
      Result<std::string> t = text(key, item);
      if (!t) return std::unexpected(t.error());
      out.push_back(std::move(*t));
    }
    return out;
  }

  Result<std::vector<std::string>> preset(std::string_view key, const YAML::Node& node) const {
    constexpr std::string_view kExpected = "a string or array of strings";
    std::vector<std::string> out;
    if (node.IsNull()) return out;
    if (node.IsScalar()) {
      if (!is_quoted(node)) {
        const ordered_json value = resolve_plain(node.Scalar());
        if (value.is_boolean() || value.is_number()) return std::unexpected(type_error(key, node, kExpected));
      }
      if (!node.Scalar().empty()) out.push_back(node.Scalar());
      return out;
    }
    if (!node.IsSequence()) return std::unexpected(type_error(key, node, kExpected));
    for (const YAML::Node& item : node) {
      Result<std::string> t = text(key, item);
      if (!t) return std::unexpected(t.error());
      if (!t->empty()) out.push_back(std::move(*t));
    }
    return out;
  }

  // Recurses as deep as the value nests: the bounds scan has measured that before the nodes
  // were built.
  Result<ordered_json> to_json(const YAML::Node& node) const {
    switch (node.Type()) {
      case YAML::NodeType::Scalar:
        return is_quoted(node) ? ordered_json(node.Scalar()) : resolve_plain(node.Scalar());
      case YAML::NodeType::Sequence: {
        ordered_json array = ordered_json::array();
        for (const YAML::Node& item : node) {
          Result<ordered_json> v = to_json(item);
          if (!v) return v;
          array.push_back(std::move(*v));
        }
        return array;
      }
      case YAML::NodeType::Map: {
        ordered_json object = ordered_json::object();
        for (auto it = node.begin(); it != node.end(); ++it) {
          const YAML::Node key = it->first;  // a copy, as in config()
          const YAML::Node item = it->second;
          if (!key.IsScalar()) {
            return base::fail(ErrorCode::kInvalidInput,
                              at("invalid type: " + describe(key) + ", expected a string key", key.Mark()));
          }
          Result<ordered_json> v = to_json(item);
          if (!v) return v;
          object[key.Scalar()] = std::move(*v);  // of a repeated key the later one stays
        }
        return object;
      }
      default:
        return ordered_json(nullptr);
    }
  }

  Result<PipeConfig> config(const YAML::Node& document) const {
    PipeConfig config;
    if (document.IsNull()) return config;
    if (!document.IsMap()) {
      return base::fail(ErrorCode::kInvalidInput,
                        at("invalid type: " + describe(document) + ", expected struct PipeConfig",
                           document.Mark()));
    }
    std::array<bool, kFields.size()> seen{};
    for (auto it = document.begin(); it != document.end(); ++it) {
      // Copies: it-> yields a temporary pair, so references to its members would dangle.
      const YAML::Node key_node = it->first;
      const YAML::Node value = it->second;
      if (!key_node.IsScalar()) {
        return base::fail(ErrorCode::kInvalidInput,
                          at("invalid type: " + describe(key_node) + ", expected a field name", key_node.Mark()));
      }
      const std::string& key = key_node.Scalar();
      const int index = field_index(key);
      if (index < 0) {
        Result<ordered_json> v = to_json(value);
        if (!v) return std::unexpected(v.error());
        config.config[key] = std::move(*v);
        continue;
      }
      const std::string_view field = kFields[static_cast<std::size_t>(index)].underscore;
      if (seen[static_cast<std::size_t>(index)]) {
        return base::fail(ErrorCode::kInvalidInput, at(base::json_duplicate_field(field), key_node.Mark()));
      }
      seen[static_cast<std::size_t>(index)] = true;
      Result<void> r = assign(config, index, key, value);
      if (!r) return std::unexpected(r.error());
    }
    return config;
  }

 private:
  template <class T>
  static Result<void> store(T& member, Result<T> value) {
    if (!value) return std::unexpected(value.error());
    member = std::move(*value);
    return {};
  }

  Result<void> assign(PipeConfig& c, int index, std::string_view key, const YAML::Node& v) const {
    switch (index) {
      case 0: return store(c.name, text(key, v));
      case 1: return store(c.schedule, text(key, v));
      case 2: return store(c.enabled, boolean(key, v));
      case 3: return store(c.agent, text(key, v));
      case 4: return store(c.model, text(key, v));
      case 5: return store(c.provider, optional_text(key, v));
      case 6: return store(c.preset, preset(key, v));
      case 7: return store(c.allow_apps, list(key, v));
      case 8: return store(c.deny_apps, list(key, v));
      case 9: return store(c.allow_windows, list(key, v));
      case 10: return store(c.deny_windows, list(key, v));
      case 11: return store(c.allow_content_types, list(key, v));
      case 12: return store(c.deny_content_types, list(key, v));
      case 13: return store(c.time_range, optional_text(key, v));
      case 14: return store(c.days, optional_text(key, v));
      case 15: return store(c.allow_raw_sql, boolean(key, v));
      case 16: return store(c.allow_frames, boolean(key, v));
      case 17: return store(c.connections, list(key, v));
      default: return {};
    }
  }

  std::string_view source_;
};

// What one pass over the YAML events finds before any node is built: how many documents
// the text holds (at most two are read), and whether it stays inside the reader's bounds.
//
// A node tree is built and then walked recursively (to_json, the type checks), and aliases
// make that tree a graph: `a: &a [*a]` holds itself, and a chain of anchors each nesting the
// one before reaches any depth from a short text. So before anything recurses, this pass
// measures every anchored node as it would be expanded (its values and its height), refuses
// an alias to a node that is still open (a loop), and counts every value and the depth of
// every nesting with aliases expanded. It keeps a stack and a table per anchor and does not
// recurse itself; yaml-cpp's own parser stops at its depth guard, above ours.
class BoundsScan : public YAML::EventHandler {
 public:
  // Thrown from an event to stop the parse at the first value past a bound.
  struct Refusal {
    FrontMatterBound bound;
    YAML::Mark mark;
  };

  int documents = 0;

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override { leaf(mark, anchor); }
  void OnScalar(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor, const std::string&) override {
    leaf(mark, anchor);
  }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    const auto it = anchors_.find(anchor);
    if (it == anchors_.end()) throw Refusal{FrontMatterBound::kLoop, mark};  // still open: it holds itself
    add_values(it->second.values, mark);
    if (open_.size() + it->second.height > kMaxFrontMatterDepth) throw Refusal{FrontMatterBound::kDepth, mark};
    child_height(it->second.height);
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(mark, anchor);
  }
  void OnSequenceEnd() override { close(); }
  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor, YAML::EmitterStyle::value) override {
    open(mark, anchor);
  }
  void OnMapEnd() override { close(); }

 private:
  struct Expanded {
    std::size_t values = 0;  // the node and everything below it, aliases expanded
    std::size_t height = 0;  // 0 for a scalar, 1 + the highest child for a collection
  };
  struct Open {
    YAML::anchor_t anchor;
    std::size_t values_before;  // the count before this collection began
    std::size_t highest_child = 0;
  };

  void add_values(std::size_t n, const YAML::Mark& mark) {
    if (n > kMaxFrontMatterValues - values_) throw Refusal{FrontMatterBound::kValues, mark};
    values_ += n;
  }
  void child_height(std::size_t height) {
    if (!open_.empty()) open_.back().highest_child = std::max(open_.back().highest_child, height);
  }
  void leaf(const YAML::Mark& mark, YAML::anchor_t anchor) {
    add_values(1, mark);
    if (anchor != YAML::NullAnchor) anchors_[anchor] = Expanded{1, 0};
  }
  void open(const YAML::Mark& mark, YAML::anchor_t anchor) {
    const std::size_t before = values_;
    add_values(1, mark);
    if (open_.size() + 1 > kMaxFrontMatterDepth) throw Refusal{FrontMatterBound::kDepth, mark};
    open_.push_back(Open{anchor, before});
  }
  void close() {
    if (open_.empty()) return;  // the parser pairs every end with its start
    const Open done = open_.back();
    open_.pop_back();
    const Expanded expanded{values_ - done.values_before, done.highest_child + 1};
    if (done.anchor != YAML::NullAnchor) anchors_[done.anchor] = expanded;
    child_height(expanded.height);
  }

  std::size_t values_ = 0;
  std::vector<Open> open_;
  std::map<YAML::anchor_t, Expanded> anchors_;  // completed anchored nodes only
};

// The documents of the text (none, one, or more than one, asking for at most two) once it is
// known to keep the bounds; a Refusal otherwise. YAML::LoadAll is not used: a ',' at a
// document's top level is a token its parser never consumes, so it would report empty
// documents for ever (and grow its list without bound).
int scan_documents(const std::string& yaml) {
  std::istringstream in(yaml);
  YAML::Parser parser(in);
  BoundsScan scan;
  while (scan.documents < 2 && parser.HandleNextDocument(scan)) ++scan.documents;
  return scan.documents;
}

std::string bound_text(FrontMatterBound bound) {
  switch (bound) {
    case FrontMatterBound::kValues:
      return "front matter holds more than " + std::to_string(kMaxFrontMatterValues) +
             " values once its aliases are expanded";
    case FrontMatterBound::kDepth:
      return "front matter nests deeper than " + std::to_string(kMaxFrontMatterDepth) +
             " levels once its aliases are expanded";
    case FrontMatterBound::kLoop:
      return "front matter holds an alias inside the very node it names, which would repeat for ever";
  }
  return "front matter is out of bounds";
}

// The same bounds as the writer meets them: a record whose text the reader would refuse.
std::string written_bound_text(FrontMatterBound bound) {
  switch (bound) {
    case FrontMatterBound::kDepth:
      return "the pipe's settings nest deeper than " + std::to_string(kMaxFrontMatterDepth) +
             " levels, deeper than a pipe.md may";
    case FrontMatterBound::kValues:
    case FrontMatterBound::kLoop:  // written text holds no alias
      break;
  }
  return "the pipe's settings hold more than " + std::to_string(kMaxFrontMatterValues) +
         " values, more than a pipe.md may hold";
}

bool json_is_utf8(const ordered_json& v) {
  if (v.is_string()) return is_valid_utf8(v.get_ref<const std::string&>());
  if (v.is_array()) return std::all_of(v.begin(), v.end(), json_is_utf8);
  if (v.is_object()) {
    for (const auto& [key, item] : v.items()) {
      if (!is_valid_utf8(key) || !json_is_utf8(item)) return false;
    }
  }
  return true;
}

// yaml-cpp can hand out text that is not UTF-8 from UTF-8 input (escapes of lone surrogates;
// a NUL byte it mistakes for another encoding), which could then be neither written back nor
// shown. Every text of the record must be UTF-8.
bool config_is_utf8(const PipeConfig& c) {
  auto all = [](const std::vector<std::string>& list) { return std::all_of(list.begin(), list.end(), is_valid_utf8); };
  auto opt = [](const std::optional<std::string>& text) { return !text || is_valid_utf8(*text); };
  if (!is_valid_utf8(c.name) || !is_valid_utf8(c.schedule) || !is_valid_utf8(c.agent) || !is_valid_utf8(c.model) ||
      !opt(c.provider) || !opt(c.time_range) || !opt(c.days)) {
    return false;
  }
  if (!all(c.preset) || !all(c.allow_apps) || !all(c.deny_apps) || !all(c.allow_windows) || !all(c.deny_windows) ||
      !all(c.allow_content_types) || !all(c.deny_content_types) || !all(c.connections)) {
    return false;
  }
  for (const auto& [key, value] : c.config) {
    if (!is_valid_utf8(key) || !json_is_utf8(value)) return false;
  }
  return true;
}

Result<PipeConfig> read_front_matter(std::string_view yaml_text) {
  const std::string yaml(yaml_text);
  try {
    const int documents = scan_documents(yaml);
    if (documents == 0) return base::fail(ErrorCode::kInvalidInput, "EOF while parsing a value");
    if (documents > 1) {
      return base::fail(ErrorCode::kInvalidInput,
                        "deserializing from YAML containing more than one document is not supported");
    }
    const YAML::Node document = YAML::Load(yaml);
    Reader reader(yaml_text);
    Result<PipeConfig> config = reader.config(document);
    if (config && !config_is_utf8(*config)) {
      return base::fail(ErrorCode::kInvalidInput, "front matter holds text that is not valid UTF-8");
    }
    return config;
  } catch (const BoundsScan::Refusal& refused) {
    return base::fail(ErrorCode::kInvalidInput, Reader::at(bound_text(refused.bound), refused.mark));
  } catch (const YAML::Exception& e) {
    return base::fail(ErrorCode::kInvalidInput, Reader::at(e.msg, e.mark));
  }
}

// ---- Writing ----------------------------------------------------------------------------------

// Plain scalars that read back as exactly this text under the core schema *and* under any
// YAML 1.1 reader a user might check the file with: conservative on purpose; everything else
// is double-quoted.
bool safe_plain(std::string_view s) {
  if (s.empty() || s.size() > 200) return false;
  if (!resolve_plain(s).is_string()) return false;
  static constexpr std::array<std::string_view, 12> kYaml11Words = {
      "y", "Y", "yes", "Yes", "YES", "n", "N", "no", "No", "NO", "on", "off"};
  for (std::string_view w : kYaml11Words) {
    if (s == w) return false;
  }
  if (s == "On" || s == "ON" || s == "Off" || s == "OFF" || s == "=" || s == "<<") return false;
  const char first = s.front();
  if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z') || is_dec(first) || first == '_' ||
        first == '/' || first == '.')) {
    return false;
  }
  if (s.back() == ' ' || s.back() == ':') return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_dec(static_cast<char>(c)) ||
                    c == '_' || c == '-' || c == '.' || c == '/' || c == ' ' || c == '(' || c == ')' ||
                    c == '+' || c == '@' || c == ':' || c >= 0x80;
    if (!ok) return false;
    if (c == ':' && i + 1 < s.size() && s[i + 1] == ' ') return false;  // "a: b" is a mapping
    if (c == ' ' && i + 1 < s.size() && s[i + 1] == '#') return false;  // " #" starts a comment
  }
  // Non-ASCII passes only when it is printable text a reader keeps as is; the emitter checks
  // that, and a byte sequence that is not UTF-8 is quoted with escapes.
  return true;
}

void emit_text(YAML::Emitter& out, const std::string& s) {
  if (safe_plain(s)) {
    out << s;
  } else {
    out << YAML::DoubleQuoted << s;
  }
}

std::string float_text(double d) {
  if (std::isnan(d)) return ".nan";
  if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
  std::array<char, 64> buf{};
  const auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), d);
  std::string s(buf.data(), ec == std::errc() ? end : buf.data());
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

void emit_json(YAML::Emitter& out, const ordered_json& v) {
  switch (v.type()) {
    case ordered_json::value_t::null:
      out << YAML::Null;
      break;
    case ordered_json::value_t::boolean:
      out << (v.get<bool>() ? "true" : "false");
      break;
    case ordered_json::value_t::number_integer:
      out << std::to_string(v.get<std::int64_t>());
      break;
    case ordered_json::value_t::number_unsigned:
      out << std::to_string(v.get<std::uint64_t>());
      break;
    case ordered_json::value_t::number_float:
      out << float_text(v.get<double>());
      break;
    case ordered_json::value_t::string:
      emit_text(out, v.get<std::string>());
      break;
    case ordered_json::value_t::array:
      if (v.empty()) out << YAML::Flow;
      out << YAML::BeginSeq;
      for (const ordered_json& item : v) emit_json(out, item);
      out << YAML::EndSeq;
      break;
    case ordered_json::value_t::object:
      if (v.empty()) out << YAML::Flow;
      out << YAML::BeginMap;
      for (const auto& [k, item] : v.items()) {
        out << YAML::Key;
        emit_text(out, k);
        out << YAML::Value;
        emit_json(out, item);
      }
      out << YAML::EndMap;
      break;
    default:
      out << YAML::Null;  // binary and discarded values do not occur in parsed JSON
      break;
  }
}

void emit_list(YAML::Emitter& out, std::string_view key, const std::vector<std::string>& items) {
  if (items.empty()) return;
  out << YAML::Key << std::string(key) << YAML::Value << YAML::BeginSeq;
  for (const std::string& item : items) emit_text(out, item);
  out << YAML::EndSeq;
}

void emit_field(YAML::Emitter& out, std::string_view key, const std::string& value) {
  out << YAML::Key << std::string(key) << YAML::Value;
  emit_text(out, value);
}

void emit_bool(YAML::Emitter& out, std::string_view key, bool value) {
  out << YAML::Key << std::string(key) << YAML::Value << (value ? "true" : "false");
}

}  // namespace

bool is_pipe_config_field(std::string_view key) { return field_index(key) >= 0; }

Result<PipeDefinition> parse_frontmatter(std::string_view text) {
  // The file is UTF-8 text; other bytes would reach the JSON views and other devices mangled.
  if (!is_valid_utf8(text)) return base::fail(ErrorCode::kInvalidInput, "pipe.md is not valid UTF-8");
  const std::string_view trimmed = trim_space(text);
  if (!trimmed.starts_with("---")) {
    return base::fail(ErrorCode::kInvalidInput, "pipe.md must start with --- (YAML front-matter)");
  }
  const std::string_view rest = trimmed.substr(3);
  const std::size_t close = rest.find("\n---");
  if (close == std::string_view::npos) {
    return base::fail(ErrorCode::kInvalidInput, "could not find closing --- in front-matter");
  }
  std::string_view yaml = rest.substr(0, close);
  // With CR LF line breaks the CR before the closing line belongs to the last line break;
  // yaml-cpp would keep a lone trailing CR in the last scalar.
  if (yaml.ends_with('\r')) yaml.remove_suffix(1);
  Result<PipeConfig> config = read_front_matter(yaml);
  if (!config) return std::unexpected(config.error());
  return PipeDefinition{std::move(*config), std::string(trim_space(rest.substr(close + 4)))};
}

Result<std::string> render_pipe_md(const PipeConfig& config, std::string_view body) {
  for (const auto& [key, value] : config.config) {
    if (is_pipe_config_field(key)) {
      return base::fail(ErrorCode::kInvalidInput,
                        "extra front-matter key `" + key + "` is the name of a pipe setting");
    }
  }
  YAML::Emitter out;
  out.SetIndent(2);
  out << YAML::BeginMap;
  emit_field(out, "schedule", config.schedule);
  emit_bool(out, "enabled", config.enabled);
  if (config.agent != kDefaultAgent) emit_field(out, "agent", config.agent);
  if (config.model != kDefaultModel) emit_field(out, "model", config.model);
  if (config.provider) emit_field(out, "provider", *config.provider);
  emit_list(out, "preset", config.preset);
  emit_list(out, "allow_apps", config.allow_apps);
  emit_list(out, "deny_apps", config.deny_apps);
  emit_list(out, "allow_windows", config.allow_windows);
  emit_list(out, "deny_windows", config.deny_windows);
  emit_list(out, "allow_content_types", config.allow_content_types);
  emit_list(out, "deny_content_types", config.deny_content_types);
  if (config.time_range) emit_field(out, "time_range", *config.time_range);
  if (config.days) emit_field(out, "days", *config.days);
  if (!config.allow_raw_sql) emit_bool(out, "allow_raw_sql", false);
  if (!config.allow_frames) emit_bool(out, "allow_frames", false);
  emit_list(out, "connections", config.connections);
  for (const auto& [key, value] : config.config) {
    out << YAML::Key;
    emit_text(out, key);
    out << YAML::Value;
    emit_json(out, value);
  }
  out << YAML::EndMap;
  if (!out.good()) return base::fail(ErrorCode::kInternal, "failed to write front matter: " + out.GetLastError());
  std::string yaml = out.c_str();
  if (!yaml.ends_with('\n')) yaml += '\n';
  // A written file must read back: a record the reader would refuse (a free setting with more
  // values, or deeper nesting, than a front matter may hold) is refused here, before a file
  // that would then vanish from the list is written.
  try {
    (void)scan_documents(yaml);
  } catch (const BoundsScan::Refusal& refused) {
    return base::fail(ErrorCode::kInvalidInput, written_bound_text(refused.bound));
  } catch (const YAML::Exception& e) {
    return base::fail(ErrorCode::kInternal, "written front matter does not read back: " + e.msg);
  }
  std::string text;
  text.reserve(yaml.size() + body.size() + 12);
  text += "---\n";
  text += yaml;
  text += "---\n\n";
  text += body;
  text += '\n';
  return text;
}

ordered_json pipe_config_to_json(const PipeConfig& c) {
  ordered_json j = ordered_json::object();
  if (!c.name.empty()) j["name"] = c.name;
  j["schedule"] = c.schedule;
  j["enabled"] = c.enabled;
  if (c.agent != kDefaultAgent) j["agent"] = c.agent;
  if (c.model != kDefaultModel) j["model"] = c.model;
  if (c.provider) j["provider"] = *c.provider;
  auto list = [&](const char* key, const std::vector<std::string>& items) {
    if (!items.empty()) j[key] = items;
  };
  list("preset", c.preset);
  list("allow_apps", c.allow_apps);
  list("deny_apps", c.deny_apps);
  list("allow_windows", c.allow_windows);
  list("deny_windows", c.deny_windows);
  list("allow_content_types", c.allow_content_types);
  list("deny_content_types", c.deny_content_types);
  if (c.time_range) j["time_range"] = *c.time_range;
  if (c.days) j["days"] = *c.days;
  if (!c.allow_raw_sql) j["allow_raw_sql"] = false;
  if (!c.allow_frames) j["allow_frames"] = false;
  list("connections", c.connections);
  for (const auto& [key, value] : c.config) {
    if (!is_pipe_config_field(key)) j[key] = value;
  }
  return j;
}

}  // namespace glimmerbox::core::pipes
