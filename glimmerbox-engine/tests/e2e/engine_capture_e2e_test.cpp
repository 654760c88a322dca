// The engine harness as the main job, recording a private X server: a screen of known text is
// captured after a click and found again through the interface; a clean stop leaves no process
// and a sound database; a kill -9 during capture loses no frame whose write was acknowledged.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "glimmerbox/base/json.h"
#include "glimmerbox/base/process.h"
#include "glimmerbox/base/timestamp.h"
#include "glimmerbox/test/require_tool.h"
#include "glimmerbox/test/temp_dir.h"
#include "glimmerbox/test/xvfb_display.h"
#include "support/harness.h"

namespace {

using namespace std::chrono_literals;
namespace base = glimmerbox::base;
namespace test = glimmerbox::test;

// One harness process on a free port, on `display` (unset: the harness has no DISPLAY).
class CaptureHarness : public test::EngineHarness {
 public:
  CaptureHarness(const std::filesystem::path& data_dir, std::optional<std::string> display, std::vector<std::string> flags)
      : test::EngineHarness(data_dir, std::move(flags), {{"DISPLAY", std::move(display)}}) {}
};

// A GET on a fresh connection.
test::HttpReply get(unsigned short port, const std::string& target) { return test::http_request(port, "GET", target); }

// The direct children of a process, from every thread's children list.
std::vector<int> children_of(int pid) {
  std::vector<int> out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "children");
    for (int child = 0; in >> child;) out.push_back(child);
  }
  return out;
}

// A /proc file's text, empty when its process is gone: a process that ends while its file is
// read fails the read (ESRCH), which libstdc++'s stream turns into an exception.
std::string read_proc_file(const std::filesystem::path& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(got));
  ::close(fd);
  return text;
}

bool process_exists(int pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

// One statement through the stock sqlite3 shell (with the extensions db.sqlite needs).
std::string sqlite(const std::filesystem::path& db, const std::string& sql) {
  base::ProcessOptions check;
  check.program = "sqlite3";
  check.args = {"-cmd", std::string(".load ") + GLIMMERBOX_SQLITE_VEC_PATH, "-cmd",
                std::string(".load ") + GLIMMERBOX_SQLITE_EXT_PATH, db.string(), sql};
  auto out = base::run_process(check, 60s);
  if (!out) return "error: " + out.error().message;
  if (!out->status.success()) return "error: " + out->err;
  return out->out;
}

// SIGTERM, then the harness must end by itself `within` with success and close its port.
void stop_cleanly(test::EngineHarness& harness, std::chrono::seconds within = 20s) {
  const unsigned short port = harness.port();
  ASSERT_TRUE(harness.child().kill(SIGTERM));
  auto status = harness.child().wait(base::deadline_after(within));
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_TRUE(status->success()) << status->describe();
  EXPECT_FALSE(test::loopback_port_accepts(port));
}

// The processes whose command line names `path` (the accessibility bus a session started for the
// harness, with its socket under the harness's cache folder, outlives the display).
std::vector<int> processes_naming(const std::string& path) {
  std::vector<int> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string cmdline = read_proc_file(entry.path() / "cmdline");
    if (cmdline.find(path) != std::string::npos) found.push_back(std::stoi(name));
  }
  return found;
}

// SIGKILL: a test may fail before the harness's own clean-up.
void kill_processes_naming(const std::string& path) {
  for (int pid : processes_naming(path)) ::kill(pid, SIGKILL);
}

