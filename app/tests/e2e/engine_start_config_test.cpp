// The engine's start configuration from the settings: the speech options carried through, and
// the fallback from an engine the settings cannot serve.
#include <gtest/gtest.h>

#include "glimmerbox/app/embedded_engine.h"
#include "glimmerbox/app/settings.h"
#include "glimmerbox/engine/host/embedded_server.h"
#include "glimmerbox/test/log_capture.h"
#include "glimmerbox/test/scoped_env.h"

namespace glimmerbox::app {
namespace {

using Engine = engine::host::AudioTranscriptionEngine;
using engine::audio_devices::VocabularyWord;

constexpr std::string_view kTarget = "brindlewood::recording";

TEST(EngineStartConfig, FallsBackFromAnEngineTheSettingsCannotServe) {
  struct Case {
    const char* engine;
    const char* key;
    std::optional<std::string> user_id;
    Engine expected;
    std::optional<std::string> expected_key;
    const char* warning;  // null: none
    const char* environment_key = nullptr;  // DEEPGRAM_API_KEY (null: unset)
  };
  const char* no_key = "deepgram selected but no API key configured, falling back to whisper-large-v3-turbo-quantized";
  const char* no_user = "glimmerbox-cloud selected but user not logged in, falling back to whisper-large-v3-turbo-quantized";
  const Case cases[] = {
      {"deepgram", "", "u1", Engine::kWhisperLargeV3TurboQuantized, std::nullopt, no_key},
      {"deepgram", "default", "u1", Engine::kWhisperLargeV3TurboQuantized, std::nullopt, no_key},
      {"deepgram", "dg-key", std::nullopt, Engine::kDeepgram, "dg-key", nullptr},
      // The environment's key serves as the audio manager's default, so Deepgram stays.
      {"deepgram", "", "u1", Engine::kDeepgram, std::nullopt, nullptr, "env-key"},
      {"glimmerbox-cloud", "", "", Engine::kWhisperLargeV3TurboQuantized, std::nullopt, no_user},
      {"glimmerbox-cloud", "", std::nullopt, Engine::kWhisperLargeV3TurboQuantized, std::nullopt, no_user},
      {"glimmerbox-cloud", "", "u1", Engine::kDeepgram, std::nullopt, nullptr},
      // Names are exact: this one names no engine and gets the default one, without a warning.
      {"Deepgram", "", std::nullopt, Engine::kWhisperLargeV3Turbo, std::nullopt, nullptr},
      {"qwen3-asr", "", std::nullopt, Engine::kQwen3Asr, std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.engine) + " key '" + c.key + "' user " + c.user_id.value_or("none"));
    EngineStartRequest request;
    request.settings.recording.audio_transcription_engine = c.engine;
    request.settings.recording.deepgram_api_key = c.key;
    request.settings.user.id = c.user_id;
    request.settings.user.token = "cloud-token";
    test::ScopedEnv key("DEEPGRAM_API_KEY", c.environment_key ? std::optional<std::string>(c.environment_key) : std::nullopt);
    test::LogCapture logs(kTarget);
    const auto config = engine_start_config(request);
    EXPECT_EQ(config.audio_transcription_engine, c.expected);
    EXPECT_EQ(config.deepgram_api_key, c.expected_key);
    if (c.warning) {
      EXPECT_EQ(logs.lines(), std::vector<std::string>{std::string("warning: ") + c.warning});
    } else {
      EXPECT_TRUE(logs.lines().empty());
    }
  }
}

TEST(EngineStartConfig, CarriesThePrivacyFiltersAndTheUser) {
  EngineStartRequest request;
  request.settings.recording.ignored_urls = {"bank.example", "Pay.Example/login"};
  request.settings.recording.ignore_incognito_windows = false;
  request.settings.recording.user_id = "stale-setting";  // not read: the signed-in user decides
  auto config = engine_start_config(request);
  EXPECT_EQ(config.ignored_urls, (std::vector<std::string>{"bank.example", "Pay.Example/login"}));
  EXPECT_FALSE(config.ignore_incognito_windows);
  EXPECT_EQ(config.user_id, std::nullopt);
  request.settings.user.id = "";
  EXPECT_EQ(engine_start_config(request).user_id, std::nullopt);
  request.settings.user.id = "user-7";
  EXPECT_EQ(engine_start_config(request).user_id, "user-7");

  // The user's name: the first of the setting, the account's name and its e-mail not blank.
  struct Case {
    std::optional<std::string> setting, name, email, expected;
  };
  for (const Case& c : {Case{"  Ada ", "Grace", "g@x", "  Ada "}, Case{"   ", "Grace", "g@x", "Grace"},
                        Case{std::nullopt, " \t", "g@x", "g@x"}, Case{"", "", " ", std::nullopt}}) {
    SettingsStore settings;
    settings.recording.user_name = c.setting;
    settings.user.name = c.name;
    settings.user.email = c.email;
    EXPECT_EQ(engine_user_name(settings), c.expected) << c.setting.value_or("(none)");
    EXPECT_EQ(engine_start_config(EngineStartRequest{.settings = settings, .data_dir = {}}).user_name, c.expected);
  }
}

TEST(EngineStartConfig, CarriesTheSpeechOptions) {
  EngineStartRequest request;
  auto& r = request.settings.recording;
  r.languages = {"english", "default", "klingon", "DE"};
  r.vocabulary_words = {{"Glimmerbox", "GlimmerBox"}, {"kubectl", std::nullopt}};
  r.filter_music = true;
  r.use_system_default_audio = false;
  r.batch_max_duration_secs = 600;
  r.transcription_mode = "smart";
  r.audio_chunk_duration = -5;
  r.min_free_disk_mb = 2048;
  const auto config = engine_start_config(request);
  EXPECT_EQ(config.min_free_disk_bytes, std::uint64_t{2048} << 20);
  EXPECT_EQ(config.languages, (std::vector<std::string>{"en", "de"}));
  EXPECT_EQ(config.vocabulary,
            (std::vector<VocabularyWord>{{"Glimmerbox", "GlimmerBox"}, {"kubectl", std::nullopt}}));
  EXPECT_TRUE(config.filter_music);
  EXPECT_FALSE(config.use_system_default_audio);
  EXPECT_EQ(config.batch_max_duration_secs, 600u);
  EXPECT_TRUE(config.batch_transcription);
  EXPECT_EQ(config.audio_chunk_duration, 0u);

  // The defaults of the settings give the engine's defaults.
  const auto plain = engine_start_config(EngineStartRequest{});
  EXPECT_TRUE(plain.languages.empty());
  EXPECT_TRUE(plain.vocabulary.empty());
  EXPECT_FALSE(plain.filter_music);
  EXPECT_TRUE(plain.use_system_default_audio);
  EXPECT_FALSE(plain.batch_max_duration_secs);
  EXPECT_FALSE(plain.batch_transcription);
  EXPECT_EQ(plain.audio_chunk_duration, 30u);
  EXPECT_EQ(plain.min_free_disk_bytes, base::kDefaultMinFreeDiskBytes);
  // The screen-cast portal's back-off is the engine's own; only tests shorten it.
  EXPECT_EQ(plain.screen_share_retry, std::chrono::seconds(30));
}

TEST(EngineStartConfig, ReadsTheTranscriptionModeAndBatchBound) {
  struct Case {
    const char* mode;
    std::optional<std::uint64_t> bound;
    bool batch;
    std::optional<std::uint64_t> expected_bound;
  };
  const Case cases[] = {
      {"batch", 0, true, std::nullopt},   // 0 is no bound
      {"Batch", 30, false, 30},           // exact names only
      {"realtime", std::nullopt, false, std::nullopt},
      {"anything", 1800, false, 1800},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    EngineStartRequest request;
    request.settings.recording.transcription_mode = c.mode;
    request.settings.recording.batch_max_duration_secs = c.bound;
    const auto config = engine_start_config(request);
    EXPECT_EQ(config.batch_transcription, c.batch);
    EXPECT_EQ(config.batch_max_duration_secs, c.expected_bound);
  }
}

// The UI-event capture always runs (its clicks and focus changes drive the screen capture), but
// what the user types is stored only while their input-capture switch is on.
TEST(EngineStartConfig, AccessibilityCaptureRunsAlwaysAndInputCaptureFollowsTheUsersSwitch) {
  for (const bool value : {false, true}) {
    EngineStartRequest request;
    request.settings.recording.enable_input_capture = value;
    request.settings.recording.enable_accessibility = value;
    const auto config = engine_start_config(request);
    EXPECT_EQ(config.enable_input_capture, value);
    EXPECT_TRUE(config.enable_accessibility) << value;
  }
}

}  // namespace
}  // namespace glimmerbox::app
