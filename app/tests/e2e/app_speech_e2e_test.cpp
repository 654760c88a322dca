// Speech on a new user's machine: the engine started the way the application starts it (its
// settings record turned into the start configuration, the real engine thread), with no speech
// model address reachable and the chosen engine an OpenAI-compatible server on loopback. Speech
// played into the private PulseAudio microphone must be found by /search as audio, without
// speakers, while health says which models are missing; the cloud engine sends the signed-in
// user's audio to the cloud's address with the cloud token, never to Deepgram's host.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "engine_probe.h"
#include "glimmerbox/app/embedded_engine.h"
#include "glimmerbox/app/settings.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/test/loopback_client.h"
#include "glimmerbox/test/loopback_http_server.h"
#include "glimmerbox/test/pulse_daemon.h"
#include "glimmerbox/test/require_tool.h"
#include "glimmerbox/test/scoped_env.h"
#include "glimmerbox/test/temp_dir.h"
#include "glimmerbox/test/wait_until.h"

namespace glimmerbox::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

nlohmann::json get_json(std::uint16_t port, const std::string& target) {
  const auto reply = test::http_request(port, "GET", target);
  if (reply.status != 200) return nullptr;
  return nlohmann::json::parse(reply.body, nullptr, false);
}

// The number of transcripts the engine says it stored. Searches are cached for a while, so a
// test waits for this before it searches.
std::uint64_t stored_transcripts(std::uint16_t port) {
  const auto health = get_json(port, "/health");
  if (!health.is_object() || !health["audio_pipeline"].is_object()) return 0;
  return health["audio_pipeline"].value("db_inserted", std::uint64_t{0});
}

using test::wait_until;

// A user's settings for an engine on the private microphone; every model address points at a
// loopback port nothing listens on.
SettingsStore speech_settings() {
  SettingsStore settings;
  RecordingSettings& r = settings.recording;
  r.disable_vision = true;
  r.enable_input_capture = false;
  r.enable_accessibility = false;
  r.audio_devices = {"Microphone (input)"};
  r.audio_chunk_duration = 8;
  r.analytics_enabled = false;
  integration::speech_models_from_nowhere(r);
  return settings;
}

// One engine started through the application's starter, stopped at the end of the test.
class AppEngine {
 public:
  AppEngine(SettingsStore settings, const fs::path& data_dir) {
    EmbeddedEngineOptions options;
    options.port = 0;
    auto starter = make_embedded_engine_starter(std::move(options));
    auto started = runtime_.block_on(starter(EngineStartRequest{std::move(settings), data_dir}));
    if (!started) {
      error_ = started.error();
      return;
    }
    engine_ = std::move(*started);
  }
  ~AppEngine() {
    if (engine_) runtime_.block_on(engine_->stop());
  }
  [[nodiscard]] bool running() const { return engine_ != nullptr; }
  [[nodiscard]] const std::string& error() const { return error_; }
  [[nodiscard]] std::uint16_t port() const { return engine_->port(); }

 private:
  base::Runtime runtime_{base::RuntimeOptions{.worker_threads = 2}};
  std::unique_ptr<RunningEngine> engine_;
  std::string error_;
};

class AppSpeech : public ::testing::Test {
 protected:
  void SetUp() override {
    GLIMMERBOX_REQUIRE_TOOL("pulseaudio", "pactl", "paplay", "espeak-ng", "ffmpeg");
    daemon_.emplace();
    ASSERT_TRUE(daemon_->ready());
  }
  // Plays a sentence into the microphone once the engine's audio has started.
  void speak(const std::string& text) {
    const fs::path wav = dir_.path() / "speech.wav";
    daemon_->run("espeak-ng", {"-v", "en", "-w", wav.string(), text});
    daemon_->play(wav);
  }

  test::TempDir dir_{"gb-app-speech"};
  // The model cache and the hub cache in this test's own folders.
  test::ScopedEnv cache_{"XDG_CACHE_HOME", (dir_.path() / "cache").string()};
  test::ScopedEnv hf_home_{"HF_HOME", (dir_.path() / "hf").string()};
  test::ScopedEnv display_{"DISPLAY", std::nullopt};
  std::optional<test::PulseDaemon> daemon_;
};

