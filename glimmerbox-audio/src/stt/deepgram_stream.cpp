// The Deepgram-protocol streaming client: Beast WebSocket over TCP, or over TLS with verified
// certificates, driven by coroutines on the caller's strand. This is the only unit of the
// component that includes Beast.
//
// Both schemes run over one connection type, `Transport`, which holds the TCP stream or TLS over
// it and forwards reads and writes through type-erased handlers, so Beast's WebSocket operations
// and the coroutines below are compiled once rather than once per scheme.
//
// Four coroutines share one connection: the pump takes captured blocks from the device and
// queues them (one waiting at most, so audio is never hoarded), the watcher polls the running
// flag, the writer sends queued blocks, a KeepAlive after `keepalive_after` of silence, and
// CloseStream at the end, and the reader turns the service's messages into events. Beast allows
// one read and one write in flight at a time, which this split keeps: only the writer writes,
// only the reader reads. The pump and the watcher never finish on their own (they raise a flag
// and wait), so the first of reader and writer to end ends the stream; the one exception is a
// pump whose reader fell behind the capture, which gives the writer the close grace and then
// ends the stream itself (a writer stuck behind a service that stopped reading never would).
#include "glimmerbox/audio/stt/deepgram_stream.h"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <array>
#include <cmath>
#include <deque>
#include <limits>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "glimmerbox/base/log.h"
#include "glimmerbox/base/timestamp.h"

namespace glimmerbox::audio::stt {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
using base::ErrorCode;
using base::fail;
using base::Result;
using base::Task;
using json = nlohmann::json;

constexpr std::string_view kLogTarget = "glimmerbox_audio::transcription::deepgram::streaming";
constexpr auto kToken = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kMaxMessageBytes = 1 << 20;
constexpr std::size_t kMaxQueuedBlocks = 1;

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct ParsedUrl {
  std::string scheme;  // ws or wss
  std::string host;
  std::string port;
  std::string target;  // path and query
};

Result<ParsedUrl> parse_ws_url(std::string_view url) {
  ParsedUrl parsed;
  const auto colon = url.find("://");
  if (colon == std::string_view::npos) return fail(ErrorCode::kInvalidInput, fmt::format("invalid address: {}", url));
  parsed.scheme = std::string(url.substr(0, colon));
  auto rest = url.substr(colon + 3);
  const auto slash = rest.find('/');
  auto authority = rest.substr(0, slash);
  parsed.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (authority.find('@') != std::string_view::npos || authority.empty()) {
    return fail(ErrorCode::kInvalidInput, fmt::format("invalid address: {}", url));
  }
  const auto port_at = authority.rfind(':');
  if (port_at != std::string_view::npos) {
    parsed.host = std::string(authority.substr(0, port_at));
    parsed.port = std::string(authority.substr(port_at + 1));
  } else {
    parsed.host = std::string(authority);
    parsed.port = parsed.scheme == "wss" ? "443" : "80";
  }
  if (parsed.host.empty() || parsed.port.empty()) {
    return fail(ErrorCode::kInvalidInput, fmt::format("invalid address: {}", url));
  }
  return parsed;
}

// A buffer sequence of a fixed type, so the layers below are compiled for one sequence type.
// It keeps at most kMax buffers: a read_some or write_some may move fewer bytes than asked, and
// the callers (Asio's composed reads and writes, Beast's frame operations) go on from there.
template <class Buffer>
class BufferList {
 public:
  static constexpr std::size_t kMax = 16;
  template <class Sequence>
  explicit BufferList(const Sequence& buffers) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers) && count_ < kMax; ++it) {
      const Buffer buffer(*it);
      if (buffer.size() != 0) items_[count_++] = buffer;
    }
  }
  const Buffer* begin() const { return items_.data(); }
  const Buffer* end() const { return items_.data() + count_; }

 private:
  std::array<Buffer, kMax> items_{};
  std::size_t count_ = 0;
};