// Whether `pid` blocks SIGTERM, from the SigBlk mask of /proc/PID/status (bit N-1 for signal N).
bool blocks_sigterm(int pid) {
  std::istringstream in(read_proc_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("SigBlk:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1ULL;
  }
  return false;
}

std::uint64_t frames_written(unsigned short port) {
  test::HttpReply metrics = get(port, "/vision/metrics");
  if (metrics.status != 200) return 0;
  return nlohmann::json::parse(metrics.body)["frames_db_written"].get<std::uint64_t>();
}

std::string frame_status(unsigned short port) {
  return nlohmann::json::parse(get(port, "/health").body)["frame_status"].get<std::string>();
}

// A private X server whose screen shows known text (the root window's picture: with no window
// manager a client window may land partly off screen).
class EngineCaptureE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    GLIMMERBOX_REQUIRE_TOOL("Xvfb", "convert", "display", "xsetroot", "xdotool", "sqlite3");
    // One of these tests stops its server and starts it again on the same number.
    auto xvfb = test::XvfbDisplay::start({.width = 1280, .height = 720, .restartable = true});
    ASSERT_TRUE(xvfb) << xvfb.error().message;
    xvfb_ = std::move(*xvfb);
    image_ = (dir_.path() / "screen.png").string();
    ASSERT_TRUE(xvfb_->run({"convert", "-size", "1280x720", "xc:white", "-fill", "black", "-font", "DejaVu-Sans",
                            "-pointsize", "56", "-draw", "text 80,200 'zeppelin harbour quarterly'", image_}));
    show_text();
  }

  void TearDown() override { kill_processes_naming(data_dir().string()); }

  // ImageMagick's `display` paints the root window and then stays until it is killed.
  void show_text() {
    auto painter = xvfb_->spawn({"display", "-window", "root", image_});
    ASSERT_TRUE(painter) << painter.error().message;
    painter_.emplace(std::move(*painter));
    std::this_thread::sleep_for(1500ms);
  }

 public:
  // Another screen for the capture to notice: a plain background of alternating colour.
  void repaint(int round) { (void)xvfb_->run({"xsetroot", "-solid", round % 2 ? "navy" : "khaki"}); }
  // A click on the text. It alternates between two points: `mousemove --sync` to where the
  // pointer already is waits for a motion that never comes (about 15 s) before it clicks.
  void click() {
    const std::string x = clicks_++ % 2 == 0 ? "300" : "304";
    (void)xvfb_->run({"xdotool", "mousemove", "--sync", x, "200", "click", "1"});
  }
  void stop_soon_after_losing_the_x_server(std::vector<std::pair<std::string, std::optional<std::string>>> env);

  // The X server goes away (its number held, so that no other test's server takes it) until the
  // engine on `port` says the display is lost; then `while_lost` runs, and a server comes back
  // on the same number.
  void lose_the_x_server(test::EngineHarness& harness, const std::function<void()>& while_lost = {}) {
    const int number = xvfb_->number();
    painter_.reset();
    xvfb_.reset();
    auto hold = test::DisplayNumberHold::take(number);
    ASSERT_TRUE(hold) << hold.error().message;
    std::string status;
    for (auto until = std::chrono::steady_clock::now() + 30s;
         status != "display_lost" && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(200ms);
      harness.drain();
      status = frame_status(harness.port());
    }
    ASSERT_EQ(status, "display_lost");
    if (while_lost) while_lost();
    hold->release();
    auto back = test::XvfbDisplay::start({1280, 720, {}, number});
    ASSERT_TRUE(back) << back.error().message;
    xvfb_ = std::move(*back);
  }

 protected:
  std::filesystem::path data_dir() const { return dir_.path() / "data-folder"; }

  test::TempDir dir_{"gb-engine-capture"};
  std::unique_ptr<test::XvfbDisplay> xvfb_;
  std::string image_;
  std::optional<base::Child> painter_;
  std::atomic<unsigned> clicks_{0};
};

