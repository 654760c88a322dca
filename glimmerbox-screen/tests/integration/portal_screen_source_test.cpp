// Screen frames of a Wayland session through the real screen-cast portal: a headless sway with
// xdg-desktop-portal-wlr and PipeWire, and a native Wayland terminal showing known words. The
// portal and its backend die and come back as on a desktop, and the cast follows them. A
// stand-in portal closes its sessions, as a desktop does when sharing is stopped there.

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "glimmerbox/base/file_replace.h"
#include "glimmerbox/base/process.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/screen/monitors.h"
#include "glimmerbox/screen/ocr.h"
#include "glimmerbox/screen/portal_screen_source.h"
#include "glimmerbox/screen/session_layer.h"
#include "glimmerbox/test/portal_stand_in.h"
#include "glimmerbox/test/require_tool.h"
#include "glimmerbox/test/scoped_env.h"
#include "glimmerbox/test/temp_dir.h"
#include "glimmerbox/test/wayland_session.h"
#include "glimmerbox/test/xvfb_display.h"

namespace glimmerbox::screen {
namespace {

using namespace std::chrono_literals;
using Listing = std::expected<std::vector<MonitorHandle>, MonitorListError>;

// What the screen-cast stand-in's test interface answers to `method`, as JSON.
nlohmann::json ask_stand_in(const test::DbusSessionBus& bus, const char* method) {
  base::ProcessOptions ask;
  ask.program = "gdbus";
  ask.args = {"call", "--session", "--dest", "org.freedesktop.portal.Desktop", "--object-path",
              "/org/freedesktop/portal/desktop", "--method", std::string("org.glimmerbox.test.ScreenCast.") + method};
  ask.env_changes = {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}};
  auto answer = base::run_process(ask, 10s);
  if (!answer || !answer->status.success()) return nullptr;
  // ('["", "token-1"]',)
  const std::size_t open = answer->out.find('[');
  const std::size_t end = answer->out.rfind(']');
  if (open == std::string::npos || end == std::string::npos) return nullptr;
  return nlohmann::json::parse(answer->out.substr(open, end - open + 1), nullptr, false);
}

class PortalScreenSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GLIMMERBOX_REQUIRE_TOOL("dbus-daemon", "gdbus", "sway", "swaymsg", "wtype", "pipewire", "wireplumber", "foot",
                            "/usr/libexec/xdg-desktop-portal-wlr", "/usr/libexec/xdg-desktop-portal");
    auto session = test::WaylandSession::start({.width = 1280, .height = 720});
    ASSERT_TRUE(session) << session.error().message;
    session_ = std::move(*session);
    // The terminal changes twice a second: the compositor sends frames when the screen changes.
    auto terminal = session_->spawn(
        {"foot", "--font=monospace:size=28", "sh", "-c",
         "echo Quarterly ledger reconciliation; while :; do printf '\\rtick %s' $(date +%N); sleep 0.5; done"});
    ASSERT_TRUE(terminal) << terminal.error().message;
    terminal_.emplace(std::move(*terminal));
    ASSERT_TRUE(session_->wait_for_focused_window("foot"));
  }

  std::shared_ptr<ScreenSource> make_source(const std::filesystem::path& token,
                                            std::chrono::milliseconds retry_after = 30s) {
    PortalScreenSourceOptions o;
    o.restore_token_file = token;
    o.bus_address = session_->bus_address();
    o.retry_after = retry_after;
    auto source = make_portal_screen_source(o);
    EXPECT_TRUE(source) << source.error().message;
    return source ? *source : nullptr;
  }

  // Lists until the screen is shared, at most `limit`; the last listing.
  Listing list_until_shared(const std::shared_ptr<ScreenSource>& source, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      Listing monitors = runtime_.block_on(try_list_monitors(source));
      if (monitors || std::chrono::steady_clock::now() >= until) return monitors;
      std::this_thread::sleep_for(250ms);
    }
  }

  test::TempDir data_;
  base::Runtime runtime_;
  std::unique_ptr<test::WaylandSession> session_;
  std::optional<base::Child> terminal_;
};

