// Preset resolution against store.bin and the breaker file.

#include "glimmerbox/core/pipes/presets.h"

#include <array>
#include <limits>

#include <nlohmann/json.hpp>

#include "glimmerbox/base/json.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/core/pipes/pipe_config.h"
#include "pipes/text.h"

namespace glimmerbox::core::pipes {
namespace {

namespace fs = std::filesystem;
using base::ErrorCode;
using base::Result;
using nlohmann::json;
using nlohmann::ordered_json;

std::shared_ptr<spdlog::logger> presets_log() { return base::logger("glimmerbox_core::pipes::presets"); }

std::optional<std::string> non_empty_string(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

constexpr std::array<std::pair<BreakerState, std::string_view>, 3> kStates{{
    {BreakerState::kClosed, "closed"}, {BreakerState::kOpen, "open"}, {BreakerState::kHalfOpen, "half_open"}}};
constexpr std::array<std::pair<BreakerReason, std::string_view>, 4> kReasons{{{BreakerReason::kRateLimit, "rate_limit"},
                                                                              {BreakerReason::kCreditsExhausted, "credits_exhausted"},
                                                                              {BreakerReason::kProviderError, "provider_error"},
                                                                              {BreakerReason::kTimeout, "timeout"}}};

template <class E, std::size_t N>
std::string_view name_of(const std::array<std::pair<E, std::string_view>, N>& table, E value) {
  for (const auto& [v, name] : table) {
    if (v == value) return name;
  }
  return table.front().second;
}

template <class E, std::size_t N>
Result<E> value_of(const std::array<std::pair<E, std::string_view>, N>& table, const ordered_json& j,
                   std::string_view where) {
  if (j.is_string()) {
    for (const auto& [v, name] : table) {
      if (j.get_ref<const std::string&>() == name) return v;
    }
  }
  std::array<std::string_view, N> names{};
  for (std::size_t i = 0; i < N; ++i) names[i] = table[i].second;
  if (!j.is_string()) return base::fail(ErrorCode::kInvalidInput, std::string(where) + base::json_invalid_type(j, "a variant name"));
  return base::fail(ErrorCode::kInvalidInput,
                    std::string(where) + base::json_unknown_variant(j.get<std::string>(), names));
}

template <class T>
Result<T> unsigned_member(const ordered_json& object, const char* key, std::string_view where) {
  const auto it = object.find(key);
  if (it == object.end()) return base::fail(ErrorCode::kInvalidInput, std::string(where) + base::json_missing_field(key));
  if (!it->is_number_unsigned() || it->get<std::uint64_t>() > std::numeric_limits<T>::max()) {
    return base::fail(ErrorCode::kInvalidInput,
                      std::string(where) + key + ": " +
                          base::json_invalid_value(*it, sizeof(T) == 4 ? "u32" : "u64"));
  }
  return static_cast<T>(it->get<std::uint64_t>());
}

}  // namespace

std::optional<std::string> map_preset_provider(const std::optional<std::string>& provider) {
  if (!provider) return std::nullopt;
  if (*provider == "pi") return "glimmerbox";
  if (*provider == "openai" || *provider == "custom" || *provider == "openai-chatgpt") return *provider;
  if (*provider == "native-ollama") return "ollama";
  return std::nullopt;
}

std::optional<ResolvedPreset> resolve_pipe_preset(const fs::path& data_dir, std::string_view preset_id) {
  if (data_dir.empty()) return std::nullopt;
  const fs::path store = data_dir / "store.bin";
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(store, ec))) {
    ordered_json preset = {{"defaultPreset", true},
                           {"id", "default"},
                           {"maxContextChars", 200000},
                           {"model", "claude-haiku-4-5"},
                           {"provider", "pi"}};
    const ordered_json root = {{"settings", {{"aiPresets", ordered_json::array({preset})}}}};
    if (create_file_exclusive(store, base::dump_json(root, 2), 0600)) {
      presets_log()->info("created store.bin with default preset (glimmerbox cloud)");
    }
  }
  const std::optional<std::string> text = read_whole_file(store);
  if (!text) return std::nullopt;
  const json root = json::parse(*text, nullptr, false);
  if (!root.is_object()) return std::nullopt;
  const auto settings = root.find("settings");
  if (settings == root.end() || !settings->is_object()) return std::nullopt;
  const auto presets = settings->find("aiPresets");
  if (presets == settings->end() || !presets->is_array()) return std::nullopt;

  const json* found = nullptr;
  for (const json& p : *presets) {
    if (!p.is_object()) continue;
    const bool match = preset_id == "default"
                           ? (p.contains("defaultPreset") && p["defaultPreset"] == true)
                           : (p.contains("id") && p["id"].is_string() && p["id"].get_ref<const std::string&>() == preset_id);
    if (match) {
      found = &p;
      break;
    }
  }
  if (found == nullptr) return std::nullopt;
  const auto model = found->find("model");
  if (model == found->end() || !model->is_string()) return std::nullopt;
  std::optional<std::string> provider;
  if (const auto it = found->find("provider"); it != found->end() && it->is_string()) provider = it->get<std::string>();

