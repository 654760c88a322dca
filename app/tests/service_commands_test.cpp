// The commands that reach services: devices, the vault files, OCR of a picture, the sign-in
// page, cloud sync, and the commands whose service this build lacks.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <map>

#include "fake_shell.h"
#include "glimmerbox/app/device_commands.h"
#include "glimmerbox/app/kv_store.h"
#include "glimmerbox/app/pipe_suggestions.h"
#include "glimmerbox/app/settings.h"
#include "glimmerbox/app/service_commands.h"
#include "glimmerbox/app/sync_commands.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/test/loopback_http_server.h"
#include "glimmerbox/test/log_capture.h"
#include "glimmerbox/test/manual_clock.h"
#include "glimmerbox/test/scoped_env.h"
#include "glimmerbox/test/temp_dir.h"
#include "glimmerbox/vault/crypto.h"
#include "glimmerbox/vault/file_format.h"
#include "glimmerbox/vault/vault_meta.h"

namespace glimmerbox::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

class ServiceCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(shell_.create_window(WindowOptions{.label = "home", .url = "app://localhost/home"}));
  }
  CommandAnswer call(std::string_view cmd, const Json& args = Json::object()) {
    return shell_.invoke("home", cmd, args.dump(), 20s);
  }
  // The store as the commands see it (one in-memory store per file): its keys become `content`.
  void write_store(const Json& content) {
    auto store = get_store();
    ASSERT_TRUE(store);
    for (const std::string& key : (*store)->keys()) (*store)->remove(key);
    for (const auto& [key, value] : content.items()) (*store)->set(key, value);
  }

  test::TempDir dir_{"gb-service-commands"};
  test::ScopedEnv data_dir_{"GLIMMERBOX_DATA_DIR", dir_.path().string()};
  base::Runtime runtime_;
  fakes::FakeShell shell_;
  CommandDispatcher dispatcher_{shell_, runtime_};
};

// ---- Devices and monitors.

TEST(DeviceAnswers, DefaultsMarkOnlyTheWholeDisplayForm) {
  AudioDeviceListing listing{.devices = {"Speakers (input)", "Mic (input)", "Speakers (output)"},
                             .default_input = "Mic (input)",
                             .default_output = "Speakers (output)"};
  EXPECT_EQ(*audio_devices_answer(listing), Json::parse(R"J([{"name":"Speakers (input)","isDefault":false},
    {"name":"Mic (input)","isDefault":true},{"name":"Speakers (output)","isDefault":true}])J"));
  listing.default_input.reset();
  listing.default_output.reset();
  const CommandResult unmarked = audio_devices_answer(listing);
  ASSERT_TRUE(unmarked);
  for (const Json& entry : *unmarked) EXPECT_FALSE(entry["isDefault"].get<bool>());
  EXPECT_EQ(audio_devices_answer(base::fail(base::ErrorCode::kUnavailable, "Connection refused")).error(),
            "Failed to list audio devices: Connection refused");
}

TEST(DeviceAnswers, MonitorsNamedByPositionWhenNamelessAndFirstIsDefault) {
  const std::vector<MonitorListing> monitors = {{7, "HDMI-1_1920x1080_0,0", "HDMI-1", 1920, 1080},
                                                {9, "Display_1280x1024_1920,0", "", 1280, 1024}};
  EXPECT_EQ(*monitors_answer(monitors), Json::parse(R"([
    {"id":7,"stableId":"HDMI-1_1920x1080_0,0","name":"HDMI-1","isDefault":true,"width":1920,"height":1080},
    {"id":9,"stableId":"Display_1280x1024_1920,0","name":"Monitor 2","isDefault":false,"width":1280,"height":1024}])"));
  EXPECT_EQ(monitors_answer({}).error(), "No monitors found");
}

TEST_F(ServiceCommands, DeviceCommandsAskTheirServicesOffTheMainThread) {
  add_device_commands(dispatcher_, CaptureDeviceServices{
                                       .audio_devices = [] { return base::Result<AudioDeviceListing>(AudioDeviceListing{.devices = {"Mic (input)"}}); },
                                       .monitors = [] { return std::vector<MonitorListing>{}; }});
  dispatcher_.install();
  EXPECT_EQ(call("get_audio_devices"), CommandAnswer(R"J([{"name":"Mic (input)","isDefault":false}])J"));
  EXPECT_EQ(call("get_monitors").error(), "No monitors found");
}

