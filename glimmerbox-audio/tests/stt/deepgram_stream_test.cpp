// The realtime streaming client against a loopback WebSocket stand-in for the service (plain,
// and TLS with a certificate made by the openssl program and trusted through the CA setting),
// and the recording task that runs it beside its segment loop for a device of the fake sound
// server.
#include "glimmerbox/audio/stt/deepgram_stream.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "fake_audio_backend.h"
#include "glimmerbox/audio/record_loop.h"
#include "glimmerbox/audio/stt/realtime_streamer.h"
#include "glimmerbox/base/channel.h"
#include "glimmerbox/base/process.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/base/timeout.h"
#include "glimmerbox/events/event_bus.h"
#include "glimmerbox/test/log_capture.h"
#include "glimmerbox/test/require_tool.h"
#include "glimmerbox/test/temp_dir.h"
#include "stt_test_helpers.h"

namespace glimmerbox::audio::stt {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using ::testing::HasSubstr;
using testing::wait_for;

TEST(DeepgramStreamUrl, ResolvesTheBaseAndMapsTheScheme) {
  const std::string query = "?model=nova-2&diarize=true&smart_format=true&encoding=linear16&sample_rate=48000&channels=1";
  const std::pair<const char*, std::string> cases[] = {
      {"https://api.deepgram.com", "wss://api.deepgram.com/v1/listen" + query},
      {"http://127.0.0.1:9000/", "ws://127.0.0.1:9000/v1/listen" + query},
      {"wss://proxy.example/deepgram/", "wss://proxy.example/deepgram/v1/listen" + query},
      {"https://proxy.example/deepgram/stream", "wss://proxy.example/deepgram/v1/listen" + query},
      {"ws://h/a?x=1", "ws://h/v1/listen" + query},
  };
  for (const auto& [base, expected] : cases) {
    auto url = deepgram_stream_url(base, 48000);
    ASSERT_TRUE(url) << base << ": " << url.error().message;
    EXPECT_EQ(*url, expected) << base;
  }
  for (const char* bad : {"ftp://host/", "mailto:someone", "not a url", "https://"}) {
    EXPECT_FALSE(deepgram_stream_url(bad, 16000)) << bad;
  }
}

TEST(DeepgramStream, PcmAndTheDisplayActivityGate) {
  const std::vector<float> samples{1.0f, -1.0f, 1.5f, -1.5f, std::nanf("")};
  const std::string pcm = encode_pcm16le(samples);
  const std::vector<std::int16_t> expected{32767, -32767, 32767, -32768, 0};
  ASSERT_EQ(pcm.size(), 10u);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto value = static_cast<std::int16_t>(static_cast<std::uint8_t>(pcm[2 * i]) |
                                                 (static_cast<std::uint8_t>(pcm[2 * i + 1]) << 8));
    EXPECT_EQ(value, expected[i]) << i;
  }

  DisplayActivityGate gate;
  const std::vector<float> quiet(100, 0.01f), loud(100, 0.0101f), mic(100, 0.5f);
  EXPECT_TRUE(gate.admit(mic, true, 1'000'000)) << "no loud output yet";
  EXPECT_TRUE(gate.admit(quiet, false, 1'000'000));
  EXPECT_TRUE(gate.admit(mic, true, 1'000'001)) << "RMS exactly 0.01 does not arm the gate";
  EXPECT_TRUE(gate.admit(loud, false, 2'000'000));
  EXPECT_FALSE(gate.admit(mic, true, 2'000'099));
  EXPECT_TRUE(gate.admit(mic, true, 2'000'100));
}

TEST(DeepgramStream, EventsFromResultsMessages) {
  const auto results = [](std::string transcript, std::string words, bool final) {
    return nlohmann::json::parse(R"({"type":"Results","is_final":)" + std::string(final ? "true" : "false") +
                                 R"(,"channel":{"alternatives":[{"transcript":")" + transcript +
                                 R"(","words":)" + words + "}]}}")
        .dump();
  };
  auto event = realtime_event_from_message(
      results("hi there", R"([{"word":"hi","speaker":2},{"word":"there","speaker":5}])", true), "mic (input)", true);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->speaker, "2");
  const auto object = nlohmann::ordered_json::parse(realtime_event_json(*event));
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "device", "transcription", "isFinal", "isInput", "speaker"}));
  EXPECT_EQ(object["device"], "mic (input)");
  EXPECT_EQ(object["transcription"], "hi there");
  EXPECT_EQ(object["isFinal"], true);
  EXPECT_EQ(object["isInput"], true);
  EXPECT_THAT(object["timestamp"].get<std::string>(), ::testing::EndsWith("Z"));

  auto no_speaker = realtime_event_from_message(results("hi", R"([{"word":"hi"}])", false), "speakers (output)", false);
  ASSERT_TRUE(no_speaker);
  EXPECT_FALSE(no_speaker->speaker);
  EXPECT_FALSE(nlohmann::json::parse(realtime_event_json(*no_speaker)).contains("speaker"));
  EXPECT_FALSE(realtime_event_from_message(results("", "[]", true), "mic (input)", true));
  EXPECT_FALSE(realtime_event_from_message(R"({"type":"Results","channel":{"alternatives":[]}})", "m", true));
  EXPECT_FALSE(realtime_event_from_message(R"({"type":"Metadata"})", "m", true));
  EXPECT_FALSE(realtime_event_from_message("not json", "m", true));
}

