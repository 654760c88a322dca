#pragma once
// The platform layer under audio capture: the sound server's devices, its defaults and capture
// streams. The Linux implementation talks to the PulseAudio API (PipeWire serves it too):
// sources that are not monitors are inputs, sinks are outputs recorded through their monitor
// source. Tests use the deterministic fake in tests/fakes.
//
// Every call may block on the sound server (bounded by the backend's own deadlines), so the
// runtime calls them from its blocking pool. Implementations are thread-safe.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "glimmerbox/audio/device.h"
#include "glimmerbox/base/error.h"

namespace glimmerbox::audio {

// Error texts a capture stream reports when it is lost. The first ends one stream whose
// device went away; the second ends every stream when the sound server is gone.
inline constexpr std::string_view kDeviceGoneText = "The requested device is no longer available";
inline constexpr std::string_view kDeviceInvalidText = "device is no longer valid";

// A device and the configuration it is captured with: its own rate and channel count, as
// 32-bit float samples.
struct DeviceInfo {
  AudioDevice device;
  std::string source;  // the backend's name of what is recorded (a source, or a sink's monitor)
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
};

// What a capture stream calls, on the backend's own thread, one call at a time. They must not
// block and must not close the stream they belong to.
class CaptureCallbacks {
 public:
  virtual ~CaptureCallbacks() = default;
  // One period of interleaved float samples (frames of `channels` values). `silent`: every
  // sample is exactly zero, as the backend found while gathering the period, so no one after
  // it looks at the samples again to learn that.
  virtual void on_samples(std::span<const float> interleaved, bool silent) = 0;
  // The stream failed; `text` contains kDeviceGoneText or kDeviceInvalidText when the
  // device or the server is gone. No samples follow.
  virtual void on_error(std::string_view text) = 0;
};

// An open capture stream. Destroying it stops the capture; once the destructor returns, no
// callback runs any more.
class CaptureHandle {
 public:
  virtual ~CaptureHandle() = default;
};

class AudioBackend {
 public:
  virtual ~AudioBackend() = default;
  // Inputs first, then outputs, each in the server's order.
  [[nodiscard]] virtual base::Result<std::vector<DeviceInfo>> list_devices() = 0;
  // The server's default source (none when it is a monitor) and default sink.
  [[nodiscard]] virtual base::Result<std::optional<AudioDevice>> default_input() = 0;
  [[nodiscard]] virtual base::Result<std::optional<AudioDevice>> default_output() = 0;
  // Starts capturing `device`; callbacks are held until the handle is destroyed.
  [[nodiscard]] virtual base::Result<std::unique_ptr<CaptureHandle>> open_capture(
      const DeviceInfo& device, std::shared_ptr<CaptureCallbacks> callbacks) = 0;
};

struct PulseBackendOptions {
  // Limit for connecting to the sound server (and for each later request on it).
  std::chrono::milliseconds connect_timeout{2000};
  // Period of sample delivery asked of the server; longer periods cost fewer wake-ups.
  std::chrono::milliseconds fragment{200};
  // A device that has sent nothing but digital silence (a muted microphone, a monitor with
  // nothing playing) for `rest_after` is read in periods of `rest_fragment` instead, so an idle
  // machine wakes up a few times less; its first sound is delivered at once and brings the
  // shorter period back. No sample is dropped either way.
  std::chrono::milliseconds rest_fragment{1000};
  std::chrono::milliseconds rest_after{2000};
  // Name shown by the server for our connection.
  std::string app_name = "glimmerbox";
};

// The PulseAudio backend. It never starts a sound server (autospawn is off): with none
// running, calls fail with kUnavailable, the first failure of an outage is logged as a
// warning and later ones at debug level, and calls try to connect again with a back-off
// (0.5 s doubling to 8 s; calls in between fail at once).
[[nodiscard]] std::shared_ptr<AudioBackend> make_pulse_backend(PulseBackendOptions options = {});

}  // namespace glimmerbox::audio
