#include "glimmerbox/audio/metrics.h"

#include <cmath>

namespace glimmerbox::audio {

AudioMetrics::AudioMetrics() : AudioMetrics(std::chrono::steady_clock::now()) {}
AudioMetrics::AudioMetrics(std::chrono::steady_clock::time_point started) : started_(started) {}

std::uint64_t AudioMetrics::level_of(double rms) {
  if (std::isnan(rms) || rms > 1.0) rms = 1.0;
  return static_cast<std::uint64_t>(rms * 10000.0);
}

void AudioMetrics::record_level(const std::string& device_text, std::uint64_t level) {
  audio_level_rms.store(level);
  std::lock_guard lock(levels_mutex_);
  levels_[device_text] = level;
}

void AudioMetrics::set_realtime_status(const std::string& device_text, std::optional<RealtimeStatus> status) {
  std::lock_guard lock(levels_mutex_);
  if (status) {
    realtime_[device_text] = std::move(*status);
  } else {
    realtime_.erase(device_text);
  }
}

std::map<std::string, AudioMetrics::RealtimeStatus> AudioMetrics::realtime_statuses() const {
  std::lock_guard lock(levels_mutex_);
  return realtime_;
}

std::map<std::string, double> AudioMetrics::device_levels() const {
  std::lock_guard lock(levels_mutex_);
  std::map<std::string, double> out;
  for (const auto& [device, level] : levels_) out.emplace(device, static_cast<double>(level) / 10000.0);
  return out;
}

AudioMetricsSnapshot AudioMetrics::snapshot() const {
  AudioMetricsSnapshot s;
  s.uptime_secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  s.chunks_sent = chunks_sent.load();
  s.chunks_channel_full = chunks_channel_full.load();
  s.chunks_dropped_disk_full = chunks_dropped_disk_full.load();
  s.stream_timeouts = stream_timeouts.load();
  s.chunks_received = chunks_received.load();
  s.process_errors = process_errors.load();
  s.vad_passed = vad_passed.load();
  s.vad_rejected = vad_rejected.load();
  s.transcriptions_completed = transcriptions_completed.load();
  s.transcriptions_empty = transcriptions_empty.load();
  s.transcription_errors = transcription_errors.load();
  s.db_inserted = db_inserted.load();
  s.db_duplicates_blocked = db_duplicates_blocked.load();
  s.db_overlaps_trimmed = db_overlaps_trimmed.load();
  s.total_words = total_words.load();
  s.segments_deferred = segments_deferred.load();
  s.segments_batch_processed = segments_batch_processed.load();
  s.batch_pause_events = batch_pause_events.load();
  s.batch_resume_events = batch_resume_events.load();
  const std::uint64_t decisions = s.vad_passed + s.vad_rejected;
  if (decisions != 0) {
    s.avg_speech_ratio = static_cast<double>(speech_ratio_sum.load()) / static_cast<double>(decisions) / 1000.0;
    s.vad_passthrough_rate = static_cast<double>(s.vad_passed) / static_cast<double>(decisions);
  }
  if (s.uptime_secs > 60.0) s.words_per_minute = static_cast<double>(s.total_words) / (s.uptime_secs / 60.0);
  s.audio_level_rms = static_cast<double>(audio_level_rms.load()) / 10000.0;
  s.last_db_write_ts = last_db_write_ts.load();
  s.last_transcription_attempt_ts = last_transcription_attempt_ts.load();
  return s;
}

}  // namespace glimmerbox::audio