// ---- against a loopback service ----

// The service's two connections of one stream, each served on a thread of its own. The first
// is the control connection: its upgrade request and messages are recorded, and CloseStream on
// it is answered by closing. The second is the audio connection: records the upgrade request and
// every message, sends `script` after the upgrade and a final Results message when CloseStream
// arrives, then closes. A service that does not `answer_close` stays silent after the audio
// connection's CloseStream and hangs up only after kSilentHangUp, or when the client goes.
// How the audio connection of each of the first `streams` streams fails once it has read
// `after_frames` audio messages: a reset (RST, no closing handshake), a close with 1011, the
// service's own error, or a stall: it stops reading (with a small receive buffer, so the
// client's writes soon block) and hangs up only when the client goes. Only the later streams,
// which behave, send the script. The service takes `streams` + `good` streams.
struct StreamFault {
  enum Kind { kReset, kClose1011, kStall } kind = kReset;
  int after_frames = 5;
  int streams = 0;
  int good = 1;
};

class FakeStreamingService {
 public:
  struct Message {
    bool binary;
    std::string data;
    std::chrono::steady_clock::time_point at;
  };
  struct Side {
    std::vector<Message> messages;
    std::string target;
    std::string authorization;
  };

  static constexpr std::chrono::seconds kSilentHangUp{5};

  using Fault = StreamFault;

  explicit FakeStreamingService(std::vector<std::string> script, asio::ssl::context* tls = nullptr,
                                bool answer_close = true, bool drop_control = false, Fault fault = {})
      : script_(std::move(script)), tls_(tls), answer_close_(answer_close), drop_control_(drop_control),
        fault_(fault) {
    acceptor_.open(tcp::v4());
    // Inherited by the accepted sockets: a stalled connection holds little of what was sent.
    if (fault_.kind == Fault::kStall) acceptor_.set_option(asio::socket_base::receive_buffer_size(4096));
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeStreamingService() {
    closing_ = true;
    {  // unblock an accept() still waiting
      beast::error_code ignored;
      tcp::socket poke(ioc_);
      poke.connect(acceptor_.local_endpoint(), ignored);
    }
    thread_.join();
  }

  int port() const { return acceptor_.local_endpoint().port(); }
  bool accepted() const { return accepted_ > 0; }
  int connections() const { return accepted_; }
  std::vector<Message> messages() const { return side(1).messages; }
  std::string target() const { return side(1).target; }
  std::string authorization() const { return side(1).authorization; }
  Side control() const { return side(0); }

 private:
  Side side(int index) const {
    std::lock_guard lock(mutex_);
    return sides_[index];
  }

  template <class Stream>
  void talk(int index, int stream, websocket::stream<Stream>& ws, beast::flat_buffer& buffer) {
    const bool audio = index == 1;
    const bool faulty = audio && stream < fault_.streams;
    int frames = 0;
    beast::http::request<beast::http::string_body> request;
    beast::http::read(ws.next_layer(), buffer, request);
    {
      std::lock_guard lock(mutex_);
      sides_[index].target = std::string(request.target());
      sides_[index].authorization = std::string(request[beast::http::field::authorization]);
    }
    ws.accept(request);
    if (!audio && drop_control_) return;  // the control connection goes at once
    for (const auto& text : audio && !faulty ? script_ : std::vector<std::string>{}) {
      ws.text(true);
      ws.write(asio::buffer(text));
    }
    std::optional<std::chrono::steady_clock::time_point> hang_up_at;
    for (;;) {
      if (hang_up_at) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*hang_up_at - std::chrono::steady_clock::now());
        pollfd readable{.fd = beast::get_lowest_layer(ws).native_handle(), .events = POLLIN, .revents = 0};
        if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) == 0) return;
      }
      beast::flat_buffer in;
      ws.read(in);
      Message message{ws.got_binary(), beast::buffers_to_string(in.data()), std::chrono::steady_clock::now()};
      const bool close = !message.binary && message.data == R"({"type":"CloseStream"})";
      if (message.binary) ++frames;
      {
        std::lock_guard lock(mutex_);
        sides_[index].messages.push_back(std::move(message));
      }
      if (faulty && frames == fault_.after_frames) {
        if (fault_.kind == Fault::kStall) {
          // Reads nothing more; the client's going (a shut-down socket) ends the connection.
          pollfd gone{.fd = beast::get_lowest_layer(ws).native_handle(), .events = POLLRDHUP, .revents = 0};
          while (!closing_ && ::poll(&gone, 1, 50) == 0) {
          }
          return;
        }
        if (fault_.kind == Fault::kClose1011) {
          ws.close(websocket::close_reason(websocket::close_code::internal_error, "upstream failed"));
        } else {
          auto& socket = beast::get_lowest_layer(ws);
          socket.set_option(asio::socket_base::linger(true, 0));  // close() then sends RST
          socket.close();
        }
        return;
      }
      if (close && audio && !answer_close_) {
        hang_up_at = std::chrono::steady_clock::now() + kSilentHangUp;
      } else if (close) {
        if (audio) {
          ws.text(true);
          ws.write(asio::buffer(std::string(
              R"({"type":"Results","is_final":true,"channel":{"alternatives":[{"transcript":"goodbye","words":[]}]}})")));
        }
        ws.close(websocket::close_code::normal);
        return;
      }
    }
  }

  void connection(int index, int stream, tcp::socket socket) {
    try {
      beast::flat_buffer buffer;
      if (tls_ != nullptr) {
        websocket::stream<beast::ssl_stream<tcp::socket>> ws(std::move(socket), *tls_);
        ws.next_layer().handshake(asio::ssl::stream_base::server);
        talk(index, stream, ws, buffer);
      } else {
        websocket::stream<tcp::socket> ws(std::move(socket));
        talk(index, stream, ws, buffer);
      }
    } catch (const std::exception&) {
      // The client went away (or was refused by TLS); the test judges what was recorded.
    }
  }

  // Each stream is a control connection, then an audio connection; the sides kept are those of
  // the newest stream.
  void serve() {
    std::vector<std::thread> connections;
    for (int n = 0; n < 2 * (fault_.streams + fault_.good); ++n) {
      beast::error_code ec;
      tcp::socket socket = acceptor_.accept(ec);
      if (ec || closing_) break;
      ++accepted_;
      if (n % 2 == 0 && n > 0) {
        std::lock_guard lock(mutex_);
        sides_ = {};
      }
      connections.emplace_back(
          [this, n, s = std::move(socket)]() mutable { connection(n % 2, n / 2, std::move(s)); });
    }
    for (auto& t : connections) t.join();
  }

  std::vector<std::string> script_;
  asio::ssl::context* tls_;
  bool answer_close_;
  bool drop_control_;
  Fault fault_;
  asio::io_context ioc_;
  tcp::acceptor acceptor_{ioc_};
  std::thread thread_;
  std::atomic<int> accepted_{0};
  std::atomic<bool> closing_{false};
  mutable std::mutex mutex_;
  std::array<Side, 2> sides_;
};

