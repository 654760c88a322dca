#pragma once
// Uploads of one segment to a transcription service: an OpenAI-compatible server
// (multipart form) and a Deepgram-protocol batch endpoint (raw MP3 body), both as LAME MP3 at
// 64 kbit/s. The calls block on the HTTP client; sessions run them on the blocking pool.
// Every function here is thread-safe; each call owns its buffers.

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "glimmerbox/audio/stt/engine.h"
#include "glimmerbox/base/error.h"
#include "glimmerbox/core/language.h"

namespace glimmerbox::base {
class HttpClient;
}

namespace glimmerbox::audio::stt {

struct Mp3 {
  std::string bytes;
  std::string content_type;  // "audio/mpeg"
};

// Mono MP3, constant 64 kbit/s, LAME quality 5. Below 44100 Hz every sample is encoded at the
// given rate; from 44100 Hz on every n-th sample is kept (n = rate / 16000) and the stream is
// declared at rate / n. Samples are clamped to [-1, 1]. Errors name the LAME step that failed.
[[nodiscard]] base::Result<Mp3> encode_mp3(std::span<const float> samples, std::uint32_t sample_rate);

// POST <endpoint>/v1/audio/transcriptions with the form fields model, response_format=json,
// file (audio.mp3), language (the first language's code, when there is one), and prompt and
// context (the vocabulary's words joined by ", ", when there are any). The answer's "text".
[[nodiscard]] base::Result<std::string> openai_compatible_transcribe(
    base::HttpClient& http, const OpenAICompatibleConfig& config, std::span<const float> samples,
    std::uint32_t sample_rate, std::string_view device, std::span<const core::Language> languages,
    std::span<const VocabularyEntry> vocabulary, std::chrono::milliseconds timeout);

// "model=nova-3&smart_format=true&sample_rate=16000", one "&detect_language=<code>" per
// language, then "&keywords=<term>:2" for the first 100 vocabulary entries (the replacement when
// there is one, else the word), each term percent-encoded.
[[nodiscard]] std::string deepgram_query_string(std::span<const core::Language> languages,
                                                std::span<const VocabularyEntry> vocabulary);

// POST <endpoints.api_url>?<query> with the MP3 as body, authorised by "Bearer <custom token>"
// when there is one, else "Token <api_key>". The transcript at
// results.channels[0].alternatives[0].transcript, or an error whose message is meant for the
// user: time-outs, name resolution, refused connections, an HTML page from an intercepting
// proxy, HTTP errors, empty or unreadable answers and the service's own error objects each
// have their own.
[[nodiscard]] base::Result<std::string> deepgram_transcribe(
    base::HttpClient& http, const DeepgramEndpoints& endpoints, std::string_view api_key,
    std::span<const float> samples, std::uint32_t sample_rate, std::string_view device,
    std::span<const core::Language> languages, std::span<const VocabularyEntry> vocabulary,
    std::chrono::milliseconds timeout);

// The host of the product's cloud transcription service, named in the network error messages.
[[nodiscard]] std::string_view cloud_transcription_host();
// Its built-in addresses: "https://<host>/v1/listen" for uploads, "wss://<host>" for streaming.
[[nodiscard]] std::string default_cloud_transcription_url();
[[nodiscard]] std::string default_cloud_transcription_websocket_url();

}  // namespace glimmerbox::audio::stt
