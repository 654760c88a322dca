#include "glimmerbox/engine/routes/search_items.h"

#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "glimmerbox/base/json.h"
#include "glimmerbox/db/text_position.h"

namespace glimmerbox::engine::routes {

namespace {

// Length in bytes of the UTF-8 sequence starting at `at`; 1 for a byte that cannot start one
// and for a sequence cut short or broken, so nothing past the text is read.
std::size_t sequence_length(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length = 1;
  if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
  } else if (lead >= 0xE0) {
    length = lead <= 0xEF ? 3 : 1;
  } else if (lead >= 0xC2) {
    length = 2;
  }
  if (at + length > text.size()) return 1;
  for (std::size_t i = 1; i < length; ++i) {
    if ((static_cast<unsigned char>(text[at + i]) & 0xC0) != 0x80) return 1;
  }
  return length;
}

// Byte offsets where each character starts, plus text.size() at the end.
std::vector<std::size_t> character_starts(std::string_view text) {
  std::vector<std::size_t> starts;
  starts.reserve(text.size() + 1);
  for (std::size_t at = 0; at < text.size(); at += sequence_length(text, at)) starts.push_back(at);
  starts.push_back(text.size());
  return starts;
}

void truncate_in_place(std::string& text, const std::optional<std::uint64_t>& max) {
  if (max) text = truncate_middle(text, static_cast<std::size_t>(*max));
}

void truncate_in_place(std::optional<std::string>& text, const std::optional<std::uint64_t>& max) {
  if (max && text) *text = truncate_middle(*text, static_cast<std::size_t>(*max));
}

std::optional<nlohmann::ordered_json> parse_json_or_null(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  nlohmann::ordered_json value = nlohmann::ordered_json::parse(*text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::vector<std::string> parse_tag_list(const std::optional<std::string>& text) {
  std::vector<std::string> tags;
  if (!text) return tags;
  nlohmann::ordered_json value = nlohmann::ordered_json::parse(*text, nullptr, false);
  if (!value.is_array()) return tags;
  for (const auto& element : value) {
    if (!element.is_string()) return {};
    tags.push_back(element.get<std::string>());
  }
  return tags;
}

api::ContentItem convert(db::OCRResult&& r, const std::optional<std::uint64_t>& max) {
  api::OCRContent c;
  c.frame_id = r.frame_id;
  c.text = std::move(r.ocr_text);
  truncate_in_place(c.text, max);
  c.timestamp = r.timestamp;
  c.file_path = std::move(r.file_path);
  c.offset_index = r.offset_index;
  c.app_name = std::move(r.app_name);
  c.window_name = std::move(r.window_name);
  c.tags = std::move(r.tags);
  c.frame_name = std::move(r.frame_name);
  c.browser_url = std::move(r.browser_url);
  c.focused = r.focused;
  c.device_name = std::move(r.device_name);
  return c;
}

api::ContentItem convert(db::AudioResult&& r, const std::optional<std::uint64_t>& max) {
  api::AudioContent c;
  c.chunk_id = r.audio_chunk_id;
  c.transcription = std::move(r.transcription);
  truncate_in_place(c.transcription, max);
  c.timestamp = r.timestamp;
  c.file_path = std::move(r.file_path);
  c.offset_index = r.offset_index;
  c.tags = std::move(r.tags);
  c.device_name = std::move(r.device_name);
  c.device_type = r.device_type;
  c.speaker = std::move(r.speaker);
  c.start_time = r.start_time;
  c.end_time = r.end_time;
  return c;
}

api::ContentItem convert(db::UiContent&& r, const std::optional<std::uint64_t>& max) {
  truncate_in_place(r.text, max);
  return api::ContentItem(std::move(r));
}

api::ContentItem convert(db::UiEventRecord&& r, const std::optional<std::uint64_t>& max) {
  api::InputContent c;
  c.id = r.id;
  c.timestamp = r.timestamp;
  c.event_type = std::string(db::enum_name(r.event_type));
  c.app_name = std::move(r.app_name);
  c.window_title = std::move(r.window_title);
  c.browser_url = std::move(r.browser_url);
  c.text_content = std::move(r.text_content);
  truncate_in_place(c.text_content, max);
  c.x = r.x;
  c.y = r.y;
  c.key_code = r.key_code;
  c.modifiers = r.modifiers;
  if (r.element) {
    c.element_role = std::move(r.element->role);
    c.element_name = std::move(r.element->name);
  }
  return c;
}

api::ContentItem convert(db::MemoryRecord&& r, const std::optional<std::uint64_t>& max) {
  api::MemoryContent c;
  c.id = r.id;
  c.content = std::move(r.content);
  truncate_in_place(c.content, max);
  c.source = std::move(r.source);
  c.source_context = parse_json_or_null(r.source_context);
  c.tags = parse_tag_list(r.tags);
  c.importance = r.importance;
  c.created_at = std::move(r.created_at);
  c.updated_at = std::move(r.updated_at);
  return c;
}

}  // namespace

bool is_own_app_name(std::string_view app_name) {
  return db::lowercase_text(app_name).find(kOwnAppWord) != std::string::npos;
}

std::string truncate_middle(std::string_view text, std::size_t max_chars) {
  const std::vector<std::size_t> starts = character_starts(text);
  const std::size_t length = starts.size() - 1;
  if (length <= max_chars) return std::string(text);
  const std::size_t head = max_chars / 2;
  const std::size_t tail = max_chars - head;
  std::string out(text.substr(0, starts[head]));
  out += fmt::format("...(truncated {} chars)...", length - max_chars);
  out += text.substr(starts[length - tail]);
  return out;
}

std::vector<api::ContentItem> search_results_to_content_items(std::vector<db::SearchResult> results,
                                                              std::optional<std::uint64_t> max_content_length) {
  std::vector<api::ContentItem> items;
  items.reserve(results.size());
  for (db::SearchResult& result : results) {
    items.push_back(std::visit([&](auto&& r) { return convert(std::move(r), max_content_length); }, std::move(result)));
  }
  return items;
}

}  // namespace glimmerbox::engine::routes
