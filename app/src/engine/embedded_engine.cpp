#include "glimmerbox/app/embedded_engine.h"

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "glimmerbox/audio/audio_manager.h"
#include "glimmerbox/audio/speaker/model_cache.h"
#include "glimmerbox/audio/stt/cloud_clients.h"
#include "glimmerbox/audio/stt/qwen_model.h"
#include "glimmerbox/audio/stt/whisper_model.h"
#include "glimmerbox/base/http_client.h"
#include "glimmerbox/base/json.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/base/text.h"
#include "glimmerbox/base/thread.h"
#include "glimmerbox/core/language.h"
#include "glimmerbox/engine/host/embedded_server.h"

namespace glimmerbox::app {
namespace {

namespace host = engine::host;
constexpr std::string_view kLogTarget = "brindlewood::recording";
// A fixed pool, not one per core: the engine's load does not grow with the processor count.
constexpr std::size_t kEngineWorkers = 16;
// What the runtime's own shutdown gives the tasks still running once the engine's stop (which
// told them to end and waited its own bounded while) is over: the application's quit must be
// done within 5 s.
constexpr auto kRuntimeGrace = std::chrono::milliseconds(1000);

host::AudioTranscriptionEngine parse_engine(std::string_view name) {
  using E = host::AudioTranscriptionEngine;
  static constexpr std::pair<std::string_view, E> kNames[] = {
      {"deepgram", E::kDeepgram},
      {"glimmerbox-cloud", E::kDeepgram},
      {"whisper-tiny", E::kWhisperTiny},
      {"whisper-tiny-quantized", E::kWhisperTinyQuantized},
      {"whisper-large-v3-turbo", E::kWhisperLargeV3Turbo},
      {"whisper-large-v3-turbo-quantized", E::kWhisperLargeV3TurboQuantized},
      {"whisper-large", E::kWhisperLargeV3},
      {"whisper-large-quantized", E::kWhisperLargeV3Quantized},
      {"openai-compatible", E::kOpenAiCompatible},
      {"qwen3-asr", E::kQwen3Asr},
      {"disabled", E::kDisabled},
  };
  for (const auto& [text, value] : kNames) {
    if (text == name) return value;
  }
  return E::kWhisperLargeV3Turbo;
}

// The configured languages that name one (by name or code), as codes; "default" and unknown
// texts are skipped.
std::vector<std::string> known_languages(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const auto& text : texts) {
    if (text == "default") continue;
    if (auto language = core::Language::from_str(text)) out.emplace_back(language->code());
  }
  return out;
}

// Where the voice-activity and speaker models come from: the settings, else the models' public
// sources.
void set_voice_model_sources(host::EmbeddedServerConfig& config, const RecordingSettings& r) {
  config.segmentation_model_url = r.segmentation_model_url.value_or(audio::kDefaultSegmentationModelUrl);
  config.embedding_model_url = r.embedding_model_url.value_or(audio::kDefaultEmbeddingModelUrl);
  config.vad_model_url = r.vad_model_url.value_or(audio::kDefaultSileroModelUrl);
}

}  // namespace

AudioModelFetches audio_model_fetches(const SettingsStore& settings, const std::filesystem::path& data_dir) {
  host::EmbeddedServerConfig config;
  config.data_dir = data_dir;
  set_voice_model_sources(config, settings.recording);
  auto cache = std::make_shared<audio::ModelCache>(host::voice_model_cache_settings(config),
                                                   std::make_shared<base::HttpClient>());
  AudioModelFetches fetches;
  fetches.silero = [cache] { return cache->ensure_silero_model(); };
  fetches.segmentation = [cache] { return cache->ensure_speaker_model(audio::SpeakerModelKind::kSegmentation); };
  fetches.embedding = [cache] { return cache->ensure_speaker_model(audio::SpeakerModelKind::kEmbedding); };
  fetches.cancel = [cache] { cache->cancel(); };
  return fetches;
}

std::optional<std::string> engine_user_name(const SettingsStore& settings) {
  const auto usable = [](const std::optional<std::string>& text) {
    return text && !base::trim(*text).empty();
  };
  // As stored (not trimmed): the name the user gave is the speaker's name.
  if (usable(settings.recording.user_name)) return settings.recording.user_name;
  if (usable(settings.user.name)) return settings.user.name;
  if (usable(settings.user.email)) return settings.user.email;
  return std::nullopt;
}