// A completion handler of one type for the layers below the WebSocket. It keeps the wrapped
// handler's cancellation slot (the session's `||` cancels a pending read or write through it)
// and its executor, held as an any_io_executor: Boost 1.81's any_completion_handler reports an
// executor that Asio cannot post to.
template <class... Args>
class ErasedHandler {
 public:
  using executor_type = asio::any_io_executor;
  using cancellation_slot_type = asio::cancellation_slot;

  template <class Handler>
  ErasedHandler(Handler handler, const executor_type& fallback)
      : executor_(asio::get_associated_executor(handler, fallback)), inner_(std::move(handler)) {}

  executor_type get_executor() const noexcept { return executor_; }
  cancellation_slot_type get_cancellation_slot() const noexcept { return inner_.get_cancellation_slot(); }
  void operator()(Args... args) { std::move(inner_)(std::move(args)...); }

 private:
  executor_type executor_;
  asio::any_completion_handler<void(Args...)> inner_;
};

// The connection under the WebSocket: the TCP stream for ws://, TLS over it for wss://.
class Transport {
 public:
  using executor_type = beast::tcp_stream::executor_type;
  using Tls = beast::ssl_stream<beast::tcp_stream>;
  using IoHandler = ErasedHandler<beast::error_code, std::size_t>;
  using DoneHandler = ErasedHandler<beast::error_code>;

  explicit Transport(beast::tcp_stream tcp) : layer_(std::in_place_type<beast::tcp_stream>, std::move(tcp)) {}
  Transport(beast::tcp_stream tcp, asio::ssl::context& tls) : layer_(std::in_place_type<Tls>, std::move(tcp), tls) {}

  executor_type get_executor() noexcept { return tcp().get_executor(); }
  beast::tcp_stream& tcp() {
    if (auto* tls = std::get_if<Tls>(&layer_)) return tls->next_layer();
    return std::get<beast::tcp_stream>(layer_);
  }
  Tls* tls() { return std::get_if<Tls>(&layer_); }

  template <class Buffers, class Handler>
  auto async_read_some(const Buffers& buffers, Handler&& handler) {
    return asio::async_initiate<Handler, void(beast::error_code, std::size_t)>(
        [this](auto done, const Buffers& into) {
          read_some(BufferList<asio::mutable_buffer>(into), IoHandler(std::move(done), get_executor()));
        },
        handler, buffers);
  }
  template <class Buffers, class Handler>
  auto async_write_some(const Buffers& buffers, Handler&& handler) {
    return asio::async_initiate<Handler, void(beast::error_code, std::size_t)>(
        [this](auto done, const Buffers& from) {
          write_some(BufferList<asio::const_buffer>(from), IoHandler(std::move(done), get_executor()));
        },
        handler, buffers);
  }
  // The end of the connection after the WebSocket closing handshake: TLS close_notify, then
  // the TCP shutdown, as Beast does for each layer.
  void teardown(beast::role_type role, DoneHandler done) {
    std::visit(
        [&](auto& layer) {
          using websocket::async_teardown;
          async_teardown(role, layer, std::move(done));
        },
        layer_);
  }

 private:
  void read_some(const BufferList<asio::mutable_buffer>& buffers, IoHandler done) {
    std::visit([&](auto& layer) { layer.async_read_some(buffers, std::move(done)); }, layer_);
  }
  void write_some(const BufferList<asio::const_buffer>& buffers, IoHandler done) {
    std::visit([&](auto& layer) { layer.async_write_some(buffers, std::move(done)); }, layer_);
  }

  std::variant<beast::tcp_stream, Tls> layer_;
};

// Found by Beast through argument-dependent lookup.
template <class Handler>
void async_teardown(beast::role_type role, Transport& transport, Handler&& handler) {
  transport.teardown(role, Transport::DoneHandler(std::forward<Handler>(handler), transport.get_executor()));
}
void beast_close_socket(Transport& transport) { beast::close_socket(transport.tcp()); }

using WebSocket = websocket::stream<Transport>;

constexpr std::size_t kMaxLoggedMessage = 4096;

