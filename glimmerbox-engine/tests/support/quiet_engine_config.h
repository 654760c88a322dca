#pragma once
// The engine's configuration for tests that start it in process: the data folder given, any
// free port, no vision, no audio, the frame cache inside the data folder and no install of the
// coding agent. Tests change what they need on the copy.

#include <filesystem>

#include "glimmerbox/engine/host/embedded_server.h"

namespace glimmerbox::engine::host {

inline EmbeddedServerConfig quiet_engine_config(const std::filesystem::path& data_dir) {
  EmbeddedServerConfig config;
  config.data_dir = data_dir;
  config.port = 0;
  config.disable_vision = true;
  config.disable_audio = true;
  config.frame_cache_dir = data_dir / "frame-cache";
  config.install_coding_agent = false;
  return config;
}

}  // namespace glimmerbox::engine::host
