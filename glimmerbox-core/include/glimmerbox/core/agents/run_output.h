#pragma once
// Helpers around a pipe run's output: the run's time limit, the clean-up of streaming
// fragments, the classification of a failed run's error, and a cut with a visible marker.
// Pure functions; thread-safe.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "glimmerbox/core/pipes/llm_error.h"

namespace glimmerbox::core::agents {

// How long one pipe run may take before its agent's process group is killed.
inline constexpr std::chrono::seconds kPipeRunTimeout{300};

// For output that starts with '{': drops blank lines and JSON lines carrying "toolcall_delta"
// or "thinking_delta", joins the rest with LF (CRs kept). Anything else is returned unchanged.
std::string strip_streaming_deltas(std::string_view output);

// classify_llm_error of stderr, else of stdout.
std::optional<pipes::LlmErrorKind> classify_run_error(std::string_view stderr_text, std::string_view stdout_text);

// `text` when it has at most `limit` bytes; otherwise its first bytes up to `limit`, cut on a
// character boundary, followed by "…[truncated]".
std::string truncate_with_marker(std::string_view text, std::size_t limit);

}  // namespace glimmerbox::core::agents
