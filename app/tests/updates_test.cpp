// Updates on the headless shell: signatures made by Debian's minisign, the loopback update feed
// reached through the application's own setup (a pre-built build installs a release whose
// signature holds and restarts; a tampered one is refused and recording goes on), a source
// build that never asks, and the rollback command.

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "fake_engine.h"
#include "fake_shell.h"
#include "fake_tray.h"
#include "glimmerbox/app/command_dispatcher.h"
#include "glimmerbox/app/kv_store.h"
#include "glimmerbox/app/minisign.h"
#include "glimmerbox/app/startup.h"
#include "glimmerbox/app/updates.h"
#include "glimmerbox/base/json.h"
#include "glimmerbox/base/process.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/test/require_tool.h"
#include "glimmerbox/test/scoped_env.h"
#include "glimmerbox/test/temp_dir.h"
#include "update_feed.h"

namespace glimmerbox::app {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

template <class F>
bool updated_within(F done, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(Minisign, SignaturesOfDebiansMinisignAreCheckedWholly) {
  GLIMMERBOX_REQUIRE_TOOL("minisign");
  test::TempDir dir;
  const auto run = [](std::vector<std::string> args) {
    auto ran = base::run_process(base::ProcessOptions{.program = "minisign", .args = std::move(args)}, 30s);
    ASSERT_TRUE(ran && ran->status.success()) << (ran ? ran->err : ran.error().message);
  };
  const std::string pub = (dir.path() / "k.pub").string(), sec = (dir.path() / "k.sec").string();
  const std::string other_pub = (dir.path() / "o.pub").string(), other_sec = (dir.path() / "o.sec").string();
  run({"-G", "-W", "-p", pub, "-s", sec});
  run({"-G", "-W", "-p", other_pub, "-s", other_sec});
  const std::filesystem::path file = dir.path() / "release";
  std::ofstream(file) << "release bytes";
  run({"-S", "-s", sec, "-m", file.string(), "-x", (dir.path() / "hashed.sig").string(), "-t", "v1"});
  run({"-S", "-l", "-s", sec, "-m", file.string(), "-x", (dir.path() / "legacy.sig").string(), "-t", "v1"});
  run({"-S", "-s", other_sec, "-m", file.string(), "-x", (dir.path() / "other.sig").string(), "-t", "v1"});

  base::Result<MinisignPublicKey> key = parse_minisign_public_key(read_file(pub));  // the whole .pub file
  ASSERT_TRUE(key) << key.error().message;
  const std::string hashed = read_file(dir.path() / "hashed.sig");
  EXPECT_TRUE(verify_minisign_file(*key, hashed, file));
  EXPECT_TRUE(verify_minisign_file(*key, read_file(dir.path() / "legacy.sig"), file));

  std::string edited_comment = hashed;
  edited_comment.replace(edited_comment.find("trusted comment: v1"), 19, "trusted comment: v2");
  struct Case {
    std::string signature;
    std::string content;
    std::string error;
  };
  const Case cases[] = {
      {hashed, "release bytes!", "signature verification failed: the file does not match its signature"},
      {read_file(dir.path() / "other.sig"), "release bytes", "signature verification failed: signed with another key"},
      {edited_comment, "release bytes", "signature verification failed: the trusted comment does not match its signature"},
      {"untrusted comment: x\nnot base64\n", "release bytes", "signature verification failed: not a minisign signature"},
  };
  for (const Case& c : cases) {
    std::ofstream(file, std::ios::trunc) << c.content;
    base::Result<void> verified = verify_minisign_file(*key, c.signature, file);
    ASSERT_FALSE(verified) << c.error;
    EXPECT_EQ(verified.error().message, c.error);
  }
  EXPECT_FALSE(parse_minisign_public_key("RWQ="));
}

TEST(Updater, NewerVersionsAreComparedByTheirNumbers) {
  EXPECT_TRUE(version_is_newer("0.1.10", "0.1.9"));
  EXPECT_TRUE(version_is_newer("v1.0", "0.9.9"));
  EXPECT_TRUE(version_is_newer("0.2.0-beta.1", "0.1.0"));
  EXPECT_FALSE(version_is_newer("0.1.0", "0.1.0"));
  EXPECT_FALSE(version_is_newer("0.1", "0.1.0"));
  EXPECT_FALSE(version_is_newer("0.0.9", "0.1.0"));
}

TEST(UpdateNotices, TextsNameTheVersion) {
  EXPECT_EQ(update_notice_texts("1.2.3", true),
            std::make_pair(std::string("glimmerbox updating"), std::string("v1.2.3 downloaded \u2014 restarting now")));
  EXPECT_EQ(update_notice_texts("1.2.3", false),
            std::make_pair(std::string("glimmerbox update available"),
                           std::string("v1.2.3 is ready \u2014 open glimmerbox to update")));
}

TEST(Updater, ADebIsVerifiedThenHandedToDpkg) {
  GLIMMERBOX_REQUIRE_TOOL("minisign");
  fakes::UpdateFeed feed;
  ASSERT_EQ(feed.error(), "");
  feed.offer("2.0.0", "deb bytes");
  feed.set_latest("2.0.0");
  // dpkg (run as root) or pkexec dpkg (otherwise) record what they were given.
  test::TempDir bin;
  const std::filesystem::path record = bin.path() / "record";
  std::ofstream(bin.path() / "dpkg") << "#!/bin/sh\nif [ -f " << (bin.path() / "fail").string()
                                     << " ]; then echo broken >&2; exit 1; fi\necho \"$@\" > " << record.string()
                                     << "\ncat \"$2\" >> " << record.string() << "\n";
  std::ofstream(bin.path() / "pkexec") << "#!/bin/sh\nexec \"$@\"\n";
  std::filesystem::permissions(bin.path() / "dpkg", std::filesystem::perms::owner_all);
  std::filesystem::permissions(bin.path() / "pkexec", std::filesystem::perms::owner_all);
  test::ScopedEnv path("PATH", bin.path().string() + ":" + std::getenv("PATH"));

  UpdaterConfig config{.endpoints = {feed.base_url() + "/api/app-update/stable/linux-x86_64/1.0.0"},
                       .public_key = feed.public_key(),
                       .current_version = "1.0.0",
                       .package_form = PackageForm::kDeb};
  base::Result<Updater> updater = Updater::build(config, nullptr);
  ASSERT_TRUE(updater) << updater.error().message;
  base::Result<std::optional<Release>> release = updater->check();
  ASSERT_TRUE(release && *release) << (release ? "none" : release.error().message);
  ASSERT_TRUE(updater->download_and_install(**release, {}));
  const std::string recorded = read_file(record);
  EXPECT_TRUE(recorded.starts_with("-i /")) << recorded;
  EXPECT_TRUE(recorded.ends_with("update.deb\ndeb bytes")) << recorded;

  std::ofstream(bin.path() / "fail") << "";
  base::Result<void> refused = updater->download_and_install(**release, {});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.ends_with(": broken")) << refused.error().message;
}

// The application set up the way the process entry does it, on the fake shell and engine.
class UpdatesTest : public ::testing::Test {
 protected:
  UpdatesTest() : env_("GLIMMERBOX_DATA_DIR", data_.path().string()) {
    // The port is free until the application starts its engine there, as on a user's machine.
    world_.silent_until_started_ = true;
    install_path_ = data_.path() / "glimmerbox.AppImage";
    std::ofstream(install_path_) << "old release";
  }

