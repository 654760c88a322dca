#pragma once
// Process-wide level of the engine's progress messages on stderr: 0 (default) prints only
// failures, 1 adds load progress, 2 per-stage timings.

namespace glimmerbox::sonaduct {
int verbosity();
}  // namespace glimmerbox::sonaduct
