#include "glimmerbox/app/settings.h"

#include <algorithm>
#include <array>
#include <utility>

#include "glimmerbox/app/data_dir.h"
#include "glimmerbox/app/kv_store.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/base/uuid.h"

namespace glimmerbox::app {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kCommandsLog = "brindlewood::commands";

constexpr std::array<std::pair<std::string_view, AIPresetProvider>, 8> kProviderNames = {{
    {"openai", AIPresetProvider::kOpenAi},
    {"openai-chatgpt", AIPresetProvider::kOpenAiChatgpt},
    {"native-ollama", AIPresetProvider::kNativeOllama},
    {"custom", AIPresetProvider::kCustom},
    {"glimmerbox-cloud", AIPresetProvider::kGlimmerboxCloud},
    {"pi", AIPresetProvider::kPi},
    {"anthropic", AIPresetProvider::kAnthropic},
    {"opencode", AIPresetProvider::kPi},  // an older name, read but never written
}};

constexpr std::string_view kDefaultPrompt =
    "Rules:\n"
    "- You can analyze/view/show/access videos to the user by putting .mp4 files in a code block (we'll render "
    "it) like this: `/users/video.mp4`, use the exact, absolute, file path from file_path property\n"
    "- Do not try to embed video in links (e.g. [](.mp4) or https://.mp4) instead put the file_path in a code "
    "block using backticks\n"
    "- Do not put video in multiline code block it will not render the video (e.g. ```bash\\n.mp4```) instead "
    "using inline code block with single backtick\n"
    "- Always answer my question/intent, do not make up things\n";

constexpr std::string_view kOlderAccessibilityKey = "enableUiEvents";

// Edits a private copy of the stored object so that older forms still read: the older
// accessibility key, and providers no longer known, which would otherwise make the whole
// record unreadable.
void migrate(Json& settings) {
  if (settings.contains("enableAccessibility")) {
    settings.erase(std::string(kOlderAccessibilityKey));
  } else if (const auto older = settings.find(std::string(kOlderAccessibilityKey)); older != settings.end()) {
    Json value = *older;
    settings.erase(older);
    settings["enableAccessibility"] = std::move(value);
  }
  const auto presets = settings.find("aiPresets");
  if (presets == settings.end() || !presets->is_array()) return;
  for (Json& preset : *presets) {
    if (!preset.is_object()) continue;
    const auto provider = preset.find("provider");
    if (provider == preset.end() || !provider->is_string()) continue;
    const std::string name = provider->get<std::string>();
    if (parse_provider(name)) continue;
    base::logger(kCommandsLog)->warn("unknown AI provider '{}' in preset, falling back to 'custom'", name);
    *provider = "custom";
  }
}

}  // namespace

std::string_view provider_name(AIPresetProvider provider) {
  for (const auto& [name, value] : kProviderNames) {
    if (value == provider) return name;
  }
  return "custom";
}

std::optional<AIPresetProvider> parse_provider(std::string_view name) {
  for (const auto& [known, value] : kProviderNames) {
    if (known == name) return value;
  }
  return std::nullopt;
}

AIPreset default_ai_preset() {
  AIPreset preset;
  preset.id = "glimmerbox-free";
  preset.prompt = std::string(kDefaultPrompt);
  preset.provider = AIPresetProvider::kGlimmerboxCloud;
  preset.url = std::string(kCloudModelApiUrl);
  preset.model = "MiniMax-M2.1";
  preset.default_preset = true;
  preset.max_context_chars = 128000;
  preset.max_tokens = 4096;
  return preset;
}

SettingsStore SettingsStore::defaults() {
  SettingsStore s;
  RecordingSettings& r = s.recording;
  r.audio_transcription_engine = "whisper-large-v3-turbo-quantized";
  r.audio_devices = {"default"};
  r.vad_sensitivity = "medium";
  r.monitor_ids = {"default"};
  r.ignored_windows = {"bit",          "VPN",        "Trash",         "Private",        "Incognito",
                       "Wallpaper",    "Settings",   "Keepass",       "Recorder",       "Vaults",
                       "OBS Studio",   "glimmerbox", "Nvidia",        "Control Panel",  "System Properties",
                       "LockApp.exe",  "SearchHost.exe", "ShellExperienceHost.exe", "PickerHost.exe", "Taskmgr.exe",
                       "SnippingTool.exe"};
  r.use_pii_removal = true;
  r.analytics_id = base::random_uuid_v4();
  s.ai_presets = {default_ai_preset()};
  s.lock_vault_shortcut = "Ctrl+Shift+L";
  s.device_id = base::random_uuid_v4();
  return s;
}