TEST_F(PortalScreenSourceTest, RecordsANativeWindowAsksOnceAndSaysARefusal) {
  const auto token = data_.path() / "screencast.token";
  {
    auto source = make_source(token);
    ASSERT_TRUE(source);
    auto monitors = runtime_.block_on(try_list_monitors(source));
    ASSERT_TRUE(monitors) << monitors.error().text();
    ASSERT_EQ(monitors->size(), 1u);
    EXPECT_EQ(monitor_stable_id(*monitors->front().data), "Display_1280x720_0,0");
    EXPECT_TRUE(monitors->front().data->is_primary);
    EXPECT_EQ(screen_access().state, ScreenAccess::kGranted);
    EXPECT_EQ(session_->times_asked(), 1);

    auto shot = runtime_.block_on(capture_monitor_image(source, monitors->front()));
    ASSERT_TRUE(shot) << shot.error().message;
    EXPECT_EQ(shot->image.width, 1280u);
    EXPECT_EQ(shot->image.height, 720u);
    auto ocr = make_tesseract_ocr_engine();
    ASSERT_TRUE(ocr) << ocr.error().message;
    auto text = (*ocr)->recognise(shot->image);
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_NE(text->text.find("reconciliation"), std::string::npos) << text->text;

    // The sampled copy the visual check takes is the same pixels, converted on the way.
    auto sample = runtime_.block_on(
        capture_monitor_sample(source, monitors->front(), [](std::uint32_t w, std::uint32_t h) {
          return std::pair{w / 8, h / 8};
        }));
    ASSERT_TRUE(sample) << sample.error().message;
    EXPECT_EQ(sample->image.width, 160u);
    EXPECT_EQ(sample->image.height, 90u);
    std::set<std::uint32_t> colours;
    for (std::size_t i = 0; i + 4 <= sample->image.pixels.size(); i += 4) {
      colours.insert(sample->image.pixels[i] | sample->image.pixels[i + 1] << 8 | sample->image.pixels[i + 2] << 16);
    }
    EXPECT_GT(colours.size(), 1u) << "the sampled copy is one flat colour";
  }
  EXPECT_FALSE(test::read_file(token).empty()) << "the portal's restore token was not kept";

  {
    // A restart: the kept permission restores the choice without asking the user.
    auto source = make_source(token);
    ASSERT_TRUE(source);
    auto monitors = runtime_.block_on(try_list_monitors(source));
    ASSERT_TRUE(monitors) << monitors.error().text();
    EXPECT_EQ(session_->times_asked(), 1);
    auto shot = runtime_.block_on(capture_monitor_image(source, monitors->front()));
    EXPECT_TRUE(shot) << shot.error().message;
  }

  {
    // Without a kept permission the user is asked, and refuses: said, and not asked again, also
    // well past the back-off after which a failed portal is asked again.
    session_->refuse(true);
    auto source = make_source(data_.path() / "none.token", 500ms);
    ASSERT_TRUE(source);
    auto refused = runtime_.block_on(try_list_monitors(source));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, MonitorListError::Kind::kPermissionDenied);
    EXPECT_NE(refused.error().text().find("refused"), std::string::npos) << refused.error().text();
    EXPECT_EQ(screen_access().state, ScreenAccess::kRefused);
    const int asked = session_->times_asked();
    EXPECT_EQ(asked, 2);
    for (int i = 0; i < 4; ++i) {
      std::this_thread::sleep_for(500ms);
      auto again = runtime_.block_on(try_list_monitors(source));
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().kind, MonitorListError::Kind::kPermissionDenied);
    }
    EXPECT_EQ(session_->times_asked(), asked);
  }
}