TEST_F(AppSpeech, MicrophoneSpeechIsSearchableWithTheSpeakerModelsUnreachable) {
  std::atomic<int> uploads{0};
  test::LoopbackHttpServer openai([&](const test::ReceivedRequest& request, test::LoopbackHttpServer::Connection& c) {
    if (request.target != "/v1/audio/transcriptions" || request.body.find("name=\"file\"") == std::string::npos) {
      return c.respond(400, "unexpected request");
    }
    ++uploads;
    c.respond(200, R"({"text":"marmalade sandwiches for the whole expedition"})", {{"Content-Type", "application/json"}});
  });
  SettingsStore settings = speech_settings();
  settings.recording.audio_transcription_engine = "openai-compatible";
  settings.recording.openai_compatible_endpoint = openai.url("");

  const auto started = std::chrono::steady_clock::now();
  AppEngine engine(std::move(settings), dir_.path() / "data");
  ASSERT_TRUE(engine.running()) << engine.error();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "the start waited on a model";
  nlohmann::json health;
  ASSERT_TRUE(wait_until(
      [&] {
        health = get_json(engine.port(), "/health");
        // Settled once the installed voice-activity model and the engine are loaded, while the
        // speaker models still fail.
        if (!health.is_object() || !health["audio_pipeline"].is_object()) return false;
        const auto& audio = health["audio_pipeline"];
        return audio.value("transcription_engine_status", nlohmann::json()).is_string() &&
               audio.value("speech_models_missing", std::string("silero")).find("silero") == std::string::npos;
      },
      20s))
      << health.dump();
  EXPECT_NE(health["audio_pipeline"]["speech_models_missing"].get<std::string>().find("segmentation-3.0.onnx"),
            std::string::npos)
      << health.dump();
  EXPECT_EQ(health["audio_pipeline"]["transcription_engine_status"], "ready") << health.dump();

  std::this_thread::sleep_for(2s);  // the audio start
  speak("The expedition packed marmalade sandwiches for the long walk up the hill.");
  ASSERT_TRUE(wait_until([&] { return stored_transcripts(engine.port()) > 0; }, 120s))
      << "uploads: " << uploads.load() << "\n"
      << get_json(engine.port(), "/health").dump();
  const nlohmann::json found = get_json(engine.port(), "/search?content_type=audio&q=marmalade&limit=5");
  ASSERT_TRUE(found.is_object() && !found["data"].empty()) << found.dump();
  const auto& item = found["data"][0];
  EXPECT_EQ(item["type"], "Audio") << item.dump();
  EXPECT_EQ(item["content"]["transcription"], "marmalade sandwiches for the whole expedition") << item.dump();
  const auto& content = item["content"];
  EXPECT_TRUE(!content.contains("speaker") || content["speaker"].is_null()) << item.dump();
}

// The signed-in user's cloud engine: audio goes to the cloud's address (a setting) with the
// cloud token; Deepgram's own address (a loopback stand-in here) never sees it.
TEST_F(AppSpeech, CloudEngineSendsTheCloudTokenOnlyToTheCloud) {
  std::mutex mutex;
  std::vector<std::string> cloud_auth;
  std::atomic<int> deepgram_requests{0};
  const auto listen_answer = R"({"results":{"channels":[{"alternatives":[{"transcript":"cloud heard the lighthouse keeper"}]}]}})";
  test::LoopbackHttpServer cloud([&](const test::ReceivedRequest& request, test::LoopbackHttpServer::Connection& c) {
    {
      std::lock_guard lock(mutex);
      cloud_auth.push_back(request.header("authorization").value_or(""));
    }
    c.respond(200, listen_answer, {{"Content-Type", "application/json"}});
  });
  test::LoopbackHttpServer deepgram([&](const test::ReceivedRequest&, test::LoopbackHttpServer::Connection& c) {
    ++deepgram_requests;
    c.respond(200, listen_answer, {{"Content-Type", "application/json"}});
  });
  // Deepgram's address as the environment names it: what the cloud token must never reach.
  test::ScopedEnv deepgram_url("DEEPGRAM_API_URL", deepgram.url("/v1/listen"));
  SettingsStore settings = speech_settings();
  settings.recording.audio_transcription_engine = "glimmerbox-cloud";
  settings.recording.cloud_transcription_url = cloud.url("/v1/listen");
  settings.user.id = "user-1";
  settings.user.token = "cloud-token-123";

  AppEngine engine(std::move(settings), dir_.path() / "data");
  ASSERT_TRUE(engine.running()) << engine.error();
  std::this_thread::sleep_for(2s);
  speak("The lighthouse keeper climbed the stairs every evening before sunset.");
  ASSERT_TRUE(wait_until([&] { return stored_transcripts(engine.port()) > 0; }, 120s))
      << get_json(engine.port(), "/health").dump();
  const nlohmann::json found = get_json(engine.port(), "/search?content_type=audio&q=lighthouse&limit=5");
  ASSERT_TRUE(found.is_object() && !found["data"].empty()) << found.dump();
  EXPECT_EQ(deepgram_requests.load(), 0);
  std::lock_guard lock(mutex);
  ASSERT_FALSE(cloud_auth.empty());
  for (const auto& auth : cloud_auth) EXPECT_EQ(auth, "Bearer cloud-token-123");
}

}  // namespace
}  // namespace glimmerbox::app
