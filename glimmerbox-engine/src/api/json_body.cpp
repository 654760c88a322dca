// The body-level steps of JSON decoding and the time field readers.

#include "glimmerbox/engine/api/json_body.h"

#include <fmt/format.h>

#include <charconv>

#include "glimmerbox/base/json.h"
#include "glimmerbox/engine/api/time_params.h"

namespace glimmerbox::engine::api {

namespace {

constexpr std::string_view kParsePrefix = "Failed to parse the request body as JSON: ";
constexpr std::string_view kDeserializePrefix = "Failed to deserialize the JSON body into the target type: ";
constexpr std::string_view kTrailing = "trailing characters at line ";

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The byte index of the character a "trailing characters at line L column C" message points
// at: the reader reports positions after peeking, so the character is the C-th of line L.
std::optional<std::size_t> trailing_index(std::string_view text, std::string_view message) {
  if (!message.starts_with(kTrailing)) return std::nullopt;
  std::string_view rest = message.substr(kTrailing.size());
  std::size_t line = 0;
  std::size_t column = 0;
  auto r = std::from_chars(rest.data(), rest.data() + rest.size(), line);
  if (r.ec != std::errc()) return std::nullopt;
  rest = rest.substr(static_cast<std::size_t>(r.ptr - rest.data()));
  if (!rest.starts_with(" column ")) return std::nullopt;
  rest.remove_prefix(8);
  r = std::from_chars(rest.data(), rest.data() + rest.size(), column);
  if (r.ec != std::errc() || column == 0) return std::nullopt;
  std::size_t line_start = 0;
  for (std::size_t l = 1; l < line; ++l) {
    const std::size_t nl = text.find('\n', line_start);
    if (nl == std::string_view::npos) return std::nullopt;
    line_start = nl + 1;
  }
  return line_start + column - 1;
}

void append_pointer_token(std::string& pointer, std::string_view token) {
  pointer += '/';
  for (const char c : token) {
    if (c == '~') {
      pointer += "~0";
    } else if (c == '/') {
      pointer += "~1";
    } else {
      pointer += c;
    }
  }
}

}  // namespace

bool is_json_content_type(std::string_view content_type) {
  const std::string mime = lower_ascii(trim_blanks(content_type.substr(0, content_type.find(';'))));
  const std::size_t slash = mime.find('/');
  if (slash == std::string::npos || trim_blanks(std::string_view(mime).substr(0, slash)) != "application") {
    return false;
  }
  const std::string_view subtype = trim_blanks(std::string_view(mime).substr(slash + 1));
  return subtype == "json" || subtype.ends_with("+json");
}

void BodyReader::enter_member(std::string_view key, std::size_t index) {
  pointer_sizes_.push_back(pointer_.size());
  append_pointer_token(pointer_, key);
  context_.enter_member(key, index);
}

void BodyReader::enter_element(std::size_t index) {
  pointer_sizes_.push_back(pointer_.size());
  pointer_ += '/';
  pointer_ += std::to_string(index);
  context_.enter_element(index);
}

void BodyReader::leave() {
  pointer_.resize(pointer_sizes_.back());
  pointer_sizes_.pop_back();
  context_.leave();
}

base::Error BodyReader::custom(const nlohmann::ordered_json& value, std::string_view message) const {
  // The shared reading context builds path and position only around its own wordings; an
  // invalid-value error about `value` has both in the right place, so its wording is swapped.
  constexpr std::string_view kMarker = "\x01";
  base::Error error = context_.invalid_value(value, kMarker);
  const std::string wording = base::json_invalid_value(value, kMarker);
  const std::size_t at = error.message.find(wording);
  if (at != std::string::npos) error.message.replace(at, wording.size(), message);
  return error;
}

base::Error BodyReader::trailing_characters(std::size_t index) {
  syntax_fault_ = true;
  std::string pointer = pointer_;
  pointer += '/';
  pointer += std::to_string(index);
  base::JsonPosition position;
  if (document_ != nullptr) {
    if (const std::optional<base::JsonSpan> span = document_->position(pointer)) {
      position = span->start;
      ++position.column;  // reported after peeking the element's first character
    }
  }
  return base::Error(base::ErrorCode::kInvalidInput, base::json_at("trailing characters", position));
}

std::expected<base::JsonDocument, Rejection> parse_json_body(std::string_view body) {
  base::Result<base::JsonDocument> document = base::parse_json_strict(body);
  if (!document) {
    // Whatever follows the first complete value is not examined: parse that value alone.
    if (const std::optional<std::size_t> end = trailing_index(body, document.error().message)) {
      document = base::parse_json_strict(body.substr(0, *end));
    }
  }
  if (document) return std::move(*document);
  const std::string& message = document.error().message;
  if (message.starts_with("duplicate field `")) {
    return std::unexpected(Rejection{422, std::string(kDeserializePrefix) + message});
  }
  return std::unexpected(Rejection{400, std::string(kParsePrefix) + message});
}

Rejection typed_read_rejection(const base::Error& error, bool syntax_fault) {
  if (syntax_fault) return Rejection{400, std::string(kParsePrefix) + error.message};
  return Rejection{422, std::string(kDeserializePrefix) + error.message};
}

base::Result<base::Timestamp> parse_time_field_json(const nlohmann::ordered_json& json, BodyReader& reader) {
  const auto* text = json.get_ptr<const std::string*>();
  if (text == nullptr) return base::fail(reader.context().invalid_type(json, "a string"));
  base::Result<base::Timestamp> t = parse_time_param(*text);
  if (!t) return base::fail(reader.custom(json, t.error().message));
  return *t;
}

base::Result<base::Timestamp> parse_time_field_value(const nlohmann::ordered_json& json, BodyReader& reader) {
  return parse_time_field_json(json, reader);
}

base::Result<std::optional<base::Timestamp>> parse_opt_time_field_json(const nlohmann::ordered_json& json,
                                                                       BodyReader& reader) {
  if (json.is_null()) return std::optional<base::Timestamp>();
  const auto* text = json.get_ptr<const std::string*>();
  if (text != nullptr && text->empty()) return std::optional<base::Timestamp>();
  base::Result<base::Timestamp> t = parse_time_field_json(json, reader);
  if (!t) return base::fail(std::move(t.error()));
  return std::optional<base::Timestamp>(*t);
}

}  // namespace glimmerbox::engine::api