// Why `value` is not a Results message the stream can read (its `channel` with a list of
// `alternatives`, each an object whose `transcript` is text); empty when it is one.
std::string results_shape_error(const json& value) {
  if (!value.is_object()) return "not a JSON object";
  const auto channel = value.find("channel");
  if (channel == value.end() || !channel->is_object()) return "missing field `channel`";
  const auto alternatives = channel->find("alternatives");
  if (alternatives == channel->end() || !alternatives->is_array()) return "missing field `alternatives`";
  for (const json& alternative : *alternatives) {
    if (!alternative.is_object() || !alternative.contains("transcript") || !alternative["transcript"].is_string()) {
      return "invalid alternative: `transcript` must be text";
    }
  }
  return {};
}

// The error rule's logging: the text, and, when it carries the offending data, that excerpt and
// the first JSON value found in it.
void log_stream_error(const std::string& text) {
  const auto log = base::logger(kLogTarget);
  log->debug("Error in deepgram stream: {}", text);
  const auto data_at = text.find("data:");
  if (data_at == std::string::npos) return;
  const std::string excerpt = text.substr(data_at);
  log->debug("Raw data excerpt: {}", excerpt);
  for (auto brace = excerpt.find('{'); brace != std::string::npos; brace = excerpt.find('{', brace + 1)) {
    const json found = json::parse(excerpt.substr(brace), nullptr, /*allow_exceptions=*/false);
    if (found.is_discarded()) continue;
    log->debug("Processing raw JSON from error: {}", found.dump());
    if (found.is_object() && found.value("type", "") == "Results") log->debug("Found Results type in error data, processing...");
    break;
  }
}

// A check of the decoding against a built-in Results message, for the logs only.
void log_sample_check() {
  static constexpr std::string_view kSample =
      R"({"type":"Results","channel_index":[0,1],"duration":3.02,"is_final":true,"speech_final":true,)"
      R"("channel":{"alternatives":[{"transcript":"sample","confidence":0.9,"words":[]}]}})";
  const auto log = base::logger(kLogTarget);
  const json value = json::parse(kSample, nullptr, /*allow_exceptions=*/false);
  const std::string error = value.is_discarded() ? "not JSON" : results_shape_error(value);
  if (error.empty()) {
    log->debug("sample response format is valid");
    return;
  }
  log->debug("expected format example error: {}", error);
  if (!value.is_discarded()) log->debug("sample can be parsed as generic json: {}", value.contains("type") ? value["type"].dump() : "null");
}

// Shared by the four coroutines of one stream; they all run on one strand.
struct StreamState {
  explicit StreamState(const asio::any_io_executor& executor) : wake(executor), space(executor) {}
  std::deque<std::string> queue;  // encoded blocks waiting for the writer
  bool source_done = false;
  std::optional<base::Error> source_error;  // why the blocks stopped, when they did not just end
  bool stop = false;
  bool closing = false;  // CloseStream is on its way: the service may now end the connection
  asio::steady_timer wake;   // the writer sleeps on it; cancel() wakes it
  asio::steady_timer space;  // the pump sleeps on it while the queue is full
  std::uint32_t blocks = 0;
  std::uint64_t bytes = 0;
};

Task<void> wait_forever(asio::steady_timer& timer) {
  timer.expires_at(asio::steady_timer::time_point::max());
  auto wait = timer.async_wait(kToken);
  co_await std::move(wait);
}

Task<void> pump(StreamState& state, BlockSource next_block, const DeepgramStreamConfig& config) {
  const auto log = base::logger(kLogTarget);
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer idle(executor);
  for (;;) {
    auto next = next_block();
    auto block = co_await std::move(next);
    if (!block) {
      state.source_error = std::move(block.error());
      break;
    }
    if (!*block) break;
    if (!DisplayActivityGate::process().admit(**block, config.is_input, now_ms())) {
      log->debug("skipping input audio due to recent display activity");
      continue;
    }
    std::string pcm = encode_pcm16le(**block);
    ++state.blocks;
    state.bytes += pcm.size();
    if (state.blocks % 100 == 0) {
      log->debug("sent {} audio packets ({} bytes) to deepgram for device_type={}", state.blocks, state.bytes,
                 config.is_input ? "Input" : "Output");
    }
    while (state.queue.size() >= kMaxQueuedBlocks && !state.stop) {
      state.space.expires_at(asio::steady_timer::time_point::max());
      auto wait = state.space.async_wait(kToken);
      co_await std::move(wait);
    }
    if (state.stop) break;
    state.queue.push_back(std::move(pcm));
    state.wake.cancel();
  }
  state.source_done = true;
  state.wake.cancel();
  if (state.source_error) {
    // The writer sends what it holds and CloseStream within the close grace; then the stream
    // ends, also when the writer is stuck behind a service that no longer reads.
    idle.expires_after(config.close_timeout);
    auto grace = idle.async_wait(kToken);
    co_await std::move(grace);
    co_return;
  }
  auto rest = wait_forever(idle);
  co_await std::move(rest);
}