host::EmbeddedServerConfig engine_start_config(const EngineStartRequest& request) {
  const RecordingSettings& r = request.settings.recording;
  host::EmbeddedServerConfig config;
  config.data_dir = request.data_dir;
  config.port = r.port;
  // The application's own start-up check installs the coding agent (once its first page is
  // up); a second install by every engine start would only run bun twice over the same folder.
  config.install_coding_agent = false;
  config.audio_devices = r.audio_devices;
  config.monitor_ids = r.use_all_monitors ? std::vector<std::string>{} : r.monitor_ids;
  config.ignored_windows = r.ignored_windows;
  config.included_windows = r.included_windows;
  config.ignored_urls = r.ignored_urls;
  config.ignore_incognito_windows = r.ignore_incognito_windows;
  config.languages = known_languages(r.languages);
  config.video_quality = r.video_quality;
  config.analytics_id = r.analytics_id;
  config.analytics_enabled = r.analytics_enabled;
  config.use_pii_removal = r.use_pii_removal;
  config.disable_audio = r.disable_audio;
  config.disable_vision = r.disable_vision;
  // UI-event capture runs whatever the accessibility switch holds: the recording's application
  // switches, window focus and clicks drive when frames are taken (clicks reach the capture loops
  // also with input capture off). Keyboard, mouse and clipboard events are stored only when the
  // user left input capture on: a switch that is off never records what they type.
  config.enable_input_capture = r.enable_input_capture;
  config.enable_accessibility = true;
  config.use_chinese_mirror = r.use_chinese_mirror;
  config.power_mode = r.power_mode;
  config.user_name = engine_user_name(request.settings);
  if (request.settings.user.id && !request.settings.user.id->empty()) config.user_id = request.settings.user.id;
  config.agent_package_name = r.agent_package_name;
  config.agent_package_version = r.agent_package_version;
  config.openai_compatible_endpoint = r.openai_compatible_endpoint;
  config.openai_compatible_api_key = r.openai_compatible_api_key;
  config.openai_compatible_model = r.openai_compatible_model;
  config.audio_chunk_duration = r.audio_chunk_duration < 0 ? 0 : static_cast<std::uint64_t>(r.audio_chunk_duration);
  config.batch_transcription = r.transcription_mode == "smart" || r.transcription_mode == "batch";
  if (r.batch_max_duration_secs && *r.batch_max_duration_secs != 0) {
    config.batch_max_duration_secs = r.batch_max_duration_secs;
  }
  config.use_system_default_audio = r.use_system_default_audio;
  if (r.min_free_disk_mb && *r.min_free_disk_mb >= 0) {
    config.min_free_disk_bytes = static_cast<std::uint64_t>(*r.min_free_disk_mb) << 20;
  }
  config.filter_music = r.filter_music;
  for (const auto& entry : r.vocabulary_words) config.vocabulary.push_back({entry.word, entry.replace_with});
  set_voice_model_sources(config, r);
  config.whisper_model_source = r.whisper_model_source.value_or(std::string(audio::stt::kWhisperModelRepo));
  config.qwen_model_source = r.qwen_model_source.value_or(std::string(audio::stt::kQwenModelRepo));
  config.model_hub_endpoint = r.model_hub_endpoint.value_or(std::string(audio::stt::kOfficialHubEndpoint));
  config.model_hub_mirror = r.model_hub_mirror.value_or(std::string(audio::stt::kDefaultHubMirror));
  config.cloud_transcription_url = r.cloud_transcription_url.value_or(audio::stt::default_cloud_transcription_url());
  if (!r.deepgram_api_key.empty() && r.deepgram_api_key != "default") config.deepgram_api_key = r.deepgram_api_key;
  config.cloud_token = request.settings.user.token;
  config.audio_transcription_engine = parse_engine(r.audio_transcription_engine);
  // The cloud engine also needs the account's token: a user with an id but no token could not
  // reach it, and the audio manager would refuse to build.
  const auto& user_id = request.settings.user.id;
  const bool signed_in = user_id && !user_id->empty() && config.cloud_token;
  const char* unusable = nullptr;
  if (r.audio_transcription_engine == "deepgram" && !config.deepgram_api_key && !audio::default_deepgram_api_key()) {
    unusable = "deepgram selected but no API key configured";
  } else if (r.audio_transcription_engine == "glimmerbox-cloud" && !signed_in) {
    unusable = "glimmerbox-cloud selected but user not logged in";
  }
  if (unusable) {
    base::logger(kLogTarget)->warn("{}, falling back to whisper-large-v3-turbo-quantized", unusable);
    config.audio_transcription_engine = host::AudioTranscriptionEngine::kWhisperLargeV3TurboQuantized;
  }
  return config;
}

