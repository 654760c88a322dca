#pragma once
// The recording task of one device: it collects the stream's blocks into segments of the
// configured length plus a two-second overlap and hands each to the central audio receiver
// over the bounded audio channel. Every segment after the first begins with the last two
// seconds of its predecessor; segment boundaries fall on block boundaries.
//
// An input device silent for the receive timeout marks its stream disconnected (the device
// monitor then rebuilds it); an output device may stay silent for ever. A hand-off that finds
// the channel full for the hand-off timeout drops the segment, counts it in
// `chunks_channel_full` and cuts the buffer back to the overlap, so a stalled receiver never
// grows memory here.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "glimmerbox/audio/device.h"
#include "glimmerbox/audio/metrics.h"
#include "glimmerbox/audio/stream.h"
#include "glimmerbox/base/channel.h"
#include "glimmerbox/base/error.h"
#include "glimmerbox/base/task.h"

namespace glimmerbox::audio {

// One segment on its way to the central receiver.
struct AudioInput {
  std::shared_ptr<const std::vector<float>> data;  // mono samples
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;                      // the device's channels, not data's
  AudioDevice device;
  std::uint64_t capture_timestamp = 0;             // Unix second at which its new audio began
  // Monotonic instant of the hand-off, for latency figures.
  std::chrono::steady_clock::time_point handed_off{};
  // Every sample of data is exactly zero, known from the blocks it was made of; false says
  // nothing, so work skipped on silence still looks at the samples then.
  bool silent = false;
};

using AudioSender = base::Sender<AudioInput>;
using AudioReceiver = base::Receiver<AudioInput>;

struct RecordTimings {
  std::chrono::seconds segment{30};                   // new audio per segment (whole seconds)
  std::chrono::milliseconds receive_timeout{30000};  // silence that ends an input device's run
  std::chrono::milliseconds handoff_timeout{30000};  // wait for room in the audio channel
  std::chrono::milliseconds restart_pause{1000};     // between runs of the inner loop
  std::uint32_t overlap_seconds = 2;
  // A realtime stream that failed is started again after realtime_retry_pause, doubled after
  // each further failure up to 30 s, at most realtime_retries times in a row (a stream that ran
  // a minute before failing starts the count afresh); then realtime stays off for the device.
  std::uint32_t realtime_retries = 5;
  std::chrono::milliseconds realtime_retry_pause{1000};
};

// Process-wide times of the last block received, overall and per device text; read by health.
[[nodiscard]] std::uint64_t last_audio_capture_secs();
[[nodiscard]] std::optional<std::uint64_t> device_last_audio_secs(const std::string& device_text);

// The realtime streamer of one device (the speech component's): run beside the segment loop
// while realtime transcription is on. It subscribes to `stream` itself and ends with the running
// flag, the stream or its service.
using RealtimeStreamer =
    std::function<base::Task<base::Result<void>>(std::shared_ptr<AudioStream> stream, RunningFlag running)>;

// Records `stream` until the running flag is cleared, the stream is lost or the task is
// cancelled; with a `realtime` streamer, also streams it, as a second task that neither ends nor
// is ended by the first. A realtime stream that fails is counted (realtime_stream_failures),
// logged, stated in the metrics' realtime statuses and started again within the timings'
// bound; one that fails for bad settings (kInvalidInput) is not started again. Always ends with an error value saying why, once both have ended
// ("record_device {} failed: ...", "realtime {} failed: ...", "record_device failed: ..." for a
// task that did not complete; a run that ends cleanly is "recording handle for device {}
// exited unexpectedly"), for the device monitor.
[[nodiscard]] base::Task<base::Result<void>> record_device(std::shared_ptr<AudioStream> stream, RecordTimings timings,
                                                           AudioSender sender, RunningFlag running,
                                                           std::shared_ptr<AudioMetrics> metrics,
                                                           RealtimeStreamer realtime = nullptr);

}  // namespace glimmerbox::audio
