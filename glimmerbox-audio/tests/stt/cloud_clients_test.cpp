// The MP3 encoder and the two upload clients against loopback stand-ins for an
// OpenAI-compatible server and a Deepgram batch endpoint. ffprobe judges the MP3.
#include "glimmerbox/audio/stt/cloud_clients.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <numbers>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "glimmerbox/base/http_client.h"
#include "glimmerbox/base/process.h"
#include "glimmerbox/test/log_capture.h"
#include "glimmerbox/test/loopback_http_server.h"
#include "glimmerbox/test/require_tool.h"
#include "glimmerbox/test/temp_dir.h"

namespace glimmerbox::audio::stt {
namespace {

using ::testing::HasSubstr;
using test::LoopbackHttpServer;
using Language = core::Language;

std::vector<float> cloud_tone(std::uint32_t rate, double seconds, float amplitude = 0.5f) {
  std::vector<float> samples(static_cast<std::size_t>(rate * seconds));
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * 440.0 * static_cast<double>(i) / rate));
  }
  return samples;
}

// What ffprobe reads from MP3 bytes: codec, sample rate, channels, duration.
nlohmann::json probe(const std::string& mp3) {
  test::TempDir dir;
  const auto path = dir.path() / "audio.mp3";
  std::ofstream(path, std::ios::binary) << mp3;
  base::ProcessOptions options;
  options.program = "ffprobe";
  options.args = {"-v", "error", "-show_streams", "-show_format", "-of", "json", path.string()};
  auto output = base::run_process(options, std::chrono::seconds(30));
  if (!output || !output->status.success()) return nullptr;
  return nlohmann::json::parse(output->out);
}

TEST(EncodeMp3, DeclaresTheReducedRateAndKeepsTheDuration) {
  GLIMMERBOX_REQUIRE_TOOL("ffprobe");
  struct Case {
    std::uint32_t rate;
    const char* declared;
  };
  for (const Case& c : {Case{16000, "16000"}, Case{48000, "16000"}, Case{44100, "22050"}, Case{8000, "8000"}}) {
    SCOPED_TRACE(c.rate);
    auto mp3 = encode_mp3(cloud_tone(c.rate, 2.0), c.rate);
    ASSERT_TRUE(mp3) << mp3.error().message;
    EXPECT_EQ(mp3->content_type, "audio/mpeg");
    const auto info = probe(mp3->bytes);
    ASSERT_TRUE(info.is_object()) << "ffprobe could not read the MP3";
    const auto& stream = info["streams"][0];
    EXPECT_EQ(stream["codec_name"], "mp3");
    EXPECT_EQ(stream["sample_rate"], c.declared);
    EXPECT_EQ(stream["channels"], 1);
    // Encoder delay and padding add a little; a wrongly declared rate would halve or double it.
    EXPECT_NEAR(std::stod(info["format"]["duration"].get<std::string>()), 2.0, 0.3);
  }
  // Out-of-range and non-finite samples are clamped, not wrapped around.
  std::vector<float> loud(16000, 3.0f);
  loud[10] = std::nanf("");
  EXPECT_TRUE(encode_mp3(loud, 16000));
  EXPECT_FALSE(encode_mp3(loud, 0));
}

// One multipart/form-data part as the server received it.
struct FormPart {
  std::string data;
  std::string file_name;
  std::string content_type;
};

// Field name -> part, in arrival order (names kept in `order`).
struct Form {
  std::vector<std::string> order;
  std::map<std::string, FormPart> parts;
};

Form parse_form(const test::ReceivedRequest& request) {
  Form form;
  const auto type = request.header("Content-Type").value_or("");
  const auto at = type.find("boundary=");
  if (at == std::string::npos) return form;
  std::string boundary = "--" + type.substr(at + 9);
  const std::string& body = request.body;
  std::size_t pos = body.find(boundary);
  while (pos != std::string::npos) {
    pos += boundary.size();
    if (body.compare(pos, 2, "--") == 0) break;
    pos += 2;  // CRLF
    const auto head_end = body.find("\r\n\r\n", pos);
    const std::string head = body.substr(pos, head_end - pos);
    const auto next = body.find("\r\n" + boundary, head_end);
    FormPart part;
    part.data = body.substr(head_end + 4, next - head_end - 4);
    const auto value_of = [&](const std::string& key) {
      const auto k = head.find(key + "=\"");
      if (k == std::string::npos) return std::string();
      const auto start = k + key.size() + 2;
      return head.substr(start, head.find('"', start) - start);
    };
    if (const auto ct = head.find("Content-Type: "); ct != std::string::npos) {
      part.content_type = head.substr(ct + 14, head.find("\r\n", ct) - ct - 14);
    }
    part.file_name = value_of("filename");
    const std::string name = value_of("name");
    form.order.push_back(name);
    form.parts[name] = part;
    pos = next == std::string::npos ? next : next + 2;
  }
  return form;
}