namespace {

// One engine on its own thread. The thread starts the engine, reports the outcome once, then
// sleeps until stop() asks it to shut the engine and its runtime down.
class ThreadEngine final : public RunningEngine {
 public:
  ThreadEngine() = default;
  ~ThreadEngine() override { shut_down(); }

  // Starts the thread and waits (blocking) for the start's outcome.
  std::expected<void, std::string> launch(host::EmbeddedServerConfig config, host::PipeEventRelay relay) {
    std::promise<std::expected<std::uint16_t, std::string>> outcome;
    auto reported = outcome.get_future();
    try {
      thread_ = base::spawn_thread("glimmerbox-server", [this, config = std::move(config), relay = std::move(relay),
                                                         outcome = std::move(outcome)]() mutable {
        body(std::move(config), std::move(relay), outcome);
      });
    } catch (const std::system_error& e) {
      return std::unexpected(std::string("Failed to spawn server thread: ") + e.what());
    }
    std::expected<std::uint16_t, std::string> result = reported.get();
    if (!result) {
      thread_.join();
      return std::unexpected(result.error());
    }
    port_ = *result;
    return {};
  }

  [[nodiscard]] std::uint16_t port() const override { return port_; }

  base::Task<void> stop() override {
    auto stopping = base::spawn_blocking([this] { shut_down(); });
    co_await std::move(stopping);
  }

 private:
  void body(host::EmbeddedServerConfig config, host::PipeEventRelay relay,
            std::promise<std::expected<std::uint16_t, std::string>>& outcome) {
    auto log = base::logger(kLogTarget);
    std::optional<host::EngineRuntime> engine;
    try {
      engine.emplace(kEngineWorkers);
    } catch (const std::exception& e) {
      outcome.set_value(std::unexpected(std::string("Failed to create server runtime: ") + e.what()));
      return;
    }
    auto started = engine->runtime().block_on(host::start_embedded_server(*engine, std::move(config), std::move(relay)));
    if (!started) {
      log->error("Failed to start embedded server: {}", started.error().message);
      engine->shutdown();
      outcome.set_value(std::unexpected(started.error().message));
      return;
    }
    log->info("Embedded glimmerbox server started successfully on dedicated runtime");
    outcome.set_value(started->port);
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stop_requested_; });
    }
    log->info("Server handle removed from state, shutting down server thread");
    // Nobody is served from the moment the stop begins: the wait for open connections then
    // runs beside the stop of capture instead of after it.
    engine->stop_serving();
    engine->runtime().block_on(host::stop_embedded_server(std::move(*started)));
    engine->shutdown(kRuntimeGrace);
  }

  void shut_down() {
    {
      std::lock_guard lock(mutex_);
      stop_requested_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  std::thread thread_;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_requested_ = false;  // guarded by mutex_
};

}  // namespace

EngineStarter make_embedded_engine_starter(EmbeddedEngineOptions options) {
  auto shared = std::make_shared<EmbeddedEngineOptions>(std::move(options));
  return [shared](EngineStartRequest request) -> base::Task<std::expected<std::unique_ptr<RunningEngine>, std::string>> {
    host::EmbeddedServerConfig config = engine_start_config(request);
    if (shared->port) config.port = *shared->port;
    // A vault unlock brings back the database the lock closed; the engine opens it only at its
    // start, so it asks its host for one.
    config.on_vault_unlocked = request.restart;
    config.pipe_notification = shared->pipe_notification;
    host::PipeEventRelay relay;
    if (shared->pipe_output) {
      relay = std::make_shared<std::function<void(const std::string&, std::int64_t, const std::string&)>>(
          shared->pipe_output);
    }
    auto engine = std::make_unique<ThreadEngine>();
    auto launching = base::spawn_blocking([&engine, &config, &relay] {
      return engine->launch(std::move(config), std::move(relay));
    });
    std::expected<void, std::string> launched = co_await std::move(launching);
    if (!launched) co_return std::unexpected(launched.error());
    co_return std::unique_ptr<RunningEngine>(std::move(engine));
  };
}

}  // namespace glimmerbox::app
