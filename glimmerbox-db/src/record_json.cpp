// The JSON forms of the component's records, compiled here once instead of in every unit that
// writes or reads them (the headers declare them `extern template`).

#include "glimmerbox/base/json.h"
#include "glimmerbox/db/accessibility_tree.h"
#include "glimmerbox/db/audio_rows.h"
#include "glimmerbox/db/audio_types.h"
#include "glimmerbox/db/deletion.h"
#include "glimmerbox/db/element_types.h"
#include "glimmerbox/db/json_f32.h"
#include "glimmerbox/db/meeting_record.h"
#include "glimmerbox/db/ocr_engine.h"
#include "glimmerbox/db/search_types.h"
#include "glimmerbox/db/speakers.h"
#include "glimmerbox/db/text_position.h"
#include "glimmerbox/db/timeline_types.h"
#include "glimmerbox/db/ui_event_types.h"
#include "glimmerbox/db/video_metadata.h"

namespace glimmerbox::base {

// 32-bit floats print in their shortest form (json_f32.h).
nlohmann::ordered_json JsonCodec<db::TextBounds>::write(const db::TextBounds& value) {
  return db::detail::write_record_f32(value);
}

nlohmann::ordered_json JsonCodec<db::TextPosition>::write(const db::TextPosition& value) {
  return db::detail::write_record_f32(value);
}

nlohmann::ordered_json JsonCodec<db::SearchMatch>::write(const db::SearchMatch& value) {
  return db::detail::write_record_f32(value);
}

}  // namespace glimmerbox::base

template struct glimmerbox::base::JsonRecordCodec<glimmerbox::db::AxNode>;
template struct glimmerbox::base::JsonRecordCodec<glimmerbox::db::UntranscribedChunk>;
template struct glimmerbox::base::JsonRecordCodec<glimmerbox::db::AudioChunkRow>;
template struct glimmerbox::base::JsonRecordCodec<glimmerbox::db::AudioChunk>;
template struct glimmerbox::base::JsonRecordCodec<glimmerbox::db::AudioChunksResponse>;
template struct glimmerbox::base::JsonRecordCodec<glimmerbox::db::AudioDevice>;
template struct glimmerbox::base::JsonRecordCodec<glimmerbox::db::Speaker>;
template struct glimmerbox::base::JsonRecordCodec<glimmerbox::db::DeleteTimeRangeResult>;
template struct glimmerbox::base::JsonRecordCodec<glimmerbox::db::DeleteByMachineResult>;
template struct glimmerbox::base::JsonRecordCodec<glimmerbox::db::DeviceStorageEntry>;
template struct glimmerbox::base::JsonRecordCodec<glimmerbox::db::ElementBounds>;
template struct glimmerbox::base::JsonRecordCodec<glimmerbox::db::Element>;
template struct glimmerbox::base::JsonRecordCodec<glimmerbox::db::MeetingRecord>;
template struct glimmerbox::base::JsonRecordCodec<glimmerbox::db::CustomOcrConfig>;
template struct glimmerbox::base::JsonRecordCodec<glimmerbox::db::OCRResult>;
template struct glimmerbox::base::JsonRecordCodec<glimmerbox::db::AudioResult>;
template struct glimmerbox::base::JsonRecordCodec<glimmerbox::db::UiContent>;
template struct glimmerbox::base::JsonRecordCodec<glimmerbox::db::MemoryRecord>;
// SearchMatch is written only (its floats have a writer of their own), so its groups are too.
template nlohmann::ordered_json glimmerbox::base::JsonRecordCodec<glimmerbox::db::SearchMatchGroup>::write(
    const glimmerbox::db::SearchMatchGroup&);
template struct glimmerbox::base::JsonRecordCodec<glimmerbox::db::SpeakerOldAssignment>;
template struct glimmerbox::base::JsonRecordCodec<glimmerbox::db::ReassignSpeakerResponse>;
template struct glimmerbox::base::JsonRecordCodec<glimmerbox::db::SpeakerActivity>;
template struct glimmerbox::base::JsonRecordCodec<glimmerbox::db::OCREntry>;
template struct glimmerbox::base::JsonRecordCodec<glimmerbox::db::AudioEntry>;
template struct glimmerbox::base::JsonRecordCodec<glimmerbox::db::FrameData>;
template struct glimmerbox::base::JsonRecordCodec<glimmerbox::db::TimeSeriesChunk>;
template struct glimmerbox::base::JsonRecordCodec<glimmerbox::db::UiElementContext>;
template struct glimmerbox::base::JsonRecordCodec<glimmerbox::db::UiEventRecord>;
template struct glimmerbox::base::JsonRecordCodec<glimmerbox::db::VideoMetadata>;