// Hands out the given blocks, then waits until the stream cancels it.
BlockSource blocks_then_silence(std::vector<std::vector<float>> blocks) {
  auto queue = std::make_shared<std::deque<std::vector<float>>>(blocks.begin(), blocks.end());
  return [queue]() -> base::Task<base::Result<std::optional<std::vector<float>>>> {
    if (!queue->empty()) {
      auto block = std::move(queue->front());
      queue->pop_front();
      co_return std::optional(std::move(block));
    }
    auto forever = base::sleep_for(std::chrono::hours(1));
    co_await std::move(forever);
    co_return std::nullopt;
  };
}

// Running for `duration` from now.
std::function<bool()> running_for(std::chrono::milliseconds duration) {
  const auto until = std::chrono::steady_clock::now() + duration;
  return [until] { return std::chrono::steady_clock::now() < until; };
}

class DeepgramStreamTest : public ::testing::Test {
 protected:
  base::Runtime runtime_{base::RuntimeOptions{.worker_threads = 2}};
  std::mutex events_mutex_;
  std::vector<RealtimeTranscriptionEvent> events_;

  RealtimeSink sink() {
    return [this](const RealtimeTranscriptionEvent& event) {
      std::lock_guard lock(events_mutex_);
      events_.push_back(event);
    };
  }
  // record_device over `stream` (one-second segments) with `streamer`, as a task of its own;
  // its result lands in `out`.
  base::TaskHandle record(std::shared_ptr<AudioStream> stream, AudioSender sender, RunningFlag running,
                          RealtimeStreamer streamer, base::Result<void>& out) {
    return runtime_.spawn(
        [](std::shared_ptr<AudioStream> s, AudioSender tx, RunningFlag r, RealtimeStreamer rt,
           base::Result<void>* result) -> base::Task<void> {
          auto recording = record_device(std::move(s), RecordTimings{.segment = std::chrono::seconds(1)}, std::move(tx),
                                         std::move(r), std::make_shared<AudioMetrics>(), std::move(rt));
          *result = co_await std::move(recording);
        }(std::move(stream), std::move(sender), std::move(running), std::move(streamer), &out),
        "record");
  }
  // A recorded microphone with realtime transcription on against a fake service, as the audio
  // manager starts one: record_device with the Deepgram streamer, on a fake sound server.
  struct RecordedMic {
    static inline const AudioDevice kMic{"Desk Mic", DeviceType::kInput};
    std::shared_ptr<fakes::FakeAudioBackend> backend = std::make_shared<fakes::FakeAudioBackend>();
    std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(true);
    std::shared_ptr<AudioMetrics> metrics = std::make_shared<AudioMetrics>();
    base::Result<void> result;
    base::TaskHandle task;
  };
  void start(RecordedMic& run, const FakeStreamingService& service, const RecordTimings& timings,
             std::chrono::milliseconds close_timeout = std::chrono::milliseconds(5'000)) {
    run.backend->add_device(RecordedMic::kMic, 1000, 1);
    auto stream = AudioStream::from_device(run.backend, RecordedMic::kMic, run.running);
    ASSERT_TRUE(stream) << stream.error().message;
    RealtimeSettings settings;
    settings.api_key = "dg-key";
    settings.base_url = fmt::format("http://127.0.0.1:{}/", service.port());
    settings.sink = sink();
    settings.close_timeout = close_timeout;
    auto [tx, rx] = base::make_channel<AudioInput>(100);
    run.task = runtime_.spawn(
        [](std::shared_ptr<AudioStream> s, RecordTimings t, AudioSender out, RecordedMic* r, RealtimeStreamer rt,
           [[maybe_unused]] base::Receiver<AudioInput> keep) -> base::Task<void> {
          auto recording = record_device(std::move(s), t, std::move(out), r->running, r->metrics, std::move(rt));
          r->result = co_await std::move(recording);
        }(*stream, timings, std::move(tx), &run, deepgram_realtime_streamer(settings), std::move(rx)),
        "record");
  }
  // Blocks until `done`, `burst` at a time every 10 ms, as a device delivers them (a burst as a
  // device whose reader cannot keep up sees it); false when `done` never came within 20 s.
  static bool feed_until(RecordedMic& run, const std::function<bool()>& done, int burst = 1) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done() && std::chrono::steady_clock::now() < until) {
      for (int i = 0; i < burst; ++i) run.backend->push(RecordedMic::kMic, std::vector<float>(200, 0.1f));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
  }
  static void stop(RecordedMic& run) {
    run.running->store(false);
    run.backend->push(RecordedMic::kMic, std::vector<float>(200, 0.0f));
    ASSERT_TRUE(run.task.join_blocking(base::deadline_after(std::chrono::seconds(10))));
  }
  bool transcript_came() {
    std::lock_guard lock(events_mutex_);
    return !events_.empty();
  }