  void store_settings(bool auto_update) {
    SettingsStore settings = SettingsStore::defaults();
    settings.recording.port = world_.port();
    settings.auto_update = auto_update;
    auto store = get_store();
    ASSERT_TRUE(store);
    (*store)->set("settings", settings.to_json());
    (*store)->set("onboarding", Json{{"isCompleted", true}});  // the full tray menu, with the update item
  }

  std::unique_ptr<DesktopApp> make_app(bool source_build) {
    DesktopAppOptions options;
    options.engine.starter = world_.starter();
    options.engine.port_bind_attempts = 1;
    options.engine.after_kill_pause = 0ms;
    options.file_logging = false;
    options.calendar_publishers = false;
    options.register_desktop_entries = false;
    options.health_loop = false;
    options.tray = &tray_;
    options.tray_menu_period = 1h;
    auto icons = std::make_shared<MemoryAssetSource>();
    icons->add("icons/tray-update.png", "image/png", "update picture");
    options.icons = icons;
    options.decode_image = [this](std::string_view bytes) -> base::Result<RgbaImage> {
      std::lock_guard lock(mutex_);
      loaded_.emplace_back(bytes);
      return RgbaImage{.width = 1, .height = 1, .pixels = {0, 0, 0, 255}};
    };
    options.notify = [this](const std::string& title, const std::string& body) -> base::Result<void> {
      std::lock_guard lock(mutex_);
      notices_.push_back(title + ": " + body);
      return {};
    };
    options.updates.source_build = source_build;
    options.updates.endpoint = feed_.check_template();
    options.updates.public_key = feed_.public_key();
    options.updates.rollback_base_url = feed_.base_url();
    // Releases here come as an AppImage that replaces install_path_ (a deb would go to dpkg).
    options.updates.package_form = "appimage";
    options.updates.install_path = install_path_;
    options.updates.restart_delay = 0ms;
    return std::make_unique<DesktopApp>(shell_, runtime_, dispatcher_, std::move(options));
  }