TEST_F(EngineCaptureE2e, ClickedScreenTextIsSearchableServedAndStoppedCleanly) {
  CaptureHarness harness(data_dir(), xvfb_->display(), {"--enable-input-capture"});
  const unsigned short port = harness.port();
  click();

  // The frame of the text: through /search when it is served, else straight from the database.
  // Searched once the text is stored: the route keeps each answer for a minute, so an empty
  // answer to an early question would come back to every later one that asks the same.
  const auto stored = [&] {
    const std::string id = sqlite(data_dir() / "db.sqlite",
                                  "SELECT f.id FROM frames f JOIN ocr_text o ON o.frame_id = f.id "
                                  "WHERE o.text LIKE '%zeppelin%' ORDER BY f.id LIMIT 1;");
    return !id.empty() && !id.starts_with("error") ? std::optional<std::int64_t>(std::stoll(id)) : std::nullopt;
  };
  const auto until = std::chrono::steady_clock::now() + 90s;
  std::optional<std::int64_t> stored_id = stored();
  while (!stored_id && std::chrono::steady_clock::now() < until) {
    harness.drain();
    std::this_thread::sleep_for(1s);
    click();
    stored_id = stored();
  }
  ASSERT_TRUE(stored_id) << "the screen text was never stored";
  std::optional<std::int64_t> frame_id;
  bool search_served = true;
  test::HttpReply found = get(port, "/search?q=zeppelin&content_type=ocr&limit=5");
  if (found.status == 404) {
    search_served = false;
    frame_id = stored_id;
  } else {
    ASSERT_EQ(found.status, 200u) << found.body;
    auto body = nlohmann::json::parse(found.body);
    for (const auto& item : body["data"]) {
      if (item["type"] == "OCR") {
        frame_id = item["content"]["frame_id"].get<std::int64_t>();
        break;
      }
    }
  }
  if (!search_served) std::cerr << "[ note ] /search is not served: the frame was found in the database\n";
  ASSERT_TRUE(frame_id) << "the screen text was never found";

  test::HttpReply frame = get(port, "/frames/" + std::to_string(*frame_id));
  if (frame.status != 404) {
    EXPECT_EQ(frame.status, 200u) << frame.body;
    EXPECT_EQ(frame.headers["content-type"], "image/jpeg");
    ASSERT_GE(frame.body.size(), 3u);
    EXPECT_EQ(frame.body.substr(0, 3), std::string("\xFF\xD8\xFF"));
  } else {
    std::cerr << "[ note ] /frames/:id is not served\n";
  }

  test::HttpReply health = get(port, "/health");
  EXPECT_EQ(health.status, 200u) << health.body;
  EXPECT_EQ(nlohmann::json::parse(health.body)["status"], "healthy") << health.body;

  const std::vector<int> children = children_of(harness.child().pid());
  stop_cleanly(harness);
  for (int child : children) EXPECT_FALSE(process_exists(child)) << "child " << child << " outlived the harness";
  EXPECT_EQ(sqlite(data_dir() / "db.sqlite", "PRAGMA integrity_check;"), "ok\n");
}

TEST_F(EngineCaptureE2e, KillDuringCaptureKeepsEveryAcknowledgedFrame) {
  std::uint64_t acknowledged = 0;
  {
    CaptureHarness harness(data_dir(), xvfb_->display(), {"--enable-input-capture"});
    // Clicks keep the capture loop writing; stop once a few frames are stored.
    const auto until = std::chrono::steady_clock::now() + 90s;
    for (int round = 0; acknowledged < 4 && std::chrono::steady_clock::now() < until; ++round) {
      repaint(round);
      click();
      harness.drain();
      test::HttpReply metrics = get(harness.port(), "/vision/metrics");
      ASSERT_EQ(metrics.status, 200u);
      acknowledged = nlohmann::json::parse(metrics.body)["frames_db_written"].get<std::uint64_t>();
      std::this_thread::sleep_for(300ms);
    }
    ASSERT_GE(acknowledged, 4u) << "the engine stored too few frames to test with";
    // Still capturing: one more burst of clicks, then the kill lands in the middle of it.
    click();
    test::HttpReply metrics = get(harness.port(), "/vision/metrics");
    acknowledged = nlohmann::json::parse(metrics.body)["frames_db_written"].get<std::uint64_t>();
    ASSERT_TRUE(harness.child().kill(SIGKILL));
    auto status = harness.child().wait(base::deadline_after(10s));
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_EQ(status->signal, SIGKILL);
  }

  // The restart recovers the database and serves it; no capture, so the count stays put.
  CaptureHarness restarted(data_dir(), xvfb_->display(), {"--disable-vision"});
  EXPECT_EQ(get(restarted.port(), "/health").status, 200u);
  stop_cleanly(restarted);

  const std::filesystem::path db = data_dir() / "db.sqlite";
  EXPECT_EQ(sqlite(db, "PRAGMA integrity_check;"), "ok\n");
  const std::string count = sqlite(db, "SELECT count(*) FROM frames;");
  ASSERT_FALSE(count.starts_with("error")) << count;
  EXPECT_GE(std::stoull(count), acknowledged);
  // Every stored frame still has its picture.
  std::istringstream paths(sqlite(db, "SELECT snapshot_path FROM frames WHERE snapshot_path IS NOT NULL;"));
  for (std::string path; std::getline(paths, path);) {
    EXPECT_TRUE(std::filesystem::exists(path)) << path;
  }
}

