#include "glimmerbox/audio/stt/cloud_clients.h"

#include <lame/lame.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "glimmerbox/base/http_client.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/base/utf8.h"

#ifndef GLIMMERBOX_CLOUD_TRANSCRIPTION_HOST
#define GLIMMERBOX_CLOUD_TRANSCRIPTION_HOST "transcribe.glimmerbox.app"
#endif

namespace glimmerbox::audio::stt {
namespace {

using base::ErrorCode;
using base::fail;
using base::Result;
using json = nlohmann::json;

constexpr std::string_view kOpenAiTarget = "glimmerbox_audio::transcription::openai_compatible::batch";
constexpr std::string_view kDeepgramTarget = "glimmerbox_audio::transcription::deepgram::batch";
constexpr std::size_t kMaxKeywords = 100;

// "401 Unauthorized": the number and the standard reason phrase, as users and logs read it.
std::string status_text(int status) {
  std::string_view reason;
  switch (status) {
    case 200: reason = "OK"; break;
    case 201: reason = "Created"; break;
    case 202: reason = "Accepted"; break;
    case 204: reason = "No Content"; break;
    case 301: reason = "Moved Permanently"; break;
    case 302: reason = "Found"; break;
    case 304: reason = "Not Modified"; break;
    case 400: reason = "Bad Request"; break;
    case 401: reason = "Unauthorized"; break;
    case 402: reason = "Payment Required"; break;
    case 403: reason = "Forbidden"; break;
    case 404: reason = "Not Found"; break;
    case 405: reason = "Method Not Allowed"; break;
    case 408: reason = "Request Timeout"; break;
    case 413: reason = "Payload Too Large"; break;
    case 415: reason = "Unsupported Media Type"; break;
    case 422: reason = "Unprocessable Entity"; break;
    case 429: reason = "Too Many Requests"; break;
    case 500: reason = "Internal Server Error"; break;
    case 501: reason = "Not Implemented"; break;
    case 502: reason = "Bad Gateway"; break;
    case 503: reason = "Service Unavailable"; break;
    case 504: reason = "Gateway Timeout"; break;
    default: break;
  }
  return reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);
}

// Unreserved characters stay, everything else is %XX: user text must not add parameters.
std::string percent_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

struct LameDeleter {
  void operator()(lame_global_flags* flags) const { lame_close(flags); }
};

// A printable-ASCII header value, else empty (what the logs and the HTML test read).
std::string printable_header(const base::HttpResponse& response, std::string_view name) {
  const auto value = response.header(name);
  if (!value) return {};
  for (char c : *value) {
    if (!(c == '\t' || (c >= 32 && c <= 126))) return {};
  }
  return std::string(*value);
}

// The transport error as the classification reads it: the request, then the causes.
std::string transport_detail(const base::Error& error, std::string_view url) {
  std::string detail = fmt::format("error sending request for url ({}): {}: {}", url,
                                    base::error_code_name(error.code), error.message);
  // libcurl words a refused TCP connection as "Couldn't connect to server"; name it plainly.
  if (error.message.find("Couldn't connect to server") != std::string::npos ||
      error.message.find("Failed to connect") != std::string::npos) {
    detail += ": Connection refused";
  }
  return detail;
}

std::string url_without_query(std::string_view url) {
  return std::string(url.substr(0, url.find('?')));
}

}  // namespace

std::string_view cloud_transcription_host() { return GLIMMERBOX_CLOUD_TRANSCRIPTION_HOST; }

std::string default_cloud_transcription_url() {
  return "https://" + std::string(cloud_transcription_host()) + "/v1/listen";
}

std::string default_cloud_transcription_websocket_url() { return "wss://" + std::string(cloud_transcription_host()); }

