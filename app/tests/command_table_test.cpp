// The pages and the shell agree on the command table: the application's own start-up fills its
// dispatcher (as the executable does), and every name the pages call, through the binding table
// or a direct invoke in any page module, must be in it; every command of the application's
// table must be there and answer a call. A command the pages call that nobody registered makes
// a feature fail silently for the user (timeline audio did, through get_media_file).

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fake_shell.h"
#include "glimmerbox/app/agent_commands.h"
#include "glimmerbox/app/command_dispatcher.h"
#include "glimmerbox/app/settings.h"
#include "glimmerbox/app/startup.h"
#include "glimmerbox/base/json.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/test/scoped_env.h"
#include "glimmerbox/test/temp_dir.h"

namespace glimmerbox::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The command names of the binding table (the first string of each row).
std::set<std::string> binding_table_names(const fs::path& file) {
  const std::string text = read_text(file);
  std::set<std::string> names;
  static const std::regex row(R"re(^\s*\w+:\s*\["([^"]+)")re", std::regex::multiline);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), row); it != std::sregex_iterator(); ++it) {
    names.insert((*it)[1]);
  }
  return names;
}

// The text of every page module (.ts, .tsx) below `source_root`, tests left out.
void for_each_page_module(const fs::path& source_root, const std::function<void(const std::string& text)>& take) {
  for (const auto& entry : fs::recursive_directory_iterator(source_root)) {
    const std::string name = entry.path().filename().string();
    if (!entry.is_regular_file() || name.find(".test.") != std::string::npos) continue;
    if (!name.ends_with(".ts") && !name.ends_with(".tsx")) continue;
    take(read_text(entry.path()));
  }
}

// Every name a page module passes straight to the bridge: invoke("name", ...), invoke<T>("name"),
// and the small call("name") wrappers some modules keep.
std::set<std::string> direct_invokes(const fs::path& source_root) {
  std::set<std::string> names;
  static const std::regex call(R"re(\b(?:invoke|call)\s*(?:<[^>]*>)?\s*\(\s*"([^"]+)")re");
  for_each_page_module(source_root, [&names](const std::string& text) {
    for (auto it = std::sregex_iterator(text.begin(), text.end(), call); it != std::sregex_iterator(); ++it) {
      names.insert((*it)[1]);
    }
  });
  return names;
}

// The argument keys each command is sent with by the pages: the binding table's keys, and the
// top-level keys of the object literal a direct invoke passes (invoke("name", { a, b: x })).
std::map<std::string, std::set<std::string>> page_argument_keys(const fs::path& source_root) {
  std::map<std::string, std::set<std::string>> keys;
  const std::string table = read_text(source_root / "lib" / "command-table.ts");
  static const std::regex row(R"re(^\s*\w+:\s*\["([^"]+)",\s*\[([^\]]*)\])re", std::regex::multiline);
  static const std::regex quoted(R"re("([^"]+)")re");
  for (auto it = std::sregex_iterator(table.begin(), table.end(), row); it != std::sregex_iterator(); ++it) {
    const std::string list = (*it)[2];
    std::set<std::string>& into = keys[(*it)[1]];
    for (auto k = std::sregex_iterator(list.begin(), list.end(), quoted); k != std::sregex_iterator(); ++k) into.insert((*k)[1]);
  }
  static const std::regex call(R"re(\b(?:invoke|call)\s*(?:<[^>]*>)?\s*\(\s*"([^"]+)"\s*,\s*\{)re");
  static const std::regex key(R"re(^\s*(\w+)\s*(?::|$))re");
  for_each_page_module(source_root, [&keys](const std::string& text) {
    for (auto it = std::sregex_iterator(text.begin(), text.end(), call); it != std::sregex_iterator(); ++it) {
      // The literal's members at its own depth, split at its top-level commas.
      std::vector<std::string> members(1);
      int depth = 1;
      for (std::size_t at = static_cast<std::size_t>(it->position() + it->length()); at < text.size() && depth > 0; ++at) {
        const char c = text[at];
        if (c == '{' || c == '(' || c == '[') ++depth;
        if (c == '}' || c == ')' || c == ']') --depth;
        if (depth == 1 && c == ',') {
          members.emplace_back();
        } else if (depth >= 1) {
          members.back() += c;
        }
      }
      for (const std::string& member : members) {
        std::smatch m;
        if (std::regex_search(member, m, key)) keys[(*it)[1]].insert(m[1]);
      }
    }
  });
  return keys;
}

struct TableCommand {
  const char* name;
  std::vector<const char*> keys;  // its named arguments, in order
};

// Commands whose arguments are all optional and whose body is slow or acts (a disk walk, an
// engine start, the agent's configuration): the argument check below leaves them out.
const std::set<std::string> kAllOptional = {"spawn_glimmerbox", "get_disk_usage", "pi_update_config"};

// The application's command table: every name, with the argument keys pages send.
const std::vector<TableCommand>& application_commands() {
  static const std::vector<TableCommand> table = {
      {"get_hardware_capability", {}}, {"spawn_glimmerbox", {"overrideArgs"}}, {"get_env", {"name"}},
      {"request_permission", {"permission"}}, {"reset_and_request_permission", {"permission"}},
      {"open_permission_settings", {"permission"}}, {"do_permissions_check", {"initialCheck"}},
      {"get_missing_permissions", {}}, {"check_screen_recording_permission", {}}, {"check_microphone_permission", {}},
      {"check_accessibility_permission_cmd", {}}, {"check_arc_installed", {}}, {"check_arc_automation_permission", {}},
      {"request_arc_automation_permission", {}}, {"enable_overlay_click_through", {}},
      {"disable_overlay_click_through", {}}, {"is_overlay_click_through", {}}, {"validate_data_dir", {"path"}},
      {"get_log_files", {}}, {"update_tray_translations", {"translations"}},
      {"get_tray_translation", {"key", "default"}},
      {"update_global_shortcuts",
       {"showShortcut", "startShortcut", "stopShortcut", "startAudioShortcut", "stopAudioShortcut", "profileShortcuts",
        "showChatShortcut", "searchShortcut", "disabledShortcuts"}},
      {"get_global_shortcuts", {}}, {"suspend_global_shortcuts", {}}, {"resume_global_shortcuts", {}},
      {"livetext_init", {"windowLabel"}},
      {"livetext_analyze", {"imagePath", "frameId", "x", "y", "w", "h"}}, {"livetext_prefetch", {"paths"}},
      {"livetext_update_position", {"frameId", "x", "y", "w", "h"}}, {"livetext_highlight", {"terms"}},
      {"livetext_clear_highlights", {}}, {"livetext_set_guard_rect", {"key", "x", "y", "w", "h"}},
      {"livetext_hide", {}}, {"livetext_is_available", {}}, {"vault_status", {}}, {"vault_unlock", {"password"}},
      {"stop_glimmerbox", {}}, {"get_audio_devices", {}}, {"get_monitors", {}}, {"get_data_dir", {}},
      {"show_window", {"window"}}, {"close_window", {"window"}}, {"set_window_size", {"window", "width", "height"}},
      {"open_search_window", {"query"}}, {"resize_search_window", {"width", "height"}},
      {"search_navigate_to_timeline", {"timestamp", "frameId", "searchTerms", "searchResultsJson", "searchQuery"}},
      {"open_pipe_window", {"port", "title"}}, {"show_onboarding_window", {}}, {"show_permission_recovery_window", {}},
      {"show_shortcut_reminder", {"shortcut"}}, {"hide_shortcut_reminder", {}},
      {"show_notification_panel", {"payload"}}, {"hide_notification_panel", {}}, {"open_login_window", {}},
      {"ensure_webview_focus", {}}, {"reset_main_window", {}}, {"register_window_shortcuts", {}},
      {"unregister_window_shortcuts", {}}, {"update_show_glimmerbox_shortcut", {"new_shortcut", "enabled"}},
      {"set_tray_health_icon", {}}, {"set_tray_unhealth_icon", {}}, {"get_onboarding_status", {}},
      {"complete_onboarding", {}}, {"reset_onboarding", {}}, {"set_onboarding_step", {"step"}},
      {"get_disk_usage", {"forceRefresh", "dataDir"}}, {"copy_frame_to_clipboard", {"frameId"}},
      {"copy_deeplink_to_clipboard", {"frameId"}}, {"copy_text_to_clipboard", {"text"}},
      {"write_browser_log", {"level", "message"}}, {"write_browser_logs", {"entries"}},
      {"upload_file_to_s3", {"filePath", "signedUrl"}}, {"perform_ocr_on_image", {"imageBase64"}},
      {"calendar_status", {}}, {"calendar_authorize", {}}, {"calendar_get_events", {"hoursBack", "hoursAhead"}},
      {"calendar_get_current_meeting", {}}, {"ics_calendar_get_entries", {}},
      {"ics_calendar_save_entries", {"entries"}}, {"ics_calendar_test_url", {"url"}},
      {"ics_calendar_get_upcoming", {}}, {"pi_info", {"sessionId"}},
      {"pi_start", {"sessionId", "projectDir", "userToken", "providerConfig"}}, {"pi_stop", {"sessionId"}},
      {"pi_prompt", {"sessionId", "message", "images"}}, {"pi_abort", {"sessionId"}},
      {"pi_new_session", {"sessionId"}}, {"pi_update_config", {"userToken", "providerConfig"}}, {"pi_check", {}},
      {"pi_install", {}}, {"get_sync_status", {}}, {"set_sync_enabled", {"enabled"}}, {"trigger_sync", {}},
      {"get_sync_config", {}}, {"update_sync_config", {"config"}}, {"get_sync_devices", {}},
      {"remove_sync_device", {"deviceId"}}, {"delete_device_local_data", {"machineId"}},
      {"init_sync", {"password"}}, {"lock_sync", {}}, {"delete_cloud_data", {}}, {"remote_sync_test", {"config"}},
      {"remote_sync_now", {"config", "dataDir"}}, {"remote_sync_discover_hosts", {}},
      {"rollback_to_version", {"version"}}, {"get_cached_suggestions", {"locale"}},
      {"force_regenerate_suggestions", {"locale"}}, {"pipe_suggestions_get_settings", {}},
      {"pipe_suggestions_update_settings", {"enabled", "frequencyHours"}}, {"chatgpt_oauth_login", {}},
      {"chatgpt_oauth_status", {}}, {"chatgpt_oauth_logout", {}}, {"chatgpt_oauth_models", {}},
      {"chatgpt_oauth_get_token", {}}, {"train_voice", {"name", "startTime", "endTime"}},
      {"get_media_file", {"filePath"}}, {"os_version", {}}, {"mcp_package_check", {}},
  };
  return table;
}

// Methods of the binding table for which the shell has no command: their callers rely on the
// unknown-command failure (no browsers found; the calendar sign-in opens in the browser).
const std::set<std::string> kNoShellCommand = {"get_installed_browsers", "check_browsers_automation_permission",
                                               "request_browsers_automation_permission",
                                               "open_google_calendar_auth_window"};

using Json = nlohmann::ordered_json;

// Where `value` departs from `shape` (the contract's subset of JSON Schema: type, properties
// with required, items, enum, anyOf, {"shape": name} for one of `shapes`; {} for a value the pages
// never read); empty when it conforms. The same rules as the pages' own check in
// app-ui/scripts/command-contract.mjs.
std::string departure(const Json& shape, const Json& value, const std::string& at, const Json& shapes) {
  if (shape.contains("shape")) return departure(shapes.at(shape["shape"].get<std::string>()), value, at, shapes);
  if (shape.contains("anyOf")) {
    std::string misses;
    for (const Json& option : shape["anyOf"]) {
      const std::string miss = departure(option, value, at, shapes);
      if (miss.empty()) return {};
      misses += (misses.empty() ? "" : "; or ") + miss;
    }
    return misses;
  }
  if (shape.contains("enum")) {
    bool listed = false;
    for (const Json& e : shape["enum"]) listed = listed || e == value;
    if (!listed) return at + ": " + value.dump() + " is none of " + shape["enum"].dump();
  }
  if (shape.contains("type")) {
    const std::string actual = value.is_null()             ? "null"
                               : value.is_array()          ? "array"
                               : value.is_object()         ? "object"
                               : value.is_boolean()        ? "boolean"
                               : value.is_string()         ? "string"
                               : value.is_number_integer() ? "integer"
                                                           : "number";
    const Json types = shape["type"].is_array() ? shape["type"] : Json::array({shape["type"]});
    bool fits = false;
    for (const Json& t : types) fits = fits || t == actual || (actual == "integer" && t == "number");
    if (!fits) return at + ": " + actual + " where " + types.dump() + " is expected";
  }
  if (value.is_object()) {
    for (const Json& key : shape.value("required", Json::array())) {
      if (!value.contains(key.get<std::string>())) return at + "." + key.get<std::string>() + ": missing";
    }
    const Json properties = shape.value("properties", Json::object());
    for (const auto& [key, sub] : properties.items()) {
      if (!value.contains(key)) continue;
      std::string miss = departure(sub, value[key], at + "." + key, shapes);
      if (!miss.empty()) return miss;
    }
  }
  if (value.is_array() && shape.contains("items")) {
    for (std::size_t i = 0; i < value.size(); ++i) {
      std::string miss = departure(shape["items"], value[i], at + "[" + std::to_string(i) + "]", shapes);
      if (!miss.empty()) return miss;
    }
  }
  return {};
}

class CommandTableTest : public ::testing::Test {
 protected:
  CommandTableTest()
      : data_env_("GLIMMERBOX_DATA_DIR", (root_.path() / "data").string()),
        home_env_("HOME", root_.path().string()),
        cache_env_("XDG_CACHE_HOME", (root_.path() / "cache").string()),
        registry_env_("NPM_CONFIG_REGISTRY", "http://127.0.0.1:9/") {
    // The engine's port is a closed one: on a shared machine another engine may answer on the
    // default port, and commands that reach the engine (suggestions, clipboard frames) must not
    // read or write its data. The package registry is a closed port too: no call leaves the
    // machine.
    SettingsStore settings = SettingsStore::defaults();
    settings.recording.port = 9;
    fs::create_directories(root_.path() / "data");
    std::ofstream(root_.path() / "data" / "store.bin") << Json{{"settings", settings.to_json()}}.dump();
    // The start-up the executable makes, on the headless shell: the same setup step, with the
    // services that touch the desktop (tray, engine, companion port, desktop entries) absent.
    DesktopAppOptions options;
    options.start_engine = false;
    options.file_logging = false;
    options.calendar_publishers = false;
    options.register_desktop_entries = false;
    options.health_loop = false;
    core::agents::AgentPaths paths;
    paths.data_dir = root_.path() / "data";
    paths.home = root_.path();
    options.agent = make_agent_services(std::move(paths), std::make_shared<ShellEventSink>(shell_));
    app_ = std::make_unique<DesktopApp>(shell_, runtime_, dispatcher_, std::move(options));
    EXPECT_TRUE(app_->setup());
    dispatcher_.install();
  }
  ~CommandTableTest() override { app_->shutdown(); }

  std::set<std::string> registered() const {
    const std::vector<std::string> names = dispatcher_.names();
    return {names.begin(), names.end()};
  }

  test::TempDir root_{"gb-commands"};
  test::ScopedEnv data_env_;
  test::ScopedEnv home_env_;
  test::ScopedEnv cache_env_;
  test::ScopedEnv registry_env_;
  base::Runtime runtime_;
  fakes::FakeShell shell_;
  CommandDispatcher dispatcher_{shell_, runtime_};
  std::unique_ptr<DesktopApp> app_;
};

TEST_F(CommandTableTest, EveryNameThePagesCallIsRegistered) {
  const fs::path ui = GLIMMERBOX_APP_UI_SOURCE_DIR;
  const std::set<std::string> bound = binding_table_names(ui / "lib" / "command-table.ts");
  const std::set<std::string> invoked = direct_invokes(ui);
  ASSERT_GT(bound.size(), 90u) << "the binding table was not read";
  ASSERT_TRUE(invoked.contains("get_media_file")) << "the pages' direct invokes were not read";
  const std::set<std::string> table = registered();
  for (const std::string& name : bound) {
    if (kNoShellCommand.contains(name)) {
      EXPECT_FALSE(table.contains(name)) << name << ": its callers expect the unknown-command failure";
      continue;
    }
    EXPECT_TRUE(table.contains(name)) << "the binding table calls " << name << ", which no one registered";
  }
  for (const std::string& name : invoked) {
    EXPECT_TRUE(table.contains(name)) << "a page invokes " << name << ", which no one registered";
  }
  EXPECT_TRUE(bound.contains("upload_file_to_s3"));
}

TEST_F(CommandTableTest, EveryCommandOfTheApplicationIsRegisteredAndAnswers) {
  const std::set<std::string> table = registered();
  ASSERT_EQ(application_commands().size(), 118u);
  for (const TableCommand& command : application_commands()) {
    ASSERT_TRUE(table.contains(command.name)) << command.name << " is not registered";
  }
  // A call without its arguments answers at once with the argument error, which names one of
  // the command's own keys (a key spelled otherwise than the pages send it shows up here).
  // Commands without arguments are not called: their bodies act on the desktop.
  const std::string label = "onboarding";  // the first window of a fresh start, one of our pages
  ASSERT_TRUE(shell_.window(label));
  for (const TableCommand& command : application_commands()) {
    if (command.keys.empty() || kAllOptional.contains(command.name)) continue;
    const CommandAnswer answer = shell_.invoke(label, command.name, "{}", 20s);
    ASSERT_NE(answer, CommandAnswer(std::unexpected(std::string("no answer in time")))) << command.name;
    if (answer) continue;  // its arguments are optional: the body ran and answered
    EXPECT_EQ(answer.error().find("not found"), std::string::npos) << command.name << ": " << answer.error();
    const std::string prefix = "invalid args `";
    if (!answer.error().starts_with(prefix)) continue;  // the body's own failure
    const std::string key = answer.error().substr(prefix.size(), answer.error().find('`', prefix.size()) - prefix.size());
    bool known = false;
    for (const char* k : command.keys) known = known || key == k;
    EXPECT_TRUE(known) << command.name << " asked for `" << key << "`: " << answer.error();
  }
}

// The contract of the answers: every command the pages call has its answer's shape written
// once (app/contract/command_answers.json, from which the pages' TypeScript declaration is
// generated), and the shell's real answer, on this start-up, has that shape. A command that can
// only fail without a desktop, an engine or a service names the failure it gives here instead.
TEST_F(CommandTableTest, EveryCommandThePagesCallAnswersTheShapeThePagesRead) {
  const Json contract = Json::parse(read_text(GLIMMERBOX_COMMAND_CONTRACT), nullptr, false);
  ASSERT_TRUE(contract.is_object() && contract.contains("commands")) << "the contract was not read";
  const Json& commands = contract["commands"];
  const fs::path ui = GLIMMERBOX_APP_UI_SOURCE_DIR;
  std::set<std::string> called = binding_table_names(ui / "lib" / "command-table.ts");
  called.merge(direct_invokes(ui));
  for (const std::string& name : called) {
    EXPECT_TRUE(commands.contains(name)) << "the pages call " << name << ", whose answer the contract does not give";
  }
  // Called from the home window, which none of the calls closes (completing onboarding closes
  // the onboarding window).
  ASSERT_TRUE(shell_.invoke("onboarding", "show_window", R"({"window": {"Home": {"page": null}}})"));
  const std::string label = "home";
  ASSERT_TRUE(shell_.window(label));
  const bool dump = std::getenv("GLIMMERBOX_CONTRACT_DUMP") != nullptr;
  // The test calls each command with the arguments its pages send: every key a page passes is
  // in the call, with a value of the kind the page gives ("${get_data_dir}" standing for what
  // that command answers, as the pages pass the resolved folder on). A call without them once
  // hid the storage tab's failure on every fresh install.
  const std::map<std::string, std::set<std::string>> sent = page_argument_keys(ui);
  ASSERT_TRUE(sent.contains("get_disk_usage") && sent.at("get_disk_usage").contains("dataDir")) << "the pages' arguments were not read";
  const CommandAnswer data_dir = shell_.invoke(label, "get_data_dir", "{}");
  ASSERT_TRUE(data_dir) << data_dir.error();
  const std::string resolved = Json::parse(*data_dir).get<std::string>();
  for (const auto& [name, entry] : commands.items()) {
    if (entry.contains("notCalled")) continue;  // its body ends or restarts the process
    const Json call = entry.value("call", Json::object());
    if (auto keys = sent.find(name); keys != sent.end()) {
      for (const std::string& key : keys->second) {
        EXPECT_TRUE(call.contains(key)) << name << ": the pages send `" << key << "`, the contract's call does not";
      }
    }
    std::string args = call.dump();
    for (std::size_t at; (at = args.find("${data}")) != std::string::npos;) args.replace(at, 7, (root_.path() / "data").string());
    for (std::size_t at; (at = args.find("${get_data_dir}")) != std::string::npos;) args.replace(at, 15, resolved);
    const CommandAnswer answer = shell_.invoke(label, name, args, 20s);
    if (dump) std::cerr << name << " => " << (answer ? *answer : "ERROR " + answer.error()) << "\n";
    if (entry.contains("failsHere")) {
      const std::string expected = entry["failsHere"].get<std::string>();
      EXPECT_TRUE(!answer && answer.error().find(expected) != std::string::npos)
          << name << " was to fail here with \"" << expected << "\" but answered "
          << (answer ? *answer : answer.error()) << ": check its answer against the contract and drop failsHere";
      continue;
    }
    if (!answer) {
      ADD_FAILURE() << name << " failed: " << answer.error();
      continue;
    }
    const Json value = answer->empty() ? Json(nullptr) : Json::parse(*answer, nullptr, false);
    if (value.is_discarded()) {
      ADD_FAILURE() << name << " answered no JSON: " << *answer;
      continue;
    }
    EXPECT_EQ(departure(entry["answer"], value, "answer", contract["shapes"]), "") << name << " answered " << *answer;
  }
}

// The check itself: a shape the pages read is refused when a member is missing, of another type
// or an element of a list departs (the suggestions' texts where the page read records did).
TEST(CommandContract, DeparturesAreFound) {
  const Json shape = Json::parse(R"({"type": "object", "required": ["suggestions", "mode"], "properties": {
      "suggestions": {"type": "array", "items": {"type": "string"}}, "mode": {"enum": ["idle", "coding"]},
      "n": {"type": ["integer", "null"]}, "x": {"anyOf": [{"type": "string"}, {"type": "array"}]}}})");
  struct Case {
    const char* value;
    const char* miss;  // the start of the departure, "" when it conforms
  };
  for (const Case& c : std::vector<Case>{
           {R"({"suggestions": ["a"], "mode": "idle", "n": null, "x": []})", ""},
           {R"({"suggestions": [{"text": "a"}], "mode": "idle"})", "answer.suggestions[0]: object"},
           {R"({"suggestions": [], "mode": "busy"})", "answer.mode: \"busy\" is none"},
           {R"({"mode": "idle"})", "answer.suggestions: missing"},
           {R"({"suggestions": [], "mode": "idle", "n": 1.5})", "answer.n: number"},
           {R"({"suggestions": [], "mode": "idle", "x": 3})", "answer.x: integer"},
           {R"([])", "answer: array"},
       }) {
    const std::string miss = departure(shape, Json::parse(c.value), "answer", Json::object());
    if (std::string(c.miss).empty()) {
      EXPECT_EQ(miss, "") << c.value;
    } else {
      EXPECT_TRUE(miss.starts_with(c.miss)) << c.value << " gave " << miss;
    }
  }
}

}  // namespace
}  // namespace glimmerbox::app
