#include "glimmerbox/audio/device_manager.h"

#include <algorithm>

#include "glimmerbox/audio/devices.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/base/runtime.h"

namespace glimmerbox::audio {
namespace {
const std::shared_ptr<spdlog::logger>& device_manager_log() {
  static const auto l = base::logger("glimmerbox_audio::device::device_manager");
  return l;
}
}  // namespace

DeviceManager::DeviceManager(std::shared_ptr<AudioBackend> backend) : backend_(std::move(backend)) {}

base::Task<std::vector<AudioDevice>> DeviceManager::devices() {
  auto backend = backend_;
  auto listing = base::spawn_blocking([backend] { return list_audio_devices(*backend); });
  auto listed = co_await std::move(listing);
  co_return listed ? std::move(*listed) : std::vector<AudioDevice>{};
}

base::Task<base::Result<void>> DeviceManager::start_device(AudioDevice device) {
  auto listing = devices();
  auto list = co_await std::move(listing);
  const std::string text = device_text(device);
  if (std::find(list.begin(), list.end(), device) == list.end()) {
    co_return base::fail(base::ErrorCode::kNotFound, "device " + text + " not found");
  }
  if (is_running(device)) co_return base::fail(base::ErrorCode::kAlreadyExists, "Device " + text + " already running.");
  auto running = std::make_shared<std::atomic<bool>>(false);
  auto backend = backend_;
  auto opening = base::spawn_blocking([backend, device, running] { return AudioStream::from_device(backend, device, running); });
  auto stream = co_await std::move(opening);
  if (!stream) co_return base::fail(stream.error());
  device_manager_log()->info("starting recording for device: {}", text);
  std::shared_ptr<AudioStream> replaced;
  {
    std::lock_guard lock(mutex_);
    auto& slot = streams_[device];
    replaced = std::move(slot);
    slot = std::move(*stream);
    states_[device] = running;
  }
  // A replaced stream (its device failed earlier) closes here, outside the lock and off the
  // runtime's threads.
  if (replaced) {
    auto closing = base::spawn_blocking([replaced = std::move(replaced)]() mutable { replaced.reset(); });
    co_await std::move(closing);
  }
  co_return base::Result<void>{};
}

base::Task<base::Result<void>> DeviceManager::stop_device(AudioDevice device) {
  const std::string text = device_text(device);
  if (!is_running(device)) co_return base::fail(base::ErrorCode::kInvalidInput, "Device " + text + " already stopped");
  device_manager_log()->info("Stopping device: {}", text);
  std::shared_ptr<AudioStream> stream;
  {
    std::lock_guard lock(mutex_);
    if (auto it = states_.find(device); it != states_.end()) it->second->store(false);
    if (auto it = streams_.find(device); it != streams_.end()) {
      stream = std::move(it->second);
      streams_.erase(it);
    }
  }
  if (stream) {
    auto closing = base::spawn_blocking([stream = std::move(stream)]() mutable {
      (void)stream->stop();
      stream.reset();
    });
    co_await std::move(closing);
  }
  co_return base::Result<void>{};
}

base::Task<void> DeviceManager::stop_all() {
  std::vector<AudioDevice> known;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [device, flag] : states_) known.push_back(device);
  }
  for (auto& device : known) {
    auto stopping = stop_device(device);
    (void)co_await std::move(stopping);
  }
  std::vector<std::shared_ptr<AudioStream>> rest;
  {
    std::lock_guard lock(mutex_);
    for (auto& [device, stream] : streams_) rest.push_back(std::move(stream));
    streams_.clear();
    states_.clear();
  }
  if (!rest.empty()) {
    auto closing = base::spawn_blocking([rest = std::move(rest)]() mutable { rest.clear(); });
    co_await std::move(closing);
  }
}

bool DeviceManager::is_running(const AudioDevice& device) const {
  std::lock_guard lock(mutex_);
  auto it = states_.find(device);
  return it != states_.end() && it->second->load();
}

std::shared_ptr<AudioStream> DeviceManager::stream(const AudioDevice& device) const {
  std::lock_guard lock(mutex_);
  auto it = streams_.find(device);
  return it == streams_.end() ? nullptr : it->second;
}

RunningFlag DeviceManager::flag(const AudioDevice& device) const {
  std::lock_guard lock(mutex_);
  auto it = states_.find(device);
  return it == states_.end() ? nullptr : it->second;
}

std::vector<AudioDevice> DeviceManager::running_devices() const {
  std::lock_guard lock(mutex_);
  std::vector<AudioDevice> out;
  for (const auto& [device, stream] : streams_) {
    auto it = states_.find(device);
    if (it != states_.end() && it->second->load()) out.push_back(device);
  }
  std::sort(out.begin(), out.end(), [](const AudioDevice& a, const AudioDevice& b) {
    return std::tie(a.device_type, a.name) < std::tie(b.device_type, b.name);
  });
  return out;
}

}  // namespace glimmerbox::audio