// ---- The vault.

class VaultCommands : public ServiceCommands {
 protected:
  void SetUp() override {
    ServiceCommands::SetUp();
    add_vault_commands(dispatcher_, runtime_);
    dispatcher_.install();
  }
  // A locked vault: vault.meta, an encrypted db.sqlite (no WAL or SHM), one encrypted media file.
  void lock_vault(const std::string& password) {
    auto material = vault::create_key_material(password);
    ASSERT_TRUE(material);
    std::ofstream(dir_.path() / "vault.meta") << vault::serialize_vault_meta(material->meta);
    std::ofstream(dir_.path() / "db.sqlite") << "SQLite format 3 plain rows";
    fs::create_directories(dir_.path() / "data");
    std::ofstream(dir_.path() / "data" / "frame.jpg") << "jpeg bytes";
    ASSERT_TRUE(vault::encrypt_file_in_place(dir_.path() / "db.sqlite", material->master_key));
    ASSERT_TRUE(vault::encrypt_file_in_place(dir_.path() / "data" / "frame.jpg", material->master_key));
    std::ofstream(dir_.path() / ".vault_locked") << "locked";
  }
  std::string read(const fs::path& path) { return test::read_file(path); }
};

TEST_F(VaultCommands, UnlockDecryptsTheDatabaseAtOnceAndTheMediaInTheBackground) {
  EXPECT_EQ(call("vault_status"), CommandAnswer(R"("none")"));
  EXPECT_EQ(call("vault_unlock", {{"password", "pw"}}).error(), "No such file or directory");
  lock_vault("correct horse");
  EXPECT_EQ(call("vault_status"), CommandAnswer(R"("locked")"));

  const std::string sealed = read(dir_.path() / "db.sqlite");
  EXPECT_EQ(call("vault_unlock", {{"password", "wrong"}}).error(), "wrong password");
  EXPECT_EQ(read(dir_.path() / "db.sqlite"), sealed) << "a wrong password changes no file";
  EXPECT_TRUE(fs::exists(dir_.path() / ".vault_locked"));

  test::LogCapture log("brindlewood::vault");
  EXPECT_EQ(call("vault_unlock", {{"password", "correct horse"}}), CommandAnswer("null"));
  EXPECT_EQ(read(dir_.path() / "db.sqlite"), "SQLite format 3 plain rows");
  EXPECT_FALSE(fs::exists(dir_.path() / ".vault_locked"));
  EXPECT_EQ(call("vault_status"), CommandAnswer(R"("unlocked")"));
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!log.find("background data decryption complete") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(read(dir_.path() / "data" / "frame.jpg"), "jpeg bytes");

  // Unlocking an unlocked vault with the right password changes nothing and succeeds.
  EXPECT_EQ(call("vault_unlock", {{"password", "correct horse"}}), CommandAnswer("null"));
  EXPECT_EQ(read(dir_.path() / "db.sqlite"), "SQLite format 3 plain rows");
}

TEST_F(VaultCommands, KeyFileFaultsAreNamed) {
  std::string salt31 = "[";
  for (int i = 0; i < 31; ++i) salt31 += (i ? ",1" : "1");
  salt31 += "]";
  std::string salt_odd = "[300,\"x\"";
  for (int i = 2; i < 32; ++i) salt_odd += ",1";
  salt_odd += "]";
  struct Case {
    std::string meta;
    std::string error;  // a prefix
  };
  const std::vector<Case> cases = {
      {"{", "corrupt vault.meta: "},
      {R"({"salt":"abc","encrypted_master_key":[]})", "missing salt"},
      {"[1,2]", "missing salt"},
      {R"({"salt":)" + salt31 + R"(,"encrypted_master_key":[]})", "invalid salt length"},
      {R"({"salt":)" + salt_odd + "}", "missing encrypted_master_key"},
      // Out-of-range and non-number elements are read as bytes, so the key just does not open.
      {R"({"salt":)" + salt_odd + R"(,"encrypted_master_key":[1,2,3]})", "wrong password"},
  };
  for (const Case& c : cases) {
    std::ofstream(dir_.path() / "vault.meta", std::ios::trunc) << c.meta;
    const CommandAnswer answer = call("vault_unlock", {{"password", "pw"}});
    ASSERT_FALSE(answer) << c.meta;
    EXPECT_TRUE(answer.error().starts_with(c.error)) << c.meta << " -> " << answer.error();
  }
}

