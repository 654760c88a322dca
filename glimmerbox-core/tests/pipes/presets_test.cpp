#include "glimmerbox/core/pipes/presets.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "glimmerbox/test/temp_dir.h"

namespace glimmerbox::core::pipes {
namespace {

namespace fs = std::filesystem;
using glimmerbox::test::read_file;
using glimmerbox::test::TempDir;

TEST(ResolvePipePreset, CreatesADefaultStoreOnlyWhenThereIsNone) {
  TempDir tmp;
  const auto resolved = resolve_pipe_preset(tmp.path(), "default");
  ASSERT_TRUE(resolved.has_value());
  EXPECT_EQ(*resolved, (ResolvedPreset{"claude-haiku-4-5", "glimmerbox", {}, {}, {}}));
  struct stat st {};
  ASSERT_EQ(::stat((tmp.path() / "store.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // the file holds API keys once the user adds presets

  // An existing file, even one we cannot read as settings, is left as it is.
  std::ofstream(tmp.path() / "store.bin", std::ios::trunc) << "not json";
  EXPECT_EQ(resolve_pipe_preset(tmp.path(), "default"), std::nullopt);
  EXPECT_EQ(read_file(tmp.path() / "store.bin"), "not json");
  EXPECT_EQ(resolve_pipe_preset("", "default"), std::nullopt);  // no settings folder
}

TEST(ResolvePipePreset, ReadsThePresetNamed) {
  TempDir tmp;
  std::ofstream(tmp.path() / "store.bin") << R"({"settings": {"aiPresets": [
    "not an object",
    {"id": "fast", "model": "m1", "provider": "openai", "url": "http://127.0.0.1:1/v1", "apiKey": "k", "prompt": "p"},
    {"id": "fast", "model": "second-with-same-id"},
    {"id": "anth", "model": "m2", "provider": "anthropic", "url": "", "prompt": ""},
    {"id": "Default", "model": "m3", "provider": "native-ollama"},
    {"id": "chat", "model": "m4", "provider": "openai-chatgpt", "apiKey": ""},
    {"id": "nomodel", "provider": "pi"},
    {"id": "x", "model": "m5", "defaultPreset": "true"},
    {"id": "d", "model": "m6", "provider": "custom", "defaultPreset": true}
  ]}})";
  std::ofstream(tmp.path() / "chatgpt-oauth.json") << R"({"access_token": "tok"})";
  struct Case {
    std::string id;
    std::optional<ResolvedPreset> expected;
  };
  const std::vector<Case> cases = {
      {"fast", ResolvedPreset{"m1", "openai", "http://127.0.0.1:1/v1", "k", "p"}},
      {"anth", ResolvedPreset{"m2", {}, {}, {}, {}}},
      {"Default", ResolvedPreset{"m3", "ollama", {}, {}, {}}},
      {"chat", ResolvedPreset{"m4", "openai-chatgpt", {}, "tok", {}}},
      {"nomodel", std::nullopt},
      {"missing", std::nullopt},
      {"default", ResolvedPreset{"m6", "custom", {}, {}, {}}},
  };
  for (const Case& c : cases) EXPECT_EQ(resolve_pipe_preset(tmp.path(), c.id), c.expected) << c.id;
}

TEST(PresetFallbackState, JsonForm) {
  PresetFallbackState state;
  state.presets["a"] = PresetBreaker{BreakerState::kOpen, BreakerReason::kRateLimit, 1700000000, 3, 0};
  state.presets["b"] = PresetBreaker{BreakerState::kHalfOpen, std::nullopt, 0, 0, 2};
  const std::string text = serialize_preset_fallback_state(state);
  EXPECT_NE(text.find("\n  \"presets\": {"), std::string::npos) << text;
  EXPECT_EQ(parse_preset_fallback_state(text).value(), state);

  struct Case {
    std::string json;
    std::string error;
  };
  const std::vector<Case> refused = {
      {R"({"version":1,"presets":{"a":{"state":"closed","cooldown_until":0,"success_streak":0}}})",
       "missing field `failure_count`"},
      {R"({"version":1,"presets":{"a":{"state":"shut","cooldown_until":0,"failure_count":0,"success_streak":0}}})",
       "unknown variant `shut`"},
      {R"({"version":1,"presets":{"a":{"state":"open","reason":"bored","cooldown_until":0,"failure_count":0,"success_streak":0}}})",
       "unknown variant `bored`"},
      {R"({"version":1,"presets":{"a":{"state":"open","cooldown_until":-1,"failure_count":0,"success_streak":0}}})",
       "cooldown_until"},
      {R"({"presets":{}})", "missing field `version`"},
  };
  for (const Case& c : refused) {
    const auto r = parse_preset_fallback_state(c.json);
    ASSERT_FALSE(r.has_value()) << c.json;
    EXPECT_NE(r.error().message.find(c.error), std::string::npos) << r.error().message;
  }
}

TEST(PresetFallbackState, StartupRepair) {
  TempDir tmp;
  const fs::path file = preset_fallback_file(tmp.path() / "pipes");
  EXPECT_EQ(file, tmp.path() / "ai_preset_fallback.json");
  constexpr std::uint64_t kNow = 1'800'000'000;

  PresetFallbackState before;
  before.presets["cooled"] = {BreakerState::kOpen, BreakerReason::kTimeout, kNow - 1, 2, 0};
  before.presets["cooling"] = {BreakerState::kOpen, BreakerReason::kRateLimit, kNow + 60, 1, 0};
  before.presets["skewed"] = {BreakerState::kClosed, std::nullopt, kNow + 2 * 86400, 0, 5};
  ASSERT_TRUE(save_preset_fallback_state(file, before).has_value());

  const PresetFallbackState after = load_preset_fallback_state(file, kNow);
  EXPECT_EQ(after.presets.at("cooled"), (PresetBreaker{BreakerState::kHalfOpen, BreakerReason::kTimeout, kNow - 1, 2, 0}));
  EXPECT_EQ(after.presets.at("cooling"), before.presets.at("cooling"));
  EXPECT_EQ(after.presets.at("skewed"), (PresetBreaker{BreakerState::kHalfOpen, std::nullopt, kNow, 0, 5}));
  EXPECT_EQ(parse_preset_fallback_state(read_file(file)).value(), after);  // repaired state saved

  // Nothing to repair: the file is not rewritten; a corrupt file gives a fresh state and stays.
  const std::string saved = read_file(file);
  EXPECT_EQ(load_preset_fallback_state(file, kNow), after);
  EXPECT_EQ(read_file(file), saved);
  std::ofstream(file, std::ios::trunc) << R"({"version":1,"presets":{"a":{"state":"closed"}}})";
  EXPECT_EQ(load_preset_fallback_state(file, kNow), PresetFallbackState{});
  EXPECT_EQ(read_file(file), R"({"version":1,"presets":{"a":{"state":"closed"}}})");
  EXPECT_EQ(load_preset_fallback_state(tmp.path() / "missing.json", kNow), PresetFallbackState{});
}

}  // namespace
}  // namespace glimmerbox::core::pipes
