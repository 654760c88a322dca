// The PulseAudio backend (PipeWire's pulse server serves it too).
//
// One threaded main loop and one context per backend. Every request takes the main loop's
// lock, starts a PulseAudio operation and waits on the loop's condition until the operation's
// callback signals, or until a timer event on the same loop fires at the request's deadline;
// so no call waits longer than the connect timeout, whatever the server does.
//
// Devices: sources that are not monitors are inputs; sinks are outputs, recorded through
// their monitor source. The name shown is "device.description".
//
// Capture streams are opened with PA_STREAM_DONT_MOVE: when their device goes away the server
// kills them ("Entity killed") instead of moving them to another device, which we report as
// the device being gone. When the server itself goes, the context fails and takes every
// stream with it, which we report as the devices being no longer valid.
//
// The server is never started by us (PA_CONTEXT_NOAUTOSPAWN). A call connects again when the
// context is not ready, but during an outage not before a back-off (0.5 s doubling to 8 s)
// has passed; calls meanwhile fail at once with the last error. The first failure of an
// outage is a warning, later ones debug.
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <span>

#include "glimmerbox/audio/backend.h"
#include "glimmerbox/audio/convert.h"
#include "glimmerbox/base/log.h"

namespace glimmerbox::audio {
namespace {

const std::shared_ptr<spdlog::logger>& pulse_backend_log() {
  static const auto l = base::logger("glimmerbox_audio::core::device");
  return l;
}

std::string description(const pa_proplist* props, const char* fallback) {
  const char* d = props ? pa_proplist_gets(props, PA_PROP_DEVICE_DESCRIPTION) : nullptr;
  return d && *d ? d : (fallback ? fallback : "");
}

struct ServerSnapshot {
  std::vector<DeviceInfo> devices;
  std::string default_source;  // the server's name of the default source
  std::string default_sink;
  std::vector<std::string> device_sources;  // per device: its source or sink name
};

class PulseCapture;

class PulseBackend final : public AudioBackend, public std::enable_shared_from_this<PulseBackend> {
 public:
  explicit PulseBackend(PulseBackendOptions options) : options_(std::move(options)) {}

  ~PulseBackend() override {
    if (!loop_) return;
    pa_threaded_mainloop_lock(loop_);
    drop_context();
    pa_threaded_mainloop_unlock(loop_);
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
  }

  base::Result<std::vector<DeviceInfo>> list_devices() override {
    auto snap = snapshot();
    if (!snap) return base::fail(snap.error());
    return std::move(snap->devices);
  }

  base::Result<std::optional<AudioDevice>> default_input() override {
    auto snap = snapshot();
    if (!snap) return base::fail(snap.error());
    for (std::size_t i = 0; i < snap->devices.size(); ++i) {
      // A monitor as the default source is not in the list, so it gives no default input.
      if (snap->devices[i].device.device_type == DeviceType::kInput && snap->device_sources[i] == snap->default_source) {
        return std::optional<AudioDevice>(snap->devices[i].device);
      }
    }
    return std::optional<AudioDevice>();
  }

  base::Result<std::optional<AudioDevice>> default_output() override {
    auto snap = snapshot();
    if (!snap) return base::fail(snap.error());
    for (std::size_t i = 0; i < snap->devices.size(); ++i) {
      if (snap->devices[i].device.device_type == DeviceType::kOutput && snap->device_sources[i] == snap->default_sink) {
        return std::optional<AudioDevice>(snap->devices[i].device);
      }
    }
    return std::optional<AudioDevice>();
  }

  base::Result<std::unique_ptr<CaptureHandle>> open_capture(const DeviceInfo& device,
                                                            std::shared_ptr<CaptureCallbacks> callbacks) override;

  // Helpers for PulseCapture; the loop's lock must be held.
  pa_threaded_mainloop* loop() const { return loop_; }
  base::Result<void> wait_until(const std::function<bool()>& done, pa_usec_t deadline);
  pa_usec_t deadline() const {
    return pa_rtclock_now() + static_cast<pa_usec_t>(options_.connect_timeout.count()) * PA_USEC_PER_MSEC;
  }
  const PulseBackendOptions& options() const { return options_; }
  base::Result<pa_context*> connected();  // connects when needed

