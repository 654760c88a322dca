// The screen capture pipeline end to end on a private Xvfb with two 1920x1080 monitors and a
// text-heavy GTK window (300 labels) read through AT-SPI on a private session bus. The real
// input capture and UI recorder turn xdotool clicks (every 250 ms) and typing bursts into
// triggers for 60 s; then the desktop stays idle. The vision manager runs one capture task per
// monitor on a database in a temporary folder.
//
// Prints: frames stored per trigger kind, the share of stored frames that needed OCR, mean ms
// per stage (screenshot, tree walk, OCR, JPEG, write), CPU % of one core while active and
// while idle (the whole process, and the capture side alone: runtime and blocking-pool
// threads), the capture loops' turns per second while idle, the stored frames whose tree was
// shared from another monitor's walk, resident memory, and p50/p95 from an xdotool click to its
// stored frame for frames stored from the accessibility tree.
//
//   bench_capture_pipeline_bench [--active-secs 60] [--idle-secs 300]
//
// Needs Xvfb, dbus-daemon, xdotool and the GTK test window (built with the a11y component);
// prints a message and exits 0 when one is missing.

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "support/test_window.h"
#include "glimmerbox/test/temp_dir.h"
#include "glimmerbox/test/xvfb_display.h"
#include "glimmerbox/a11y/ui_event_capture.h"
#include "glimmerbox/a11y/ui_recorder.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/db/database_manager.h"
#include "glimmerbox/engine/capture/vision_manager.h"

namespace {

using namespace glimmerbox;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kLabels = 300;
constexpr const char* kTitle = "Capture Bench Window";

using bench::test_window_program;

// CPU seconds (user + system) of this process's threads, total and for the capture side (the
// runtime's workers and blocking pool).
struct CpuSample {
  double total = 0;
  double capture = 0;
};
CpuSample cpu_now() {
  CpuSample s;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(entry.path() / "stat");
    std::string line;
    std::getline(in, line);
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string name = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    std::vector<std::string> fields;
    while (rest >> field) fields.push_back(field);
    if (fields.size() < 13) continue;
    // Fields after the name: state is [0]; utime and stime are the 14th and 15th of the line.
    const double secs = (std::stod(fields[11]) + std::stod(fields[12])) / tick;
    s.total += secs;
    if (name.rfind("glimmerbox-", 0) == 0) s.capture += secs;
  }
  return s;
}

long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

double ms(std::chrono::nanoseconds d) { return std::chrono::duration<double, std::milli>(d).count(); }

bool run(const test::XvfbDisplay& xvfb, std::vector<std::string> command) {
  return xvfb.run(std::move(command)).has_value();
}

struct Observed {
  std::mutex mutex;
  std::map<std::string, int> stored_by_trigger;
  std::map<std::string, int> skipped_by_trigger;
  int debounced = 0;
  int errors = 0;
  int stored = 0;
  int ocr = 0;
  int walks_shared = 0;
  std::chrono::nanoseconds screenshot{0}, walk{0}, ocr_time{0}, jpeg{0}, write{0};
  // Per monitor, the time of each click decision (stored, skipped or debounced) in order, and
  // whether it was stored from the tree.
  std::map<std::uint32_t, std::vector<std::pair<Clock::time_point, bool>>> click_outcomes;
};

}  // namespace

