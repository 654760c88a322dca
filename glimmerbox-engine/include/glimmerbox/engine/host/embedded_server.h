#pragma once
// The recording engine hosted in one process: start_embedded_server brings every component up in
// one fixed order on an EngineRuntime and returns the only handle that stops it;
// stop_embedded_server stops capture with bounded waits; EngineRuntime::shutdown then ends what
// lives as long as the runtime (the HTTP interface, the power manager, the resource monitor, the
// screen-lock thread, the database).
//
// Order of the start (a fatal step returns its error text; every other step logs and goes on):
//   environment and analytics; the "data" folder and the database (skipped while the vault is
//   locked: the interface then serves the vault routes, which is how it gets unlocked); the power
//   manager; the vision manager task; UI-event capture; the resource monitor; the screen-lock
//   thread; snapshot compaction; the router and the HTTP listener on 127.0.0.1:port.
// Audio capture is built after the database (its devices from the configuration or the system
// defaults) and started one second after the start by a task of its own; with no sound server it
// runs without devices and picks them up when a server appears. The pipe manager is built before
// the router (the coding agent installed in the background; see src/host/pipes_step.h) and its
// scheduler started once the listener is bound, so that runs it starts at once reach it. Meeting detection is
// not part of this engine yet: they are reported as disabled components.
//
// Thread safety: start and stop are coroutines on the engine runtime (stop may also run on
// another runtime); the handle is owned by one caller at a time.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "glimmerbox/base/broadcast.h"
#include "glimmerbox/base/disk_space.h"
#include "glimmerbox/base/error.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/base/task.h"
#include "glimmerbox/engine/audio/transcribers.h"
#include "glimmerbox/audio/speaker/model_cache.h"
#include "glimmerbox/engine/monitoring/analytics.h"

namespace glimmerbox::audio {
class AudioManager;
class MeetingDetector;
class TranscriptionLoader;
class VoiceModels;
}  // namespace glimmerbox::audio

namespace glimmerbox::core::pipes {
class PipeManager;
}

namespace glimmerbox::engine::host {

// The speech-to-text engine of the settings, by its stored number.
enum class AudioTranscriptionEngine : std::uint8_t {
  kDeepgram = 0,
  kWhisperTiny = 1,
  kWhisperTinyQuantized = 2,
  kWhisperLargeV3Turbo = 3,
  kWhisperLargeV3TurboQuantized = 4,
  kWhisperLargeV3 = 5,
  kWhisperLargeV3Quantized = 6,
  kOpenAiCompatible = 7,
  kQwen3Asr = 8,
  kDisabled = 9,
};

// The engine of a settings id ("whisper-tiny", "openai-compatible", ...; "glimmerbox-cloud" is
// Deepgram), or nullopt for an unknown id.
[[nodiscard]] std::optional<AudioTranscriptionEngine> parse_audio_transcription_engine(std::string_view id);

// One engine start, built from the user's settings. Fields the start does not read yet (the audio
// and pipe settings) are carried for the components that will.
struct EmbeddedServerConfig {
  std::optional<std::uint64_t> audio_option;
  std::filesystem::path data_dir;
  std::vector<std::string> audio_devices;    // "name (input)" / "name (output)"
  std::vector<std::string> monitor_ids;      // stable ids; ["default"] the primary; empty all
  std::vector<std::string> ignored_windows;  // application names / window-title patterns to skip
  std::vector<std::string> included_windows;
  // Browser addresses never recorded: a frame whose page address contains one of them (compared
  // without case) is not stored.
  std::vector<std::string> ignored_urls;
  bool ignore_incognito_windows = true;  // private browsing windows are never read or stored
  std::vector<std::string> extra_list;
  std::vector<std::string> languages;  // language codes
  // Speech options of the audio settings: words that bias recognition (and their replacements),
  // music silenced before transcription, following the system's default devices, and the
  // user's bound on the audio gathered for one batch (none: the engine's own).
  std::vector<audio_devices::VocabularyWord> vocabulary;
  bool filter_music = false;
  bool use_system_default_audio = true;
  std::optional<std::uint64_t> batch_max_duration_secs;
  std::string video_quality = "balanced";
  std::string analytics_id;  // exported to GLIMMERBOX_ANALYTICS_ID when not empty
  std::optional<std::string> deepgram_api_key;
  std::optional<std::string> cloud_token;
  std::optional<std::string> openai_compatible_endpoint;
  std::optional<std::string> openai_compatible_api_key;
  std::optional<std::string> openai_compatible_model;
  std::optional<std::string> user_name;
  std::optional<std::string> user_id;  // the signed-in account's id; none when signed out
  std::optional<std::string> power_mode;  // "auto", "performance", "battery_saver"; else performance
  std::uint64_t audio_chunk_duration = 30;  // seconds
  std::uint16_t port = 3030;                // 0: any free port (tests)
  bool disable_audio = false;
  bool disable_vision = false;
  bool use_pii_removal = false;
  bool audio_flag_a = false;
  bool enable_input_capture = false;
  bool enable_accessibility = false;
  bool batch_transcription = false;
  bool audio_flag_b = false;
  std::array<bool, 2> vision_flags{false, false};
  bool use_chinese_mirror = false;
  bool analytics_enabled = false;
  // Where the engine's analytics go; none: the settings (AnalyticsEndpoint::from_environment).
  std::optional<monitoring::AnalyticsEndpoint> analytics_endpoint;
  AudioTranscriptionEngine audio_transcription_engine = AudioTranscriptionEngine::kWhisperLargeV3Turbo;

