#pragma once
// A sound server driven by the test: devices come and go, defaults change, samples and errors
// are delivered to open captures on the calling thread. Thread-safe.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "glimmerbox/audio/backend.h"

namespace glimmerbox::audio::fakes {

class FakeAudioBackend : public AudioBackend, public std::enable_shared_from_this<FakeAudioBackend> {
 public:
  base::Result<std::vector<DeviceInfo>> list_devices() override;
  base::Result<std::optional<AudioDevice>> default_input() override;
  base::Result<std::optional<AudioDevice>> default_output() override;
  base::Result<std::unique_ptr<CaptureHandle>> open_capture(const DeviceInfo& device,
                                                            std::shared_ptr<CaptureCallbacks> callbacks) override;

  // A device with its configuration; the source is its name.
  void add_device(AudioDevice device, std::uint32_t rate = 48000, std::uint16_t channels = 1);
  // Removes it; its open captures get the device-gone error.
  void remove_device(const AudioDevice& device);
  void set_default(DeviceType type, std::optional<AudioDevice> device);
  // While set, every call fails with kUnavailable; open captures get the server-gone error.
  void set_server_down(bool down);

  // Delivers interleaved samples to every open capture of the device; returns how many.
  std::size_t push(const AudioDevice& device, const std::vector<float>& interleaved);
  void fail_captures(const AudioDevice& device, const std::string& text);
  [[nodiscard]] std::size_t open_captures(const AudioDevice& device) const;
  [[nodiscard]] std::size_t total_opens() const;

 private:
  class Capture;
  friend class Capture;
  void forget(Capture* capture);

  mutable std::mutex mutex_;
  std::vector<DeviceInfo> devices_;
  std::optional<AudioDevice> defaults_[2];
  bool down_ = false;
  std::vector<Capture*> captures_;
  std::size_t opens_ = 0;
};

}  // namespace glimmerbox::audio::fakes