Result<Mp3> encode_mp3(std::span<const float> samples, std::uint32_t sample_rate) {
  if (sample_rate == 0) return fail(ErrorCode::kInvalidInput, "set sample rate: the rate is 0");
  std::uint32_t step = 1;
  if (sample_rate >= 44100) step = sample_rate / 16000;
  const std::uint32_t declared = sample_rate / step;

  std::unique_ptr<lame_global_flags, LameDeleter> lame(lame_init());
  if (!lame) return fail(ErrorCode::kInternal, "failed to create mp3lame encoder");
  const auto check = [](int rc, std::string_view step_name) -> Result<void> {
    if (rc < 0) return fail(ErrorCode::kInternal, fmt::format("{}: lame error {}", step_name, rc));
    return {};
  };
  for (auto result : {check(lame_set_num_channels(lame.get(), 1), "set channels"),
                      check(lame_set_in_samplerate(lame.get(), static_cast<int>(declared)), "set sample rate"),
                      check(lame_set_brate(lame.get(), 64), "set bitrate"),
                      check(lame_set_quality(lame.get(), 5), "set quality")}) {
    if (!result) return fail(result.error());
  }
  // Mono output: LAME would otherwise pick joint stereo for a mono input.
  lame_set_mode(lame.get(), MONO);
  if (auto built = check(lame_init_params(lame.get()), "build encoder"); !built) return fail(built.error());

  std::vector<short> pcm;
  pcm.reserve(samples.size() / step + 1);
  for (std::size_t i = 0; i < samples.size(); i += step) {
    float value = samples[i];
    if (std::isnan(value)) value = 0.0f;
    value = std::clamp(value, -1.0f, 1.0f);
    pcm.push_back(static_cast<short>(std::clamp(value * 32767.0f, -32768.0f, 32767.0f)));
  }
  const std::size_t n = pcm.size();
  // LAME's worst case: 1.25 bytes per sample plus 7200.
  std::string bytes(n + n / 4 + 7200 + (n % 4 != 0 ? 1 : 0), '\0');
  const int written = lame_encode_buffer(lame.get(), pcm.data(), nullptr, static_cast<int>(n),
                                         reinterpret_cast<unsigned char*>(bytes.data()),
                                         static_cast<int>(bytes.size()));
  if (written < 0) return fail(ErrorCode::kInternal, fmt::format("mp3 encode failed: lame error {}", written));
  std::string tail(7200, '\0');
  const int flushed =
      lame_encode_flush(lame.get(), reinterpret_cast<unsigned char*>(tail.data()), static_cast<int>(tail.size()));
  bytes.resize(static_cast<std::size_t>(written));
  if (flushed > 0) bytes.append(tail.data(), static_cast<std::size_t>(flushed));
  return Mp3{std::move(bytes), "audio/mpeg"};
}

