#pragma once
// Realtime transcription of one device: its live blocks go to a Deepgram-protocol streaming
// endpoint over a WebSocket (TLS with verified certificates for wss) as they are captured, and
// every non-empty transcript that comes back is handed to the caller's sink as a
// RealtimeTranscriptionEvent. Nothing is stored: the segment pipeline records the same audio.
//
// Each stream opens two connections to the same address, first a control connection and then
// the audio connection. The audio connection carries the audio (one binary message of 16-bit
// little-endian PCM per captured block), a {"type":"KeepAlive"} after 3 seconds without an
// outgoing message, and {"type":"CloseStream"} at the end; its answers are the transcripts. The
// control connection carries no audio: it is kept alive the same way and gets its own
// CloseStream once the audio connection's session is over, a failure to send which fails the
// stream. The stream ends when `running` turns false, when the block source ends, when the
// service closes, or on an error other than an undecodable message. Only a normal close (or a
// connection dropped after CloseStream) ends it cleanly: a reset, a lost connection, a close
// with any other code (1011, the service's own failure) or blocks the source lost (its reader
// fell behind the capture) is the stream's failure. One encoded block waits for the connection
// at most: a connection slower than the capture leaves the blocks in the device's ring, and the
// reader that falls a whole ring behind fails the stream rather than sending audio with gaps.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "glimmerbox/base/error.h"
#include "glimmerbox/base/task.h"

namespace glimmerbox::audio::stt {

struct RealtimeTranscriptionEvent {
  std::string timestamp;  // RFC 3339 UTC, when the event was built
  std::string device;     // "<name> (input)" or "<name> (output)"
  std::string transcription;
  bool is_final = false;
  bool is_input = false;
  std::optional<std::string> speaker;  // the first word's speaker, in decimal
};

// The event's JSON object (members in the order timestamp, device, transcription, isFinal,
// isInput, speaker; speaker left out when there is none).
[[nodiscard]] std::string realtime_event_json(const RealtimeTranscriptionEvent& event);

struct DeepgramStreamConfig {
  static constexpr std::string_view kDefaultBase = "https://api.deepgram.com";

  std::string base_url;  // empty: kDefaultBase
  std::string api_key;   // sent as "Token <key>"; must not be empty
  std::uint32_t sample_rate = 16000;
  std::string device;    // the device's text form
  bool is_input = true;
  // PEM file of an extra certificate authority to trust besides the system's (tests, private
  // deployments); certificates are always verified.
  std::optional<std::filesystem::path> extra_ca_file;
  std::chrono::milliseconds keepalive_after{3'000};
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds running_poll{100};
  // How long the service may take to close after CloseStream before the connection is dropped.
  std::chrono::milliseconds close_timeout{5'000};
};

// The streaming address: `base` resolved against "v1/listen" (a base path ending in "/" keeps
// it, otherwise its last segment is replaced), http(s) mapped to ws(s), and the query
// model=nova-2&diarize=true&smart_format=true&encoding=linear16&sample_rate=<rate>&channels=1.
// kInvalidInput for an address that is not absolute or whose scheme is not http, https, ws, wss.
[[nodiscard]] base::Result<std::string> deepgram_stream_url(std::string_view base, std::uint32_t sample_rate);

// Samples as 16-bit little-endian PCM: x * 32767 truncated toward zero and limited to
// [-32768, 32767]; NaN becomes 0.
[[nodiscard]] std::string encode_pcm16le(std::span<const float> samples);

// The process-wide rule that keeps a microphone from echoing what the speakers play: an input
// block is dropped within 100 ms after an output block louder than RMS 0.01. Thread-safe.
class DisplayActivityGate {
 public:
  // Whether to send the block; an output block is always sent (and may arm the gate).
  bool admit(std::span<const float> block, bool is_input, std::int64_t now_ms);
  static DisplayActivityGate& process();

 private:
  std::atomic<std::int64_t> last_output_activity_ms_{0};
};

// The event a streaming response message gives, if any: a Results message with a non-empty
// first-alternative transcript. Other messages and undecodable text give nullopt.
[[nodiscard]] std::optional<RealtimeTranscriptionEvent> realtime_event_from_message(std::string_view message,
                                                                                    std::string_view device,
                                                                                    bool is_input);

// The next captured block; nullopt when the device's stream closed (the stream then ends); an
// error when blocks were lost on the way (this reader fell behind the capture): the stream then
// sends what it holds and CloseStream and fails with that error, since the service missed audio.
using BlockSource = std::function<base::Task<base::Result<std::optional<std::vector<float>>>>()>;
using RealtimeSink = std::function<void(const RealtimeTranscriptionEvent&)>;

// Runs one stream until it ends (see above). Errors: "Deepgram API key not found" for an empty
// key (nothing is opened), an invalid address, a failed connection, TLS or upgrade (of either
// connection), "the stream's connection was lost: ...", "the service closed the stream with
// code <n>[: <reason>]", and a CloseStream that could not be sent on the control connection.
[[nodiscard]] base::Task<base::Result<void>> run_deepgram_stream(DeepgramStreamConfig config, BlockSource next_block,
                                                                 std::function<bool()> running, RealtimeSink sink);

}  // namespace glimmerbox::audio::stt