  DeepgramStreamConfig config(std::string base) {
    DeepgramStreamConfig c;
    c.base_url = std::move(base);
    c.api_key = "dg-key";
    c.sample_rate = 48000;
    c.device = "mic (input)";
    c.is_input = true;
    c.keepalive_after = std::chrono::milliseconds(150);
    c.running_poll = std::chrono::milliseconds(20);
    return c;
  }
};

TEST_F(DeepgramStreamTest, StreamsPcmKeepsAliveClosesAndPublishesTranscripts) {
  const std::string hello =
      R"({"type":"Results","is_final":true,"channel":{"alternatives":[{"transcript":"hello","words":[{"word":"hello","speaker":2}]}]}})";
  const std::string interim =
      R"({"type":"Results","is_final":false,"channel":{"alternatives":[{"transcript":"hel","words":[]}]}})";
  const std::string misshapen = R"({"channel":7,"type":"Results"})";  // keys in the order the log writes them
  FakeStreamingService service({hello, "this is not JSON", R"({"type":"SpeechStarted"})", misshapen, interim});
  test::LogCapture log("glimmerbox_audio::transcription::deepgram::streaming");
  const std::vector<float> first{1.0f, -1.0f, 1.5f, -1.5f, std::nanf("")};
  const std::vector<float> second(480, 0.25f);

  const auto started = std::chrono::steady_clock::now();
  auto stream = run_deepgram_stream(config(fmt::format("http://127.0.0.1:{}/", service.port())),
                                    blocks_then_silence({first, second}), running_for(std::chrono::milliseconds(700)),
                                    sink());
  auto result = runtime_.block_on(std::move(stream));
  ASSERT_TRUE(result) << result.error().message;

  EXPECT_EQ(service.target(),
            "/v1/listen?model=nova-2&diarize=true&smart_format=true&encoding=linear16&sample_rate=48000&channels=1");
  EXPECT_EQ(service.authorization(), "Token dg-key");
  const auto messages = service.messages();
  ASSERT_GE(messages.size(), 4u);
  EXPECT_TRUE(messages[0].binary);
  EXPECT_EQ(messages[0].data, encode_pcm16le(first));
  EXPECT_TRUE(messages[1].binary);
  EXPECT_EQ(messages[1].data.size(), 960u) << "one message per block, not merged or split";
  // Silence on the wire is filled with KeepAlive: once per 150 ms of quiet, never sooner, over
  // the 700 ms the device runs.
  ASSERT_FALSE(messages[2].binary);
  EXPECT_EQ(messages[2].data, R"({"type":"KeepAlive"})");
  EXPECT_GE(messages[2].at - started, std::chrono::milliseconds(150));
  EXPECT_FALSE(messages.back().binary);
  EXPECT_EQ(messages.back().data, R"({"type":"CloseStream"})");
  for (std::size_t i = 2; i + 1 < messages.size(); ++i) EXPECT_EQ(messages[i].data, R"({"type":"KeepAlive"})");
  EXPECT_LE(messages.size() - 3, 5u) << "KeepAlive is not sent more often than the quiet time allows";
  // The control connection: opened first on the same address with the same key, no audio on
  // it, kept alive while the stream runs and closed with a CloseStream of its own at the end.
  ASSERT_EQ(service.connections(), 2);
  const auto control = service.control();
  EXPECT_EQ(control.target, service.target());
  EXPECT_EQ(control.authorization, "Token dg-key");
  ASSERT_GE(control.messages.size(), 2u) << "at least one KeepAlive over the 700 ms, then CloseStream";
  for (std::size_t i = 0; i < control.messages.size(); ++i) {
    EXPECT_FALSE(control.messages[i].binary) << "no audio on the control connection";
    EXPECT_EQ(control.messages[i].data,
              i + 1 == control.messages.size() ? R"({"type":"CloseStream"})" : R"({"type":"KeepAlive"})")
        << i;
  }
  EXPECT_GE(control.messages.back().at, messages.back().at) << "the control connection is closed after the audio one";

  // The logs tell the two connections apart, carry the start-up check of the decoding, and give
  // the offending data of a message that could not be decoded, which the stream goes past.
  const auto texts = log.texts();
  const auto at = [&](std::string_view text) { return std::find(texts.begin(), texts.end(), text) - texts.begin(); };
  EXPECT_LT(at("deepgram handle created successfully"), at("deepgram stream started successfully"));
  EXPECT_LT(at("deepgram stream started successfully"), at("sample response format is valid"));
  EXPECT_LT(at("sample response format is valid"), static_cast<std::ptrdiff_t>(texts.size()));
  EXPECT_TRUE(log.contains("debug: Raw data excerpt: data: " + misshapen)) << fmt::format("{}", fmt::join(texts, "\n"));
  EXPECT_TRUE(log.contains("debug: Processing raw JSON from error: " + misshapen));
  EXPECT_TRUE(log.contains("debug: Found Results type in error data, processing..."));
  EXPECT_EQ(log.count_starting("debug: Continuing despite deserialization error"), 2u);

  std::lock_guard lock(events_mutex_);
  ASSERT_EQ(events_.size(), 3u) << "the undecodable and the other messages are skipped; the answer to CloseStream is read";
  EXPECT_EQ(events_[0].transcription, "hello");
  EXPECT_EQ(events_[0].speaker, "2");
  EXPECT_TRUE(events_[0].is_final);
  EXPECT_TRUE(events_[0].is_input);
  EXPECT_EQ(events_[0].device, "mic (input)");
  EXPECT_EQ(events_[1].transcription, "hel");
  EXPECT_FALSE(events_[1].is_final);
  EXPECT_FALSE(events_[1].speaker);
  EXPECT_EQ(events_[2].transcription, "goodbye");
}