 private:
  base::Result<ServerSnapshot> snapshot();
  void drop_context() {
    if (!context_) return;
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
  }
  base::Result<void> ensure_loop();
  void note_outage(const base::Error& error) {
    if (!in_outage_) pulse_backend_log()->warn("sound server unavailable: {}", error.message);
    else pulse_backend_log()->debug("sound server still unavailable: {}", error.message);
    in_outage_ = true;
  }

  const PulseBackendOptions options_;
  std::mutex api_mutex_;  // one request at a time; taken before the loop's lock
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool in_outage_ = false;
  static constexpr std::chrono::milliseconds kFirstBackoff{500};
  static constexpr std::chrono::milliseconds kMaxBackoff{8000};
  std::chrono::milliseconds backoff_{0};               // 0 while connected
  std::chrono::steady_clock::time_point next_attempt_{};
  base::Error last_error_;
};

base::Result<void> PulseBackend::ensure_loop() {
  if (loop_) return {};
  loop_ = pa_threaded_mainloop_new();
  if (!loop_) return base::fail(base::ErrorCode::kInternal, "cannot create the PulseAudio main loop");
  pa_threaded_mainloop_set_name(loop_, "gb-pulse");
  if (pa_threaded_mainloop_start(loop_) < 0) {
    pa_threaded_mainloop_free(loop_);
    loop_ = nullptr;
    return base::fail(base::ErrorCode::kInternal, "cannot start the PulseAudio main loop");
  }
  return {};
}

base::Result<void> PulseBackend::wait_until(const std::function<bool()>& done, pa_usec_t deadline) {
  struct Alarm {
    pa_threaded_mainloop* loop;
    bool fired = false;
  } alarm{loop_};
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
  // The timer lives on the context's loop; every wait happens with a context present.
  pa_time_event* event = pa_context_rttime_new(
      context_, deadline,
      [](pa_mainloop_api*, pa_time_event*, const timeval*, void* user) {
        auto* a = static_cast<Alarm*>(user);
        a->fired = true;
        pa_threaded_mainloop_signal(a->loop, 0);
      },
      &alarm);
  if (!event) return base::fail(base::ErrorCode::kInternal, "cannot create a PulseAudio timer");
  while (!done() && !alarm.fired) pa_threaded_mainloop_wait(loop_);
  api->time_free(event);
  if (done()) return {};
  return base::fail(base::ErrorCode::kTimeout, "the sound server did not answer within " +
                                                   std::to_string(options_.connect_timeout.count()) + " ms");
}

base::Result<pa_context*> PulseBackend::connected() {
  if (context_ && pa_context_get_state(context_) == PA_CONTEXT_READY) return context_;
  drop_context();
  // During an outage a new attempt waits for the back-off; calls meanwhile get the last error.
  const auto now = std::chrono::steady_clock::now();
  if (in_outage_ && now < next_attempt_) return base::fail(last_error_);
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, options_.app_name.c_str());
  context_ = pa_context_new_with_proplist(api, options_.app_name.c_str(), props);
  pa_proplist_free(props);
  if (!context_) return base::fail(base::ErrorCode::kInternal, "cannot create a PulseAudio context");
  pa_context_set_state_callback(
      context_, [](pa_context*, void* user) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(user), 0); },
      loop_);
  auto failure = [&](std::string why) {
    base::Error e(base::ErrorCode::kUnavailable, "cannot connect to the sound server: " + why);
    drop_context();
    note_outage(e);
    backoff_ = std::min(backoff_ == std::chrono::milliseconds(0) ? kFirstBackoff : backoff_ * 2, kMaxBackoff);
    next_attempt_ = std::chrono::steady_clock::now() + backoff_;
    last_error_ = e;
    return base::fail(e);
  };
  if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return failure(pa_strerror(pa_context_errno(context_)));
  }
  auto settled = [this] {
    const auto state = pa_context_get_state(context_);
    return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
  };
  if (auto waited = wait_until(settled, deadline()); !waited) return failure(waited.error().message);
  if (pa_context_get_state(context_) != PA_CONTEXT_READY) return failure(pa_strerror(pa_context_errno(context_)));
  if (in_outage_) pulse_backend_log()->info("connected to the sound server");
  in_outage_ = false;
  backoff_ = std::chrono::milliseconds(0);
  return context_;
}

