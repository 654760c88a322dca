#pragma once
// The engine server's shared state and the value the engine host hands to the router builder.
//
// EngineServer is filled by the host at engine start. ServerState is created once per router
// build from it, shared by std::shared_ptr with every handler and the layers that need it, and
// never replaced: its members are fixed after the build, and whatever changes at run time sits
// behind the member's own atomic, lock or semaphore. Members owned by components that are not
// part of this engine yet are interfaces of ours with "not running" implementations
// (idle_vision_metrics(), idle_audio_capture(), no_screen(), ...), replaced by adapters when
// those components arrive, without touching the routes.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "glimmerbox/base/disk_space.h"
#include "glimmerbox/base/semaphore.h"
#include "glimmerbox/base/timestamp.h"
#include "glimmerbox/core/recording_writes.h"
#include "glimmerbox/db/deletion_feed.h"
#include "glimmerbox/engine/routes/frame_path_cache.h"
#include "glimmerbox/engine/server/capture_views.h"
#include "glimmerbox/engine/server/health.h"
#include "glimmerbox/engine/server/pipe_permissions.h"
#include "glimmerbox/engine/server/pipeline_metrics.h"
#include "glimmerbox/engine/server/power.h"
#include "glimmerbox/engine/server/vault_state.h"
#include "glimmerbox/engine/server/websocket.h"

namespace glimmerbox::base {
class Runtime;
}

namespace glimmerbox::db {
class DatabaseManager;
}
namespace glimmerbox::audio {
class AudioManager;
class AudioBackend;
}  // namespace glimmerbox::audio
namespace glimmerbox::events {
class EventBus;
}
namespace glimmerbox::vault {
class VaultManager;
}
namespace glimmerbox::engine::routes {
class SearchCache;
class SearchFrameCache;
class CloudSearchClient;
struct RetranscribeService;
}
namespace glimmerbox::engine::exports {
class FramesToVideoWriter;
}
namespace glimmerbox::screen {
class OcrEngine;
}

namespace glimmerbox::engine::capture {
class HotFrameCache;
}
namespace glimmerbox::core::pipes {
class PipeManager;
}
namespace glimmerbox::engine::media {
class FrameCache;
}
namespace glimmerbox::connect {
class CredentialStore;
}
namespace glimmerbox::engine::routes {
struct ConnectionsRouteState;
}
namespace glimmerbox::engine::sync {
struct EngineSyncSlot;
}
namespace glimmerbox::engine::archive {
struct ArchiveSlot;
}