// ---- OpenAI-compatible ----

class OpenAICompatibleTest : public ::testing::Test {
 protected:
  int status_ = 200;
  std::string answer_ = R"({"text":" hello world"})";
  LoopbackHttpServer server_{[this](const test::ReceivedRequest&, LoopbackHttpServer::Connection& conn) {
    conn.respond(status_, answer_, {{"Content-Type", "application/json"}});
  }};
  base::HttpClient http_;
  std::vector<float> audio_ = cloud_tone(16000, 1.0);

  base::Result<std::string> call(OpenAICompatibleConfig config, std::vector<Language> languages = {},
                                 std::vector<VocabularyEntry> vocabulary = {}) {
    return openai_compatible_transcribe(http_, config, audio_, 16000, "mic (input)", languages, vocabulary,
                                        std::chrono::seconds(10));
  }
  OpenAICompatibleConfig config(std::optional<std::string> key = std::nullopt) {
    return OpenAICompatibleConfig{server_.url(""), "large-v3", std::move(key)};
  }
};

TEST_F(OpenAICompatibleTest, SendsTheFormFieldsInOrderWithAnMp3File) {
  GLIMMERBOX_REQUIRE_TOOL("ffprobe");
  auto text = call(config("sk-secret"), {Language::kGerman, Language::kFrench},
                   {{"Kubernetes", "k8s"}, {"glimmer", std::nullopt}});
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text, " hello world");

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/v1/audio/transcriptions");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer sk-secret");
  const Form form = parse_form(requests[0]);
  EXPECT_EQ(form.order,
            (std::vector<std::string>{"model", "response_format", "file", "language", "prompt", "context"}));
  EXPECT_EQ(form.parts.at("model").data, "large-v3");
  EXPECT_EQ(form.parts.at("response_format").data, "json");
  EXPECT_EQ(form.parts.at("language").data, "de");
  // The words are sent, not their replacements.
  EXPECT_EQ(form.parts.at("prompt").data, "Kubernetes, glimmer");
  EXPECT_EQ(form.parts.at("context").data, "Kubernetes, glimmer");
  const auto& file = form.parts.at("file");
  EXPECT_EQ(file.file_name, "audio.mp3");
  EXPECT_EQ(file.content_type, "audio/mpeg");
  const auto info = probe(file.data);
  ASSERT_TRUE(info.is_object()) << "ffprobe could not read the uploaded file";
  EXPECT_EQ(info["streams"][0]["codec_name"], "mp3");
  EXPECT_EQ(info["streams"][0]["sample_rate"], "16000");
}

TEST_F(OpenAICompatibleTest, LeavesOutOptionalFieldsAndAnEmptyKey) {
  ASSERT_TRUE(call(config("")));
  auto cfg = config();
  cfg.endpoint += "/";
  ASSERT_TRUE(call(cfg));
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) {
    EXPECT_FALSE(request.header("Authorization"));
    EXPECT_EQ(parse_form(request).order, (std::vector<std::string>{"model", "response_format", "file"}));
  }
  EXPECT_EQ(requests[1].target, "//v1/audio/transcriptions") << "the endpoint is used as configured";
}