base::Result<ServerSnapshot> PulseBackend::snapshot() {
  std::lock_guard api(api_mutex_);
  if (auto r = ensure_loop(); !r) return base::fail(r.error());
  pa_threaded_mainloop_lock(loop_);
  struct Unlock {
    pa_threaded_mainloop* l;
    ~Unlock() { pa_threaded_mainloop_unlock(l); }
  } unlock{loop_};
  auto ctx = connected();
  if (!ctx) return base::fail(ctx.error());

  struct Request {
    PulseBackend* self;
    ServerSnapshot snap;
    std::vector<DeviceInfo> outputs;
    std::vector<std::string> output_sources;
    int pending = 3;
    bool failed = false;
  } req{this, {}, {}, {}};

  auto on_server = [](pa_context*, const pa_server_info* info, void* user) {
    auto* r = static_cast<Request*>(user);
    if (info) {
      r->snap.default_source = info->default_source_name ? info->default_source_name : "";
      r->snap.default_sink = info->default_sink_name ? info->default_sink_name : "";
    }
    --r->pending;
    pa_threaded_mainloop_signal(r->self->loop(), 0);
  };
  auto on_source = [](pa_context*, const pa_source_info* info, int eol, void* user) {
    auto* r = static_cast<Request*>(user);
    if (eol != 0) {
      if (eol < 0) r->failed = true;
      --r->pending;
      pa_threaded_mainloop_signal(r->self->loop(), 0);
      return;
    }
    if (info->monitor_of_sink != PA_INVALID_INDEX) return;  // a sink's monitor: listed as its sink
    r->snap.devices.push_back(DeviceInfo{AudioDevice{description(info->proplist, info->description), DeviceType::kInput},
                                         info->name, info->sample_spec.rate, info->sample_spec.channels});
    r->snap.device_sources.emplace_back(info->name);
  };
  auto on_sink = [](pa_context*, const pa_sink_info* info, int eol, void* user) {
    auto* r = static_cast<Request*>(user);
    if (eol != 0) {
      if (eol < 0) r->failed = true;
      --r->pending;
      pa_threaded_mainloop_signal(r->self->loop(), 0);
      return;
    }
    r->outputs.push_back(DeviceInfo{AudioDevice{description(info->proplist, info->description), DeviceType::kOutput},
                                    info->monitor_source_name ? info->monitor_source_name : "",
                                    info->sample_spec.rate, info->sample_spec.channels});
    r->output_sources.emplace_back(info->name);
  };
  pa_operation* ops[3] = {pa_context_get_server_info(*ctx, on_server, &req),
                          pa_context_get_source_info_list(*ctx, on_source, &req),
                          pa_context_get_sink_info_list(*ctx, on_sink, &req)};
  for (pa_operation*& op : ops) {
    if (!op) {
      --req.pending;
      req.failed = true;
    }
  }
  auto waited = wait_until([&req] { return req.pending == 0; }, deadline());
  for (pa_operation* op : ops) {
    if (!op) continue;
    // Callbacks of an operation we stop waiting for must not reach `req` on our stack.
    if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);
    pa_operation_unref(op);
  }
  if (!waited) {
    drop_context();  // a server that does not answer is treated as gone; the next call reconnects
    return base::fail(base::ErrorCode::kUnavailable, waited.error().message);
  }
  if (req.failed) {
    return base::fail(base::ErrorCode::kUnavailable,
                      std::string("cannot list audio devices: ") + pa_strerror(pa_context_errno(*ctx)));
  }
  for (std::size_t i = 0; i < req.outputs.size(); ++i) {
    req.snap.devices.push_back(std::move(req.outputs[i]));
    req.snap.device_sources.push_back(std::move(req.output_sources[i]));
  }
  return std::move(req.snap);
}