namespace glimmerbox::engine::server {

// The meeting in progress, shared with the meeting persister. The mutex is held only to copy
// or replace the id.
struct ActiveMeetingCell {
  std::mutex mutex;
  std::optional<std::int64_t> id;
};

// Lent by the host to build_api_router. Null interface members mean "not running" and are
// replaced by the idle implementations.
struct EngineServer {
  std::filesystem::path data_dir;
  std::string config_text;  // opaque engine configuration text, copied into ServerState
  std::shared_ptr<db::DatabaseManager> db;
  std::shared_ptr<AudioCaptureView> audio_manager;
  std::shared_ptr<VisionMetricsSource> vision_metrics;
  std::shared_ptr<AudioMetricsSource> audio_metrics;
  // The audio manager the /audio control routes drive (null: capture is off, and they say so)
  // and the sound server GET /audio/list asks (null: the list fails).
  std::shared_ptr<audio::AudioManager> audio_control;
  std::shared_ptr<audio::AudioBackend> audio_backend;
  std::shared_ptr<ScreenView> screen;
  std::shared_ptr<PipeTokenRegistry> pipe_token_registry;  // created empty by the host
  // The pipe manager; optional: no /pipes routes without it.
  std::shared_ptr<core::pipes::PipeManager> pipe_manager;
  std::shared_ptr<PowerControl> power_manager;             // optional: no /power routes without it
  std::shared_ptr<ActiveMeetingCell> active_meeting_id;    // optional: a new cell without it
  // The event bus relayed by /ws/events; null means the process-wide bus.
  std::shared_ptr<events::EventBus> event_bus;
  // The vault of data_dir; optional: no /vault routes without it.
  std::shared_ptr<vault::VaultManager> vault_manager;
  // The vault state; null means the manager's state, or without a manager the state detected
  // from data_dir at build.
  std::shared_ptr<VaultStateSource> vault;
  bool vision_disabled = false;   // settings key disableVision
  bool audio_disabled = false;    // settings key disableAudio
  bool use_pii_removal = false;   // settings key usePiiRemoval
  // Today's frames and audio for GET /stream/frames; optional: without it the stream answers
  // from the database only and sends nothing live.
  std::shared_ptr<capture::HotFrameCache> hot_frame_cache;
  std::shared_ptr<const base::DiskSpaceWatch> disk_space;  // null: not watched (health says nothing)
  // Snapshot and audio chunk writes that keep failing for one cause of their folder; null: not
  // watched (health says nothing).
  std::shared_ptr<const core::RecordingWriteWatch> recording_writes;
  // The on-disk frame image cache the host opened; optional (absent when opening failed).
  std::shared_ptr<media::FrameCache> frame_cache;
  // The "videoQuality" setting: the JPEG quality of frames cut from video.
  std::string video_quality;
  // The wait of the cloud sync download loop before its first pass after POST /sync/init.
  std::chrono::milliseconds sync_download_delay{std::chrono::seconds(30)};
  // Where GET /frames/:frame_id does its work (its ffmpeg runs, file and database reads): a
  // runtime of its own, so that a frame image never waits behind searches for the blocking
  // pool. Null: the caller's runtime. The host shuts it down with the HTTP server.
  std::shared_ptr<base::Runtime> frame_lane;
  // POST /audio/retranscribe: the speech settings and the engines (null: none built in).
  std::shared_ptr<const routes::RetranscribeService> retranscribe;
  // Where the saved connections keep their secrets; null: the user's Secret Service.
  std::shared_ptr<connect::CredentialStore> credentials;
  // How long the pipe store's routes wait for the registry's whole answer.
  std::chrono::milliseconds pipe_registry_timeout{15000};
};

struct ServerState {
  std::shared_ptr<db::DatabaseManager> db;
  std::shared_ptr<AudioCaptureView> audio_manager;
  std::filesystem::path data_dir;
  // Held for the frame routes; absent when it could not be opened. Nothing asks it yet: its
  // worker keeps the index and the hourly clean-up going.
  std::shared_ptr<media::FrameCache> frame_cache;
  WsConnectionLimiter ws_connections;
  std::string config_text;
  std::shared_ptr<std::atomic<std::uint64_t>> api_request_count = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<core::pipes::PipeManager> pipe_manager;
  std::shared_ptr<VisionMetricsSource> vision_metrics;
  std::shared_ptr<AudioMetricsSource> audio_metrics;
  std::shared_ptr<audio::AudioManager> audio_control;  // as in EngineServer
  std::shared_ptr<audio::AudioBackend> audio_backend;
  std::shared_ptr<base::Semaphore> frame_extraction_permits = std::make_shared<base::Semaphore>(3);
  // GET /frames/:frame_id cuts its frames under permits of its own: a search extracting the
  // frames of its page holds the shared ones for seconds, and a viewer's image must not wait
  // for them.
  std::shared_ptr<base::Semaphore> frame_image_permits = std::make_shared<base::Semaphore>(3);
  std::shared_ptr<base::Runtime> frame_lane;  // see EngineServer
  std::shared_ptr<PipeTokenRegistry> pipe_token_registry;
  std::shared_ptr<VaultStateSource> vault;
  std::shared_ptr<vault::VaultManager> vault_manager;  // null: no vault routes
  std::shared_ptr<ActiveMeetingCell> active_meeting_id;
  base::Timestamp start_time{};
  bool vision_disabled = false;
  bool audio_disabled = false;
  bool use_pii_removal = false;
  // Not in the host's list of shared handles but read by the routes: the screen side
  // (monitors, lock, walker counters) and the bus of /ws/events (null: the process-wide bus).
  std::shared_ptr<ScreenView> screen;
  std::shared_ptr<events::EventBus> event_bus;
  // The health check's cache and clock.
  std::shared_ptr<HealthChecker> health = std::make_shared<HealthChecker>();
  // GET /frames/:frame_id: the file that served each frame recently (null: no caching), the
  // "videoQuality" setting that picks the JPEG quality of frames cut from video, and how long
  // an answer may take before it is given up with 408.
  std::shared_ptr<routes::FramePathCache> frame_path_cache = std::make_shared<routes::FramePathCache>();
  std::string video_quality;
  std::chrono::milliseconds frame_answer_limit{5000};
  std::chrono::milliseconds pipe_registry_timeout{15000};  // as in EngineServer
  std::chrono::milliseconds sync_download_delay{std::chrono::seconds(30)};  // as in EngineServer
  // GET /search: the answers of the last minute (null: no caching) and the cloud-search switch
  // the answers report on (null: switched off). Set by make_server_state.
  std::shared_ptr<routes::SearchCache> search_cache;
  // The frame images of answers with `include_frames` (null: none kept); cleared by deletes.
  std::shared_ptr<routes::SearchFrameCache> search_frames;
  std::shared_ptr<routes::CloudSearchClient> cloud_search;
  // POST /add: the encoder of imported frames, which bounds its ffmpeg processes; set by
  // make_server_state. POST /frames/:frame_id/ocr: the OCR engine (null: the built-in
  // Tesseract engine, loaded on first use).
  std::shared_ptr<exports::FramesToVideoWriter> frames_to_video;
  std::shared_ptr<screen::OcrEngine> ocr_engine;
  // That built-in engine once loaded, kept with the state: freed at the engine's stop, before
  // the recogniser library's own process-wide data, which a static would outlive.
  struct BuiltinOcr {
    std::mutex mutex;
    std::shared_ptr<screen::OcrEngine> engine;  // guarded by mutex
  };
  std::shared_ptr<BuiltinOcr> builtin_ocr = std::make_shared<BuiltinOcr>();
  // GET /stream/frames: the hot frame cache of EngineServer (null: database only, nothing live).
  // The frame exports (/frames/export) encode through frames_to_video as well.
  std::shared_ptr<capture::HotFrameCache> hot_frame_cache;
  std::shared_ptr<const base::DiskSpaceWatch> disk_space;  // null: not watched
  std::shared_ptr<const core::RecordingWriteWatch> recording_writes;  // null: not watched
  std::shared_ptr<const routes::RetranscribeService> retranscribe;  // as in EngineServer
  // The /connections routes: the integration catalogue, connections.json with its secrets and
  // the WhatsApp gateway; set when those routes are registered. `credentials` as in EngineServer.
  std::shared_ptr<connect::CredentialStore> credentials;
  std::shared_ptr<routes::ConnectionsRouteState> connections;
  // The cloud sync slot of the /sync routes, empty until POST /sync/init; set by
  // make_server_state.
  std::shared_ptr<sync::EngineSyncSlot> sync_state;
  // The cloud archive's slot of the /archive routes, empty until POST /archive/init; set by
  // make_server_state.
  std::shared_ptr<archive::ArchiveSlot> archive_state;
  // The caches above forget every delete `db` commits (forget_deleted.h); set by
  // make_server_state.
  db::DeletionFeed::Subscription deletions;
};

// Fills a ServerState from `server`, replacing absent interfaces with the idle ones and
// reading the vault state from the vault manager, or detecting it, when none is given. `now` is the server's start time.
std::shared_ptr<ServerState> make_server_state(const EngineServer& server, base::Timestamp now = base::now_utc());

}  // namespace glimmerbox::engine::server