// A portal or its backend that goes away during a cast is noticed within seconds (the stream's
// node goes, or the portal leaves the bus), said, and asked again after the back-off once it is
// back, with the kept permission: the user is not asked again.
TEST_F(PortalScreenSourceTest, AGonePortalIsNoticedAndTheCastResumesWithoutAsking) {
  struct Case {
    const char* what;
    std::function<base::Result<void>(test::WaylandSession&)> stop;
    std::function<base::Result<void>(test::WaylandSession&)> start;  // null: the bus starts it on demand
    const char* said;
  };
  const Case cases[] = {
      {"the portal's backend", [](test::WaylandSession& s) { return s.stop_portal_backend(); },
       [](test::WaylandSession& s) { return s.start_portal_backend(); }, "stream"},
      {"the portal", [](test::WaylandSession& s) { return s.stop_portal(); }, nullptr, "left the session bus"},
  };
  constexpr auto kRetry = 3s;
  auto source = make_source(data_.path() / "screencast.token", kRetry);
  ASSERT_TRUE(source);
  ASSERT_TRUE(list_until_shared(source, 15s));
  ASSERT_EQ(session_->times_asked(), 1);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto stopped_it = c.stop(*session_);
    ASSERT_TRUE(stopped_it) << stopped_it.error().message;
    const auto stopped = std::chrono::steady_clock::now();
    while (screen_access().state == ScreenAccess::kGranted && std::chrono::steady_clock::now() - stopped < 10s) {
      std::this_thread::sleep_for(100ms);
    }
    const ScreenAccessState said = screen_access();
    ASSERT_EQ(said.state, ScreenAccess::kFailed) << "not noticed within 10 s";
    EXPECT_NE(said.message.find(c.said), std::string::npos) << said.message;
    EXPECT_NE(said.message.find("resumes by itself"), std::string::npos) << said.message;
    auto down = runtime_.block_on(try_list_monitors(source));
    ASSERT_FALSE(down);
    EXPECT_EQ(down.error().kind, MonitorListError::Kind::kOther) << down.error().text();

    // Down for longer than the back-off: attempts meanwhile fail without asking anyone.
    std::this_thread::sleep_for(kRetry + 1s);
    (void)runtime_.block_on(try_list_monitors(source));
    if (c.start) {
      auto started = c.start(*session_);
      ASSERT_TRUE(started) << started.error().message;
    }
    const auto back = std::chrono::steady_clock::now();
    auto monitors = list_until_shared(source, std::chrono::duration_cast<std::chrono::seconds>(kRetry) + 10s);
    ASSERT_TRUE(monitors) << monitors.error().text();
    EXPECT_LT(std::chrono::steady_clock::now() - back, kRetry + 10s);
    EXPECT_EQ(screen_access().state, ScreenAccess::kGranted);
    auto shot = runtime_.block_on(capture_monitor_image(source, monitors->front()));
    EXPECT_TRUE(shot) << shot.error().message;
    EXPECT_EQ(session_->times_asked(), 1) << "the user was asked again";
  }
}

// The portal spends a restore token on a start that then fails: the permission it named is
// put back, so the start after the backend is mended restores it without a dialog (a portal
// that only spent it would ask).
TEST_F(PortalScreenSourceTest, AStartWhoseBackendFailsKeepsThePermission) {
  const auto token = data_.path() / "screencast.token";
  ASSERT_TRUE(list_until_shared(make_source(token), 15s));
  ASSERT_EQ(session_->times_asked(), 1);
  const std::string kept = test::read_file(token);

  auto stopped = session_->stop_portal_backend();
  ASSERT_TRUE(stopped) << stopped.error().message;
  auto broken = session_->start_portal_backend(test::WaylandSession::BackendMode::kWithoutScreenCopy);
  ASSERT_TRUE(broken) << broken.error().message;
  auto source = make_source(token, 2s);
  auto failed = runtime_.block_on(try_list_monitors(source));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, MonitorListError::Kind::kOther) << failed.error().text();
  EXPECT_EQ(screen_access().state, ScreenAccess::kFailed);
  EXPECT_EQ(test::read_file(token), kept);
  // The broken backend may still show its chooser (on a loaded machine it can look for the
  // outputs before it has them); what counts is that the start after the mend asks no one.
  const int asked_before_mend = session_->times_asked();

  stopped = session_->stop_portal_backend();
  ASSERT_TRUE(stopped) << stopped.error().message;
  auto mended = session_->start_portal_backend();
  ASSERT_TRUE(mended) << mended.error().message;
  auto monitors = list_until_shared(source, 15s);
  ASSERT_TRUE(monitors) << monitors.error().text();
  EXPECT_EQ(session_->times_asked(), asked_before_mend) << "the failed start spent the kept permission";
}