// ---- OCR of a picture.

TEST(Base64, StrictStandardForm) {
  struct Case {
    std::string text;
    std::expected<std::string, std::string> result;
  };
  const std::vector<Case> cases = {
      {"aGVsbG8=", "hello"},
      {"aGk=", "hi"},
      {"", ""},
      {"aGVsbG8", std::unexpected("Invalid padding")},
      {"aGk==", std::unexpected("Invalid padding")},
      {"data:image/png;base64,aGk=", std::unexpected("Invalid symbol 58, offset 4.")},
      {"aG k=", std::unexpected("Invalid symbol 32, offset 2.")},
      {"aG=k", std::unexpected("Invalid symbol 61, offset 2.")},
      {"aGVsb", std::unexpected("Invalid input length: 5")},
      {"aGl=", std::unexpected("Invalid last symbol 108, offset 2.")},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_base64_strict(c.text), c.result) << c.text;
}

TEST_F(ServiceCommands, OcrPicksTheEngineAndLanguagesFromTheSettings) {
  std::vector<std::string> tesseract_languages;
  std::string engine_used;
  OcrServices services;
  services.decode_image = [](std::string_view bytes) -> base::Result<RgbaImage> {
    if (bytes != "PNG!") return base::fail(base::ErrorCode::kInvalidInput, "unknown image format");
    return RgbaImage{.width = 1, .height = 1, .pixels = {0, 0, 0, 255}};
  };
  services.tesseract = [&](const RgbaImage&, const std::vector<core::Language>& languages) {
    engine_used = "tesseract";
    tesseract_languages.clear();
    for (const core::Language& l : languages) tesseract_languages.emplace_back(l.name());
    return std::string("from tesseract");
  };
  services.native = [&](const RgbaImage&) -> base::Result<std::string> {
    engine_used = "native";
    return std::string("from native");
  };
  add_ocr_command(dispatcher_, services);
  dispatcher_.install();
  const Json picture = {{"imageBase64", "UE5HIQ=="}};  // "PNG!"

  EXPECT_EQ(call("perform_ocr_on_image", picture), CommandAnswer(R"("from native")")) << "no settings: built-in";
  write_store({{"settings", {{"ocrEngine", "tesseract"}, {"languages", {"default", "de", "xx", "fr"}}}}});
  EXPECT_EQ(call("perform_ocr_on_image", picture), CommandAnswer(R"("from tesseract")"));
  EXPECT_EQ(tesseract_languages, (std::vector<std::string>{"german", "french"}));
  EXPECT_EQ(call("perform_ocr_on_image", {{"imageBase64", "aGk="}}).error(),
            "failed to decode image: unknown image format");
  EXPECT_EQ(call("perform_ocr_on_image", {{"imageBase64", "UE5HIQ"}}).error(), "failed to decode base64: Invalid padding");
}

// ---- Sign-in page.