Result<std::string> openai_compatible_transcribe(base::HttpClient& http, const OpenAICompatibleConfig& config,
                                                 std::span<const float> samples, std::uint32_t sample_rate,
                                                 std::string_view device, std::span<const core::Language> languages,
                                                 std::span<const VocabularyEntry> vocabulary,
                                                 std::chrono::milliseconds timeout) {
  const auto log = base::logger(kOpenAiTarget);
  log->debug("starting openai compatible transcription to {} with model {}", config.endpoint, config.model);
  auto mp3 = encode_mp3(samples, sample_rate);
  if (!mp3) return fail(mp3.error());

  base::MultipartBody form;
  form.parts.push_back({"model", config.model, std::nullopt, std::nullopt});
  form.parts.push_back({"response_format", "json", std::nullopt, std::nullopt});
  form.parts.push_back({"file", std::move(mp3->bytes), "audio.mp3", mp3->content_type});
  if (!languages.empty()) {
    form.parts.push_back({"language", std::string(languages.front().code()), std::nullopt, std::nullopt});
  }
  if (!vocabulary.empty()) {
    std::string prompt;
    for (const auto& entry : vocabulary) {
      if (!prompt.empty()) prompt += ", ";
      prompt += entry.word;
    }
    log->debug("passing vocabulary as prompt + context: {}", prompt);
    form.parts.push_back({"prompt", prompt, std::nullopt, std::nullopt});
    form.parts.push_back({"context", prompt, std::nullopt, std::nullopt});
  }

  base::HttpRequest request;
  request.method = "POST";
  request.url = config.endpoint + "/v1/audio/transcriptions";
  if (config.api_key && !config.api_key->empty()) {
    request.headers.push_back({"Authorization", "Bearer " + *config.api_key});
  }
  request.body = std::move(form);
  request.timeout = timeout;
  auto response = http.send(request);
  if (!response) return fail(response.error());

  if (response->status < 200 || response->status > 299) {
    const std::string body = response->body;
    log->error("OpenAI compatible API error (status {}): {}", status_text(response->status), body);
    return fail(ErrorCode::kUnavailable, fmt::format("API error (status {}): {}", status_text(response->status), body));
  }
  const json answer = json::parse(response->body, nullptr, /*allow_exceptions=*/false);
  if (answer.is_discarded()) {
    const std::string why = "the answer is not valid JSON";
    log->error("Failed to parse JSON response: {}", why);
    return fail(ErrorCode::kUnavailable, fmt::format("Failed to parse JSON response: {}", why));
  }
  if (answer.is_object() && answer.contains("error")) {
    const std::string error = answer["error"].dump();
    log->error("OpenAI compatible API error in response: {}", error);
    return fail(ErrorCode::kUnavailable, fmt::format("API error: {}", error));
  }
  std::string text;
  if (answer.is_object() && answer.contains("text") && answer["text"].is_string()) {
    text = answer["text"].get<std::string>();
  }
  if (!text.empty()) {
    log->info("device: {}, transcription successful. length: {} characters", device, text.size());
  } else {
    log->info("device: {}, transcription is empty.", device);
  }
  return text;
}

std::string deepgram_query_string(std::span<const core::Language> languages,
                                  std::span<const VocabularyEntry> vocabulary) {
  std::string query = "model=nova-3&smart_format=true&sample_rate=16000";
  for (const auto& language : languages) {
    query += "&detect_language=";
    query += language.code();
  }
  std::size_t keywords = 0;
  for (const auto& entry : vocabulary) {
    if (keywords++ == kMaxKeywords) break;
    query += "&keywords=";
    query += percent_encode(entry.replace_with ? *entry.replace_with : entry.word);
    query += ":2";
  }
  return query;
}