TEST_F(OpenAICompatibleTest, ReadsTheAnswer) {
  struct Case {
    int status;
    std::string answer;
    std::optional<std::string> text;  // nullopt: an error starting with `error`
    std::string error;
  };
  const Case cases[] = {
      {200, R"({"text":""})", "", ""},
      {200, "[]", "", ""},
      {200, R"("just a string")", "", ""},
      {200, R"({"text":5})", "", ""},
      {200, R"({"error":{"message":"quota"}})", std::nullopt, R"(API error: {"message":"quota"})"},
      {200, R"({"error":null,"text":"x"})", std::nullopt, "API error: null"},
      {401, "bad key", std::nullopt, "API error (status 401 Unauthorized): bad key"},
      {200, "not json", std::nullopt, "Failed to parse JSON response: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    status_ = c.status;
    answer_ = c.answer;
    auto text = call(config());
    if (c.text) {
      ASSERT_TRUE(text) << text.error().message;
      EXPECT_EQ(*text, *c.text);
    } else {
      ASSERT_FALSE(text);
      EXPECT_THAT(text.error().message, ::testing::StartsWith(c.error));
    }
  }
}

// ---- Deepgram ----

TEST(DeepgramQuery, BuildsParametersInOrderAndEncodesKeywords) {
  const std::string fixed = "model=nova-3&smart_format=true&sample_rate=16000";
  EXPECT_EQ(deepgram_query_string({}, {}), fixed);
  const std::vector<Language> languages{Language::kEnglish, Language::kGerman};
  const std::vector<VocabularyEntry> vocabulary{{"New York", std::nullopt}, {"Kubernetes", "k8s"},
                                               {"a&b=c#d", std::nullopt}};
  EXPECT_EQ(deepgram_query_string(languages, vocabulary),
            fixed + "&detect_language=en&detect_language=de&keywords=New%20York:2&keywords=k8s:2"
                    "&keywords=a%26b%3Dc%23d:2");

  std::vector<VocabularyEntry> many;
  for (int i = 0; i < 150; ++i) many.push_back({fmt::format("w{}", i), std::nullopt});
  const auto query = deepgram_query_string({}, many);
  std::size_t count = 0;
  for (auto at = query.find("&keywords="); at != std::string::npos; at = query.find("&keywords=", at + 1)) ++count;
  EXPECT_EQ(count, 100u);
  EXPECT_THAT(query, HasSubstr("&keywords=w99:2"));
  EXPECT_THAT(query, ::testing::Not(HasSubstr("w100")));
}

class DeepgramTest : public ::testing::Test {
 protected:
  int status_ = 200;
  std::string content_type_ = "application/json";
  std::string answer_ = R"({"results":{"channels":[{"alternatives":[{"transcript":"hello there"}]}]}})";
  bool hold_ = false;
  LoopbackHttpServer server_{[this](const test::ReceivedRequest&, LoopbackHttpServer::Connection& conn) {
    if (hold_) return conn.hold();
    conn.respond(status_, answer_, {{"Content-Type", content_type_}});
  }};
  base::HttpClient http_;
  std::vector<float> audio_ = cloud_tone(16000, 1.0);

  DeepgramEndpoints endpoints(std::string token = "") {
    DeepgramEndpoints e;
    e.api_url = server_.url("/v1/listen");
    e.custom_token = std::move(token);
    return e;
  }
  base::Result<std::string> call(const DeepgramEndpoints& e, std::string_view key = "dg-key-123456789",
                                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return deepgram_transcribe(http_, e, key, audio_, 16000, "mic (input)", std::vector<Language>{Language::kEnglish},
                               std::vector<VocabularyEntry>{{"New York", std::nullopt}}, timeout);
  }
};

TEST_F(DeepgramTest, PostsTheMp3WithTheChosenCredential) {
  test::LogCapture logs("glimmerbox_audio::transcription::deepgram::batch");
  auto text = call(endpoints());
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text, "hello there");
  ASSERT_TRUE(call(endpoints("cloud-token-abcdefgh")));
  ASSERT_TRUE(call(endpoints(""), ""));
  auto with_query = endpoints();
  with_query.api_url += "?tier=x";
  ASSERT_TRUE(call(with_query));

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].target,
            "/v1/listen?model=nova-3&smart_format=true&sample_rate=16000&detect_language=en&keywords=New%20York:2");
  EXPECT_EQ(requests[0].header("Content-Type"), "audio/mpeg");
  EXPECT_EQ(requests[0].header("Authorization"), "Token dg-key-123456789");
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer cloud-token-abcdefgh") << "the custom token wins over the key";
  EXPECT_EQ(requests[2].header("Authorization"), "Token ");
  EXPECT_THAT(requests[3].target, ::testing::StartsWith("/v1/listen?tier=x?model=nova-3"));
  EXPECT_GT(requests[0].body.size(), 1000u);
  EXPECT_TRUE(requests[0].body.starts_with("ID3") || static_cast<unsigned char>(requests[0].body[0]) == 0xFF);
  // No part of a credential reaches the log.
  for (const auto& line : logs.texts()) {
    EXPECT_THAT(line, ::testing::Not(HasSubstr("dg-key"))) << line;
    EXPECT_THAT(line, ::testing::Not(HasSubstr("cloud-tok"))) << line;
  }
}

