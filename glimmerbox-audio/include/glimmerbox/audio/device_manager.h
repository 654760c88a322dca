#pragma once
// The registry of open capture streams: per device its stream and its running flag (shared
// with the recording task and the stream's error handler). Thread-safe; the maps are guarded
// by one mutex that is never held while a stream opens or closes.

#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "glimmerbox/audio/backend.h"
#include "glimmerbox/audio/stream.h"
#include "glimmerbox/base/error.h"
#include "glimmerbox/base/task.h"

namespace glimmerbox::audio {

class DeviceManager {
 public:
  explicit DeviceManager(std::shared_ptr<AudioBackend> backend);

  // "device {} not found" when the current list lacks it; "Device {} already running." when
  // its flag is set; else opens its stream (errors pass through) and registers it, flag false.
  base::Task<base::Result<void>> start_device(AudioDevice device);
  // "Device {} already stopped" when its flag is clear; else clears it, closes and drops the
  // stream (closing errors are dropped). The flag entry stays, false.
  base::Task<base::Result<void>> stop_device(AudioDevice device);
  // Stops every device and empties both maps.
  base::Task<void> stop_all();

  [[nodiscard]] bool is_running(const AudioDevice& device) const;
  [[nodiscard]] std::shared_ptr<AudioStream> stream(const AudioDevice& device) const;
  [[nodiscard]] RunningFlag flag(const AudioDevice& device) const;
  // Devices with a registered stream whose flag is set.
  [[nodiscard]] std::vector<AudioDevice> running_devices() const;
  // The backend's list; empty when it fails.
  base::Task<std::vector<AudioDevice>> devices();

  [[nodiscard]] const std::shared_ptr<AudioBackend>& backend() const { return backend_; }

 private:
  std::shared_ptr<AudioBackend> backend_;
  mutable std::mutex mutex_;
  std::unordered_map<AudioDevice, std::shared_ptr<AudioStream>, AudioDeviceHash> streams_;
  std::unordered_map<AudioDevice, RunningFlag, AudioDeviceHash> states_;
};

}  // namespace glimmerbox::audio