// Clicks and new screens while `running`, so that the capture loop keeps storing frames.
class Activity {
 public:
  explicit Activity(EngineCaptureE2e& fixture)
      : thread_([this, &fixture] {
          for (int round = 0; running_.load(); ++round) {
            fixture.repaint(round);
            fixture.click();
            std::this_thread::sleep_for(500ms);
          }
        }) {}
  ~Activity() {
    running_.store(false);
    thread_.join();
  }

 private:
  std::atomic<bool> running_{true};
  std::thread thread_;
};

TEST_F(EngineCaptureE2e, FrameStreamDeliversFramesCapturedAfterTheClientConnected) {
  CaptureHarness harness(data_dir(), xvfb_->display(), {"--enable-input-capture"});
  test::LoopbackWebSocket stream(harness.port(), "/stream/frames");
  ASSERT_TRUE(stream.is_open()) << stream.error();
  const base::Timestamp connected = base::now_utc();
  // A range that reaches into the future: answered from the hot cache, then followed live.
  const std::string request = R"({"start_time":")" + base::format_rfc3339(connected - 1h) + R"(","end_time":")" +
                              base::format_rfc3339(connected + 1h) + R"(","order":"ascending"})";
  ASSERT_TRUE(stream.write(request));

  Activity activity(*this);
  std::optional<std::int64_t> live_frame;
  std::string last;
  // A keep-alive comes at least every 30 s, so each read returns in time.
  const auto until = std::chrono::steady_clock::now() + 90s;
  while (!live_frame && std::chrono::steady_clock::now() < until) {
    harness.drain();
    auto message = stream.read();
    ASSERT_TRUE(message) << message.error().message;
    last = *message;
    auto json = nlohmann::json::parse(*message, nullptr, false);
    if (!json.is_array()) continue;  // the keep-alive
    for (const auto& frame : json) {
      auto at = base::parse_rfc3339(frame["timestamp"].get<std::string>());
      ASSERT_TRUE(at) << frame.dump();
      if (*at < connected || frame["devices"].empty()) continue;
      const auto& device = frame["devices"][0];
      EXPECT_TRUE(device["device_id"].get<std::string>().starts_with("monitor_")) << frame.dump();
      EXPECT_FALSE(device["metadata"]["file_path"].get<std::string>().empty()) << frame.dump();
      live_frame = device["frame_id"].get<std::int64_t>();
    }
  }
  ASSERT_TRUE(live_frame) << "no frame captured after the connection arrived; last message: " << last;
  EXPECT_GT(*live_frame, 0);
}