  // Host settings of this build (not user settings):
  // The frame image cache's folder; empty: "glimmerbox/frames" in the user's cache folder
  // ($XDG_CACHE_HOME, else ~/.cache).
  std::filesystem::path frame_cache_dir;
  // The model-hub mirror exported as HF_ENDPOINT when use_chinese_mirror is on.
  std::string model_hub_mirror = "https://hf-mirror.com";
  // The speech-to-text engines (the speech component's), asked for the configured engine by the
  // live speech pipeline and for a request's engine by POST /audio/retranscribe. Null: the start
  // uses the speech component's engines (audio_devices::EngineTranscribers), stopped with it.
  audio_devices::TranscriberFactory transcribers;
  // Replaces the speech pipeline the start builds over `transcribers` (tests of the manager).
  std::shared_ptr<audio::TranscriptionLoader> transcription_loader;
  // Whether the start installs the coding agent in the background when it is missing or of
  // another version (from the package registry). Tests switch it off.
  bool install_coding_agent = true;
  // The coding agent's package name and exact version from the settings record (empty: the
  // build's; the environment's GLIMMERBOX_AGENT_PACKAGE_NAME and _VERSION win over both).
  std::optional<std::string> agent_package_name;
  std::optional<std::string> agent_package_version;
  // Told the text of each finished manual pipe run ("pipe 'x' finished"), on the run's task:
  // the application shows it as a notification. Unset: nothing is shown.
  std::function<void(const std::string&)> pipe_notification;
  // Where the speech models come from. The application passes the settings' addresses (whose
  // defaults are the models' public publishers); an empty one here means none (tests, the
  // harness without its flags). Each address may be a local file ("file://..." or a path).
  // The voice-activity model is installed with the program; its address is used only when that
  // copy is missing. The model cache folder (empty: "glimmerbox" in the user's cache folder).
  // Models load in the background; a failed attempt is tried again after model_retry_first,
  // the pause doubling up to model_retry_max.
  std::string segmentation_model_url;
  std::string embedding_model_url;
  std::string vad_model_url;
  std::filesystem::path model_cache_dir;
  // The model hub (empty: $HF_ENDPOINT, else the public hub) and the repositories of the Whisper
  // and built-in engines' files; a source that is a local path (a Whisper model file, a folder
  // of the built-in engine's files) is used without the hub.
  std::string model_hub_endpoint;
  std::string whisper_model_source;  // empty: the engine's own repository
  std::string qwen_model_source;     // empty: the engine's own repository
  // The product's cloud transcription (the "glimmerbox-cloud" engine, Deepgram's protocol): where
  // the signed-in user's audio goes with the cloud token. Empty: the built-in addresses.
  std::string cloud_transcription_url;
  std::string cloud_transcription_websocket_url;
  std::chrono::milliseconds model_retry_first{std::chrono::seconds(5)};
  std::chrono::milliseconds model_retry_max{std::chrono::minutes(5)};
  // Pause between the calendar speaker naming's passes while a calendar meeting runs.
  std::chrono::milliseconds calendar_naming_interval{std::chrono::seconds(30)};
  // Pause between reconciliation passes over chunks still without transcription.
  std::chrono::seconds audio_reconciliation_period{120};
  // How long an application meeting lasts after the meeting program left the front.
  std::chrono::seconds meeting_grace_period{60};
  // Snapshot compaction's wait after the start, its pause between cycles with nothing left
  // to do and its shorter one while working off a backlog.
  std::chrono::milliseconds compaction_start_delay{std::chrono::minutes(1)};
  // The cloud sync download loop's wait before its first pass after POST /sync/init.
  std::chrono::milliseconds sync_download_delay{std::chrono::seconds(30)};
  std::chrono::milliseconds compaction_poll{std::chrono::minutes(5)};
  std::chrono::milliseconds compaction_backlog_pause{std::chrono::seconds(5)};
  // The share of one core a backlog's cycles and pauses may take together (0: no bound).
  double compaction_backlog_cpu_share = 0.08;
  // Whether its encoder runs at idle priority (only on a processor with nothing else to do).
  bool compaction_idle_priority = true;
  // Called (on the engine runtime) when the vault finished an unlock, or refused a lock after
  // capture had stopped for it (a query kept the database past the lock's wait): the database a
  // lock closed comes back only with a new engine, so the host restarts it. Unset: nothing
  // happens.
  std::function<void()> on_vault_unlocked;
  // In a Wayland session: how long after the desktop's screen-cast portal failed (it is missing,
  // its backend stopped, it closed the cast) it is asked again. A refusal is never asked again.
  std::chrono::milliseconds screen_share_retry{std::chrono::seconds(30)};
  // Screen and audio recording pause while the disk of the data folder has less than this free
  // (bytes), and resume by themselves once it has more; /health says so. Measured this often.
  std::uint64_t min_free_disk_bytes = base::kDefaultMinFreeDiskBytes;
  std::chrono::milliseconds disk_check_period{std::chrono::seconds(2)};
  // Measures the free bytes of the data folder's disk; unset: the file system's own figure.
  std::function<base::Result<std::uint64_t>(const std::filesystem::path&)> free_disk_probe;
};

// Every line a pipe run prints: (pipe name, execution id, line), handed to the pipe manager.
using PipeEventRelay = std::shared_ptr<std::function<void(const std::string&, std::int64_t, const std::string&)>>;

// The message of the engine's shutdown broadcast.
struct EngineShutdown {};

// The UI recorder of a running engine: what stops it (sets its flag and wakes it) and its task.
struct UiRecorderHandle {
  std::function<void()> request_stop;
  base::TaskHandle task;
};

// What the start shares with the runtime that outlives the handle (defined in src/host).
struct EngineServices;

// Owns the engine's runtime and what lives exactly as long as it. Thread-safe; shutdown() is
// called from a thread outside the runtime (the host's main thread).
class EngineRuntime {
 public:
  // Worker threads are named "glimmerbox-worker"; 0 means one per core.
  explicit EngineRuntime(std::size_t worker_threads = 0);
  ~EngineRuntime();  // shutdown()
  EngineRuntime(const EngineRuntime&) = delete;
  EngineRuntime& operator=(const EngineRuntime&) = delete;

