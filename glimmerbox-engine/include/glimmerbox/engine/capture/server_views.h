#pragma once
// Adapters that let the engine server read the screen capture side through its own interfaces
// (server/pipeline_metrics.h, server/capture_views.h): the pipeline counters, the screen-lock
// flag and the monitors. The engine start puts them into the server record. Thread-safe.

#include <memory>

#include "glimmerbox/engine/server/capture_views.h"
#include "glimmerbox/engine/server/pipeline_metrics.h"
#include "glimmerbox/screen/screen_source.h"
#include "glimmerbox/screen/vision_metrics.h"

namespace glimmerbox::engine::capture {

// The counters the capture loops update.
[[nodiscard]] std::shared_ptr<server::VisionMetricsSource> make_vision_metrics_source(
    std::shared_ptr<screen::VisionPipelineMetrics> metrics);

// The process-wide screen-locked flag, the monitor descriptions of the last listing, and
// listing and lookup through `source`, the session's display layer and permissions. The walker
// keeps no counters of its own, so the walker snapshot is all zeros. A null `source` (a Wayland
// session that does not record, where listing would ask for the screen) lists no monitor.
[[nodiscard]] std::shared_ptr<server::ScreenView> make_screen_view(std::shared_ptr<screen::ScreenSource> source);

}  // namespace glimmerbox::engine::capture