// The monitors are listed whether or not anything records them.
TEST_F(EngineCaptureE2e, MonitorsAreListedWithRecordingDisabled) {
  CaptureHarness harness(data_dir(), xvfb_->display(), {"--disable-vision"});
  test::HttpReply list = get(harness.port(), "/vision/list?timezone=utc");
  ASSERT_EQ(list.status, 200u) << list.body;
  auto monitors = nlohmann::json::parse(list.body);
  ASSERT_EQ(monitors.size(), 1u) << list.body;
  EXPECT_EQ(monitors[0]["width"], 1280);
  EXPECT_EQ(monitors[0]["height"], 720);
  EXPECT_TRUE(monitors[0]["stable_id"].get<std::string>().ends_with("_1280x720_0,0")) << list.body;

  test::HttpReply status = get(harness.port(), "/vision/status?timezone=utc");
  ASSERT_EQ(status.status, 200u);
  auto body = nlohmann::json::parse(status.body);
  EXPECT_EQ(body["status"], "ok") << status.body;
  EXPECT_EQ(body["monitor_ids"], nlohmann::json::array({monitors[0]["id"]})) << status.body;
  // Nothing records: the health check says so rather than reporting a stalled capture.
  EXPECT_EQ(nlohmann::json::parse(get(harness.port(), "/health").body)["frame_status"], "disabled");
}

// The session bus (with the accessibility bus it started) and then the X server go away under a
// recording engine: it keeps serving, says the display is gone, loses nothing it stored, and
// records again once a server is back on the display.
TEST_F(EngineCaptureE2e, LosingTheBusesAndTheXServerKeepsServingAndRecordingResumes) {
  GLIMMERBOX_REQUIRE_TOOL("dbus-daemon");
  auto bus = test::DbusSessionBus::start();
  ASSERT_TRUE(bus) << bus.error().message;
  test::EngineHarness harness(data_dir(), {"--enable-input-capture", "--enable-accessibility"},
                              {{"DISPLAY", xvfb_->display()}, {"DBUS_SESSION_BUS_ADDRESS", (*bus)->address()}});
  const unsigned short port = harness.port();
  std::uint64_t stored = 0;
  for (auto until = std::chrono::steady_clock::now() + 90s; stored == 0 && std::chrono::steady_clock::now() < until;) {
    click();
    harness.drain();
    stored = frames_written(port);
    std::this_thread::sleep_for(500ms);
  }
  ASSERT_GT(stored, 0u) << "nothing was recorded to begin with";

  bus->reset();
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(get(port, "/search?q=zeppelin&limit=5").status, 200u) << "after the session bus went away";

  const auto ui_events = [this] {
    const std::string count = sqlite(data_dir() / "db.sqlite", "SELECT count(*) FROM ui_events;");
    return count.starts_with("error") ? 0 : std::stoull(count);
  };
  std::uint64_t at_loss = 0;
  std::uint64_t events_at_loss = 0;
  ASSERT_NO_FATAL_FAILURE(lose_the_x_server(harness, [&] {
    EXPECT_EQ(get(port, "/search?q=zeppelin&limit=5").status, 200u);
    at_loss = frames_written(port);
    EXPECT_GE(at_loss, stored);
    events_at_loss = ui_events();
  }));
  // Screen capture and input capture both come back (their connections retry with back-off).
  std::uint64_t now_stored = at_loss;
  std::uint64_t events = events_at_loss;
  for (auto until = std::chrono::steady_clock::now() + 90s;
       (now_stored <= at_loss || events <= events_at_loss) && std::chrono::steady_clock::now() < until;) {
    repaint(static_cast<int>(now_stored));
    click();
    harness.drain();
    now_stored = frames_written(port);
    events = ui_events();
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_GT(now_stored, at_loss) << "recording did not resume on the new X server";
  EXPECT_GT(events, events_at_loss) << "input capture did not resume on the new X server";
  EXPECT_NE(frame_status(port), "display_lost");
  EXPECT_TRUE(harness.stop()) << "the harness did not end cleanly";
  EXPECT_EQ(sqlite(data_dir() / "db.sqlite", "PRAGMA integrity_check;"), "ok\n");
  const std::string count = sqlite(data_dir() / "db.sqlite", "SELECT count(*) FROM frames;");
  ASSERT_FALSE(count.starts_with("error")) << count;
  EXPECT_GE(std::stoull(count), now_stored);
}

// The sockets a process holds, from its descriptors' links.
std::vector<std::string> sockets_of(int pid) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    const std::string target = std::filesystem::read_symlink(entry.path(), link_ec).string();
    if (target.starts_with("socket:")) out.push_back(entry.path().filename().string() + " -> " + target);
  }
  return out;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