TEST_F(ServiceCommands, PagesOpenOnlyWebMailAndPhoneLinks) {
  std::vector<std::string> opened;
  add_login_command(dispatcher_, [&](const std::string& url) -> base::Result<void> {
    opened.push_back(url);
    return {};
  });
  dispatcher_.install();
  for (const char* url : {"https://example.test/a?b=1", "http://localhost:3030/x", "mailto:a@b.test", "tel:+1555"}) {
    EXPECT_EQ(call("plugin:opener|open_url", {{"url", url}}), CommandAnswer("null")) << url;
  }
  EXPECT_EQ(call("plugin:opener|open_url", {{"url", "file:///etc/passwd"}}).error(), "url not allowed on the configured scope: file:///etc/passwd");
  EXPECT_EQ(call("plugin:opener|open_url", {{"url", "ftp://x.test/"}}).error(), "url not allowed on the configured scope: ftp://x.test/");
  EXPECT_TRUE(call("plugin:opener|open_url").error().starts_with("invalid args `url`"));
  EXPECT_EQ(opened, (std::vector<std::string>{"https://example.test/a?b=1", "http://localhost:3030/x", "mailto:a@b.test", "tel:+1555"}));
}

TEST_F(ServiceCommands, LoginOpensTheConfiguredAddressInTheBrowser) {
  std::vector<std::string> opened;
  bool refuse = false;
  add_login_command(dispatcher_, [&](const std::string& url) -> base::Result<void> {
    if (refuse) return base::fail(base::ErrorCode::kUnavailable, "no browser");
    opened.push_back(url);
    return {};
  });
  dispatcher_.install();
  {
    // No development address to fall back on: the user is told what to set.
    test::ScopedEnv unset("login_url", std::nullopt);
    EXPECT_EQ(call("open_login_window").error(), kLoginNotConfigured);
  }
  {
    test::ScopedEnv set("login_url", "https://example.test/sign-in");
    EXPECT_EQ(call("open_login_window"), CommandAnswer("null"));
    refuse = true;
    EXPECT_EQ(call("open_login_window").error(), "no browser");
  }
  EXPECT_EQ(opened, (std::vector<std::string>{"https://example.test/sign-in"}));
}

// ---- Voice training and pipe-idea settings.

TEST_F(ServiceCommands, VoiceTrainingAssignsTheWindowsInputChunksOnce) {
  std::atomic<bool> release{false};
  std::atomic<int> searches{0};
  test::LoopbackHttpServer engine([&](const test::ReceivedRequest& request, test::LoopbackHttpServer::Connection& c) {
    if (request.target.starts_with("/search")) {
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (!release && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
      if (searches++ == 0) return c.respond(200, R"({"data":[]})");
      return c.respond(200, R"({"data":[
        {"type":"Audio","content":{"chunk_id":7,"device_type":"Input"}},
        {"type":"Audio","content":{"chunk_id":7,"device_type":"Input"}},
        {"type":"Audio","content":{"chunk_id":8,"device_type":"Output"}},
        {"type":"Audio","content":{"chunk_id":9,"device_type":"Input"}},
        {"type":"OCR","content":{"frame_id":1}}]})");
    }
    c.respond(request.body.find("\"audio_chunk_id\":9") != std::string::npos ? 500 : 200, "{}");
  });
  add_voice_training_command(dispatcher_, runtime_, 10ms);
  // The invitations' task runs on a clock nobody moves: the commands are what is tested here.
  auto scheduler = std::make_shared<PipeSuggestionsScheduler>(
      runtime_, PipeSuggestionsServices{.show = [](const std::string&) -> base::Result<void> { return {}; },
                                        .clock = std::make_shared<test::ManualClock>()});
  add_pipe_suggestion_settings_commands(dispatcher_, scheduler);
  dispatcher_.install();
  const Json window = {{"startTime", "2026-12-18T10:00:00.000Z"}, {"endTime", "2026-12-18T10:02:00.000Z"}};
  const auto train = [&](std::string name) {
    Json args = window;
    args["name"] = std::move(name);
    return call("train_voice", args);
  };

  EXPECT_EQ(train(" \t ").error(), "name is required");
  write_store({{"settings", {{"disableAudio", true}, {"port", engine.port()}}}});
  EXPECT_EQ(train("Ana").error(), "voice training requires audio recording, but audio is disabled in settings");
  write_store({{"settings", {{"disableAudio", false}, {"port", engine.port()}}}});

  test::LogCapture log("brindlewood::voice_training");
  EXPECT_EQ(train("  Ana "), CommandAnswer(R"("training started")"));
  EXPECT_EQ(train("Bo").error(), "voice training already in progress");
  release = true;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!log.find("voice training complete for 'Ana': assigned 1 chunks") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(log.find("voice training complete for 'Ana': assigned 1 chunks"));
  EXPECT_TRUE(log.contains("warning: voice training: reassign chunk 9 got status 500 Internal Server Error"));

  std::vector<Json> reassigned;
  for (const auto& request : engine.requests()) {
    if (request.target == "/speakers/reassign") reassigned.push_back(Json::parse(request.body));
    if (request.target.starts_with("/search")) {
      EXPECT_NE(request.target.find("start_time=2026-12-18T10%3A00%3A00.000Z"), std::string::npos) << request.target;
    }
  }
  ASSERT_EQ(reassigned.size(), 2u) << "each input chunk once";
  EXPECT_EQ(reassigned[0], Json::parse(R"({"audio_chunk_id":7,"new_speaker_name":"Ana","propagate_similar":true})"));
  EXPECT_EQ(train("Ana"), CommandAnswer(R"("training started")")) << "a finished training frees the slot";

  EXPECT_EQ(Json::parse(*call("pipe_suggestions_get_settings")), Json::parse(R"({"enabled":true,"frequencyHours":24})"));
  EXPECT_EQ(call("pipe_suggestions_update_settings", {{"enabled", false}, {"frequencyHours", 6}}), CommandAnswer("null"));
  EXPECT_EQ(Json::parse(*call("pipe_suggestions_get_settings")), Json::parse(R"({"enabled":false,"frequencyHours":6})"));
  EXPECT_FALSE(scheduler->running());
  EXPECT_EQ(call("pipe_suggestions_update_settings", {{"enabled", true}, {"frequencyHours", 2}}), CommandAnswer("null"));
  EXPECT_TRUE(scheduler->running()) << "turned on: the invitations start";
  EXPECT_TRUE(call("pipe_suggestions_update_settings", {{"enabled", true}, {"frequencyHours", -1}}).error().starts_with(
      "invalid args `frequencyHours`"));

  // The second training ends before the test does: it talks to this test's server.
  const auto second = std::chrono::steady_clock::now() + 20s;
  while (log.count_starting("info: voice training complete for 'Ana'") < 2 && std::chrono::steady_clock::now() < second) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(log.count_starting("info: voice training complete for 'Ana'"), 2u);
}