// A session the desktop closes (the wlroots portal never does) ends the cast within seconds, is
// said, and is asked again after the back-off with the restore token its start handed out.
TEST(PortalClosedSession, ASessionTheDesktopClosesIsAskedAgainWithItsToken) {
  GLIMMERBOX_REQUIRE_TOOL("dbus-daemon", "gdbus", "/usr/bin/python3");
  auto bus = test::DbusSessionBus::start();
  ASSERT_TRUE(bus) << bus.error().message;
  auto portal = test::start_portal_stand_in("screencast_portal.py", **bus);
  ASSERT_TRUE(portal) << portal.error().message;

  test::TempDir data;
  PortalScreenSourceOptions options;
  options.restore_token_file = data.path() / "screencast.token";
  options.bus_address = (*bus)->address();
  options.retry_after = 1s;
  auto source = make_portal_screen_source(options);
  ASSERT_TRUE(source) << source.error().message;
  base::Runtime runtime;
  auto monitors = runtime.block_on(try_list_monitors(*source));
  ASSERT_TRUE(monitors) << monitors.error().text();
  EXPECT_EQ(monitors->front().id, 42u);

  ASSERT_TRUE((*bus)->run({"gdbus", "call", "--session", "--dest", "org.freedesktop.portal.Desktop", "--object-path",
                           "/org/freedesktop/portal/desktop", "--method",
                           "org.glimmerbox.test.ScreenCast.CloseSessions"}));
  const auto closed = std::chrono::steady_clock::now();
  while (screen_access().state == ScreenAccess::kGranted && std::chrono::steady_clock::now() - closed < 10s) {
    std::this_thread::sleep_for(100ms);
  }
  const ScreenAccessState said = screen_access();
  ASSERT_EQ(said.state, ScreenAccess::kFailed) << "a closed session was not noticed within 10 s";
  EXPECT_NE(said.message.find("closed the screen-sharing session"), std::string::npos) << said.message;

  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!runtime.block_on(try_list_monitors(*source)) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(250ms);
  }
  EXPECT_EQ(screen_access().state, ScreenAccess::kGranted);
  EXPECT_EQ(ask_stand_in(**bus, "TokensGiven"), nlohmann::json::parse(R"(["", "token-1"])"))
      << "the start after the closed session did not hand back the token of the last one";
  (void)portal->terminate(2s);
}

// A start whose backend fails, on a portal that removes the restored token's entry once more
// as it closes the failed session, after its answer (as a loaded machine's portal does): the
// entry is put back after that removal, so the kept token still names it, and the next start
// restores without asking.
TEST(PortalFailedStart, TheKeptPermissionOutlivesThePortalsLateRemoval) {
  GLIMMERBOX_REQUIRE_TOOL("dbus-daemon", "gdbus", "/usr/bin/python3");
  auto bus = test::DbusSessionBus::start();
  ASSERT_TRUE(bus) << bus.error().message;
  auto portal = test::start_portal_stand_in("screencast_portal.py", **bus,
                                            {"--fail-start", "--stored", "kept-token", "--late-removal", "0.5"});
  ASSERT_TRUE(portal) << portal.error().message;

  test::TempDir data;
  PortalScreenSourceOptions options;
  options.restore_token_file = data.path() / "screencast.token";
  ASSERT_TRUE(base::replace_file(options.restore_token_file, "kept-token\n", 0600));
  options.bus_address = (*bus)->address();
  auto source = make_portal_screen_source(options);
  ASSERT_TRUE(source) << source.error().message;
  base::Runtime runtime;
  auto monitors = runtime.block_on(try_list_monitors(*source));
  ASSERT_FALSE(monitors);
  EXPECT_EQ(screen_access().state, ScreenAccess::kFailed) << screen_access().message;
  EXPECT_EQ(ask_stand_in(**bus, "TokensGiven"), nlohmann::json::parse(R"(["kept-token"])"));
  // Past the portal's late removal.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(ask_stand_in(**bus, "StoredTokens"), nlohmann::json::parse(R"(["kept-token"])"))
      << "the failed start spent the kept permission";
  EXPECT_EQ(test::read_file(options.restore_token_file), "kept-token\n");
  (void)portal->terminate(2s);
}

}  // namespace
}  // namespace glimmerbox::screen
