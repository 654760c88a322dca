#include "fake_audio_backend.h"

#include <algorithm>

#include "glimmerbox/audio/convert.h"

namespace glimmerbox::audio::fakes {

class FakeAudioBackend::Capture : public CaptureHandle {
 public:
  Capture(std::shared_ptr<FakeAudioBackend> owner, AudioDevice device, std::shared_ptr<CaptureCallbacks> callbacks)
      : owner_(std::move(owner)), device_(std::move(device)), callbacks_(std::move(callbacks)) {}
  ~Capture() override { owner_->forget(this); }

  std::shared_ptr<FakeAudioBackend> owner_;
  AudioDevice device_;
  std::shared_ptr<CaptureCallbacks> callbacks_;
};

namespace {
base::Error down_error() { return base::Error(base::ErrorCode::kUnavailable, "cannot connect to the sound server: fake down"); }
}  // namespace

base::Result<std::vector<DeviceInfo>> FakeAudioBackend::list_devices() {
  std::lock_guard lock(mutex_);
  if (down_) return base::fail(down_error());
  std::vector<DeviceInfo> out;
  for (DeviceType type : {DeviceType::kInput, DeviceType::kOutput}) {
    for (const auto& d : devices_) {
      if (d.device.device_type == type) out.push_back(d);
    }
  }
  return out;
}

base::Result<std::optional<AudioDevice>> FakeAudioBackend::default_input() {
  std::lock_guard lock(mutex_);
  if (down_) return base::fail(down_error());
  return defaults_[static_cast<int>(DeviceType::kInput)];
}

base::Result<std::optional<AudioDevice>> FakeAudioBackend::default_output() {
  std::lock_guard lock(mutex_);
  if (down_) return base::fail(down_error());
  return defaults_[static_cast<int>(DeviceType::kOutput)];
}

base::Result<std::unique_ptr<CaptureHandle>> FakeAudioBackend::open_capture(const DeviceInfo& device,
                                                                            std::shared_ptr<CaptureCallbacks> callbacks) {
  std::lock_guard lock(mutex_);
  if (down_) return base::fail(down_error());
  auto it = std::find_if(devices_.begin(), devices_.end(), [&](const DeviceInfo& d) { return d.device == device.device; });
  if (it == devices_.end()) return base::fail(base::ErrorCode::kNotFound, "no such source: " + device.source);
  auto capture = std::make_unique<Capture>(shared_from_this(), device.device, std::move(callbacks));
  captures_.push_back(capture.get());
  ++opens_;
  return std::unique_ptr<CaptureHandle>(std::move(capture));
}

void FakeAudioBackend::add_device(AudioDevice device, std::uint32_t rate, std::uint16_t channels) {
  std::lock_guard lock(mutex_);
  devices_.push_back(DeviceInfo{device, device.name, rate, channels});
}

void FakeAudioBackend::remove_device(const AudioDevice& device) {
  {
    std::lock_guard lock(mutex_);
    std::erase_if(devices_, [&](const DeviceInfo& d) { return d.device == device; });
  }
  fail_captures(device, std::string(kDeviceGoneText) + " (Entity killed)");
}

void FakeAudioBackend::set_default(DeviceType type, std::optional<AudioDevice> device) {
  std::lock_guard lock(mutex_);
  defaults_[static_cast<int>(type)] = std::move(device);
}

void FakeAudioBackend::set_server_down(bool down) {
  std::vector<std::shared_ptr<CaptureCallbacks>> hit;
  {
    std::lock_guard lock(mutex_);
    down_ = down;
    if (down) {
      for (auto* c : captures_) hit.push_back(c->callbacks_);
    }
  }
  for (auto& cb : hit) cb->on_error(std::string(kDeviceInvalidText) + " (connection terminated)");
}

std::size_t FakeAudioBackend::push(const AudioDevice& device, const std::vector<float>& interleaved) {
  // Delivered under the lock, as a real server's thread delivers one period at a time; a
  // capture closing meanwhile waits for it.
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (auto* c : captures_) {
    if (c->device_ == device) {
      c->callbacks_->on_samples(interleaved, is_digital_silence(interleaved));
      ++n;
    }
  }
  return n;
}

void FakeAudioBackend::fail_captures(const AudioDevice& device, const std::string& text) {
  std::lock_guard lock(mutex_);
  for (auto* c : captures_) {
    if (c->device_ == device) c->callbacks_->on_error(text);
  }
}

std::size_t FakeAudioBackend::open_captures(const AudioDevice& device) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(captures_.begin(), captures_.end(),
                                                [&](const Capture* c) { return c->device_ == device; }));
}

std::size_t FakeAudioBackend::total_opens() const {
  std::lock_guard lock(mutex_);
  return opens_;
}

void FakeAudioBackend::forget(Capture* capture) {
  std::lock_guard lock(mutex_);
  std::erase(captures_, capture);
}

}  // namespace glimmerbox::audio::fakes