// The service never answers CloseStream: the stream ends once the close grace has passed, which
// needs the read still pending on the connection to be cancelled.
TEST_F(DeepgramStreamTest, EndsAfterTheCloseGraceWhenTheServiceNeverAnswers) {
  FakeStreamingService service({}, nullptr, /*answer_close=*/false);
  auto quiet = config(fmt::format("http://127.0.0.1:{}/", service.port()));
  quiet.close_timeout = std::chrono::milliseconds(200);
  const auto started = std::chrono::steady_clock::now();
  auto result = runtime_.block_on(run_deepgram_stream(quiet, blocks_then_silence({std::vector<float>(480, 0.1f)}),
                                                      running_for(std::chrono::milliseconds(100)), sink()));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_GE(took, quiet.close_timeout);
  EXPECT_LT(took, FakeStreamingService::kSilentHangUp) << "the stream waited for the service to hang up";
  const auto messages = service.messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back().data, R"({"type":"CloseStream"})");
}

// The service dropped the control connection: the stream's audio went through, but the
// CloseStream that ends the control connection cannot be sent, and the stream says so.
TEST_F(DeepgramStreamTest, ACloseStreamTheControlConnectionCannotTakeFailsTheStream) {
  FakeStreamingService service({}, nullptr, /*answer_close=*/true, /*drop_control=*/true);
  auto c = config(fmt::format("http://127.0.0.1:{}/", service.port()));
  c.keepalive_after = std::chrono::milliseconds(20);
  auto result = runtime_.block_on(run_deepgram_stream(c, blocks_then_silence({std::vector<float>(480, 0.1f)}),
                                                      running_for(std::chrono::milliseconds(500)), sink()));
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().message, HasSubstr("sending CloseStream on the control connection"));
  const auto messages = service.messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_TRUE(messages.front().binary) << "the audio connection carried the audio";
  EXPECT_EQ(messages.back().data, R"({"type":"CloseStream"})");
}

