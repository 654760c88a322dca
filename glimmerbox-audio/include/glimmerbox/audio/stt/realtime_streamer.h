#pragma once
// The realtime streamer of one recorded device: what the recording task runs beside its segment
// loop while realtime transcription is on. It reads the device's capture stream through a
// subscription of its own and streams every block to the Deepgram-protocol service as it is
// captured; each transcript that comes back is published at once, by default on the
// process-wide event bus as a "transcription" event (the live clients' feed). Nothing is stored:
// the segment pipeline records, transcribes and stores the same audio.
//
// The stream ends with the device's running flag, with the capture stream's close, or when the
// service closes. A reader that falls a whole ring behind the capture (the service or the link
// slower than the device) fails the stream with "the stream fell behind the capture and lost N
// blocks"; the recording task (record_device) starts a failed stream again within its bound,
// says so in the metrics the health check reads, and reports how it ended.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "glimmerbox/audio/record_loop.h"
#include "glimmerbox/audio/stt/deepgram_stream.h"

namespace glimmerbox::audio::stt {

struct RealtimeSettings {
  // The Deepgram key; without one the custom token stands in. Neither: the stream fails with
  // "Deepgram API key not found" and opens nothing.
  std::optional<std::string> api_key;
  std::string custom_token;
  std::string base_url;  // the service's base address; empty: the default
  // PEM file of an extra certificate authority to trust (tests, private deployments).
  std::optional<std::filesystem::path> extra_ca_file;
  // Where transcripts go; null: the process-wide event bus (publish_realtime_transcription).
  RealtimeSink sink;
  std::chrono::milliseconds keepalive_after{3'000};
  // How long a closing stream waits for the service (DeepgramStreamConfig::close_timeout).
  std::chrono::milliseconds close_timeout{5'000};
};

// The streamer record_device runs for each device.
[[nodiscard]] RealtimeStreamer deepgram_realtime_streamer(RealtimeSettings settings);

// Sends `event` on the process-wide event bus under "transcription"; a failed send is dropped.
void publish_realtime_transcription(const RealtimeTranscriptionEvent& event);

}  // namespace glimmerbox::audio::stt
