#pragma once
// The application's real engine: start_embedded_server on a thread named "glimmerbox-server"
// with a runtime of its own (4 workers named "glimmerbox-worker"), so that stopping the engine
// tears all of its tasks down together. Links the engine component; only this unit and the
// executable pay for it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "glimmerbox/app/engine_host.h"
#include "glimmerbox/app/pipe_events.h"

namespace glimmerbox::app {

struct EmbeddedEngineOptions {
  // Every line a pipe run prints, called on the engine's threads (pipe_events.h makes one).
  PipeOutput pipe_output;
  // Called (on an engine thread) after the vault was unlocked: the engine must be restarted
  // to bring back the database the lock closed.
  std::function<void()> on_vault_unlocked;
  // Port override for tests (0: any free port); unset: the settings' port.
  std::optional<std::uint16_t> port;
};

[[nodiscard]] EngineStarter make_embedded_engine_starter(EmbeddedEngineOptions options);

}  // namespace glimmerbox::app