TEST_F(DeepgramStreamTest, RefusesToStartWithoutAKeyOrWithABadAddress) {
  FakeStreamingService service({});
  auto no_key = config(fmt::format("http://127.0.0.1:{}/", service.port()));
  no_key.api_key.clear();
  auto result = runtime_.block_on(run_deepgram_stream(no_key, blocks_then_silence({}), running_for({}), sink()));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Deepgram API key not found");

  result = runtime_.block_on(
      run_deepgram_stream(config("ftp://127.0.0.1/"), blocks_then_silence({}), running_for({}), sink()));
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().message, HasSubstr("unsupported scheme"));
  EXPECT_FALSE(service.accepted());
}

TEST_F(DeepgramStreamTest, VerifiesTheServerCertificate) {
  GLIMMERBOX_REQUIRE_TOOL("openssl");
  test::TempDir dir;
  const auto cert = dir.path() / "cert.pem";
  const auto key = dir.path() / "key.pem";
  base::ProcessOptions openssl;
  openssl.program = "openssl";
  openssl.args = {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key.string(), "-out", cert.string(),
                  "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"};
  auto made = base::run_process(openssl, std::chrono::seconds(60));
  ASSERT_TRUE(made && made->status.success()) << (made ? made->err : made.error().message);

  asio::ssl::context tls(asio::ssl::context::tls_server);
  tls.use_certificate_chain_file(cert.string());
  tls.use_private_key_file(key.string(), asio::ssl::context::pem);

  {
    FakeStreamingService untrusted({}, &tls);
    auto result = runtime_.block_on(run_deepgram_stream(config(fmt::format("https://127.0.0.1:{}/", untrusted.port())),
                                                        blocks_then_silence({}), running_for({}), sink()));
    ASSERT_FALSE(result) << "a certificate no trusted authority signed is refused";
    EXPECT_THAT(result.error().message, HasSubstr("certificate verify failed"));
    EXPECT_TRUE(untrusted.messages().empty());
  }

  FakeStreamingService trusted({}, &tls);
  auto with_ca = config(fmt::format("https://127.0.0.1:{}/", trusted.port()));
  with_ca.extra_ca_file = cert;
  const std::vector<float> block(480, 0.1f);
  auto result = runtime_.block_on(run_deepgram_stream(with_ca, blocks_then_silence({block}),
                                                      running_for(std::chrono::milliseconds(100)), sink()));
  ASSERT_TRUE(result) << result.error().message;
  const auto messages = trusted.messages();
  ASSERT_GE(messages.size(), 2u);
  EXPECT_TRUE(messages.front().binary);
  EXPECT_EQ(messages.back().data, R"({"type":"CloseStream"})");
}

// ---- a recorded device with realtime transcription on ----

// The recording task runs the streamer beside its segment loop: the device's blocks reach the
// service as they are captured while the segments still reach the audio channel, the service's
// transcripts reach the process-wide event bus, and both tasks end with the device.
TEST_F(DeepgramStreamTest, ARecordedDeviceStreamsItsBlocksAndItsTranscriptsReachTheBus) {
  const std::string hello =
      R"({"type":"Results","is_final":true,"channel":{"alternatives":[{"transcript":"hello","words":[{"word":"hello","speaker":0}]}]}})";
  FakeStreamingService service({hello});
  auto backend = std::make_shared<fakes::FakeAudioBackend>();
  const AudioDevice mic{"Desk Mic", DeviceType::kInput};
  backend->add_device(mic, 1000, 1);
  auto running = std::make_shared<std::atomic<bool>>(true);
  auto stream = AudioStream::from_device(backend, mic, running);
  ASSERT_TRUE(stream) << stream.error().message;
  auto bus = runtime_.block_on([]() -> base::Task<events::EventSubscription> {
    co_return events::new_event_subscription("transcription");
  }());

  RealtimeSettings settings;
  settings.api_key = "dg-key";
  settings.base_url = fmt::format("http://127.0.0.1:{}/", service.port());
  auto [tx, rx] = base::make_channel<AudioInput>(10);
  base::Result<void> result;
  auto task = record(*stream, std::move(tx), running, deepgram_realtime_streamer(settings), result);
  ASSERT_TRUE(wait_for([&] { return (*stream)->subscribers() == 2; })) << "the streamer reads through its own subscription";
  ASSERT_TRUE(wait_for([&] { return service.connections() == 2; }));

  // Three seconds (one segment with its overlap) in blocks of 200 samples.
  std::vector<std::vector<float>> blocks;
  for (int i = 0; i < 15; ++i) blocks.emplace_back(200, 0.01f * static_cast<float>(i));
  for (const auto& block : blocks) backend->push(mic, block);
  const auto binary = [&] {
    std::vector<std::string> out;
    for (const auto& m : service.messages()) {
      if (m.binary) out.push_back(m.data);
    }
    return out;
  };
  ASSERT_TRUE(wait_for([&] { return binary().size() == blocks.size(); }));
  const auto sent = binary();
  for (std::size_t i = 0; i < blocks.size(); ++i) EXPECT_EQ(sent[i], encode_pcm16le(blocks[i])) << "block " << i;
  EXPECT_EQ(service.target(),
            "/v1/listen?model=nova-2&diarize=true&smart_format=true&encoding=linear16&sample_rate=1000&channels=1");
  EXPECT_EQ(service.authorization(), "Token dg-key");
  auto segment = rx.recv_blocking(base::deadline_after(std::chrono::seconds(5)));
  ASSERT_TRUE(segment && *segment) << "the segment path goes on beside the stream";
  EXPECT_EQ((*segment)->data->size(), 3000u);

  auto event = runtime_.block_on(base::with_timeout(std::chrono::seconds(5), bus.next()));
  ASSERT_TRUE(event && *event);
  EXPECT_EQ((*event)->name, "transcription");
  EXPECT_EQ((*event)->data.at("transcription"), "hello");
  EXPECT_EQ((*event)->data.at("device"), "Desk Mic (input)");
  EXPECT_EQ((*event)->data.at("isInput"), true);
  EXPECT_EQ((*event)->data.at("speaker"), "0");

  // The device stops: the loop hands off its tail at the next block, the stream closes.
  running->store(false);
  backend->push(mic, std::vector<float>(200, 0.0f));
  ASSERT_TRUE(task.join_blocking(base::deadline_after(std::chrono::seconds(10))));
  const auto messages = service.messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back().data, R"({"type":"CloseStream"})");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "recording handle for device Desk Mic (input) exited unexpectedly")
      << "both tasks ended cleanly; the recording task reports it for the device monitor";
}