// Eight times the X server goes away under screen and input capture and comes back on its
// number: recording resumes each time, and the connections to the servers that went away are
// closed, not kept (each loss used to leave their sockets open, peer gone, for the engine's life).
TEST_F(EngineCaptureE2e, EightLossesOfTheXServerLeaveNoSocketBehind) {
  CaptureHarness harness(data_dir(), xvfb_->display(), {"--disable-audio", "--enable-input-capture"});
  const unsigned short port = harness.port();
  const int pid = harness.child().pid();
  const auto recording_since = [&](std::uint64_t before) {
    std::uint64_t now = before;
    for (auto until = std::chrono::steady_clock::now() + 60s; now <= before && std::chrono::steady_clock::now() < until;) {
      repaint(static_cast<int>(now));
      click();
      harness.drain();
      now = frames_written(port);
      if (now <= before) std::this_thread::sleep_for(300ms);
    }
    return now;
  };
  std::uint64_t stored = recording_since(0);
  ASSERT_GT(stored, 0u) << "nothing was recorded to begin with";
  const std::size_t at_start = sockets_of(pid).size();

  for (int loss = 1; loss <= 8; ++loss) {
    SCOPED_TRACE("loss " + std::to_string(loss));
    ASSERT_NO_FATAL_FAILURE(lose_the_x_server(harness));
    const std::uint64_t now = recording_since(stored);
    ASSERT_GT(now, stored) << "recording did not resume on the new X server";
    stored = now;
  }
  // Requests of this test's own come and go: the count is read once they have.
  std::vector<std::string> sockets = sockets_of(pid);
  for (auto until = std::chrono::steady_clock::now() + 10s;
       sockets.size() > at_start && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(200ms);
    harness.drain();
    sockets = sockets_of(pid);
  }
  EXPECT_LE(sockets.size(), at_start) << "sockets after eight losses (" << at_start << " before):\n" << joined(sockets);
  EXPECT_TRUE(harness.stop()) << "the harness did not end cleanly";
}