Result<std::string> deepgram_transcribe(base::HttpClient& http, const DeepgramEndpoints& endpoints,
                                        std::string_view api_key, std::span<const float> samples,
                                        std::uint32_t sample_rate, std::string_view device,
                                        std::span<const core::Language> languages,
                                        std::span<const VocabularyEntry> vocabulary,
                                        std::chrono::milliseconds timeout) {
  const auto log = base::logger(kDeepgramTarget);
  const std::string_view host = cloud_transcription_host();
  log->debug("starting deepgram transcription");
  auto mp3 = encode_mp3(samples, sample_rate);
  if (!mp3) return fail(mp3.error());
  log->debug("encoded audio: {} bytes as {}", mp3->bytes.size(), mp3->content_type);

  base::HttpRequest request;
  request.method = "POST";
  request.url = fmt::format("{}?{}", endpoints.api_url, deepgram_query_string(languages, vocabulary));
  // Secrets never reach the log, not even a prefix: only which kind is sent.
  if (!endpoints.custom_token.empty()) {
    log->debug("deepgram credential: custom token");
    request.headers.push_back({"Authorization", "Bearer " + endpoints.custom_token});
  } else {
    log->debug("deepgram credential: api key");
    request.headers.push_back({"Authorization", fmt::format("Token {}", api_key)});
  }
  request.headers.push_back({"Content-Type", mp3->content_type});
  request.body = base::RawBody{std::move(mp3->bytes), mp3->content_type};
  request.timeout = timeout;
  auto response = http.send(request);

  if (!response) {
    const std::string d = transport_detail(response.error(), url_without_query(endpoints.api_url));
    const auto contains = [&](std::string_view needle) { return d.find(needle) != std::string::npos; };
    if (response.error().code == ErrorCode::kTimeout || contains("timed out") || contains("timeout")) {
      log->error("device: {}, deepgram request timed out — possible firewall blocking {}: {}", device, host, d);
      return fail(ErrorCode::kTimeout,
                  fmt::format("Audio transcription request timed out. Check if {} is accessible from your network.", host));
    }
    if (contains("dns") || contains("resolve")) {
      log->error("device: {}, DNS resolution failed for deepgram endpoint — check network/firewall: {}", device, d);
      return fail(ErrorCode::kUnavailable,
                  "Cannot resolve audio transcription server. Check your DNS and network settings.");
    }
    if (contains("connection refused") || contains("Connection refused")) {
      log->error("device: {}, connection refused to deepgram endpoint — possible firewall: {}", device, d);
      return fail(ErrorCode::kUnavailable,
                  fmt::format("Connection refused to audio transcription server. A firewall may be blocking {}.", host));
    }
    log->error("device: {}, failed to send request to Deepgram API: {}", device, d);
    return fail(response.error().code, fmt::format("Failed to send request to Deepgram API: {}", d));
  }

  const std::string status = status_text(response->status);
  const std::string content_type = printable_header(*response, "content-type");
  log->debug("deepgram response: status={}, content-type={}", status, content_type);
  const std::string& body = response->body;
  const std::string_view preview = base::utf8_prefix(body, 500);

  if (content_type.find("text/html") != std::string::npos || body.starts_with("<!") || body.starts_with("<html")) {
    log->error(
        "device: {}, deepgram request blocked — received HTML instead of JSON (status {}). this usually means a "
        "firewall, corporate proxy, or captive portal is intercepting requests to {}. body preview: {}",
        device, status, host, preview);
    return fail(ErrorCode::kUnavailable,
                fmt::format("Audio transcription blocked by network (firewall/proxy). Please check that {} is "
                            "accessible from your network.",
                            host));
  }
  if (response->status < 200 || response->status > 299) {
    log->error("device: {}, deepgram API returned HTTP {} — body: {}", device, status, base::utf8_prefix(body, 1000));
    const ErrorCode code = response->status == 401 || response->status == 403 ? ErrorCode::kPermissionDenied
                                                                              : ErrorCode::kUnavailable;
    return fail(code, fmt::format("Deepgram API error (HTTP {}): {}", status, preview));
  }
  if (body.empty()) {
    log->error("device: {}, deepgram returned empty response (status {}). possible network issue or request timeout.",
               device, status);
    return fail(ErrorCode::kUnavailable, fmt::format("Deepgram returned empty response (HTTP {})", status));
  }
  json answer;
  try {
    answer = json::parse(body);
  } catch (const json::parse_error& error) {
    log->error("device: {}, failed to parse deepgram JSON (status {}): {} — body: {}", device, status, error.what(),
               preview);
    return fail(ErrorCode::kUnavailable,
                fmt::format("Failed to parse transcription response (HTTP {}): {}", status, error.what()));
  }
  log->debug("successfully parsed json response");
  if (answer.is_object() && answer.contains("err_code")) {
    const std::string whole = answer.dump();
    log->error("deepgram api error code: {}, result: {}", answer["err_code"].dump(), whole);
    return fail(ErrorCode::kUnavailable, fmt::format("Deepgram API error: {}", whole));
  }
  std::string text;
  const json* node = &answer;
  const auto step = [&node](std::string_view member) {
    if (node == nullptr || !node->is_object()) return node = nullptr, void();
    const auto it = node->find(member);
    node = it == node->end() ? nullptr : &*it;
  };
  const auto first = [&node] {
    node = (node != nullptr && node->is_array() && !node->empty()) ? &node->front() : nullptr;
  };
  step("results");
  step("channels");
  first();
  step("alternatives");
  first();
  step("transcript");
  if (node != nullptr && node->is_string()) text = node->get<std::string>();
  if (!text.empty()) {
    log->info("device: {}, transcription successful. length: {} characters", device, text.size());
  } else {
    log->info("device: {}, transcription is empty.", device);
  }
  return text;
}

}  // namespace glimmerbox::audio::stt
