#include "glimmerbox/engine/api/content_types.h"

#include "glimmerbox/base/json.h"
#include "glimmerbox/engine/api/json_body.h"
#include "glimmerbox/engine/api/time_params.h"

namespace glimmerbox::engine::api::content {

base::Result<std::optional<base::Timestamp>> read_frame_timestamp(const nlohmann::ordered_json& json,
                                                                 BodyReader& reader) {
  if (json.is_null()) return std::optional<base::Timestamp>();
  const auto* text = json.get_ptr<const std::string*>();
  if (text == nullptr) {
    return base::fail(reader.context().invalid_type(json, "an RFC 3339 formatted date and time string"));
  }
  base::Result<base::Timestamp> t = parse_rfc3339_with_offset(*text);
  if (!t) {
    // The wording of the date-time parser clients know: too short to hold a date and a time
    // is a premature end, anything else invalid characters.
    constexpr std::size_t kShortest = std::string_view("2024-01-01T00:00:00Z").size();
    return base::fail(reader.custom(json, text->size() < kShortest ? "premature end of input"
                                                                   : "input contains invalid characters"));
  }
  return std::optional<base::Timestamp>(*t);
}

base::Result<ContentData> ContentData::read_body(const nlohmann::ordered_json& json, BodyReader& reader) {
  const bool fault = reader.syntax_fault();
  if (json.is_array()) {
    base::Result<std::vector<FrameContent>> frames = read_body_value<std::vector<FrameContent>>(json, reader);
    if (frames) return ContentData{std::move(*frames)};
    reader.set_syntax_fault(fault);
  }
  base::Result<AudioTranscription> transcription = read_body_value<AudioTranscription>(json, reader);
  if (transcription) return ContentData{std::move(*transcription)};
  reader.set_syntax_fault(fault);
  return base::fail(reader.custom(json, "data did not match any variant of untagged enum ContentData"));
}

}  // namespace glimmerbox::engine::api::content