  ResolvedPreset resolved{model->get<std::string>(), map_preset_provider(provider), non_empty_string(*found, "url"),
                          non_empty_string(*found, "apiKey"), non_empty_string(*found, "prompt")};
  if (resolved.provider == "openai-chatgpt" && !resolved.api_key) {
    if (const std::optional<std::string> oauth = read_whole_file(data_dir / "chatgpt-oauth.json")) {
      const json token = json::parse(*oauth, nullptr, false);
      if (token.is_object() && token.contains("access_token") && token["access_token"].is_string()) {
        resolved.api_key = token["access_token"].get<std::string>();
      }
    }
  }
  return resolved;
}

fs::path preset_fallback_file(const fs::path& pipes_dir) {
  const fs::path parent = pipes_dir.parent_path();
  return (parent.empty() ? pipes_dir : parent) / "ai_preset_fallback.json";
}

Result<PresetFallbackState> parse_preset_fallback_state(std::string_view text) {
  Result<base::JsonDocument> doc = base::parse_json_strict(text);
  if (!doc) return std::unexpected(doc.error());
  const ordered_json& root = doc->value();
  if (!root.is_object()) {
    return base::fail(ErrorCode::kInvalidInput, base::json_invalid_type(root, "struct PersistedState"));
  }
  PresetFallbackState state;
  Result<std::uint32_t> version = unsigned_member<std::uint32_t>(root, "version", "");
  if (!version) return std::unexpected(version.error());
  state.version = *version;
  const auto presets = root.find("presets");
  if (presets == root.end()) return base::fail(ErrorCode::kInvalidInput, base::json_missing_field("presets"));
  if (!presets->is_object()) {
    return base::fail(ErrorCode::kInvalidInput, "presets: " + base::json_invalid_type(*presets, "a map"));
  }
  for (const auto& [id, b] : presets->items()) {
    const std::string where = "presets." + id + ": ";
    if (!b.is_object()) return base::fail(ErrorCode::kInvalidInput, where + base::json_invalid_type(b, "struct PresetBreaker"));
    PresetBreaker breaker;
    const auto s = b.find("state");
    if (s == b.end()) return base::fail(ErrorCode::kInvalidInput, where + base::json_missing_field("state"));
    Result<BreakerState> st = value_of(kStates, *s, where);
    if (!st) return std::unexpected(st.error());
    breaker.state = *st;
    if (const auto r = b.find("reason"); r != b.end() && !r->is_null()) {
      Result<BreakerReason> reason = value_of(kReasons, *r, where);
      if (!reason) return std::unexpected(reason.error());
      breaker.reason = *reason;
    }
    Result<std::uint64_t> until = unsigned_member<std::uint64_t>(b, "cooldown_until", where);
    if (!until) return std::unexpected(until.error());
    Result<std::uint32_t> failures = unsigned_member<std::uint32_t>(b, "failure_count", where);
    if (!failures) return std::unexpected(failures.error());
    Result<std::uint32_t> streak = unsigned_member<std::uint32_t>(b, "success_streak", where);
    if (!streak) return std::unexpected(streak.error());
    breaker.cooldown_until = *until;
    breaker.failure_count = *failures;
    breaker.success_streak = *streak;
    state.presets[id] = breaker;
  }
  return state;
}

std::string serialize_preset_fallback_state(const PresetFallbackState& state) {
  ordered_json presets = ordered_json::object();
  for (const auto& [id, b] : state.presets) {
    ordered_json j;
    j["state"] = name_of(kStates, b.state);
    j["reason"] = b.reason ? ordered_json(name_of(kReasons, *b.reason)) : ordered_json(nullptr);
    j["cooldown_until"] = b.cooldown_until;
    j["failure_count"] = b.failure_count;
    j["success_streak"] = b.success_streak;
    presets[id] = std::move(j);
  }
  ordered_json root;
  root["version"] = state.version;
  root["presets"] = std::move(presets);
  return base::dump_json(root, 2);
}

bool recover_preset_breakers(PresetFallbackState& state, std::uint64_t now) {
  bool changed = false;
  for (auto& [id, b] : state.presets) {
    if (b.state == BreakerState::kOpen && now >= b.cooldown_until) {
      b.state = BreakerState::kHalfOpen;
      presets_log()->info("startup recovery: preset '{}' moved to half-open", id);
      changed = true;
    }
    if (b.cooldown_until > now + 86400) {
      b.cooldown_until = now;
      b.state = BreakerState::kHalfOpen;
      presets_log()->warn("startup: preset '{}' had cooldown >24h in future, reset", id);
      changed = true;
    }
  }
  return changed;
}

PresetFallbackState load_preset_fallback_state(const fs::path& file, std::uint64_t now) {
  PresetFallbackState state;
  if (const std::optional<std::string> text = read_whole_file(file)) {
    Result<PresetFallbackState> parsed = parse_preset_fallback_state(*text);
    if (parsed) {
      presets_log()->debug("loaded preset fallback state from {}", file.string());
      state = std::move(*parsed);
    } else {
      presets_log()->warn("corrupt preset fallback state, starting fresh: {}", parsed.error().message);
    }
  }
  if (recover_preset_breakers(state, now)) (void)save_preset_fallback_state(file, state);
  return state;
}

Result<void> save_preset_fallback_state(const fs::path& file, const PresetFallbackState& state) {
  return write_file_atomically(file, serialize_preset_fallback_state(state));
}

}  // namespace glimmerbox::core::pipes
