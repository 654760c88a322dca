#include "glimmerbox/audio/pending_transcription.h"

#include <fmt/format.h>
#include <fmt/std.h>

#include <cmath>
#include <fstream>
#include <system_error>
#include <tuple>

#include "glimmerbox/base/file_replace.h"
#include "glimmerbox/base/json.h"
#include "glimmerbox/base/log.h"

namespace glimmerbox::audio {

namespace {

// The timestamp as this file writes it: the database form with "Z" for "+00:00".
struct ZuluTime {
  base::Timestamp t{};
};

}  // namespace
}  // namespace glimmerbox::audio

namespace glimmerbox::base {
template <>
struct JsonCodec<audio::ZuluTime> {
  static constexpr std::string_view kExpected = "an RFC 3339 formatted date and time string";
  static nlohmann::ordered_json write(audio::ZuluTime value) {
    std::string text = format_rfc3339(value.t);
    text.replace(text.size() - 6, 6, "Z");  // "+00:00" is always last
    return text;
  }
  static Result<audio::ZuluTime> read(const nlohmann::ordered_json& json, detail::JsonReadContext& context) {
    if (!json.is_string()) return fail(context.invalid_type(json, kExpected));
    auto t = parse_rfc3339(*json.get_ptr<const std::string*>());
    if (!t) return fail(t.error());
    return audio::ZuluTime{*t};
  }
};
}  // namespace glimmerbox::base

namespace glimmerbox::audio {

namespace {

// The file's JSON form, field for field.
struct Wire {
  std::int64_t audio_chunk_id = 0;
  std::string transcription;
  std::string engine;
  std::string device;
  bool is_input = false;
  ZuluTime timestamp;
  nlohmann::ordered_json duration_secs;  // a number, or null when not finite
  std::optional<std::int64_t> speaker_id;
  std::vector<std::int64_t> secondary_chunk_ids;
  std::string file_path;

  static constexpr auto json_fields = std::make_tuple(
      base::json_field("audio_chunk_id", &Wire::audio_chunk_id), base::json_field("transcription", &Wire::transcription),
      base::json_field("engine", &Wire::engine), base::json_field("device", &Wire::device),
      base::json_field("is_input", &Wire::is_input), base::json_field("timestamp", &Wire::timestamp),
      base::json_field("duration_secs", &Wire::duration_secs), base::json_field("speaker_id", &Wire::speaker_id),
      base::json_field("secondary_chunk_ids", &Wire::secondary_chunk_ids),
      base::json_field("file_path", &Wire::file_path));
};

const auto& pending_transcription_log() {
  static const auto l = base::logger("glimmerbox_audio::audio_manager::reconciliation");
  return l;
}

std::filesystem::path file_of(const std::filesystem::path& data_dir, std::int64_t id) {
  return pending_transcriptions_dir(data_dir) / fmt::format("chunk-{}.json", id);
}

}  // namespace

std::string PendingTranscription::serialize() const {
  Wire wire{audio_chunk_id, transcription, engine, device, is_input, ZuluTime{timestamp},
            std::isfinite(duration_secs) ? nlohmann::ordered_json(duration_secs) : nlohmann::ordered_json(nullptr),
            speaker_id, secondary_chunk_ids, file_path};
  auto json = base::write_json(wire);
  // An absent speaker is written as null, not left out.
  if (!speaker_id) json["speaker_id"] = nullptr;
  return base::dump_json(json);
}

base::Result<PendingTranscription> PendingTranscription::deserialize(std::string_view json) {
  auto wire = base::parse_json_as<Wire>(json);
  if (!wire) return base::fail(wire.error());
  // A null duration (written for a value that was not finite) is refused like any non-number.
  if (!wire->duration_secs.is_number()) {
    return base::fail(base::ErrorCode::kInvalidInput, base::json_invalid_type(wire->duration_secs, "f64"));
  }
  return PendingTranscription{wire->audio_chunk_id, std::move(wire->transcription), std::move(wire->engine),
                              std::move(wire->device), wire->is_input, wire->timestamp.t, wire->duration_secs.get<double>(),
                              wire->speaker_id, std::move(wire->secondary_chunk_ids), std::move(wire->file_path)};
}

std::filesystem::path pending_transcriptions_dir(const std::filesystem::path& data_dir) {
  const auto dir = data_dir / "pending-transcriptions";
  // Reached from the data folder through real folders only; a failure shows at the write.
  (void)base::create_folders(dir, data_dir);
  return dir;
}

base::Result<void> write_pending_transcription(const std::filesystem::path& data_dir,
                                               const PendingTranscription& pending) {
  const auto path = file_of(data_dir, pending.audio_chunk_id);
  const std::string text = pending.serialize();
  if (auto written = base::replace_file(path, text, {.mode = 0644, .within = data_dir}); !written) {
    return base::fail(base::ErrorCode::kIo, fmt::format("failed to write {}: {}", path, written.error().message));
  }
  pending_transcription_log()->debug("reconciliation: wrote pending transcription for chunk {} to {:?}",
                              pending.audio_chunk_id, path.string());
  return {};
}

void remove_pending_transcription(const std::filesystem::path& data_dir, std::int64_t audio_chunk_id) {
  std::error_code ignored;
  std::filesystem::remove(file_of(data_dir, audio_chunk_id), ignored);
}

}  // namespace glimmerbox::audio
