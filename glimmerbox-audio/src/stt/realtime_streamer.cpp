#include "glimmerbox/audio/stt/realtime_streamer.h"

#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "glimmerbox/audio/device.h"
#include "glimmerbox/base/broadcast.h"
#include "glimmerbox/events/event_bus.h"

namespace glimmerbox::audio::stt {
namespace {

// A coroutine of its own, taking everything by value: the streamer function that started it may
// be dropped while the stream runs.
base::Task<base::Result<void>> stream_device(RealtimeSettings settings, std::shared_ptr<AudioStream> stream,
                                             RunningFlag running) {
  DeepgramStreamConfig config;
  config.base_url = std::move(settings.base_url);
  config.api_key = settings.api_key && !settings.api_key->empty() ? *settings.api_key : settings.custom_token;
  config.sample_rate = stream->sample_rate();
  config.device = device_text(stream->device());
  config.is_input = stream->device().device_type == DeviceType::kInput;
  config.extra_ca_file = std::move(settings.extra_ca_file);
  config.keepalive_after = settings.keepalive_after;
  config.close_timeout = settings.close_timeout;
  // Subscribed now, before the stream connects: blocks captured meanwhile wait in the ring.
  auto receiver = std::make_shared<base::BroadcastReceiver<SampleBlock>>(stream->subscribe());
  BlockSource next = [receiver]() -> base::Task<base::Result<std::optional<std::vector<float>>>> {
    using Block = std::optional<std::vector<float>>;
    auto receiving = receiver->recv();
    auto received = co_await std::move(receiving);
    if (!received) {
      // A whole ring behind: the service has missed audio, so the stream has failed (the
      // recording task says so and starts a new one), rather than ending as if it were done.
      if (received.error().kind == base::BroadcastRecvError::Kind::kLagged) {
        co_return base::fail(base::ErrorCode::kBusy,
                             fmt::format("the stream fell behind the capture and lost {} blocks", received.error().missed));
      }
      co_return Block();  // the device's stream closed
    }
    if (!*received) co_return Block();
    co_return Block((**received).samples);
  };
  RealtimeSink sink = settings.sink ? std::move(settings.sink) : RealtimeSink(&publish_realtime_transcription);
  auto streaming = run_deepgram_stream(std::move(config), std::move(next),
                                       [running] { return running->load(); }, std::move(sink));
  co_return co_await std::move(streaming);
}

}  // namespace

RealtimeStreamer deepgram_realtime_streamer(RealtimeSettings settings) {
  return [settings = std::move(settings)](std::shared_ptr<AudioStream> stream, RunningFlag running) {
    return stream_device(settings, std::move(stream), std::move(running));
  };
}

void publish_realtime_transcription(const RealtimeTranscriptionEvent& event) {
  auto data = nlohmann::ordered_json::parse(realtime_event_json(event), nullptr, false);
  if (data.is_discarded()) return;
  (void)events::send_event("transcription", std::move(data));
}

}  // namespace glimmerbox::audio::stt
