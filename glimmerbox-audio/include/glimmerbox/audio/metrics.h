#pragma once
// Counters and gauges of the audio pipeline. Every stage updates them with single atomic
// operations; snapshot() reads each once and derives the rates. The per-device level table is
// the one locked member. Thread-safe.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

#include "glimmerbox/base/json_fields.h"

namespace glimmerbox::audio {

// The counters at one moment, with the derived rates; JSON keys in this order.
struct AudioMetricsSnapshot {
  double uptime_secs = 0;
  std::uint64_t chunks_sent = 0;
  std::uint64_t chunks_channel_full = 0;
  std::uint64_t stream_timeouts = 0;
  std::uint64_t chunks_received = 0;
  std::uint64_t process_errors = 0;
  std::uint64_t vad_passed = 0;
  std::uint64_t vad_rejected = 0;
  double avg_speech_ratio = 0;
  std::uint64_t transcriptions_completed = 0;
  std::uint64_t transcriptions_empty = 0;
  std::uint64_t transcription_errors = 0;
  std::uint64_t db_inserted = 0;
  std::uint64_t db_duplicates_blocked = 0;
  std::uint64_t db_overlaps_trimmed = 0;
  std::uint64_t total_words = 0;
  std::uint64_t segments_deferred = 0;
  std::uint64_t segments_batch_processed = 0;
  std::uint64_t batch_pause_events = 0;
  std::uint64_t batch_resume_events = 0;
  double vad_passthrough_rate = 0;
  double words_per_minute = 0;
  double audio_level_rms = 0;
  std::uint64_t last_db_write_ts = 0;               // Unix second, 0 when none
  std::uint64_t last_transcription_attempt_ts = 0;  // Unix second, 0 when none
  std::uint64_t chunks_dropped_disk_full = 0;        // segments not stored: the disk was nearly full

  using S = AudioMetricsSnapshot;
  static constexpr auto json_fields = std::make_tuple(
      base::json_field("uptime_secs", &S::uptime_secs), base::json_field("chunks_sent", &S::chunks_sent),
      base::json_field("chunks_channel_full", &S::chunks_channel_full),
      base::json_field("stream_timeouts", &S::stream_timeouts), base::json_field("chunks_received", &S::chunks_received),
      base::json_field("process_errors", &S::process_errors), base::json_field("vad_passed", &S::vad_passed),
      base::json_field("vad_rejected", &S::vad_rejected), base::json_field("avg_speech_ratio", &S::avg_speech_ratio),
      base::json_field("transcriptions_completed", &S::transcriptions_completed),
      base::json_field("transcriptions_empty", &S::transcriptions_empty),
      base::json_field("transcription_errors", &S::transcription_errors), base::json_field("db_inserted", &S::db_inserted),
      base::json_field("db_duplicates_blocked", &S::db_duplicates_blocked),
      base::json_field("db_overlaps_trimmed", &S::db_overlaps_trimmed), base::json_field("total_words", &S::total_words),
      base::json_field("segments_deferred", &S::segments_deferred),
      base::json_field("segments_batch_processed", &S::segments_batch_processed),
      base::json_field("batch_pause_events", &S::batch_pause_events),
      base::json_field("batch_resume_events", &S::batch_resume_events),
      base::json_field("vad_passthrough_rate", &S::vad_passthrough_rate),
      base::json_field("words_per_minute", &S::words_per_minute), base::json_field("audio_level_rms", &S::audio_level_rms),
      base::json_field("last_db_write_ts", &S::last_db_write_ts),
      base::json_field("last_transcription_attempt_ts", &S::last_transcription_attempt_ts),
      base::json_field("chunks_dropped_disk_full", &S::chunks_dropped_disk_full));
};

class AudioMetrics {
 public:
  using Counter = std::atomic<std::uint64_t>;

  AudioMetrics();
  // With a given start instant, so tests can fix the uptime.
  explicit AudioMetrics(std::chrono::steady_clock::time_point started);

  [[nodiscard]] AudioMetricsSnapshot snapshot() const;

  // Level of one block: RMS capped at 1 (NaN counts as 1) times 10000, fraction dropped.
  [[nodiscard]] static std::uint64_t level_of(double rms);
  // Stores `level` as the latest of any device and as the device's own.
  void record_level(const std::string& device_text, std::uint64_t level);
  // Copy of the device levels, divided by 10000.
  [[nodiscard]] std::map<std::string, double> device_levels() const;

  // The state of a device's realtime stream after a failure: "restarted after failure: <why>"
  // once it is started again, "stopped after <n> failure(s): <why>" once it gave up; none again
  // when a stream ended cleanly.
  struct RealtimeStatus {
    std::string text;
    bool stopped = false;  // gave up: realtime transcription is off for the device
  };
  void set_realtime_status(const std::string& device_text, std::optional<RealtimeStatus> status);
  [[nodiscard]] std::map<std::string, RealtimeStatus> realtime_statuses() const;

  Counter chunks_sent{0};
  Counter chunks_channel_full{0};
  Counter stream_timeouts{0};
  Counter vad_passed{0};
  Counter vad_rejected{0};
  Counter speech_ratio_sum{0};  // speech ratio x 1000 per decision
  Counter transcriptions_completed{0};
  Counter transcriptions_empty{0};
  Counter transcription_errors{0};
  Counter db_inserted{0};
  Counter db_duplicates_blocked{0};
  Counter db_overlaps_trimmed{0};
  Counter total_words{0};
  Counter segments_deferred{0};
  Counter segments_batch_processed{0};
  Counter batch_pause_events{0};
  Counter batch_resume_events{0};
  Counter chunks_received{0};
  Counter process_errors{0};
  Counter audio_level_rms{0};  // gauge, 0..10000
  Counter last_db_write_ts{0};
  Counter last_transcription_attempt_ts{0};
  Counter chunks_dropped_disk_full{0};
  Counter realtime_stream_failures{0};  // realtime streams of any device that ended in a failure

 private:
  std::chrono::steady_clock::time_point started_;
  mutable std::mutex levels_mutex_;
  std::map<std::string, std::uint64_t> levels_;
  std::map<std::string, RealtimeStatus> realtime_;  // under levels_mutex_
};

}  // namespace glimmerbox::audio
