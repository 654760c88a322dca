// The settings record: reading rules, the defaults, and get_settings' migrations over a store.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "glimmerbox/app/kv_store.h"
#include "glimmerbox/app/settings.h"
#include "glimmerbox/test/temp_dir.h"

namespace glimmerbox::app {
namespace {

using Json = nlohmann::ordered_json;

base::Result<SettingsStore> read(std::string_view text) { return SettingsStore::deserialize(Json::parse(text)); }

bool is_uuid_v4(const std::string& id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (id[i] == '-')) return false;
    if (!dash && !std::isxdigit(static_cast<unsigned char>(id[i]))) return false;
    if (!dash && std::isupper(static_cast<unsigned char>(id[i]))) return false;
  }
  return id[14] == '4' && std::string_view("89ab").find(id[19]) != std::string_view::npos;
}

TEST(Settings, ObjectsThatDoNotReadAreRefusedWhole) {
  const std::vector<std::string> refused = {
      R"("text")",
      R"({"user":null})",
      R"({"disabledShortcuts":null})",
      R"({"searchShortcut":null})",
      R"({"chatAlwaysOnTop":"true"})",
      R"({"embeddedLLM":{"port":70000}})",
      R"({"port":70000})",
      R"({"port":"3030"})",
      R"({"port":3030.5})",
      R"({"audioChunkDuration":1.5})",
      R"({"batchMaxDurationSecs":-1})",
      R"({"deepgramApiKey":null})",
      R"({"vocabularyWords":[{"replace_with":"x"}]})",
      R"({"enableAccessibility":true,"enableUiEvents":false})",
      R"({"aiPresets":[{"maxTokens":4096.0}]})",
      R"({"aiPresets":[{"provider":"OpenAI"}]})",
      R"({"aiPresets":null})",
  };
  for (const std::string& text : refused) EXPECT_FALSE(read(text)) << text;
}

TEST(Settings, AbsentKeysTakeTheirDefaultsAndUnknownKeysAreKept) {
  const auto empty = read("{}");
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_EQ(empty->recording, RecordingSettings{});
  EXPECT_EQ(empty->ai_presets, std::vector<AIPreset>{default_ai_preset()});
  EXPECT_EQ(empty->lock_vault_shortcut, "");
  EXPECT_EQ(empty->overlay_mode, "window");
  EXPECT_TRUE(is_uuid_v4(empty->device_id)) << empty->device_id;
  EXPECT_NE(read("{}")->device_id, empty->device_id) << "each reading makes its own identifier";
  EXPECT_EQ(read(R"({"deviceId":"d"})")->device_id, "d");

  const auto mixed = read(R"({"Foo":5,"SearchShortcut":"X","port":0,"fps":2,"userName":null,"powerMode":"turbo",
      "embeddedLLM":{"model":"m","other":1},"enableUiEvents":false,"vocabularyWords":[{"word":"w"}],
      "aiPresets":[{"provider":"opencode"},{}],"user":{"token":"t"}})");
  ASSERT_TRUE(mixed) << mixed.error().message;
  EXPECT_EQ(mixed->extra, Json::parse(R"({"Foo":5,"SearchShortcut":"X"})"));
  EXPECT_EQ(mixed->search_shortcut, "Alt+K");
  EXPECT_EQ(mixed->recording.port, 0);
  EXPECT_EQ(mixed->recording.fps, 2.0F);
  EXPECT_EQ(mixed->recording.power_mode, "turbo");
  EXPECT_FALSE(mixed->recording.enable_accessibility);
  EXPECT_EQ(mixed->recording.vocabulary_words, (std::vector<VocabEntry>{VocabEntry{"w", std::nullopt}}));
  EXPECT_EQ(mixed->embedded_llm, (EmbeddedLLM{false, "m", 11434}));
  ASSERT_EQ(mixed->ai_presets.size(), 2U);
  EXPECT_EQ(mixed->ai_presets[0].provider, AIPresetProvider::kPi);
  EXPECT_EQ(mixed->ai_presets[1].max_context_chars, 512000);
  EXPECT_EQ(mixed->ai_presets[1].url, kCloudModelApiUrl);
  EXPECT_EQ(mixed->user, (User{.token = "t"}));
  EXPECT_EQ(mixed->to_json()["aiPresets"][0]["provider"], "pi");
}

TEST(Settings, DefaultsDifferOnlyInTheirIdentifiersAndSurviveAWriteAndRead) {
  SettingsStore a = SettingsStore::defaults();
  SettingsStore b = SettingsStore::defaults();
  EXPECT_TRUE(is_uuid_v4(a.device_id) && is_uuid_v4(a.recording.analytics_id));
  EXPECT_NE(a.device_id, b.device_id);
  EXPECT_NE(a.recording.analytics_id, b.recording.analytics_id);
  b.device_id = a.device_id;
  b.recording.analytics_id = a.recording.analytics_id;
  EXPECT_EQ(a, b);

  EXPECT_EQ(a.lock_vault_shortcut, "Ctrl+Shift+L");
  ASSERT_EQ(a.recording.ignored_windows.size(), 21U);
  EXPECT_EQ(a.recording.ignored_windows.back(), "SnippingTool.exe");
  EXPECT_EQ(a.ai_presets.at(0).prompt.size(), 541U);
  EXPECT_EQ(a.ai_presets.at(0).max_context_chars, 128000);

  const Json written = a.to_json();
  // The recording part: 27 keys, the agent package's two, the speech models' and services'
  // eight, and the free disk space under which recording pauses; the own keys with the MCP
  // package's two.
  EXPECT_EQ(written.size(), 35U + 29U + 8U + 1U + 2U);
  const auto again = SettingsStore::deserialize(written);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(*again, a);
}

TEST(Settings, GetSettingsMigratesACopyAndNeverWrites) {
  test::TempDir dir("gb-settings");
  auto store = KvStore::open(dir.path() / "store.bin");
  const auto nothing = [&] {
    const SettingsRead read = read_settings(*store);
    return read.has_value() && !read->has_value();
  };
  EXPECT_TRUE(nothing()) << "empty store";
  store->set("onboarding", Json::object());
  EXPECT_TRUE(nothing()) << "no settings key";
  store->set("settings", nullptr);
  EXPECT_TRUE(nothing()) << "null settings";
  store->set("settings", 5);
  EXPECT_FALSE(read_settings(*store).has_value());

  const Json stored = Json::parse(R"({"enableUiEvents":false,
      "aiPresets":[{"provider":"OpenAI"},{"provider":"my-proxy"},{"provider":"anthropic"},{"provider":7}]})");
  store->set("settings", stored);
  EXPECT_FALSE(read_settings(*store).has_value()) << "a provider that is not text is not migrated";
  Json fixable = stored;
  fixable["aiPresets"].erase(3);
  store->set("settings", fixable);
  const SettingsRead settings = read_settings(*store);
  ASSERT_TRUE(settings && *settings) << (settings ? "none" : settings.error());
  EXPECT_FALSE((*settings)->recording.enable_accessibility);
  std::vector<AIPresetProvider> providers;
  for (const AIPreset& preset : (*settings)->ai_presets) providers.push_back(preset.provider);
  EXPECT_EQ(providers, (std::vector<AIPresetProvider>{AIPresetProvider::kCustom, AIPresetProvider::kCustom,
                                                      AIPresetProvider::kAnthropic}));
  EXPECT_EQ(store->get("settings"), fixable) << "the stored value keeps its older forms";
}

}  // namespace
}  // namespace glimmerbox::app