Task<void> watch_running(StreamState& state, std::function<bool()> running, std::chrono::milliseconds poll) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  while (running()) {
    timer.expires_after(poll);
    auto wait = timer.async_wait(kToken);
    co_await std::move(wait);
  }
  state.stop = true;
  state.wake.cancel();
  state.space.cancel();
  auto rest = wait_forever(timer);
  co_await std::move(rest);
}

// The failure of a stream whose service closed it with a code other than normal; nothing when
// it did not (or closed normally).
std::optional<base::Error> closed_by_service(const WebSocket& ws) {
  const websocket::close_reason& reason = ws.reason();
  if (reason.code == websocket::close_code::none || reason.code == websocket::close_code::normal) return std::nullopt;
  return base::Error(ErrorCode::kUnavailable,
                     reason.reason.empty()
                         ? fmt::format("the service closed the stream with code {}", reason.code)
                         : fmt::format("the service closed the stream with code {}: {}", reason.code,
                                       std::string(reason.reason.data(), reason.reason.size())));
}

// A write that failed: the service's close when it closed the stream (the writer may see the
// closed stream before the reader reports the close), else the connection's error.
base::Error write_failure(const WebSocket& ws, std::string_view what, const beast::error_code& ec) {
  if (auto closed = closed_by_service(ws)) return *closed;
  return base::Error(ErrorCode::kUnavailable, fmt::format("{}: {}", what, ec.message()));
}

Task<Result<void>> writer(WebSocket& ws, StreamState& state, const DeepgramStreamConfig& config) {
  const auto log = base::logger(kLogTarget);
  auto last_sent = std::chrono::steady_clock::now();
  const auto send_text = [&ws](std::string_view text) {
    ws.text(true);
    return ws.async_write(asio::buffer(text), kToken);
  };
  for (;;) {
    while (!state.queue.empty()) {
      std::string block = std::move(state.queue.front());
      state.queue.pop_front();
      state.space.cancel();
      ws.binary(true);
      auto write = ws.async_write(asio::buffer(block), kToken);
      auto [ec, n] = co_await std::move(write);
      if (ec) {
        log->debug("stream receiver dropped, stopping audio transmission");
        co_return fail(write_failure(ws, "sending audio", ec));
      }
      last_sent = std::chrono::steady_clock::now();
    }
    if (state.stop || state.source_done) break;
    state.wake.expires_at(last_sent + config.keepalive_after);
    auto wait = state.wake.async_wait(kToken);
    auto [wait_ec] = co_await std::move(wait);
    if (!wait_ec && state.queue.empty() && !state.stop && !state.source_done) {
      auto keepalive = send_text(R"({"type":"KeepAlive"})");
      auto [ec, n] = co_await std::move(keepalive);
      if (ec) co_return fail(write_failure(ws, "sending KeepAlive", ec));
      last_sent = std::chrono::steady_clock::now();
    }
  }
  if (state.stop) log->debug("Shutting down deepgram stream for device: {}", config.device);
  state.closing = true;
  auto close = send_text(R"({"type":"CloseStream"})");
  auto [ec, n] = co_await std::move(close);
  if (ec) co_return fail(ErrorCode::kUnavailable, fmt::format("sending CloseStream: {}", ec.message()));
  // The service answers CloseStream with its last results and then closes; the reader sees that.
  // A timer of its own: the pump and the watcher may still wake the writer's.
  asio::steady_timer grace(state.wake.get_executor());
  grace.expires_after(config.close_timeout);
  auto wait = grace.async_wait(kToken);
  co_await std::move(wait);
  co_return Result<void>{};
}