TEST_F(ServiceCommands, VoiceTrainingWhoseEveryAssignmentFailedIsAFailure) {
  test::LoopbackHttpServer engine([](const test::ReceivedRequest& request, test::LoopbackHttpServer::Connection& c) {
    if (request.target.starts_with("/search")) {
      return c.respond(200, R"({"data":[{"content":{"chunk_id":3,"device_type":"Input"}},
                                         {"content":{"chunk_id":4,"device_type":"Input"}}]})");
    }
    c.respond(503, "busy");
  });
  add_voice_training_command(dispatcher_, runtime_, 10ms);
  dispatcher_.install();
  write_store({{"settings", {{"disableAudio", false}, {"port", engine.port()}}}});
  test::LogCapture log("brindlewood::voice_training");
  ASSERT_EQ(call("train_voice", {{"name", "Ana"}, {"startTime", "a b"}, {"endTime", "c&d=e"}}),
            CommandAnswer(R"("training started")"));
  const std::string failed = "error: voice training failed for 'Ana': no chunk could be assigned: all 2 reassign requests failed";
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!log.contains(failed) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(log.contains(failed)) << ::testing::PrintToString(log.lines());
  EXPECT_EQ(log.count_starting("info: voice training complete"), 0u);
  EXPECT_TRUE(log.contains("warning: voice training: reassign chunk 3 got status 503 Service Unavailable"));
  // The page's times reach the engine as query values, whatever they hold.
  EXPECT_TRUE(engine.requests().front().target.ends_with("start_time=a%20b&end_time=c%26d%3De&limit=50"))
      << engine.requests().front().target;
}

// ---- Cloud sync.