  // Records every update event's payload by name.
  void listen_to_updates() {
    for (const char* name : {"update-downloading", "update-download-progress", "update-available",
                             "update-restarting", "update-failed"}) {
      shell_.listen(name, [this, name](const std::string& payload) {
        std::lock_guard lock(mutex_);
        events_.emplace_back(name, Json::parse(payload));
      });
    }
  }
  std::vector<std::pair<std::string, Json>> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  bool saw(const std::string& name) {
    for (const auto& [event, payload] : events()) {
      if (event == name) return true;
    }
    return false;
  }
  std::optional<TrayMenuItem> update_item() {
    shell_.run_pending();
    for (const TrayMenuItem& item : tray_.menu) {
      if (item.id == "update_now") return item;
    }
    return std::nullopt;
  }
  void wait_for_engine(std::unique_ptr<DesktopApp>& app) {
    ASSERT_TRUE(updated_within([&] { return app->engine().running_port() && !app->engine().start_in_progress(); }));
  }

  test::TempDir data_;
  test::ScopedEnv env_;
  std::filesystem::path install_path_;
  fakes::UpdateFeed feed_;
  base::Runtime runtime_;
  fakes::FakeShell shell_;
  fakes::FakeTray tray_{"brindlewood_main"};
  CommandDispatcher dispatcher_{shell_, runtime_};
  fakes::FakeEngineWorld world_;
  std::mutex mutex_;
  std::vector<std::pair<std::string, Json>> events_;
  std::vector<std::string> notices_;
  std::vector<std::string> loaded_;  // the bytes of each picture decoded
};

TEST_F(UpdatesTest, APrebuiltBuildInstallsASignedReleaseAndRestartsIntoIt) {
  GLIMMERBOX_REQUIRE_TOOL("minisign");
  ASSERT_EQ(feed_.error(), "");
  std::string package(300 * 1024, 'p');
  feed_.offer("9.0.0", package, /*tampered=*/false, "the notes");
  feed_.set_latest("9.0.0");
  store_settings(/*auto_update=*/true);
  listen_to_updates();
  auto app = make_app(/*source_build=*/false);
  ASSERT_TRUE(app->setup());

  ASSERT_TRUE(updated_within([&] { return app->requested_restart().has_value(); })) << "no restart was asked for";
  EXPECT_EQ(*app->requested_restart(), install_path_);
  EXPECT_EQ(read_file(install_path_), package);
  EXPECT_TRUE(tray_quit_requested());
  EXPECT_EQ(std::filesystem::status(install_path_).permissions() & std::filesystem::perms::owner_exec,
            std::filesystem::perms::owner_exec);

  const auto seen = events();
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(seen.front(), (std::pair<std::string, Json>("update-downloading",
                                                        Json{{"version", "9.0.0"}, {"body", "the notes"},
                                                             {"stage", "downloading"}})));
  // Progress in steps of at least 5 points up to 100, with the announced length.
  std::vector<int> percents;
  for (const auto& [name, payload] : seen) {
    if (name != "update-download-progress") continue;
    EXPECT_EQ(payload["total"], package.size());
    percents.push_back(payload["percent"].get<int>());
  }
  ASSERT_FALSE(percents.empty());
  EXPECT_EQ(percents.back(), 100);
  // 100 is always reported; before it, every step is at least 5 points.
  for (std::size_t i = 1; i + 1 < percents.size(); ++i) EXPECT_GE(percents[i] - percents[i - 1], 5) << i;
  EXPECT_EQ(seen[seen.size() - 2], (std::pair<std::string, Json>("update-available",
                                                                  Json{{"version", "9.0.0"}, {"body", "the notes"}})));
  EXPECT_EQ(seen.back(), (std::pair<std::string, Json>("update-restarting", Json{{"version", "9.0.0"}, {"delay_secs", 30}})));
  ASSERT_TRUE(updated_within([&] {
    std::lock_guard lock(mutex_);
    return !notices_.empty();
  }));
  EXPECT_EQ(notices_[0], "glimmerbox updating: v9.0.0 downloaded \u2014 restarting now");
  EXPECT_EQ(update_item()->label, "Restart to update");
  shell_.run_pending();
  ASSERT_FALSE(tray_.icons.empty()) << "the tray shows the update icon";
  EXPECT_EQ(loaded_.back(), "update picture");
  EXPECT_EQ(feed_.checks(), 1) << "the periodic check waits its interval";
  app->shutdown();
}

TEST_F(UpdatesTest, WithAutoUpdateOffTheReleaseWaitsAndRecordingGoesOn) {
  GLIMMERBOX_REQUIRE_TOOL("minisign");
  ASSERT_EQ(feed_.error(), "");
  feed_.offer("9.0.0", "new release");
  store_settings(/*auto_update=*/false);
  listen_to_updates();
  auto app = make_app(/*source_build=*/false);
  ASSERT_TRUE(app->setup());
  wait_for_engine(app);
  ASSERT_TRUE(updated_within([&] { return feed_.checks() == 1; }));
  feed_.set_latest("9.0.0");
  tray_.click_item("update_now");
  // The tray's check asks whether to restart now; the user says later.
  ASSERT_TRUE(updated_within([&] {
    shell_.run_pending();
    return !shell_.confirmations().empty();
  }));
  EXPECT_EQ(shell_.confirmations()[0].title, "glimmerbox update");
  ASSERT_TRUE(shell_.answer_confirmation(false));
  ASSERT_TRUE(updated_within([&] { return world_.events().size() == 3; }));
  EXPECT_EQ(world_.events(), (std::vector<std::string>{"start 1", "stop 1", "start 2"})) << "recording goes on";
  EXPECT_EQ(read_file(install_path_), "new release") << "installed for the next start";
  EXPECT_TRUE(saw("update-available"));
  EXPECT_FALSE(saw("update-restarting"));
  EXPECT_FALSE(app->requested_restart().has_value());
  ASSERT_TRUE(updated_within([&] {
    std::lock_guard lock(mutex_);
    return !notices_.empty();
  }));
  EXPECT_EQ(notices_[0], "glimmerbox update available: v9.0.0 is ready \u2014 open glimmerbox to update");
  EXPECT_EQ(update_item()->label, "Restart to update");
  app->shutdown();
}

TEST_F(UpdatesTest, ATamperedReleaseIsRefusedAndRecordingGoesOn) {
  GLIMMERBOX_REQUIRE_TOOL("minisign");
  ASSERT_EQ(feed_.error(), "");
  feed_.offer("9.0.0", "evil bytes", /*tampered=*/true);
  store_settings(/*auto_update=*/true);
  listen_to_updates();
  auto app = make_app(/*source_build=*/false);
  ASSERT_TRUE(app->setup());
  // Recording runs and the start-up check found nothing; then the user asks from the tray.
  wait_for_engine(app);
  ASSERT_TRUE(updated_within([&] { return feed_.checks() == 1; }));
  feed_.set_latest("9.0.0");
  tray_.click_item("update_now");
  ASSERT_TRUE(updated_within([&] { return saw("update-failed"); }));

  EXPECT_EQ(read_file(install_path_), "old release") << "nothing is installed";
  for (const auto& entry : std::filesystem::directory_iterator(data_.path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".glimmerbox-update-")) << "a download was left behind";
  }
  const auto failed = events().back();
  EXPECT_EQ(failed.first, "update-failed");
  EXPECT_EQ(failed.second["error"], "signature verification failed: the file does not match its signature");
  EXPECT_EQ(failed.second["recording_restarted"], true);
  ASSERT_TRUE(updated_within([&] { return world_.events().size() == 3; }));
  EXPECT_EQ(world_.events(), (std::vector<std::string>{"start 1", "stop 1", "start 2"}));
  EXPECT_TRUE(app->engine().running_port().has_value()) << "recording goes on";
  EXPECT_FALSE(saw("update-available"));
  EXPECT_FALSE(app->requested_restart().has_value());
  EXPECT_EQ(update_item()->label, "Check for updates");
  app->shutdown();
}

