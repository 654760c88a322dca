#pragma once
// What one engine start leaves to its runtime: the parts that the engine stop does not end and
// that must end, in order, before the runtime's threads do. Filled by start_embedded_server,
// emptied by EngineRuntime::shutdown; the mutex guards the members against a vault hook running
// while the runtime shuts down.

#include <atomic>
#include <functional>
#include <memory>
#include <cstdint>
#include <mutex>
#include <vector>

#include "glimmerbox/base/runtime.h"
#include "glimmerbox/engine/host/embedded_server.h"

namespace glimmerbox::db {
class DatabaseManager;
}
namespace glimmerbox::audio {
class AudioManager;
}
namespace glimmerbox::vault {
class VaultManager;
}
namespace glimmerbox::screen {
class ScreenLockMonitorThread;
}
namespace glimmerbox::engine::meetings {
class MeetingWatcher;
}
namespace glimmerbox::engine::server {
class HttpServer;
struct ServerState;
}  // namespace glimmerbox::engine::server

namespace glimmerbox::engine::host {

struct EngineServices {
  EngineServices();
  ~EngineServices();

  std::mutex mutex;
  std::unique_ptr<server::HttpServer> http;                      // stopped first
  std::shared_ptr<base::Runtime> frame_lane;                     // shut down after the HTTP server
  // The session of the frame cuts this engine opened (media/frame_cuts.h): closed first of all
  // on a stop, so that no cut runs on or starts behind it; 0 before the start opened them.
  std::uint64_t frame_cuts = 0;
  std::shared_ptr<vault::VaultManager> vault;                    // stopped between files
  // Tasks that end by themselves after the shutdown broadcast (vision, compaction, UI recorder):
  // given the grace period to finish, then cancelled.
  std::vector<base::TaskHandle> signalled;
  // Tasks that run until cancelled (power manager, cache warm-up): cancelled at once.
  std::vector<base::TaskHandle> background;
  std::unique_ptr<screen::ScreenLockMonitorThread> screen_lock;  // joined
  std::unique_ptr<meetings::MeetingWatcher> meeting_watcher;     // stopped and joined
  std::shared_ptr<server::ServerState> state;                    // released before the database
  std::shared_ptr<db::DatabaseManager> database;                 // pools closed last
  // The engine's shutdown broadcast, for the vault's lock hook; empty once the handle is gone.
  std::weak_ptr<base::BroadcastSender<EngineShutdown>> shutdown;
  // Stops the UI recorder, for the same hook; empty without a recorder.
  std::function<void()> ui_stop;
  // The audio manager, stopped by the same hook; empty without audio capture.
  std::weak_ptr<audio::AudioManager> audio;
  // The start's own speech-to-text engines: their model builds are stopped before the runtime
  // goes, so no download holds up its blocking pool. Null when the host brought its own.
  std::shared_ptr<audio_devices::EngineTranscribers> transcribers;
};

}  // namespace glimmerbox::engine::host