// A stream that cannot start ends only its own task; the recording goes on and the result names
// the realtime failure.
TEST_F(DeepgramStreamTest, ARealtimeFailureIsReportedAfterTheRecordingEnds) {
  auto backend = std::make_shared<fakes::FakeAudioBackend>();
  const AudioDevice speakers{"Speakers", DeviceType::kOutput};
  backend->add_device(speakers, 1000, 1);
  auto running = std::make_shared<std::atomic<bool>>(true);
  auto stream = AudioStream::from_device(backend, speakers, running);
  ASSERT_TRUE(stream);
  auto [tx, rx] = base::make_channel<AudioInput>(10);
  base::Result<void> result;
  auto task = record(*stream, std::move(tx), running, deepgram_realtime_streamer(RealtimeSettings{}), result);
  // No key and no token: the streamer fails at once, the recording still cuts its segment.
  ASSERT_TRUE(wait_for([&] { return (*stream)->subscribers() >= 1; }));
  for (int i = 0; i < 15; ++i) backend->push(speakers, std::vector<float>(200, 0.1f));
  auto segment = rx.recv_blocking(base::deadline_after(std::chrono::seconds(5)));
  ASSERT_TRUE(segment && *segment);
  EXPECT_FALSE(task.finished());
  running->store(false);
  backend->push(speakers, std::vector<float>(200, 0.0f));
  ASSERT_TRUE(task.join_blocking(base::deadline_after(std::chrono::seconds(10))));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "realtime Speakers (output) failed: Deepgram API key not found");
}

// A service that resets the connection after five audio messages, or closes it with 1011, has
// failed the stream: the client says so instead of ending as though the service had finished.
TEST_F(DeepgramStreamTest, AResetOrAnErrorCloseFailsTheStream) {
  struct Case {
    FakeStreamingService::Fault::Kind kind;
    std::string error_start;
  };
  const Case cases[] = {
      {FakeStreamingService::Fault::kReset, "the stream's connection was lost: "},
      {FakeStreamingService::Fault::kClose1011, "the service closed the stream with code 1011: upstream failed"},
  };
  for (const Case& c : cases) {
    FakeStreamingService service({}, nullptr, true, false, {.kind = c.kind, .after_frames = 5, .streams = 1, .good = 0});
    std::vector<std::vector<float>> blocks(8, std::vector<float>(480, 0.1f));
    auto result = runtime_.block_on(run_deepgram_stream(config(fmt::format("http://127.0.0.1:{}/", service.port())),
                                                        blocks_then_silence(blocks),
                                                        running_for(std::chrono::seconds(10)), sink()));
    ASSERT_FALSE(result) << c.error_start;
    EXPECT_THAT(result.error().message, ::testing::StartsWith(c.error_start));
  }
}