// Ends cleanly only when the service closed the stream normally, or dropped the connection
// after CloseStream was sent. A reset, a close with any other code (1011: the service's own
// failure) or a connection lost mid-stream is the stream's failure: ending it as a success
// would switch realtime off for the device with nothing said.
Task<Result<void>> reader(WebSocket& ws, const StreamState& state, const DeepgramStreamConfig& config,
                          const RealtimeSink& sink) {
  const auto log = base::logger(kLogTarget);
  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    auto read = ws.async_read(buffer, kToken);
    auto [ec, n] = co_await std::move(read);
    if (ec == websocket::error::closed) {
      if (auto closed = closed_by_service(ws)) co_return fail(*closed);
      co_return Result<void>{};
    }
    if (ec) {
      log->debug("Error in deepgram stream: {}", ec.message());
      log->debug("Breaking stream due to non-deserialization error");
      if (state.closing) co_return Result<void>{};
      co_return fail(ErrorCode::kUnavailable, fmt::format("the stream's connection was lost: {}", ec.message()));
    }
    const std::string message = beast::buffers_to_string(buffer.data());
    const json value = json::parse(message, nullptr, /*allow_exceptions=*/false);
    std::string undecodable;
    if (value.is_discarded() || !value.is_object()) {
      undecodable = "not a JSON object";
    } else if (value.value("type", "") == "Results") {
      undecodable = results_shape_error(value);
    }
    if (!undecodable.empty()) {
      log_stream_error(fmt::format("deserialization error: {}; data: {}", undecodable,
                                   message.substr(0, kMaxLoggedMessage)));
      log->debug("Continuing despite deserialization error");
      continue;
    }
    auto event = realtime_event_from_message(message, config.device, config.is_input);
    if (event) {
      sink(*event);
    } else if (value.value("type", "") != "Results") {
      log->debug("handling raw response: {}", value.dump());
      log->debug("unhandled response type: {}", value.contains("type") ? value["type"].dump() : "none");
    }
  }
}

// The audio connection's four coroutines, until the first of reader and writer ends.
Task<Result<void>> run_session(WebSocket& ws, const DeepgramStreamConfig& config, BlockSource next_block,
                               std::function<bool()> running, const RealtimeSink& sink) {
  auto executor = co_await asio::this_coro::executor;
  StreamState state(executor);
  auto work = reader(ws, state, config, sink) ||
              (writer(ws, state, config) || pump(state, std::move(next_block), config) ||
               watch_running(state, std::move(running), config.running_poll));
  auto outcome = co_await std::move(work);
  if (outcome.index() == 0 && !std::get<0>(outcome)) co_return fail(std::get<0>(outcome).error());
  if (outcome.index() == 1) {
    const auto& inner = std::get<1>(outcome);
    if (inner.index() == 0 && !std::get<0>(inner)) co_return fail(std::get<0>(inner).error());
  }
  // Audio the service never got is the stream's failure, however cleanly it closed.
  if (state.source_error) co_return fail(*state.source_error);
  co_return Result<void>{};
}

// The control connection carries no audio: a KeepAlive after every `keepalive_after` until the
// audio session is over (`stop`, with `tick` cancelled to wake it). A failed write ends the
// keeping-alive only; the CloseStream at the end reports a dead connection. The timer is
// cancelled, never the write: CloseStream still has to go out on this connection.
struct ControlState {
  explicit ControlState(const asio::any_io_executor& executor) : tick(executor) {}
  asio::steady_timer tick;
  bool stop = false;
};