TEST_F(DeepgramTest, ClassifiesAnswers) {
  const std::string host(cloud_transcription_host());
  const std::string blocked =
      "Audio transcription blocked by network (firewall/proxy). Please check that " + host +
      " is accessible from your network.";
  // 499 ASCII bytes and a three-byte character across byte 500: the preview stops before it.
  const std::string long_body = std::string(499, 'a') + "\xE2\x82\xAC" + std::string(100, 'b');
  struct Case {
    const char* what;
    int status;
    std::string content_type;
    std::string body;
    std::optional<std::string> text;
    std::string error;
  };
  const Case cases[] = {
      {"html content type, JSON-looking body", 200, "text/html; charset=utf-8", R"({"results":{}})", std::nullopt,
       blocked},
      {"proxy page with 502", 502, "application/json", "<html><body>gateway</body></html>", std::nullopt, blocked},
      {"doctype with 200", 200, "application/json", "<!DOCTYPE html>", std::nullopt, blocked},
      {"401 with JSON", 401, "application/json", R"({"err_msg":"bad key"})", std::nullopt,
       R"(Deepgram API error (HTTP 401 Unauthorized): {"err_msg":"bad key"})"},
      {"long error body", 500, "text/plain", long_body, std::nullopt,
       "Deepgram API error (HTTP 500 Internal Server Error): " + std::string(499, 'a')},
      {"empty body", 200, "application/json", "", std::nullopt, "Deepgram returned empty response (HTTP 200 OK)"},
      {"not JSON", 200, "application/json", "{oops", std::nullopt,
       "Failed to parse transcription response (HTTP 200 OK): "},
      {"service error object", 200, "application/json", R"({"err_code":"X","results":{}})", std::nullopt,
       R"(Deepgram API error: {"err_code":"X","results":{}})"},
      {"empty object", 200, "application/json", "{}", "", ""},
      {"empty array", 200, "application/json", "[]", "", ""},
      {"no channels", 200, "application/json", R"({"results":{"channels":[]}})", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    status_ = c.status;
    content_type_ = c.content_type;
    answer_ = c.body;
    auto text = call(endpoints());
    if (c.text) {
      ASSERT_TRUE(text) << text.error().message;
      EXPECT_EQ(*text, *c.text);
    } else {
      ASSERT_FALSE(text);
      if (c.error.ends_with(": ")) {
        EXPECT_THAT(text.error().message, ::testing::StartsWith(c.error));
      } else {
        EXPECT_EQ(text.error().message, c.error);
      }
    }
  }
}

TEST_F(DeepgramTest, EmptyTranscriptIsLoggedAsEmpty) {
  test::LogCapture logs("glimmerbox_audio::transcription::deepgram::batch");
  answer_ = "{}";
  ASSERT_TRUE(call(endpoints()));
  EXPECT_TRUE(logs.contains("info: device: mic (input), transcription is empty."));
}

TEST_F(DeepgramTest, ClassifiesTransportFailures) {
  const std::string host(cloud_transcription_host());
  // A port nothing listens on: bind one, then close it.
  int port = 0;
  {
    LoopbackHttpServer closed([](const test::ReceivedRequest&, LoopbackHttpServer::Connection&) {});
    port = closed.port();
  }
  DeepgramEndpoints refused;
  refused.api_url = fmt::format("http://127.0.0.1:{}/v1/listen", port);
  auto text = call(refused);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message,
            "Connection refused to audio transcription server. A firewall may be blocking " + host + ".");

  hold_ = true;
  text = call(endpoints(), "k", std::chrono::milliseconds(300));
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().code, base::ErrorCode::kTimeout);
  EXPECT_EQ(text.error().message,
            "Audio transcription request timed out. Check if " + host + " is accessible from your network.");

}

}  // namespace
}  // namespace glimmerbox::audio::stt
