#include "glimmerbox/db/api_schemas.h"

#include <array>
#include <string_view>

#include "glimmerbox/base/api_schema.h"
#include "glimmerbox/db/audio_types.h"
#include "glimmerbox/db/element_types.h"
#include "glimmerbox/db/meeting_record.h"
#include "glimmerbox/db/ocr_engine.h"
#include "glimmerbox/db/search_types.h"
#include "glimmerbox/db/speakers.h"
#include "glimmerbox/db/text_position.h"
#include "glimmerbox/db/timeline_types.h"
#include "glimmerbox/db/ui_event_types.h"
#include "glimmerbox/db/video_metadata.h"

namespace glimmerbox::base {

// A search item is a single-key object naming its kind, the record written in place.
template <>
struct ApiTypeName<glimmerbox::db::SearchResult> {
  static constexpr std::string_view value = "SearchResult";
};
template <>
struct ApiSchemaBuilder<glimmerbox::db::SearchResult> {
  static ApiSchema build() {
    namespace db = glimmerbox::db;
    const std::pair<std::string_view, ApiSchema> kinds[] = {
        {"OCR", api_record_schema<db::OCRResult>()},         {"Audio", api_record_schema<db::AudioResult>()},
        {"UI", api_record_schema<db::UiContent>()},          {"Input", api_record_schema<db::UiEventRecord>()},
        {"Memory", api_record_schema<db::MemoryRecord>()},
    };
    ApiSchema out;
    for (const auto& [key, record] : kinds) out.one_of.push_back(single_key(key, record));
    return out;
  }
  static ApiSchema single_key(std::string_view key, ApiSchema value) {
    ApiSchema s = ApiSchema::of_type("object");
    s.properties.push_back({std::string(key), std::move(value)});
    s.required.emplace_back(key);
    return s;
  }
};

// The custom engine as {"Custom": {...}}, the built-in ones as their names.
template <>
struct ApiTypeName<glimmerbox::db::OcrEngine> {
  static constexpr std::string_view value = "OcrEngine";
};
template <>
struct ApiSchemaBuilder<glimmerbox::db::OcrEngine> {
  static ApiSchema build() {
    static constexpr std::array<std::string_view, 4> kBuiltIn = {"Unstructured", "Tesseract", "WindowsNative",
                                                                 "AppleNative"};
    ApiSchema out;
    out.one_of.push_back(ApiSchemaBuilder<glimmerbox::db::SearchResult>::single_key(
        "Custom", api_record_schema<glimmerbox::db::CustomOcrConfig>()));
    out.one_of.push_back(ApiSchema::string_enum(kBuiltIn));
    return out;
  }
};

}  // namespace glimmerbox::base

namespace glimmerbox::db {

void register_api_schemas() {
  using base::register_api_schema;
  register_api_schema<SearchResult>();
  register_api_schema<OCRResult>();
  register_api_schema<AudioResult>();
  register_api_schema<UiContent>();
  register_api_schema<MemoryRecord>();
  register_api_schema<ContentType>();
  register_api_schema<ContentSource>();
  register_api_schema<Order>();
  register_api_schema<TagContentType>();
  register_api_schema<SearchMatch>();
  register_api_schema<SearchMatchGroup>();
  register_api_schema<TimeSeriesChunk>();
  register_api_schema<FrameData>();
  register_api_schema<OCREntry>();
  register_api_schema<AudioEntry>();
  register_api_schema<AudioChunk>();
  register_api_schema<AudioChunksResponse>();
  register_api_schema<AudioDevice>();
  register_api_schema<DeviceType>();
  register_api_schema<Speaker>();
  register_api_schema<MeetingRecord>();
  register_api_schema<OcrEngine>();
  register_api_schema<CustomOcrConfig>();
  register_api_schema<VideoMetadata>();
  register_api_schema<Element>();
  register_api_schema<ElementBounds>();
  register_api_schema<ElementSource>();
  register_api_schema<TextPosition>();
  register_api_schema<TextBounds>();
  register_api_schema<UiEventRecord>();
  register_api_schema<UiEventType>();
  register_api_schema<UiElementContext>();
}

}  // namespace glimmerbox::db
