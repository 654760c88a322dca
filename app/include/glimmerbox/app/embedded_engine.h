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
#include "glimmerbox/app/startup.h"

namespace glimmerbox::engine::host {
struct EmbeddedServerConfig;
}

namespace glimmerbox::app {

struct EmbeddedEngineOptions {
  // Every line a pipe run prints, called on the engine's threads (pipe_events.h makes one).
  PipeOutput pipe_output;
  // Each finished manual pipe run's text, on an engine thread (pipe_notifications_to makes one).
  std::function<void(const std::string&)> pipe_notification;
  // Port override for tests (0: any free port); unset: the settings' port.
  std::optional<std::uint16_t> port;
};

[[nodiscard]] EngineStarter make_embedded_engine_starter(EmbeddedEngineOptions options);

// The engine's start configuration from the user's settings (callers include
// glimmerbox/engine/host/embedded_server.h). Speech options are checked here: languages that
// name none are dropped, a batch bound of 0 means none, and an engine the settings cannot
// serve (Deepgram without a usable key, the cloud engine without a signed-in user) falls back
// to the quantized turbo model with a warning. Never fails.
[[nodiscard]] engine::host::EmbeddedServerConfig engine_start_config(const EngineStartRequest& request);

// The start-up pre-download's fetches of the voice-activity and speaker models: the engine's own
// model cache and the settings' addresses, so that the engine's audio start finds the files in
// place (one fetch per file even when both ask at once).
[[nodiscard]] AudioModelFetches audio_model_fetches(const SettingsStore& settings, const std::filesystem::path& data_dir);

// The name the engine gives the user's own voice: the first of the setting `userName`, the
// signed-in user's name and e-mail that is not blank, as stored; none when all are blank.
[[nodiscard]] std::optional<std::string> engine_user_name(const SettingsStore& settings);

}  // namespace glimmerbox::app
