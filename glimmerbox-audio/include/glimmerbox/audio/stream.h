#pragma once
// The live capture of one device. The backend's thread converts each period to mono and
// publishes it on a broadcast ring; the recording task (and any other consumer) subscribes to
// it. A block published while nobody listens is dropped, and a subscriber that
// falls a whole ring behind is told how many it lost.
//
// Loss of the device ends the stream: the backend's "no longer available" error marks it
// disconnected; "no longer valid" (the sound server is gone) clears the device's running flag
// instead, which ends its recording. Thread-safe; shared by the registry and recording task.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "glimmerbox/audio/backend.h"
#include "glimmerbox/audio/device.h"
#include "glimmerbox/base/broadcast.h"
#include "glimmerbox/base/error.h"

namespace glimmerbox::audio {

// One delivery of a device, mixed to mono. `silent`: every sample is exactly zero, known from
// the capture; false says nothing (a block mixed to zeros from channels that cancel is not
// marked), so a consumer that skips work on silence may still look for itself.
struct CapturedBlock {
  std::vector<float> samples;
  bool silent = false;
};
using SampleBlock = std::shared_ptr<const CapturedBlock>;
using RunningFlag = std::shared_ptr<std::atomic<bool>>;

// The ring keeps the newest blocks, about 13 s at the backend's 200 ms period: enough for a
// consumer held up by a slow hand-off, while memory stays at a few MB per device (1024 blocks
// of 200 ms, as large periods make them, would hold 36 MB of a 44.1 kHz device).
inline constexpr std::size_t kStreamRingBlocks = 64;

class AudioStream {
 public:
  // Resolves the device's configuration and starts capturing it (blocking on the backend).
  // Errors of the lookup ("Audio device not found: ...") and of opening pass through. The
  // error handler holds `running` weakly.
  [[nodiscard]] static base::Result<std::shared_ptr<AudioStream>> from_device(
      std::shared_ptr<AudioBackend> backend, const AudioDevice& device, const RunningFlag& running);

  ~AudioStream();  // stops the capture

  // Receives every block sent after this call.
  [[nodiscard]] base::BroadcastReceiver<SampleBlock> subscribe() const;
  // Marks the stream disconnected and closes the capture; once it returns no block follows.
  // Blocking (closing waits for the backend's thread). kClosed when it was stopped before.
  base::Result<void> stop();

  // Receivers subscribed now.
  [[nodiscard]] std::size_t subscribers() const { return sender_.receiver_count(); }
  [[nodiscard]] bool is_disconnected() const { return disconnected_->load(); }
  void set_disconnected() { disconnected_->store(true); }

  [[nodiscard]] const AudioDevice& device() const { return info_.device; }
  [[nodiscard]] std::uint32_t sample_rate() const { return info_.sample_rate; }
  [[nodiscard]] std::uint16_t channels() const { return info_.channels; }

 private:
  class Callbacks;
  AudioStream(DeviceInfo info, base::BroadcastSender<SampleBlock> sender);

  DeviceInfo info_;
  base::BroadcastSender<SampleBlock> sender_;
  std::shared_ptr<std::atomic<bool>> disconnected_ = std::make_shared<std::atomic<bool>>(false);
  std::mutex capture_mutex_;
  std::unique_ptr<CaptureHandle> capture_;  // null once stopped
};

}  // namespace glimmerbox::audio
