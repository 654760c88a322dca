// The search answer, written member by member into one buffer.

#include "glimmerbox/engine/api/search_types.h"

#include <new>

#include "glimmerbox/base/json.h"
#include "glimmerbox/engine/api/response.h"
#include "json_writer.h"

namespace glimmerbox::engine::api {

namespace {

void write_time(JsonWriter& w, base::Timestamp t) { w.string(format_api_time(t)); }

void write_text_list(JsonWriter& w, const std::vector<std::string>& texts) {
  w.begin_array();
  for (const std::string& text : texts) {
    w.element();
    w.string(text);
  }
  w.end_array();
}

void write_opt_text(JsonWriter& w, const std::optional<std::string>& text) {
  w.optional(text, [&](const std::string& s) { w.string(s); });
}

template <class T>
void write_opt_integer(JsonWriter& w, const std::optional<T>& value) {
  w.optional(value, [&](T v) { w.integer(v); });
}

void write_content(JsonWriter& w, const OCRContent& c) {
  w.begin_object();
  w.key("frame_id"), w.integer(c.frame_id);
  w.key("text"), w.string(c.text);
  w.key("timestamp"), write_time(w, c.timestamp);
  w.key("file_path"), w.string(c.file_path);
  w.key("offset_index"), w.integer(c.offset_index);
  w.key("app_name"), w.string(c.app_name);
  w.key("window_name"), w.string(c.window_name);
  w.key("tags"), write_text_list(w, c.tags);
  w.key("frame"), write_opt_text(w, c.frame);
  w.key("frame_name"), write_opt_text(w, c.frame_name);
  w.key("browser_url"), write_opt_text(w, c.browser_url);
  w.key("focused"), w.optional(c.focused, [&](bool b) { w.boolean(b); });
  w.key("device_name"), w.string(c.device_name);
  w.end_object();
}

void write_content(JsonWriter& w, const AudioContent& c) {
  w.begin_object();
  w.key("chunk_id"), w.integer(c.chunk_id);
  w.key("transcription"), w.string(c.transcription);
  w.key("timestamp"), write_time(w, c.timestamp);
  w.key("file_path"), w.string(c.file_path);
  w.key("offset_index"), w.integer(c.offset_index);
  w.key("tags"), write_text_list(w, c.tags);
  w.key("device_name"), w.string(c.device_name);
  w.key("device_type"), w.string(db::enum_name(c.device_type));
  w.key("speaker"), w.optional(c.speaker, [&](const db::Speaker& s) {
    w.begin_object();
    w.key("id"), w.integer(s.id);
    w.key("name"), w.string(s.name);
    w.key("metadata"), w.string(s.metadata);
    w.end_object();
  });
  w.key("start_time"), w.optional(c.start_time, [&](double v) { w.number(v); });
  w.key("end_time"), w.optional(c.end_time, [&](double v) { w.number(v); });
  w.end_object();
}

void write_content(JsonWriter& w, const db::UiContent& c) {
  w.begin_object();
  w.key("id"), w.integer(c.id);
  w.key("text"), w.string(c.text);
  w.key("timestamp"), write_time(w, c.timestamp);
  w.key("app_name"), w.string(c.app_name);
  w.key("window_name"), w.string(c.window_name);
  w.key("initial_traversal_at"), w.optional(c.initial_traversal_at, [&](base::Timestamp t) { write_time(w, t); });
  w.key("file_path"), w.string(c.file_path);
  w.key("offset_index"), w.integer(c.offset_index);
  w.key("frame_name"), write_opt_text(w, c.frame_name);
  w.key("browser_url"), write_opt_text(w, c.browser_url);
  w.end_object();
}

void write_content(JsonWriter& w, const InputContent& c) {
  w.begin_object();
  w.key("id"), w.integer(c.id);
  w.key("timestamp"), write_time(w, c.timestamp);
  w.key("event_type"), w.string(c.event_type);
  w.key("app_name"), write_opt_text(w, c.app_name);
  w.key("window_title"), write_opt_text(w, c.window_title);
  w.key("browser_url"), write_opt_text(w, c.browser_url);
  w.key("text_content"), write_opt_text(w, c.text_content);
  w.key("x"), write_opt_integer(w, c.x);
  w.key("y"), write_opt_integer(w, c.y);
  w.key("key_code"), write_opt_integer(w, c.key_code);
  w.key("modifiers"), write_opt_integer(w, c.modifiers);
  w.key("element_role"), write_opt_text(w, c.element_role);
  w.key("element_name"), write_opt_text(w, c.element_name);
  w.end_object();
}

void write_content(JsonWriter& w, const MemoryContent& c) {
  w.begin_object();
  w.key("id"), w.integer(c.id);
  w.key("content"), w.string(c.content);
  w.key("source"), w.string(c.source);
  w.key("source_context"), w.optional(c.source_context, [&](const nlohmann::ordered_json& v) { w.value(v); });
  w.key("tags"), write_text_list(w, c.tags);
  w.key("importance"), w.number(c.importance);
  w.key("created_at"), w.string(c.created_at);
  w.key("updated_at"), w.string(c.updated_at);
  w.end_object();
}

void write_pagination(JsonWriter& w, const PaginationInfo& p) {
  w.key("pagination");
  w.begin_object();
  w.key("limit"), w.unsigned_integer(p.limit);
  w.key("offset"), w.unsigned_integer(p.offset);
  w.key("total"), w.integer(p.total);
  w.end_object();
}

}  // namespace

std::string_view content_item_type(const ContentItem& item) {
  static constexpr std::string_view kTypes[] = {"OCR", "Audio", "UI", "Input", "Memory"};
  return kTypes[item.index()];
}

void json_entry_pagination(std::string& out, bool first, const PaginationInfo& pagination) {
  if (!first) out += ',';
  JsonWriter w(out);
  write_pagination(w, pagination);
}

namespace {

base::Result<std::string> write_search(const SearchResponse& response, JsonWriter::Form form) {
  try {
    std::string out;
    out.reserve(256 + response.data.size() * 512);
    JsonWriter w(out, form);
    w.begin_object();
    w.key("data");
    w.begin_array();
    for (const ContentItem& item : response.data) {
      w.element();
      w.begin_object();
      w.key("type"), w.string(content_item_type(item));
      w.key("content");
      std::visit([&](const auto& content) { write_content(w, content); }, item);
      w.end_object();
    }
    w.end_array();
    write_pagination(w, response.pagination);
    if (response.cloud) {
      const CloudSearchMetadata& cloud = *response.cloud;
      w.key("cloud");
      w.begin_object();
      w.key("cloudSearchAvailable"), w.boolean(cloud.cloud_search_available);
      w.key("cloudHasRelevantData"), w.boolean(cloud.cloud_has_relevant_data);
      w.key("cloudQueryHint"), write_opt_text(w, cloud.cloud_query_hint);
      w.key("status"), w.string(db::enum_name(cloud.status));
      w.end_object();
    }
    w.end_object();
    return out;
  } catch (const std::bad_alloc&) {
    return base::fail(base::ErrorCode::kInternal, "failed to write the search answer: out of memory");
  }
}

// The answer's record, kept for its local-time form.
class SearchDocument final : public server::JsonAnswerSource {
 public:
  explicit SearchDocument(SearchResponse response) : response_(std::move(response)) {}
  std::optional<std::string> local_time_text() const override {
    auto body = write_search(response_, JsonWriter::Form::kLocalTime);
    if (!body) return std::nullopt;
    return std::move(*body);
  }

 private:
  const SearchResponse response_;
};

}  // namespace

base::Result<std::string> write_search_response(const SearchResponse& response) {
  return write_search(response, JsonWriter::Form::kAsWritten);
}

server::HttpResponse search_response_answer(SearchResponse response) {
  base::Result<std::string> body = write_search_response(response);
  if (!body) return server::HttpResponse::text(500, body.error().message);
  server::HttpResponse answer = server::HttpResponse::json(200, std::move(*body));
  answer.json_source = std::make_shared<const SearchDocument>(std::move(response));
  return answer;
}

}  // namespace glimmerbox::engine::api
