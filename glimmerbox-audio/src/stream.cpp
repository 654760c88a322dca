#include "glimmerbox/audio/stream.h"

#include <algorithm>

#include "glimmerbox/audio/convert.h"
#include "glimmerbox/audio/devices.h"
#include "glimmerbox/base/log.h"

namespace glimmerbox::audio {
namespace {
const std::shared_ptr<spdlog::logger>& stream_log() {
  static const auto l = base::logger("glimmerbox_audio::core::stream");
  return l;
}
}  // namespace

// Runs on the backend's thread. It holds only what the capture needs (the ring, the flags),
// never the AudioStream, so the stream can be dropped from any thread.
class AudioStream::Callbacks : public CaptureCallbacks {
 public:
  Callbacks(std::string name, std::uint16_t channels, base::BroadcastSender<SampleBlock> sender,
            std::shared_ptr<std::atomic<bool>> disconnected, std::weak_ptr<std::atomic<bool>> running)
      : name_(std::move(name)), channels_(channels), sender_(std::move(sender)),
        disconnected_(std::move(disconnected)), running_(std::move(running)) {}

  void on_samples(std::span<const float> interleaved, bool silent) override {
    // A block nobody listens to is dropped; the ring never waits for a subscriber.
    if (sender_.receiver_count() == 0) return;
    // An idle device sends digital silence block after block: they share one block of zeros,
    // so the ring's last blocks hold one block's memory, not one per slot.
    if (silent) {
      const std::size_t channels = std::max<std::size_t>(channels_, 1);
      const std::size_t frames = (interleaved.size() + channels - 1) / channels;  // as mix_to_mono counts
      if (!silent_block_ || silent_block_->samples.size() != frames) {
        silent_block_ = std::make_shared<const CapturedBlock>(CapturedBlock{std::vector<float>(frames, 0.0f), true});
      }
      sender_.send(silent_block_);
      return;
    }
    sender_.send(std::make_shared<const CapturedBlock>(CapturedBlock{mix_to_mono(interleaved, channels_), false}));
  }

  void on_error(std::string_view text) override {
    if (text.find(kDeviceGoneText) != std::string_view::npos) {
      stream_log()->warn("audio device {} disconnected. stopping recording.", name_);
      disconnected_->store(true);
      return;
    }
    stream_log()->error("an error occurred on the audio stream: {}", text);
    if (text.find(kDeviceInvalidText) != std::string_view::npos) {
      stream_log()->warn("audio device disconnected. stopping recording.");
      // The server is gone: the stream cannot deliver again, so its recording ends too.
      disconnected_->store(true);
      if (auto running = running_.lock()) running->store(false);
    }
  }

 private:
  const std::string name_;
  const std::uint16_t channels_;
  base::BroadcastSender<SampleBlock> sender_;
  std::shared_ptr<std::atomic<bool>> disconnected_;
  std::weak_ptr<std::atomic<bool>> running_;
  SampleBlock silent_block_;  // the last block of digital silence sent
};

AudioStream::AudioStream(DeviceInfo info, base::BroadcastSender<SampleBlock> sender)
    : info_(std::move(info)), sender_(std::move(sender)) {}

base::Result<std::shared_ptr<AudioStream>> AudioStream::from_device(std::shared_ptr<AudioBackend> backend,
                                                                    const AudioDevice& device,
                                                                    const RunningFlag& running) {
  auto info = find_device_and_config(*backend, device);
  if (!info) return base::fail(info.error());
  if (info->channels == 0 || info->sample_rate == 0) {
    return base::fail(base::ErrorCode::kInvalidInput, "No supported input configurations found");
  }
  std::shared_ptr<AudioStream> stream(new AudioStream(*info, base::BroadcastSender<SampleBlock>(kStreamRingBlocks)));
  auto callbacks = std::make_shared<Callbacks>(device.name, info->channels, stream->sender_, stream->disconnected_,
                                               std::weak_ptr<std::atomic<bool>>(running));
  auto capture = backend->open_capture(*info, std::move(callbacks));
  if (!capture) return base::fail(capture.error());
  stream->capture_ = std::move(*capture);
  return stream;
}

AudioStream::~AudioStream() { (void)stop(); }

base::BroadcastReceiver<SampleBlock> AudioStream::subscribe() const { return sender_.subscribe(); }

base::Result<void> AudioStream::stop() {
  disconnected_->store(true);
  std::unique_ptr<CaptureHandle> capture;
  {
    std::lock_guard lock(capture_mutex_);
    capture = std::move(capture_);
  }
  if (!capture) return base::fail(base::ErrorCode::kClosed, "audio stream already stopped");
  capture.reset();  // waits for the backend's thread to leave our callbacks
  return {};
}

}  // namespace glimmerbox::audio