// The recorded device's stream is started again after each failure, each one counted and said
// in the metrics the health check reads; once the service behaves the transcripts flow again.
// A service that keeps failing is given up on after the bound, and that is said too.
TEST_F(DeepgramStreamTest, AFailedRealtimeStreamIsCountedSaidAndRetriedWithinABound) {
  const std::string hello =
      R"({"type":"Results","is_final":true,"channel":{"alternatives":[{"transcript":"hello","words":[]}]}})";
  const RecordTimings timings{.segment = std::chrono::seconds(1), .realtime_retries = 2,
                              .realtime_retry_pause = std::chrono::milliseconds(50)};
  test::LogCapture log("glimmerbox_audio::core::run_record_and_transcribe");

  {
    // Two resets, then a service that answers.
    FakeStreamingService service({hello}, nullptr, true, false,
                                 {.kind = FakeStreamingService::Fault::kReset, .after_frames = 5, .streams = 2, .good = 1});
    RecordedMic run;
    start(run, service, timings);
    ASSERT_TRUE(feed_until(run, [&] { return transcript_came(); })) << "the third stream's transcript never came";
    EXPECT_EQ(service.connections(), 6);
    EXPECT_EQ(run.metrics->realtime_stream_failures.load(), 2u);
    const auto statuses = run.metrics->realtime_statuses();
    ASSERT_EQ(statuses.count("Desk Mic (input)"), 1u);
    EXPECT_FALSE(statuses.at("Desk Mic (input)").stopped);
    EXPECT_THAT(statuses.at("Desk Mic (input)").text, ::testing::StartsWith("restarted after failure: "));
    stop(run);
    EXPECT_TRUE(run.metrics->realtime_statuses().empty()) << "the last stream ended cleanly";
  }
  EXPECT_EQ(log.count_starting("warning: realtime stream for device Desk Mic (input) failed (1 of 2 retries): "), 1u);
  EXPECT_EQ(log.count_starting("warning: realtime stream for device Desk Mic (input) failed (2 of 2 retries): "), 1u);

  {
    FakeStreamingService service({}, nullptr, true, false,
                                 {.kind = FakeStreamingService::Fault::kClose1011, .after_frames = 5, .streams = 3, .good = 0});
    RecordedMic run;
    start(run, service, timings);
    ASSERT_TRUE(feed_until(run, [&] {
      const auto statuses = run.metrics->realtime_statuses();
      return statuses.count("Desk Mic (input)") == 1 && statuses.at("Desk Mic (input)").stopped;
    })) << "the stream was never given up on";
    EXPECT_EQ(run.metrics->realtime_stream_failures.load(), 3u) << "the first try and two retries";
    EXPECT_EQ(run.metrics->realtime_statuses().at("Desk Mic (input)").text,
              "stopped after 3 failure(s): the service closed the stream with code 1011: upstream failed");
    EXPECT_EQ(service.connections(), 6);
    stop(run);
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error().message,
              "realtime Desk Mic (input) failed: the service closed the stream with code 1011: upstream failed");
  }
  EXPECT_TRUE(log.contains(
      "error: realtime transcription for device Desk Mic (input) stopped after 3 failure(s): the service closed the "
      "stream with code 1011: upstream failed"));
}

// The service stops taking audio: the stream's writes block, the blocks pile up in the device's
// ring and the stream's reader falls a whole ring behind. That is the stream's failure, not its
// end: it is counted, said in the metrics the health check reads, and a new stream starts, which
// carries the transcripts again.
TEST_F(DeepgramStreamTest, AStreamThatFallsBehindTheCaptureFailsIsSaidAndStartsAgain) {
  const std::string hello =
      R"({"type":"Results","is_final":true,"channel":{"alternatives":[{"transcript":"hello","words":[]}]}})";
  FakeStreamingService service({hello}, nullptr, true, false,
                               {.kind = FakeStreamingService::Fault::kStall, .after_frames = 1, .streams = 1, .good = 1});
  test::LogCapture log("glimmerbox_audio::core::run_record_and_transcribe");
  RecordedMic run;
  // Segments nobody takes are dropped at once, so that the recording keeps reading meanwhile.
  start(run, service,
        RecordTimings{.handoff_timeout = std::chrono::milliseconds(10), .realtime_retry_pause = std::chrono::milliseconds(50)},
        std::chrono::milliseconds(200));
  const auto said = [&](std::string_view start) {
    const auto statuses = run.metrics->realtime_statuses();
    return statuses.count("Desk Mic (input)") == 1 && statuses.at("Desk Mic (input)").text.starts_with(start);
  };
  // The stream is under way (the service has the first block and stops reading), then the
  // device delivers faster than the stalled connection takes it.
  ASSERT_TRUE(feed_until(run, [&] { return !service.messages().empty(); }));
  ASSERT_TRUE(feed_until(run, [&] { return said("restarted after failure: the stream fell behind the capture and lost "); },
                         200))
      << "the lag was not said";
  EXPECT_EQ(run.metrics->realtime_stream_failures.load(), 1u);
  ASSERT_TRUE(feed_until(run, [&] { return transcript_came(); })) << "the new stream's transcript never came";
  EXPECT_EQ(service.connections(), 4) << "two streams, each a control and an audio connection";
  stop(run);
  EXPECT_TRUE(run.metrics->realtime_statuses().empty()) << "the last stream ended cleanly";
  EXPECT_EQ(log.count_starting("warning: realtime stream for device Desk Mic (input) failed (1 of 5 retries): the "
                               "stream fell behind the capture and lost "),
            1u);
}

}  // namespace
}  // namespace glimmerbox::audio::stt