Task<void> keep_control_alive(WebSocket& ws, ControlState& control, const DeepgramStreamConfig& config) {
  while (!control.stop) {
    control.tick.expires_after(config.keepalive_after);
    auto wait = control.tick.async_wait(kToken);
    co_await std::move(wait);
    if (control.stop) break;
    ws.text(true);
    auto keepalive = ws.async_write(asio::buffer(std::string_view(R"({"type":"KeepAlive"})")), kToken);
    auto [ec, n] = co_await std::move(keepalive);
    if (ec) {
      base::logger(kLogTarget)->debug("deepgram control connection: sending KeepAlive: {}", ec.message());
      break;
    }
  }
}

Task<Result<tcp::socket>> connect(const ParsedUrl& url, const DeepgramStreamConfig& config) {
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  auto resolve = resolver.async_resolve(url.host, url.port, kToken);
  auto [ec, endpoints] = co_await std::move(resolve);
  if (ec) co_return fail(ErrorCode::kUnavailable, fmt::format("cannot resolve {}: {}", url.host, ec.message()));
  beast::tcp_stream stream(executor);
  stream.expires_after(config.connect_timeout);
  auto connecting = stream.async_connect(endpoints, kToken);
  auto [connect_ec, endpoint] = co_await std::move(connecting);
  if (connect_ec) {
    co_return fail(connect_ec == beast::error::timeout ? ErrorCode::kTimeout : ErrorCode::kUnavailable,
                   fmt::format("cannot connect to {}:{}: {}", url.host, url.port, connect_ec.message()));
  }
  stream.expires_never();
  co_return stream.release_socket();
}

// One WebSocket connection to the service, TLS included for wss; the TLS context lives as long
// as the stream that uses it.
struct Connection {
  std::unique_ptr<asio::ssl::context> tls;
  std::unique_ptr<WebSocket> ws;
};

Task<Result<Connection>> open_connection(const ParsedUrl& url, const DeepgramStreamConfig& config) {
  auto connecting = connect(url, config);
  auto socket = co_await std::move(connecting);
  if (!socket) co_return fail(socket.error());
  Connection out;
  if (url.scheme == "ws") {
    out.ws = std::make_unique<WebSocket>(beast::tcp_stream(std::move(*socket)));
  } else {
    out.tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    auto& tls = *out.tls;
    tls.set_options(asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                    asio::ssl::context::no_tlsv1_1);
    tls.set_verify_mode(asio::ssl::verify_peer);
    beast::error_code ec;
    tls.set_default_verify_paths(ec);
    if (config.extra_ca_file) {
      tls.load_verify_file(config.extra_ca_file->string(), ec);
      if (ec) {
        co_return fail(ErrorCode::kInvalidInput,
                       fmt::format("cannot read the CA file {}: {}", config.extra_ca_file->string(), ec.message()));
      }
    }
    out.ws = std::make_unique<WebSocket>(beast::tcp_stream(std::move(*socket)), tls);
    auto& ssl = *out.ws->next_layer().tls();
    if (!SSL_set_tlsext_host_name(ssl.native_handle(), url.host.c_str())) {
      co_return fail(ErrorCode::kInternal, "cannot set the TLS server name");
    }
    ssl.set_verify_callback(asio::ssl::host_name_verification(url.host));
    out.ws->next_layer().tcp().expires_after(config.connect_timeout);
    auto tls_handshake = ssl.async_handshake(asio::ssl::stream_base::client, kToken);
    auto [tls_ec] = co_await std::move(tls_handshake);
    if (tls_ec) co_return fail(ErrorCode::kUnavailable, fmt::format("TLS handshake with {}: {}", url.host, tls_ec.message()));
    out.ws->next_layer().tcp().expires_never();
  }
  WebSocket& ws = *out.ws;
  websocket::stream_base::timeout timeouts = websocket::stream_base::timeout::suggested(beast::role_type::client);
  timeouts.handshake_timeout = config.connect_timeout;
  ws.set_option(timeouts);
  ws.read_message_max(kMaxMessageBytes);
  ws.set_option(websocket::stream_base::decorator([key = config.api_key](websocket::request_type& request) {
    request.set(beast::http::field::authorization, "Token " + key);
  }));
  const std::string host_header = url.host + ":" + url.port;
  auto handshake = ws.async_handshake(host_header, url.target, kToken);
  auto [ec] = co_await std::move(handshake);
  if (ec) co_return fail(ErrorCode::kUnavailable, fmt::format("deepgram websocket handshake: {}", ec.message()));
  co_return out;
}

}  // namespace