int main(int argc, char** argv) {
  int active_secs = 60;
  int idle_secs = 300;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--active-secs") == 0) active_secs = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--idle-secs") == 0) idle_secs = std::atoi(argv[i + 1]);
  }
  base::LogConfig log_config;
  log_config.filter = "warn";
  (void)base::init_logging(log_config);

  const auto program = test_window_program();
  if (!std::filesystem::exists(program)) {
    std::printf("capture pipeline skipped: test window program not found at %s\n", program.c_str());
    return 0;
  }
  test::XvfbOptions xvfb_options;
  xvfb_options.width = 3840;
  xvfb_options.height = 1080;
  xvfb_options.monitors = {{"LEFT", 0, 0, 1920, 1080, true}, {"RIGHT", 1920, 0, 1920, 1080, false}};
  auto xvfb = test::XvfbDisplay::start(xvfb_options);
  if (!xvfb) {
    std::printf("capture pipeline skipped: %s\n", xvfb.error().message.c_str());
    return 0;
  }
  ::setenv("DISPLAY", (*xvfb)->display().c_str(), 1);
  auto bus = test::DbusSessionBus::start();
  if (!bus) {
    std::printf("capture pipeline skipped: %s\n", bus.error().message.c_str());
    return 0;
  }
  ::setenv("DBUS_SESSION_BUS_ADDRESS", (*bus)->address().c_str(), 1);
  ::unsetenv("NO_AT_BRIDGE");

  base::ProcessOptions window_options;
  window_options.program = program.string();
  window_options.args = {kTitle, std::to_string(kLabels)};
  window_options.env_changes = {{"NO_AT_BRIDGE", "0"}, {"GTK_A11Y", "atspi"}};
  window_options.stderr_mode = base::OutputMode::kDiscard;
  window_options.new_process_group = true;
  auto window = base::spawn_process(window_options);
  if (!window) {
    std::printf("capture pipeline skipped: %s\n", window.error().message.c_str());
    return 0;
  }
  auto ready = window->read_line(base::ChildStream::kStdout, base::deadline_after(30s));
  if (!ready || !*ready) {
    std::printf("capture pipeline skipped: the test window did not start\n");
    return 0;
  }
  const std::string focus = std::string("xdotool windowfocus --sync $(xdotool search --sync --name '") + kTitle +
                            "' | head -n1)";
  if (!run(**xvfb, {"sh", "-c", focus})) {
    std::printf("capture pipeline skipped: could not focus the window\n");
    return 0;
  }

  test::TempDir dir("gb-capture-bench");
  base::Runtime runtime;
  auto db = runtime.block_on(db::DatabaseManager::create((dir.path() / "db.sqlite").string()));
  if (!db) {
    std::printf("capture pipeline failed: %s\n", db.error().message.c_str());
    return 1;
  }
  auto platform = engine::capture::make_default_capture_platform((*xvfb)->display());
  if (!platform) {
    std::printf("capture pipeline skipped: %s\n", platform.error().message.c_str());
    return 0;
  }

  // The real input chain: the keyboard hook feeds the activity feed, the recorder sends triggers.
  base::BroadcastSender<screen::CaptureTrigger> triggers(engine::capture::kTriggerChannelCapacity);
  auto feed = screen::ActivityFeed::create();
  a11y::UiRecorderConfig recorder_config;
  recorder_config.enable_input_capture = true;
  auto capture = a11y::start_ui_event_capture(recorder_config.capture_config(), feed, a11y::make_default_ui_platforms());
  if (!capture) {
    std::printf("capture pipeline skipped: %s\n", capture.error().message.c_str());
    return 0;
  }
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto recorder = std::make_shared<a11y::UiRecorder>(
      a11y::UiRecorder::for_capture(std::move(*capture), recorder_config, *db, triggers, stop));
  auto recorder_task = runtime.spawn([](std::shared_ptr<a11y::UiRecorder> r) -> base::Task<void> { co_await r->run(); }(recorder));

  Observed seen;
  engine::capture::VisionManagerOptions options;
  options.data_dir = dir.path().string();
  options.activity_feed = feed;
  options.trigger_sender = triggers;
  options.observer = [&seen](std::uint32_t monitor, const engine::capture::CaptureEvent& e) {
    using Kind = engine::capture::CaptureEvent::Kind;
    std::lock_guard lock(seen.mutex);
    const std::string name(e.trigger.name());
    if (e.kind == Kind::kStored) {
      ++seen.stored_by_trigger[name];
      ++seen.stored;
      seen.screenshot += e.timings.screenshot;
      seen.walk += e.timings.tree_walk;
      seen.jpeg += e.timings.paired.snapshot;
      seen.write += e.timings.paired.write;
      if (e.timings.tree_walk_shared) ++seen.walks_shared;
      if (e.timings.paired.ocr_ran) {
        ++seen.ocr;
        seen.ocr_time += e.timings.paired.ocr;
      }
    } else if (e.kind == Kind::kSkipped) {
      ++seen.skipped_by_trigger[name];
    } else if (e.kind == Kind::kDebounced) {
      ++seen.debounced;
    } else {
      ++seen.errors;
    }
    if (e.trigger.kind() == screen::CaptureTrigger::Kind::kClick) {
      const bool from_tree = e.kind == Kind::kStored && e.result && e.result->text_source == "accessibility";
      seen.click_outcomes[monitor].emplace_back(Clock::now(), from_tree);
    }
  };
  auto turns = std::make_shared<std::atomic<std::uint64_t>>(0);
  options.loop_turns = turns;
  auto manager = engine::capture::VisionManager::create(options, *db, runtime, *platform);
  base::BroadcastSender<int> shutdown(1);
  auto vision_task = runtime.spawn([](base::BroadcastReceiver<int> shutdown,
                                      std::shared_ptr<engine::capture::VisionManager> m) -> base::Task<void> {
    co_await engine::capture::run_vision_manager_task(std::move(shutdown), std::move(m));
  }(shutdown.subscribe(), manager));
  std::this_thread::sleep_for(2s);  // start-up captures
  std::printf("monitors recorded: %zu\n", manager->recording_monitors().size());

  // Active phase: clicks every 250 ms on the window's entry, a typing burst every 5 s.
  std::vector<Clock::time_point> clicks;
  const CpuSample cpu_active_start = cpu_now();
  const auto active_start = Clock::now();
  std::atomic<bool> active{true};
  std::thread typist([&] {
    int burst = 0;
    while (active.load()) {
      std::this_thread::sleep_for(5s);
      if (!active.load()) break;
      (void)run(**xvfb, {"xdotool", "type", "--delay", "60", "ledger entry " + std::to_string(++burst) + " reconciled "});
    }
  });
  (void)run(**xvfb, {"sh", "-c",
                     std::string("xdotool mousemove --window $(xdotool search --name '") + kTitle + "' | head -n1) 80 45"});
  auto next = Clock::now();
  while (Clock::now() - active_start < std::chrono::seconds(active_secs)) {
    clicks.push_back(Clock::now());
    (void)run(**xvfb, {"xdotool", "click", "1"});
    next += 250ms;
    std::this_thread::sleep_until(next);
  }
  active = false;
  typist.join();
  const auto active_wall = std::chrono::duration<double>(Clock::now() - active_start).count();
  const CpuSample cpu_active_end = cpu_now();

  // Idle phase.
  std::this_thread::sleep_for(5s);  // let the last triggers drain
  const CpuSample cpu_idle_start = cpu_now();
  const std::uint64_t turns_idle_start = turns->load();
  const auto idle_start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(idle_secs));
  const auto idle_wall = std::chrono::duration<double>(Clock::now() - idle_start).count();
  const CpuSample cpu_idle_end = cpu_now();
  const std::uint64_t turns_idle = turns->load() - turns_idle_start;
  const long rss = rss_kib();

  shutdown.send(0);
  (void)vision_task.join_blocking(base::deadline_after(10s));
  recorder->stopper()();
  (void)recorder_task.join_blocking(base::deadline_after(10s));

  std::lock_guard lock(seen.mutex);
  std::printf("active phase: %d s, %zu clicks, typing bursts every 5 s; idle phase: %d s\n", active_secs,
              clicks.size(), idle_secs);
  for (const auto& [name, n] : seen.stored_by_trigger) std::printf("frames stored (%s): %d\n", name.c_str(), n);
  for (const auto& [name, n] : seen.skipped_by_trigger) std::printf("captures skipped (%s): %d\n", name.c_str(), n);
  std::printf("triggers debounced: %d\ncapture errors: %d\n", seen.debounced, seen.errors);
  const double stored = std::max(1, seen.stored);
  std::printf("frames stored: %d\nshare needing OCR: %.1f %%\n", seen.stored, 100.0 * seen.ocr / stored);
  std::printf("ms per stored frame: screenshot %.1f, tree walk %.1f, JPEG %.1f, write %.1f; OCR %.1f per OCR run\n",
              ms(seen.screenshot) / stored, ms(seen.walk) / stored, ms(seen.jpeg) / stored, ms(seen.write) / stored,
              seen.ocr ? ms(seen.ocr_time) / seen.ocr : 0.0);
  std::printf("CPU active: %.1f %% of one core (capture side %.1f %%)\n",
              100.0 * (cpu_active_end.total - cpu_active_start.total) / active_wall,
              100.0 * (cpu_active_end.capture - cpu_active_start.capture) / active_wall);
  std::printf("CPU idle: %.2f %% of one core (capture side %.2f %%)\n",
              100.0 * (cpu_idle_end.total - cpu_idle_start.total) / idle_wall,
              100.0 * (cpu_idle_end.capture - cpu_idle_start.capture) / idle_wall);
  std::printf("capture loop turns while idle: %.2f per second (all monitors)\n", static_cast<double>(turns_idle) / idle_wall);
  std::printf("stored frames whose tree came from another monitor's walk: %d\n", seen.walks_shared);
  std::printf("resident memory: %.1f MiB\n", static_cast<double>(rss) / 1024.0);

  // Each click reaches every monitor's loop as click triggers (the recorder sends one for the
  // click and one once its element is resolved). When every one of them is decided in order,
  // the n-th click decision of a monitor belongs to click n / triggers-per-click; when triggers
  // that arrived during a capture were coalesced (the newest click wins), the counts do not
  // divide and a decision is matched to the latest click before it.
  std::vector<double> latencies;
  std::size_t matched_monitors = 0;
  for (const auto& [monitor, outcomes] : seen.click_outcomes) {
    const std::size_t per_click = clicks.empty() ? 0 : outcomes.size() / clicks.size();
    const bool exact = per_click > 0 && outcomes.size() == per_click * clicks.size();
    matched_monitors += exact ? 1 : 0;
    if (!exact) {
      std::printf("monitor %u: %zu click decisions for %zu clicks (matched to the latest click)\n", monitor,
                  outcomes.size(), clicks.size());
    }
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
      if (!outcomes[i].second) continue;
      Clock::time_point click{};
      if (exact) {
        click = clicks[i / per_click];
      } else {
        auto it = std::upper_bound(clicks.begin(), clicks.end(), outcomes[i].first);
        if (it == clicks.begin()) continue;
        click = *std::prev(it);
      }
      latencies.push_back(ms(outcomes[i].first - click));
    }
  }
  std::printf("click to stored (tree frames: %zu, monitors matched exactly: %zu): p50 %.0f ms, p95 %.0f ms\n",
              latencies.size(), matched_monitors, percentile(latencies, 0.5), percentile(latencies, 0.95));
  return 0;
}