class PulseCapture final : public CaptureHandle {
 public:
  PulseCapture(std::shared_ptr<PulseBackend> backend, std::shared_ptr<CaptureCallbacks> callbacks)
      : backend_(std::move(backend)), callbacks_(std::move(callbacks)) {}

  ~PulseCapture() override {
    pa_threaded_mainloop* loop = backend_->loop();
    // Closing from the loop's own thread would deadlock; the callbacks never close a stream.
    pa_threaded_mainloop_lock(loop);
    close_locked();
    pa_threaded_mainloop_unlock(loop);
  }

  // With the loop's lock held.
  base::Result<void> open(pa_context* ctx, const DeviceInfo& device) {
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, device.sample_rate, static_cast<std::uint8_t>(device.channels)};
    if (!pa_sample_spec_valid(&spec)) {
      return base::fail(base::ErrorCode::kInvalidInput, "No supported input configurations found");
    }
    pa_channel_map map;
    pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
    stream_ = pa_stream_new(ctx, "glimmerbox capture", &spec, &map);
    if (!stream_) return base::fail(base::ErrorCode::kUnavailable, std::string("cannot create stream: ") + pa_strerror(pa_context_errno(ctx)));
    pa_stream_set_read_callback(stream_, &PulseCapture::on_read, this);
    pa_stream_set_state_callback(stream_, &PulseCapture::on_state, this);
    spec_ = spec;
    std::memset(&attr_, 0xff, sizeof attr_);  // every field "server's choice" but the delivery period
    set_period(backend_->options().fragment);
    rest_after_samples_ = samples_in(backend_->options().rest_after);
    pending_.reserve(period_samples_ * 2);
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY);
    if (pa_stream_connect_record(stream_, device.source.c_str(), &attr_, flags) < 0) {
      return base::fail(base::ErrorCode::kUnavailable,
                        std::string("cannot record ") + device.source + ": " + pa_strerror(pa_context_errno(ctx)));
    }
    auto settled = [this] {
      const auto state = pa_stream_get_state(stream_);
      return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
    };
    if (auto waited = backend_->wait_until(settled, backend_->deadline()); !waited) return base::fail(waited.error());
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) {
      return base::fail(base::ErrorCode::kUnavailable,
                        std::string("cannot record ") + device.source + ": " + pa_strerror(pa_context_errno(ctx)));
    }
    ready_ = true;
    return {};
  }

  void close_locked() {
    if (!stream_) return;
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
  }

 private:
  // The server may deliver in pieces smaller than the fragment asked for; they are gathered
  // into periods of at least one fragment, so consumers wake up at the rate we chose.
  static void on_read(pa_stream* s, std::size_t, void* user) {
    auto* self = static_cast<PulseCapture*>(user);
    bool sound = false;
    while (pa_stream_readable_size(s) > 0) {
      const void* data = nullptr;
      std::size_t bytes = 0;
      if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) break;
      // A hole (data null) carries no samples; only its length is dropped.
      if (data) {
        const std::span samples(static_cast<const float*>(data), bytes / sizeof(float));
        if (!sound && !is_digital_silence(samples)) sound = self->pending_sound_ = true;
        if (!sound) self->silent_samples_ += samples.size();
        self->pending_.insert(self->pending_.end(), samples.begin(), samples.end());
      }
      pa_stream_drop(s);
    }
    if (sound) {
      self->silent_samples_ = 0;
      if (self->resting_) {
        // Sound after a rest goes out now, not a long period later.
        self->resting_ = false;
        self->request_period(self->backend_->options().fragment);
        self->deliver();
        return;
      }
    } else if (!self->resting_ && self->silent_samples_ >= self->rest_after_samples_) {
      self->resting_ = true;
      self->request_period(self->backend_->options().rest_fragment);
    }
    if (self->pending_.size() >= self->period_samples_) self->deliver();
  }

  std::size_t samples_in(std::chrono::milliseconds period) const {
    return pa_usec_to_bytes(static_cast<pa_usec_t>(period.count()) * PA_USEC_PER_MSEC, &spec_) / sizeof(float);
  }

  void set_period(std::chrono::milliseconds period) {
    attr_.fragsize = static_cast<std::uint32_t>(samples_in(period) * sizeof(float));
    period_samples_ = attr_.fragsize / sizeof(float);
  }

  // From the loop's thread: asks the server for another delivery period; what it delivers
  // meanwhile is gathered to the new period already.
  void request_period(std::chrono::milliseconds period) {
    set_period(period);
    if (pa_operation* op = pa_stream_set_buffer_attr(stream_, &attr_, nullptr, nullptr)) pa_operation_unref(op);
  }

  void deliver() {
    if (pending_.empty()) return;
    callbacks_->on_samples(pending_, !pending_sound_);
    pending_.clear();
    pending_sound_ = false;
  }

  static void on_state(pa_stream* s, void* user) {
    auto* self = static_cast<PulseCapture*>(user);
    pa_threaded_mainloop_signal(self->backend_->loop(), 0);
    if (pa_stream_get_state(s) != PA_STREAM_FAILED || !self->ready_ || self->reported_) return;
    self->reported_ = true;
    self->deliver();  // what arrived before the loss is kept
    pa_context* ctx = pa_stream_get_context(s);
    const int err = pa_context_errno(ctx);
    if (pa_context_get_state(ctx) != PA_CONTEXT_READY) {
      self->callbacks_->on_error(std::string(kDeviceInvalidText) + " (sound server connection lost: " + pa_strerror(err) + ")");
    } else if (err == PA_ERR_KILLED) {
      self->callbacks_->on_error(std::string(kDeviceGoneText) + " (" + pa_strerror(err) + ")");
    } else {
      self->callbacks_->on_error(std::string("capture stream failed: ") + pa_strerror(err));
    }
  }

  std::shared_ptr<PulseBackend> backend_;
  std::shared_ptr<CaptureCallbacks> callbacks_;
  pa_stream* stream_ = nullptr;
  std::vector<float> pending_;      // samples not yet delivered
  bool pending_sound_ = false;      // some sample of pending_ is not zero
  std::size_t period_samples_ = 0;  // interleaved samples of one fragment
  pa_sample_spec spec_{};
  pa_buffer_attr attr_{};
  std::size_t silent_samples_ = 0;      // digital silence since the last sound
  std::size_t rest_after_samples_ = 0;  // silence after which the longer period is asked for
  bool resting_ = false;
  bool ready_ = false;     // errors before READY are reported by open() instead
  bool reported_ = false;  // one error per stream
};

base::Result<std::unique_ptr<CaptureHandle>> PulseBackend::open_capture(const DeviceInfo& device,
                                                                        std::shared_ptr<CaptureCallbacks> callbacks) {
  std::lock_guard api(api_mutex_);
  if (auto r = ensure_loop(); !r) return base::fail(r.error());
  auto capture = std::make_unique<PulseCapture>(shared_from_this(), std::move(callbacks));
  pa_threaded_mainloop_lock(loop_);
  auto ctx = connected();
  base::Result<void> opened = ctx ? capture->open(*ctx, device) : base::Result<void>(base::fail(ctx.error()));
  if (!opened) capture->close_locked();
  pa_threaded_mainloop_unlock(loop_);
  if (!opened) return base::fail(opened.error());
  return std::unique_ptr<CaptureHandle>(std::move(capture));
}

}  // namespace

std::shared_ptr<AudioBackend> make_pulse_backend(PulseBackendOptions options) {
  return std::make_shared<PulseBackend>(std::move(options));
}

}  // namespace glimmerbox::audio