class SyncCommands : public ServiceCommands {
 protected:
  void SetUp() override {
    ServiceCommands::SetUp();
    add_sync_commands(dispatcher_, SyncServices{.state = state_, .credentials = nullptr,
                                               .engine_url = [this] { return engine_url_; }});
    dispatcher_.install();
  }
  std::shared_ptr<SyncState> state_ = std::make_shared<SyncState>("machine-a");
  std::string engine_url_ = "http://127.0.0.1:1";  // nothing listens there
};

TEST_F(SyncCommands, BeforeSetUpOnlyLocalFactsAnswerAndRefusalsChangeNothing) {
  EXPECT_EQ(Json::parse(*call("get_sync_status")), Json::parse(R"({"enabled":false,"isSyncing":false,"lastSync":null,
    "lastError":null,"storageUsed":null,"deviceCount":null,"machineId":"machine-a"})"));
  EXPECT_EQ(call("get_sync_devices"), CommandAnswer("[]"));
  EXPECT_EQ(call("remove_sync_device", {{"deviceId", "b"}}), CommandAnswer("null"));
  EXPECT_EQ(call("delete_cloud_data"), CommandAnswer("null"));

  EXPECT_EQ(call("trigger_sync").error(), "sync is not enabled");
  EXPECT_EQ(call("set_sync_enabled", {{"enabled", true}}), CommandAnswer("null"));
  EXPECT_TRUE(state_->enabled());
  EXPECT_EQ(call("trigger_sync").error(), "sync not initialized - enter password first");

  EXPECT_EQ(call("init_sync", {{"password", "p"}}).error(), "settings not found");
  write_store({{"settings", {{"user", {{"email", "a@b.c"}}}}}});
  EXPECT_EQ(call("init_sync", {{"password", "p"}}).error(), "not logged in - please log in first");
  // An empty token reaches the service, which refuses it: nothing is kept.
  test::LoopbackHttpServer service([](const test::ReceivedRequest&, test::LoopbackHttpServer::Connection& c) {
    c.respond(401, R"({"success":false,"error":"bad token"})");
  });
  test::ScopedEnv address("GLIMMERBOX_SYNC_API_URL", service.url(""));
  write_store({{"settings", {{"user", {{"token", ""}}}}}});
  EXPECT_EQ(call("init_sync", {{"password", "p"}}).error(), "failed to initialize sync: authentication failed: unauthorized");
  EXPECT_EQ(call("trigger_sync").error(), "sync not initialized - enter password first");
  EXPECT_FALSE((*get_store())->get("cloud_sync").has_value());
}

// The start-up tasks read store.bin and credentials only; every outcome is a log line.
TEST_F(SyncCommands, AutoStartSkipsWithItsReasonAndAsksNothing) {
  struct Case {
    Json store;
    std::string line;
  };
  const Json signed_in = {{"user", {{"token", "t"}}}};
  const Case cases[] = {
      {{{"settings", signed_in}}, "info: cloud sync: not enabled, skipping auto-start"},
      {{{"settings", signed_in}, {"cloud_sync", {{"encrypted_password", "cHc="}}}},
       "info: cloud sync: not enabled, skipping auto-start"},
      {{{"settings", signed_in}, {"cloud_sync", {{"enabled", true}, {"encrypted_password", ""}}}},
       "info: cloud sync: not enabled, skipping auto-start"},
      {{{"settings", signed_in}, {"cloud_sync", {{"enabled", true}, {"encrypted_password", "not base64!"}}}},
       "warning: cloud sync: saved password is not valid base64"},
      {{{"settings", signed_in}, {"cloud_sync", {{"enabled", true}, {"encrypted_password", "/w=="}}}},
       "warning: cloud sync: saved password is not valid UTF-8"},
      {{{"settings", {{"user", {{"token", ""}}}}}, {"cloud_sync", {{"enabled", true}, {"encrypted_password", "cHc="}}}},
       "info: cloud sync: no auth token, skipping auto-start"},
  };
  for (const Case& c : cases) {
    write_store(c.store);
    test::LogCapture log("brindlewood::sync");
    runtime_.block_on(cloud_sync_auto_start(SyncServices{.state = state_, .credentials = nullptr,
                                                         .engine_url = [this] { return engine_url_; }}));
    EXPECT_TRUE(log.contains(c.line)) << c.store.dump();
    EXPECT_EQ(log.lines().size(), 1u) << c.store.dump();
  }
  EXPECT_FALSE(state_->enabled());
}