base::Result<SettingsStore> SettingsStore::deserialize(const Json& value) {
  if (!value.is_object()) {
    return base::fail(base::ErrorCode::kInvalidInput, base::json_invalid_type(value, "struct SettingsStore"));
  }
  static const std::vector<std::string_view> own_keys = base::json_field_names<SettingsStore>();
  static const std::vector<std::string_view> recording_keys = base::json_field_names<RecordingSettings>();
  const auto is_one_of = [](const std::vector<std::string_view>& keys, std::string_view key) {
    return std::find(keys.begin(), keys.end(), key) != keys.end();
  };

  // Split the one object into its three groups; the older accessibility key counts as the
  // newer one, so holding both is a duplicate.
  Json own = Json::object();
  Json recording = Json::object();
  Json extra = Json::object();
  for (const auto& [key, member] : value.items()) {
    if (is_one_of(own_keys, key)) {
      own[key] = member;
    } else if (is_one_of(recording_keys, key) || key == kOlderAccessibilityKey) {
      const std::string field = key == kOlderAccessibilityKey ? "enableAccessibility" : key;
      if (recording.contains(field)) {
        return base::fail(base::ErrorCode::kInvalidInput, base::json_duplicate_field(field));
      }
      recording[field] = member;
    } else {
      extra[key] = member;
    }
  }

  base::Result<SettingsStore> record = base::read_json<SettingsStore>(own);
  if (!record) return std::unexpected(record.error());
  base::Result<RecordingSettings> recording_record = base::read_json<RecordingSettings>(recording);
  if (!recording_record) return std::unexpected(recording_record.error());
  record->recording = std::move(*recording_record);
  if (!own.contains("aiPresets")) record->ai_presets = {default_ai_preset()};
  // Each reading of an object without an identifier makes a new one: nothing is written back.
  if (!own.contains("deviceId")) record->device_id = base::random_uuid_v4();
  record->extra = std::move(extra);
  return record;
}

Json SettingsStore::to_json() const {
  Json out = base::write_json(recording);
  const Json own = base::write_json(*this);
  for (const auto& [key, member] : own.items()) out[key] = member;
  for (const auto& [key, member] : extra.items()) {
    if (!out.contains(key)) out[key] = member;
  }
  return out;
}

base::Result<std::shared_ptr<KvStore>> get_store() {
  base::Result<std::filesystem::path> base_dir = get_base_dir();
  if (!base_dir) return std::unexpected(base_dir.error());
  return KvStore::open(*base_dir / "store.bin");
}

SettingsRead read_settings(const KvStore& store) {
  if (store.is_empty()) return std::optional<SettingsStore>();
  // A private copy: the migrations never reach the stored value.
  Json settings = store.get("settings").value_or(Json());
  if (settings.is_object()) migrate(settings);
  if (settings.is_null()) return std::optional<SettingsStore>();
  base::Result<SettingsStore> record = SettingsStore::deserialize(settings);
  if (!record) {
    base::logger(kCommandsLog)->error("Failed to deserialize settings: {}", record.error().message);
    return std::unexpected(record.error().message);
  }
  return std::optional<SettingsStore>(std::move(*record));
}

SettingsRead get_settings() {
  base::Result<std::shared_ptr<KvStore>> store = get_store();
  if (!store) return std::unexpected("Failed to get store: " + store.error().message);
  return read_settings(**store);
}

SettingsStore get_settings_or_default() {
  SettingsRead read = get_settings();
  if (read && *read) return std::move(**read);
  return SettingsStore::defaults();
}

}  // namespace glimmerbox::app

namespace glimmerbox::base {

Result<app::AIPresetProvider> JsonCodec<app::AIPresetProvider>::read(const nlohmann::ordered_json& json,
                                                                    detail::JsonReadContext& context) {
  if (!json.is_string()) return fail(context.invalid_type(json, "a string"));
  const std::string& name = *json.get_ptr<const std::string*>();
  if (auto provider = app::parse_provider(name)) return *provider;
  std::string expected = "one of";
  for (std::size_t i = 0; i < 7; ++i) {
    expected += (i == 0 ? " `" : ", `") + std::string(app::provider_name(static_cast<app::AIPresetProvider>(i))) + "`";
  }
  return fail(context.invalid_value(json, expected));
}

}  // namespace glimmerbox::base
