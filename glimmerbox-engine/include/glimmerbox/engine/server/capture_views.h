#pragma once
// What the server reads of the audio capture manager and of the screen side (monitors, screen
// lock, accessibility walker counters). The capture components implement these through small
// adapters; until they run, the "not running" implementations below answer as the real ones do
// with nothing started. All implementations must be thread-safe.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "glimmerbox/base/error.h"
#include "glimmerbox/base/task.h"
#include "glimmerbox/engine/server/health_records.h"

namespace glimmerbox::engine::server {

// A running capture device: name and kind.
struct AudioDeviceId {
  std::string name;
  bool is_input = true;
  // "{name} (input)" or "{name} (output)": the key of the per-device activity map.
  [[nodiscard]] std::string label() const { return name + (is_input ? " (input)" : " (output)"); }
};

// The audio manager's meeting detector.
class MeetingDetectorView {
 public:
  virtual ~MeetingDetectorView() = default;
  // May update the detector's own state.
  virtual bool is_in_meeting() = 0;
  // Waits for the detector's lock, so it can be slow; callers bound the wait.
  virtual base::Task<std::optional<std::string>> meeting_source() = 0;
};

class AudioCaptureView {
 public:
  virtual ~AudioCaptureView() = default;
  // The devices with a running capture stream, in the manager's order.
  [[nodiscard]] virtual std::vector<AudioDeviceId> running_devices() const = 0;
  // Unix second at which the device with this label last delivered audio, if known.
  [[nodiscard]] virtual std::optional<std::uint64_t> device_last_activity(const std::string& label) const = 0;
  // Unix second of the last audio from any device.
  [[nodiscard]] virtual std::uint64_t last_audio_activity_secs() const = 0;
  [[nodiscard]] virtual bool transcription_paused() const = 0;
  // Null when the manager has no meeting detector.
  [[nodiscard]] virtual std::shared_ptr<MeetingDetectorView> meeting_detector() const = 0;
  // While speech models are still loading, the missing model files and the last error; else
  // none.
  [[nodiscard]] virtual std::optional<std::string> speech_models_missing() const { return std::nullopt; }
  // The chosen speech-to-text engine's state ("ready", "downloading ...", "failed: ..."), when
  // the engine builds it.
  [[nodiscard]] virtual std::optional<std::string> transcription_engine_status() const { return std::nullopt; }
};

// A monitor as the screen side describes it.
struct MonitorDetails {
  std::uint32_t id = 0;
  std::string name;  // may be empty
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool is_primary = false;
};

// "{name or Display}_{w}x{h}_{x},{y}".
[[nodiscard]] std::string monitor_stable_id(const MonitorDetails& monitor);

class ScreenView {
 public:
  virtual ~ScreenView() = default;
  // Set while the screen is locked (capture pauses).
  [[nodiscard]] virtual bool screen_locked() const = 0;
  // Set while the connection to the display is lost (capture pauses until it is back).
  [[nodiscard]] virtual bool display_lost() const { return false; }
  // "Display {id} ({w}x{h})" per monitor of the last enumeration; empty when none or unreadable.
  [[nodiscard]] virtual std::vector<std::string> monitor_descriptions() const = 0;
  // The accessibility walker's counters; empty when they cannot be read.
  [[nodiscard]] virtual std::optional<TreeWalkerSnapshot> tree_walker_snapshot() const = 0;
  // Monitor ids in enumeration order (refreshing the descriptions); kNotFound when the
  // enumeration found no monitor, another error with its text otherwise.
  virtual base::Task<base::Result<std::vector<std::uint32_t>>> try_list_monitors() = 0;
  // The monitor, or none when it is gone or the lookup failed.
  virtual base::Task<std::optional<MonitorDetails>> find_monitor_by_id(std::uint32_t id) = 0;
  // The window system recorded and what it allows; none when nothing looks at a display.
  [[nodiscard]] virtual std::optional<DisplayHealthInfo> display_session() const { return std::nullopt; }
};

// No device, nothing paused, no detector; the last activity is the moment of creation.
std::shared_ptr<AudioCaptureView> idle_audio_capture();
// Unlocked, no monitors, zeroed walker counters.
std::shared_ptr<ScreenView> no_screen();

}  // namespace glimmerbox::engine::server