TEST_F(SyncCommands, ArchiveAutoStartMigratesTheOlderKeysAndReEnables) {
  int init_status = 200;
  test::LoopbackHttpServer engine([&](const test::ReceivedRequest& r, test::LoopbackHttpServer::Connection& c) {
    c.respond(r.target == "/archive/init" ? init_status : 400, R"({"error":"archive not initialized"})");
  });
  const auto run = [&](const Json& settings, std::optional<Json> section = std::nullopt) {
    Json store = {{"settings", settings}};
    if (section) store["cloud_archive"] = *section;
    write_store(store);
    runtime_.block_on(auto_start_cloud_archive([&] { return engine.url(""); }));
  };
  const Json user = {{"token", "tok"}};
  test::LogCapture log("brindlewood::sync");
  run({{"user", user}});
  run({{"user", user}, {"cloudArchiveEnabled", "true"}});
  EXPECT_TRUE(engine.requests().empty()) << "off: nothing is asked";
  EXPECT_TRUE(log.lines().empty());

  // Older settings: the retention counts only as a non-negative integer.
  const std::pair<Json, int> retentions[] = {{Json(30), 30}, {Json(-1), 7}, {Json(1.5), 7}, {Json("30"), 7}, {Json(), 7}};
  for (const auto& [days, expected] : retentions) {
    Json settings = {{"user", user}, {"cloudArchiveEnabled", true}};
    if (!days.is_null()) settings["cloudArchiveRetentionDays"] = days;
    run(settings, Json{{"enabled", false}});
    EXPECT_EQ(*(*get_store())->get("cloud_archive"), (Json{{"enabled", true}, {"retention_days", expected}})) << days;
    EXPECT_EQ(Json::parse(engine.requests().back().body), (Json{{"retention_days", expected}, {"token", "tok"}}));
    EXPECT_TRUE(log.contains("info: cloud archive auto-started (retention=" + std::to_string(expected) + "d)"));
  }
  run({{"user", {{"token", ""}}}}, Json{{"enabled", true}});
  EXPECT_TRUE(log.contains("info: cloud archive: no auth token, skipping auto-start"));

  // A kept sync password goes along: without engine sync running, it is what unlocks the keys.
  write_store({{"settings", {{"user", user}}}, {"cloud_archive", {{"enabled", true}, {"retention_days", 3}}},
               {"cloud_sync", {{"enabled", true}, {"encrypted_password", "cHc="}}}});
  runtime_.block_on(auto_start_cloud_archive([&] { return engine.url(""); }));
  EXPECT_EQ(Json::parse(engine.requests().back().body), (Json{{"retention_days", 3}, {"token", "tok"}, {"password", "pw"}}));

  // Already running: re-enabled once, whatever that answers; a refusal is logged with its reason.
  const std::size_t before = engine.requests().size();
  init_status = 409;
  run({{"user", user}}, Json{{"enabled", true}});
  ASSERT_EQ(engine.requests().size(), before + 2);
  EXPECT_EQ(engine.requests().back().target, "/archive/configure");
  EXPECT_EQ(Json::parse(engine.requests().back().body), Json::parse(R"({"enabled":true})"));
  EXPECT_TRUE(log.contains("info: cloud archive: already initialized, re-enabling"));
  init_status = 500;
  run({{"user", user}}, Json{{"enabled", true}});
  EXPECT_TRUE(log.contains(
      R"(warning: cloud archive auto-start: init failed (500 Internal Server Error): {"error":"archive not initialized"})"));
}