std::string realtime_event_json(const RealtimeTranscriptionEvent& event) {
  nlohmann::ordered_json out;
  out["timestamp"] = event.timestamp;
  out["device"] = event.device;
  out["transcription"] = event.transcription;
  out["isFinal"] = event.is_final;
  out["isInput"] = event.is_input;
  if (event.speaker) out["speaker"] = *event.speaker;
  return out.dump();
}

Result<std::string> deepgram_stream_url(std::string_view base, std::uint32_t sample_rate) {
  const auto colon = base.find(':');
  if (colon == std::string_view::npos || base.substr(colon + 1, 2) != "//") {
    return fail(ErrorCode::kInvalidInput, fmt::format("invalid deepgram websocket address: {}", base));
  }
  std::string scheme(base.substr(0, colon));
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme == "http") scheme = "ws";
  if (scheme == "https") scheme = "wss";
  if (scheme != "ws" && scheme != "wss") {
    return fail(ErrorCode::kInvalidInput, fmt::format("unsupported scheme for the deepgram stream: {}", scheme));
  }
  std::string_view rest = base.substr(colon + 3);
  rest = rest.substr(0, rest.find_first_of("?#"));
  const auto slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  if (authority.empty()) return fail(ErrorCode::kInvalidInput, fmt::format("invalid deepgram websocket address: {}", base));
  std::string path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  // RFC 3986 merge: everything after the last "/" of the base path is replaced.
  path = path.substr(0, path.rfind('/') + 1) + "v1/listen";
  return fmt::format("{}://{}{}?model=nova-2&diarize=true&smart_format=true&encoding=linear16&sample_rate={}&channels=1",
                     scheme, authority, path, sample_rate);
}

std::string encode_pcm16le(std::span<const float> samples) {
  std::string out(samples.size() * 2, '\0');
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const float scaled = std::isnan(samples[i]) ? 0.0f : samples[i] * 32767.0f;
    const auto value = static_cast<std::int16_t>(std::clamp(scaled, -32768.0f, 32767.0f));
    const auto bits = static_cast<std::uint16_t>(value);
    out[2 * i] = static_cast<char>(bits & 0xFF);
    out[2 * i + 1] = static_cast<char>(bits >> 8);
  }
  return out;
}

bool DisplayActivityGate::admit(std::span<const float> block, bool is_input, std::int64_t now) {
  if (!is_input) {
    float sum = 0.0f;
    for (float s : block) sum += s * s;
    const float rms = block.empty() ? 0.0f : std::sqrt(sum / static_cast<float>(block.size()));
    if (rms > 0.01f) {
      last_output_activity_ms_.exchange(now);
      base::logger(kLogTarget)->debug("display audio activity detected: rms={:.6f}", rms);
    }
    return true;
  }
  return now - last_output_activity_ms_.load() > 99;
}

DisplayActivityGate& DisplayActivityGate::process() {
  static DisplayActivityGate gate;
  return gate;
}

std::optional<RealtimeTranscriptionEvent> realtime_event_from_message(std::string_view message,
                                                                      std::string_view device, bool is_input) {
  const json value = json::parse(message, nullptr, /*allow_exceptions=*/false);
  if (!value.is_object() || value.value("type", "") != "Results") return std::nullopt;
  const auto log = base::logger(kLogTarget);
  const bool is_final = value.contains("is_final") && value["is_final"].is_boolean() && value["is_final"].get<bool>();
  log->debug("received transcription for device: {}, is_final: {}", device, is_final);
  const auto channel = value.find("channel");
  if (channel == value.end() || !channel->is_object()) return std::nullopt;
  const auto alternatives = channel->find("alternatives");
  if (alternatives == channel->end() || !alternatives->is_array() || alternatives->empty()) return std::nullopt;
  const json& first = alternatives->front();
  if (!first.is_object() || !first.contains("transcript") || !first["transcript"].is_string()) return std::nullopt;
  RealtimeTranscriptionEvent event;
  event.transcription = first["transcript"].get<std::string>();
  if (event.transcription.empty()) return std::nullopt;
  log->debug("transcription text: {}", event.transcription);
  if (const auto words = first.find("words"); words != first.end() && words->is_array() && !words->empty()) {
    const json& word = words->front();
    if (word.is_object() && word.contains("speaker") && word["speaker"].is_number_integer()) {
      event.speaker = std::to_string(word["speaker"].get<std::int64_t>());
      log->debug("speaker identified: {}", *event.speaker);
    }
  }
  event.timestamp = base::format_micros_z(base::now_utc());
  event.device = std::string(device);
  event.is_final = is_final;
  event.is_input = is_input;
  return event;
}