TEST_F(UpdatesTest, ASourceBuildNeverAsksAndItsTrayItemShowsTheDialog) {
  GLIMMERBOX_REQUIRE_TOOL("minisign");
  feed_.offer("9.0.0", "bytes");
  feed_.set_latest("9.0.0");
  store_settings(/*auto_update=*/true);
  auto app = make_app(/*source_build=*/true);
  ASSERT_TRUE(app->setup());
  const std::optional<TrayMenuItem> item = update_item();
  ASSERT_TRUE(item);
  EXPECT_EQ(item->label, "Auto-updates unavailable (source build)");
  EXPECT_TRUE(item->enabled);
  tray_.click_item("update_now");
  shell_.run_pending();
  ASSERT_EQ(shell_.confirmations().size(), 1u);
  EXPECT_EQ(shell_.confirmations()[0].title, "source build detected");
  EXPECT_EQ(shell_.confirmations()[0].message,
            "auto-updates are only available in the pre-built version.\n\nsource builds require manual updates from github.");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(feed_.checks(), 0) << "a source build never asks the update server";
  app->shutdown();
}

TEST_F(UpdatesTest, RollbackInstallsTheNamedReleaseOrSaysWhyNot) {
  GLIMMERBOX_REQUIRE_TOOL("minisign");
  ASSERT_EQ(feed_.error(), "");
  feed_.offer("0.0.5", "older release");
  feed_.offer("0.0.4", "bad", /*tampered=*/true);
  store_settings(/*auto_update=*/true);
  auto app = make_app(/*source_build=*/true);  // a rollback works in a source build too
  ASSERT_TRUE(app->setup());
  dispatcher_.install();
  wait_for_engine(app);

  struct Case {
    const char* version;
    const char* error;
  };
  const Case refused[] = {
      {"0.0.3", "rollback endpoint returned no update (version may not exist)"},
      {"../../stable", "invalid url: the version \"../../stable\" is not a plain version"},
      {"0.0.4", "failed to download/install v0.0.4: signature verification failed: the file does not match its signature"},
  };
  for (const Case& c : refused) {
    const CommandAnswer answer =
        shell_.invoke("home", "rollback_to_version", base::dump_json(Json{{"version", c.version}}), 20s);
    ASSERT_FALSE(answer) << c.version;
    EXPECT_EQ(answer.error(), c.error);
    EXPECT_EQ(read_file(install_path_), "old release");
  }
  // Each refusal gave recording back.
  EXPECT_EQ(world_.events().back(), "start 4");
  EXPECT_FALSE(app->requested_restart().has_value());

  EXPECT_EQ(shell_.invoke("home", "rollback_to_version", R"({"version":"0.0.5"})", 20s), CommandAnswer("null"));
  EXPECT_EQ(read_file(install_path_), "older release");
  EXPECT_EQ(app->requested_restart(), install_path_);
  app->shutdown();
}

}  // namespace
}  // namespace glimmerbox::app