  base::Runtime& runtime() { return runtime_; }

  // Ends every engine started on this runtime: its HTTP server stops (requests being handled are
  // answered), the vault stops between files, long-lived tasks are cancelled and joined, the
  // screen-lock thread is joined, the database pools close; then the threads end. Idempotent.
  void shutdown(std::chrono::milliseconds grace = std::chrono::seconds(5));

  // The first moment of a stop: the HTTP interface of every engine on this runtime takes no new
  // connection or WebSocket upgrade from now on and tells open connections to end (requests
  // being handled are still answered). Returns at once; shutdown()'s wait for the connections
  // counts from here, so it overlaps the stop of capture. Idempotent.
  void stop_serving();

  // Used by the start: keeps `services` until shutdown.
  void adopt(std::shared_ptr<EngineServices> services);

 private:
  base::Runtime runtime_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<EngineServices>> services_;  // guarded by mutex_
  bool shut_down_ = false;                                 // guarded by mutex_
};

// The handle of a running engine: the only way to stop it. Move-only.
struct EmbeddedServerHandle {
  // The sending side of the shutdown broadcast (capacity 1). Dropping the handle drops it, which
  // the vision task and snapshot compaction take as the signal too.
  std::shared_ptr<base::BroadcastSender<EngineShutdown>> shutdown;
  std::optional<UiRecorderHandle> ui_recorder;
  // Null when audio capture is disabled or there is no database.
  std::shared_ptr<audio::AudioManager> audio_manager;
  // The speech models loading in the background (null without a speech pipeline); stopped with
  // audio.
  std::shared_ptr<audio::VoiceModels> voice_models;
  // The start's own speech-to-text engines (null when the host brought its factory); their
  // background builds are stopped and awaited with audio.
  std::shared_ptr<audio_devices::EngineTranscribers> transcribers;
  // The pipes: runs still going are stopped first, while the database still takes their rows.
  std::shared_ptr<core::pipes::PipeManager> pipe_manager;
  // Ends the coding agent's install if one is under way (empty without the pipes).
  std::function<void()> stop_agent_install;
  // The meeting detector the audio pipeline, the watcher, the calendar bridge and the persister
  // share (tests stand in for the sound it hears).
  std::shared_ptr<audio::MeetingDetector> meeting_detector;
  // The port the HTTP interface listens on (the chosen one when the config asked for 0).
  std::uint16_t port = 0;
};

// Starts the engine on `engine` (must run on engine.runtime()). Returns once the listener is
// bound and serving. Errors: "Failed to create data dir: {}", "Failed to initialize database: {}",
// "failed to spawn thread", "Failed to bind port {}: {}".
[[nodiscard]] base::Task<base::Result<EmbeddedServerHandle>> start_embedded_server(EngineRuntime& engine,
                                                                                    EmbeddedServerConfig config,
                                                                                    PipeEventRelay relay = nullptr);

// Stops capture and the pipes within about 3 s in all: the UI recorder's stop flag, the shutdown
// broadcast (vision, compaction), the stop of the speech-to-text engines' builds; then side by
// side the pipes (the scheduler, and every run still going, recorded as interrupted) and the
// audio manager (what it cannot encode within 2 s is kept raw for the next start); then the
// engine builds' and the UI recorder's ends, each waited for only as long as the budget lasts.
// Never fails. The HTTP interface keeps answering requests already taken until the runtime is
// shut down (EngineRuntime::stop_serving, called first, stops it taking new ones).
base::Task<void> stop_embedded_server(EmbeddedServerHandle handle);

// Where the engine keeps the voice-activity and speaker models for `config`, and where it
// fetches them from: the application's start-up pre-download uses the same, so the engine's
// audio start finds the files in place.
[[nodiscard]] audio::ModelCacheSettings voice_model_cache_settings(const EmbeddedServerConfig& config);

}  // namespace glimmerbox::engine::host
