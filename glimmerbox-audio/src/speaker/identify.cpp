#include "glimmerbox/audio/speaker/identify.h"

#include "glimmerbox/audio/speaker/segment.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/db/speakers.h"

namespace glimmerbox::audio {

namespace {
const auto& identify_log() {
  static const auto l = base::logger("glimmerbox_audio::audio_manager::reconciliation");
  return l;
}

// The embedding of the longest segment with one (the earlier on equal length).
std::optional<std::vector<float>> longest_segment_embedding(const std::vector<float>& samples,
                                                            std::uint32_t sample_rate,
                                                            const SegmentationManager& segmentation) {
  auto iter = segment_speech(samples, sample_rate, segmentation.segmentation_model_path,
                             segmentation.speaker_embedder, segmentation.speaker_registry);
  if (!iter) {
    identify_log()->debug("reconciliation: speaker segmentation failed: {}", iter.error().message);
    return std::nullopt;
  }
  std::optional<std::vector<float>> best;
  double longest = 0.0;
  // A window error is logged and skipped; the iterator goes on with the following windows, and
  // ends after the last one.
  for (;;) {
    auto next = iter->next();
    if (!next) {
      identify_log()->debug("reconciliation: segment extraction error: {}", next.error().message);
      continue;
    }
    if (!*next) break;
    const auto& segment = **next;
    const double length = segment.end - segment.start;
    if (!segment.embedding.empty() && length > longest) {
      longest = length;
      best = segment.embedding;
    }
  }
  return best;
}

}  // namespace

base::Task<std::optional<std::int64_t>> reconciliation_match_speaker(db::DatabaseManager& db, std::vector<float> samples,
                                                                     std::uint32_t sample_rate,
                                                                     const SegmentationManager& segmentation) {
  auto embedding = co_await base::spawn_blocking(
      [&] { return longest_segment_embedding(samples, sample_rate, segmentation); });
  if (!embedding) co_return std::nullopt;
  auto speaker = co_await db::get_or_create_speaker_by_embedding(db, std::move(*embedding));
  if (!speaker) {
    identify_log()->debug("reconciliation: speaker matching failed: {}", speaker.error().message);
    co_return std::nullopt;
  }
  identify_log()->debug("reconciliation: matched speaker id={} for batch", speaker->id);
  co_return speaker->id;
}

}  // namespace glimmerbox::audio