Task<Result<void>> run_deepgram_stream(DeepgramStreamConfig config, BlockSource next_block,
                                       std::function<bool()> running, RealtimeSink sink) {
  if (config.api_key.empty()) co_return fail(ErrorCode::kInvalidInput, "Deepgram API key not found");
  const auto log = base::logger(kLogTarget);
  log->info("initializing deepgram transcription service");
  log->debug("connecting to deepgram at: {}", config.base_url.empty() ? "default deepgram api" : config.base_url);
  log->debug("audio configuration: sample_rate={}, channels=1, device={}", config.sample_rate, config.device);
  log->debug("Starting deepgram stream for device: {}", config.device);
  if (!config.base_url.empty()) log->debug("using custom deepgram websocket url: {}", config.base_url);
  const std::string base = config.base_url.empty() ? std::string(DeepgramStreamConfig::kDefaultBase) : config.base_url;
  auto address = deepgram_stream_url(base, config.sample_rate);
  if (!address) co_return fail(address.error());
  auto url = parse_ws_url(*address);
  if (!url) co_return fail(url.error());
  log->debug("deepgram options: model=nova-2, diarize=true, smart_format=true");
  log->debug("sending deepgram request with encoding=Linear16, channels=1, sample_rate={}", config.sample_rate);

  auto opening_control = open_connection(*url, config);
  auto control = co_await std::move(opening_control);
  if (!control) co_return fail(control.error());
  log->debug("deepgram handle created successfully");
  auto opening_audio = open_connection(*url, config);
  auto audio = co_await std::move(opening_audio);
  if (!audio) co_return fail(audio.error());
  log->debug("deepgram stream started successfully");
  log_sample_check();

  auto executor = co_await asio::this_coro::executor;
  ControlState control_state(executor);
  WebSocket& control_ws = *control->ws;
  auto session = [](WebSocket& ws, const DeepgramStreamConfig& c, BlockSource blocks, std::function<bool()> run,
                    const RealtimeSink& out, ControlState& ctl) -> Task<Result<void>> {
    auto r = co_await run_session(ws, c, std::move(blocks), std::move(run), out);
    ctl.stop = true;
    ctl.tick.cancel();
    co_return r;
  };
  auto both = session(*audio->ws, config, std::move(next_block), std::move(running), sink, control_state) &&
              keep_control_alive(control_ws, control_state, config);
  Result<void> outcome = co_await std::move(both);
  beast::error_code ignored;
  audio->ws->next_layer().tcp().socket().close(ignored);

  control_ws.text(true);
  auto closing = control_ws.async_write(asio::buffer(std::string_view(R"({"type":"CloseStream"})")), kToken);
  auto [close_ec, n] = co_await std::move(closing);
  if (!close_ec) {
    // The closing handshake, bounded by the handshake time-out; how it ends changes nothing.
    auto bye = control_ws.async_close(websocket::close_code::normal, kToken);
    co_await std::move(bye);
  }
  control_ws.next_layer().tcp().socket().close(ignored);
  if (close_ec) {
    co_return fail(ErrorCode::kUnavailable, fmt::format("sending CloseStream on the control connection: {}", close_ec.message()));
  }
  co_return outcome;
}

}  // namespace glimmerbox::audio::stt