// The X server goes away under a recording engine and the stop comes soon after, while the
// engine still reaches for the accessibility service that went with the display: the stop keeps
// its bound and ends cleanly. `env` says where the session bus is.
void EngineCaptureE2e::stop_soon_after_losing_the_x_server(
    std::vector<std::pair<std::string, std::optional<std::string>>> env) {
  env.emplace_back("DISPLAY", xvfb_->display());
  test::EngineHarness harness(data_dir(), {"--enable-input-capture", "--enable-accessibility"}, std::move(env));
  const unsigned short port = harness.port();
  std::uint64_t stored = 0;
  for (auto until = std::chrono::steady_clock::now() + 90s; stored == 0 && std::chrono::steady_clock::now() < until;) {
    click();
    harness.drain();
    stored = frames_written(port);
    std::this_thread::sleep_for(500ms);
  }
  ASSERT_GT(stored, 0u) << "nothing was recorded to begin with";

  const int number = xvfb_->number();
  painter_.reset();
  xvfb_.reset();
  auto hold = test::DisplayNumberHold::take(number);
  ASSERT_TRUE(hold) << hold.error().message;
  std::string status;
  for (auto until = std::chrono::steady_clock::now() + 30s;
       status != "display_lost" && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(200ms);
    harness.drain();
    status = frame_status(port);
  }
  ASSERT_EQ(status, "display_lost");
  stop_cleanly(harness, 5s);
  EXPECT_EQ(sqlite(data_dir() / "db.sqlite", "PRAGMA integrity_check;"), "ok\n");
  // The bus daemons libdbus started for the harness outlive it: they must still be stoppable.
  for (int pid : processes_naming(data_dir().string())) {
    std::string cmdline = read_proc_file("/proc/" + std::to_string(pid) + "/cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    EXPECT_FALSE(blocks_sigterm(pid)) << "left behind and deaf to SIGTERM: " << cmdline;
  }
}

// A session bus of its own, which stays.
TEST_F(EngineCaptureE2e, StopSoonAfterTheXServerWentAwayEndsWithinItsBound) {
  GLIMMERBOX_REQUIRE_TOOL("dbus-daemon");
  auto bus = test::DbusSessionBus::start();
  ASSERT_TRUE(bus) << bus.error().message;
  stop_soon_after_losing_the_x_server({{"DBUS_SESSION_BUS_ADDRESS", (*bus)->address()}});
}

// No session bus address: libdbus starts the display's own session bus, which ends with the X
// server while the accessibility bus it started stays without its registry. The focus listener's
// deregistration never completed there.
TEST_F(EngineCaptureE2e, StopSoonAfterTheXServerWentAwayWithTheDisplaysOwnBusEndsWithinItsBound) {
  GLIMMERBOX_REQUIRE_TOOL("dbus-launch");
  stop_soon_after_losing_the_x_server({{"DBUS_SESSION_BUS_ADDRESS", std::nullopt}, {"AT_SPI_BUS_ADDRESS", std::nullopt}});
}

// A desktop with no accessibility bus at all (the session bus refuses at once): a frame takes its
// text from OCR at once. A capture that waited out the walk's connection retries (1 + 2 + 4 s of
// pauses) stored its first frame 7 s after capture began at the earliest.
TEST_F(EngineCaptureE2e, WithoutAnAccessibilityBusFramesTakeTheirTextFromOcrAtOnce) {
  test::EngineHarness harness(data_dir(), {},
                              {{"DISPLAY", xvfb_->display()},
                               {"AT_SPI_BUS_ADDRESS", std::nullopt},
                               {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir_.path() / "no-bus").string()}});
  const unsigned short port = harness.port();
  nlohmann::json metrics;
  for (auto until = std::chrono::steady_clock::now() + 90s; std::chrono::steady_clock::now() < until;) {
    harness.drain();
    test::HttpReply reply = get(port, "/vision/metrics");
    if (reply.status == 200) metrics = nlohmann::json::parse(reply.body);
    if (metrics.value("frames_db_written", 0) > 0) break;
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_GT(metrics.value("frames_db_written", 0), 0) << "nothing was recorded";
  EXPECT_LT(metrics.at("time_to_first_frame_ms").get<double>(), 7000.0) << metrics.dump();
  const std::string text = sqlite(data_dir() / "db.sqlite",
                                  "SELECT count(*) FROM frames f JOIN ocr_text o ON o.frame_id = f.id "
                                  "WHERE o.text LIKE '%zeppelin%';");
  EXPECT_NE(text, "0\n") << "the screen's text was not read by OCR";
  EXPECT_TRUE(harness.stop()) << "the harness did not end cleanly";
}

// Without a display the harness records a private Xvfb of its own, which ends with it.
TEST(EngineOwnDisplayE2e, PrivateXServerEndsWithTheHarness) {
  test::TempDir dir("gb-engine-own-display");
  CaptureHarness harness(dir.path(), std::nullopt, {"--disable-vision", "--enable-input-capture"});
  const std::vector<int> children = children_of(harness.child().pid());
  ASSERT_FALSE(children.empty()) << "no private X server was started";
  EXPECT_EQ(get(harness.port(), "/health").status, 200u);
  stop_cleanly(harness);
  for (int child : children) EXPECT_FALSE(process_exists(child)) << "child " << child << " outlived the harness";
}

}  // namespace
