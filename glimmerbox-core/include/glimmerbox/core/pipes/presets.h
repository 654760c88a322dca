#pragma once
// AI presets of pipe runs: resolving a pipe's preset id against the user's saved presets in
// the settings file `store.bin`, and the per-preset circuit-breaker state persisted in
// `ai_preset_fallback.json`, loaded and repaired at engine start.
//
// The breaker state lives in the data folder, the parent of the pipes folder. store.bin and
// chatgpt-oauth.json live where the application writes them, its own (default) data folder,
// which is another folder when the user records into a custom one. resolve_pipe_preset only
// reads store.bin, except that it creates a minimal one (a single default preset) when there
// is none; it never replaces an existing file, since the application owns it and it holds API
// keys (created with mode 0600).

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "glimmerbox/base/error.h"

namespace glimmerbox::core::pipes {

// What a run uses of a preset.
struct ResolvedPreset {
  std::string model;
  std::optional<std::string> provider;  // the agent's provider name
  std::optional<std::string> url;       // the provider's endpoint
  std::optional<std::string> api_key;
  std::optional<std::string> prompt;  // system prompt put before the run's header

  friend bool operator==(const ResolvedPreset&, const ResolvedPreset&) = default;
};

// Settings-side provider name to the agent's: "pi" -> "glimmerbox", "openai", "custom",
// "native-ollama" -> "ollama", "openai-chatgpt"; anything else (case matters) -> none.
[[nodiscard]] std::optional<std::string> map_preset_provider(const std::optional<std::string>& provider);

// The preset `preset_id` ("default" selects the preset marked defaultPreset) from
// <settings_dir>/store.bin. nullopt when `settings_dir` is empty, when the file or the preset
// cannot be read or the preset has no model. For the "openai-chatgpt" provider without a key,
// the access token of <settings_dir>/chatgpt-oauth.json is the key.
[[nodiscard]] std::optional<ResolvedPreset> resolve_pipe_preset(const std::filesystem::path& settings_dir,
                                                                std::string_view preset_id);

// ---- The fallback breakers ------------------------------------------------------------------

enum class BreakerState { kClosed, kOpen, kHalfOpen };
enum class BreakerReason { kRateLimit, kCreditsExhausted, kProviderError, kTimeout };

struct PresetBreaker {
  BreakerState state = BreakerState::kClosed;
  std::optional<BreakerReason> reason;  // why it last opened
  std::uint64_t cooldown_until = 0;     // end of the cooldown, seconds since the Unix epoch
  std::uint32_t failure_count = 0;
  std::uint32_t success_streak = 0;

  friend bool operator==(const PresetBreaker&, const PresetBreaker&) = default;
};

struct PresetFallbackState {
  std::uint32_t version = 1;
  std::map<std::string, PresetBreaker> presets;  // by preset id

  friend bool operator==(const PresetFallbackState&, const PresetFallbackState&) = default;
};

// The breakers as the engine shares them: the state behind one mutex, with its file.
struct SharedPresetFallback {
  std::mutex mutex;
  PresetFallbackState state;     // guarded by mutex
  std::filesystem::path file;
};

// <data>/ai_preset_fallback.json (in the pipes folder itself when it has no parent).
[[nodiscard]] std::filesystem::path preset_fallback_file(const std::filesystem::path& pipes_dir);

// The file's JSON form: {"version": n, "presets": {id: {"state", "reason", "cooldown_until",
// "failure_count", "success_streak"}}}, every key but "reason" required. kInvalidInput
// names the problem.
[[nodiscard]] base::Result<PresetFallbackState> parse_preset_fallback_state(std::string_view json);
[[nodiscard]] std::string serialize_preset_fallback_state(const PresetFallbackState& state);  // indented by 2

// Startup repair at `now_seconds`: an open breaker whose cooldown has ended becomes half-open;
// a cooldown more than 24 hours ahead (a clock that was wrong) ends now, half-open. Returns
// whether anything changed.
bool recover_preset_breakers(PresetFallbackState& state, std::uint64_t now_seconds);

// Engine start: reads `file` (missing or unreadable: a new state; corrupt: a new state and a
// warning, the file left until the next save), repairs it, saves it when the repair changed
// anything.
[[nodiscard]] PresetFallbackState load_preset_fallback_state(const std::filesystem::path& file,
                                                             std::uint64_t now_seconds);

// Writes through "<file>.tmp" and a rename; the in-memory state stays authoritative when that
// fails.
[[nodiscard]] base::Result<void> save_preset_fallback_state(const std::filesystem::path& file,
                                                            const PresetFallbackState& state);

}  // namespace glimmerbox::core::pipes