TEST_F(SyncCommands, SyncConfigReadsBothFormsAndFallsBackWhole) {
  const Json defaults = Json::parse(R"({"enabled":false,"syncIntervalMinutes":5,"syncTranscripts":true,
    "syncOcr":true,"syncAudio":false,"syncFrames":false})");
  EXPECT_EQ(Json::parse(*call("get_sync_config")), defaults);
  write_store({{"sync_config", {{"enabled", true}, {"syncIntervalMinutes", 9}}}});  // incomplete: all defaults
  EXPECT_EQ(Json::parse(*call("get_sync_config")), defaults);
  write_store({{"sync_config", {true, 10, false, true, false, true}}});
  EXPECT_EQ(Json::parse(*call("get_sync_config")), Json::parse(R"({"enabled":true,"syncIntervalMinutes":10,
    "syncTranscripts":false,"syncOcr":true,"syncAudio":false,"syncFrames":true})"));

  Json sent = defaults;
  sent["enabled"] = true;
  sent["syncIntervalMinutes"] = 0;
  EXPECT_EQ(call("update_sync_config", {{"config", sent}}), CommandAnswer("null"));
  EXPECT_TRUE(state_->enabled());
  EXPECT_EQ(Json::parse(*call("get_sync_config")), sent);
  for (const Json& bad : {Json(-1), Json(4294967296LL)}) {
    Json config = defaults;
    config["syncIntervalMinutes"] = bad;
    EXPECT_TRUE(call("update_sync_config", {{"config", config}}).error().starts_with("invalid args `config`")) << bad;
  }
  Json missing = defaults;
  missing.erase("syncAudio");
  EXPECT_TRUE(call("update_sync_config", {{"config", missing}}).error().starts_with("invalid args `config`"));
  EXPECT_EQ(Json::parse(*call("get_sync_config")), sent) << "refused updates change nothing";
}

TEST_F(SyncCommands, LockAndLocalDeletionGoThroughTheEngine) {
  std::string answer_body = R"({"frames_deleted":3})";
  int answer_status = 200;
  test::LoopbackHttpServer engine([&](const test::ReceivedRequest&, test::LoopbackHttpServer::Connection& c) {
    c.respond(answer_status, answer_body);
  });
  test::LogCapture log("brindlewood::sync");
  EXPECT_EQ(call("lock_sync"), CommandAnswer("null"));
  EXPECT_TRUE(log.contains("warning: could not lock server sync (may not be running)"));
  EXPECT_EQ(Json::parse(test::read_file(dir_.path() / "store.bin"))["cloud_sync"],
            Json::parse(R"({"enabled":false,"encrypted_password":""})"));

  EXPECT_TRUE(call("delete_device_local_data", {{"machineId", "machine-b"}}).error().starts_with("failed to call delete-device: "));
  engine_url_ = engine.url("");
  EXPECT_EQ(call("lock_sync"), CommandAnswer("null"));
  EXPECT_TRUE(log.contains("info: server sync service locked"));

  EXPECT_EQ(call("delete_device_local_data", {{"machineId", "machine-a"}}).error(),
            "cannot delete your own device's local data");
  EXPECT_EQ(call("delete_device_local_data", {{"machineId", "Machine-A"}}), CommandAnswer(R"("{\"frames_deleted\":3}")"));
  answer_status = 400;
  answer_body = R"({"error":"machine_id is empty"})";
  EXPECT_EQ(call("delete_device_local_data", {{"machineId", ""}}).error(), R"(delete-device failed: {"error":"machine_id is empty"})");

  const auto requests = engine.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].target, "/sync/lock");
  EXPECT_EQ(requests[1].target, "/data/delete-device");
  EXPECT_EQ(Json::parse(requests[1].body), Json::parse(R"({"machine_id":"Machine-A"})"));
}

TEST(MachineId, CreatedOnceThenReadTrimmed) {
  test::TempDir dir("gb-machine-id");
  const std::string id = get_or_create_machine_id(dir.path());
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  EXPECT_EQ(get_or_create_machine_id(dir.path()), id);
  std::ofstream(dir.path() / "machine_id", std::ios::trunc) << "  given-id\n";
  EXPECT_EQ(get_or_create_machine_id(dir.path()), "given-id");
  std::ofstream(dir.path() / "machine_id", std::ios::trunc) << " \n";
  EXPECT_NE(get_or_create_machine_id(dir.path()), "");
}

}  // namespace
}  // namespace glimmerbox::app
