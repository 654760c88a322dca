// Cost of the accessibility and input layers.
//
// Tree walk: a GTK window with a known number of labels on a private Xvfb and session bus, read
// through AT-SPI: the whole walk (walk_focused_window: foreground window, filters, tree read,
// text and records, hashes) against the bare tree read of the same window (the baseline, the
// part no implementation can avoid). Reported as ms per walk (mean, p50, p95, and the first,
// cold walk of the session) and elements per second.
//
// Idle cost: the four threads of UI-event capture on the same desktop while nothing happens,
// with the window focused and with no window on the screen (unmapped), as CPU % of one core
// per thread over 20 s (from the scheduler's per-thread run time).
//
// Input events: the listener's handling of one raw key press, click and movement with the
// fake-free InputProcessor (filters, text aggregation, the non-blocking send), against sending
// a ready-made UiEvent on the same channel (the baseline).
//
// The tree walk is skipped, with a message, when Xvfb, dbus-daemon or the test window program
// (built beside this benchmark, or named by GLIMMERBOX_A11Y_TEST_WINDOW) is missing.

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <optional>
#include <vector>

#include <benchmark/benchmark.h>

#include "support/test_window.h"
#include "glimmerbox/test/xvfb_display.h"
#include "glimmerbox/a11y/input_processor.h"
#include "glimmerbox/a11y/ui_event_capture.h"
#include "glimmerbox/a11y/tree_walker.h"

namespace {

using namespace glimmerbox;
using namespace std::chrono_literals;

constexpr int kExtraLabels = 300;

struct Desktop {
  std::unique_ptr<test::XvfbDisplay> xvfb;
  std::unique_ptr<test::DbusSessionBus> bus;
  std::optional<base::Child> window;
  std::unique_ptr<a11y::AccessibilityPlatform> platform;
  std::optional<a11y::WindowRef> target;
};
Desktop* g_desktop = nullptr;

using bench::test_window_program;

// Starts the session and focuses the window; a message and nullopt when something is missing.
std::unique_ptr<Desktop> start_desktop() {
  auto desktop = std::make_unique<Desktop>();
  const auto program = test_window_program();
  if (!std::filesystem::exists(program)) {
    std::printf("tree walk skipped: test window program not found at %s\n", program.c_str());
    return nullptr;
  }
  auto xvfb = test::XvfbDisplay::start({.width = 1920, .height = 1080});
  if (!xvfb) {
    std::printf("tree walk skipped: %s\n", xvfb.error().message.c_str());
    return nullptr;
  }
  desktop->xvfb = std::move(*xvfb);
  ::setenv("DISPLAY", desktop->xvfb->display().c_str(), 1);
  auto bus = test::DbusSessionBus::start();
  if (!bus) {
    std::printf("tree walk skipped: %s\n", bus.error().message.c_str());
    return nullptr;
  }
  desktop->bus = std::move(*bus);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", desktop->bus->address().c_str(), 1);

  base::ProcessOptions options;
  options.program = program.string();
  options.args = {"Ledger Bench Window", std::to_string(kExtraLabels)};
  options.env_changes = {{"NO_AT_BRIDGE", "0"}};
  options.stderr_mode = base::OutputMode::kDiscard;
  options.new_process_group = true;
  auto child = base::spawn_process(options);
  if (!child) {
    std::printf("tree walk skipped: %s\n", child.error().message.c_str());
    return nullptr;
  }
  desktop->window.emplace(std::move(*child));
  auto ready = desktop->window->read_line(base::ChildStream::kStdout, base::deadline_after(30s));
  if (!ready || !*ready) {
    std::printf("tree walk skipped: the test window did not start\n");
    return nullptr;
  }
  if (!desktop->xvfb->run({"sh", "-c", "xdotool windowfocus --sync $(xdotool search --sync --name 'Ledger Bench Window' | head -n1)"})) {
    std::printf("tree walk skipped: could not focus the window\n");
    return nullptr;
  }
  desktop->platform = a11y::make_atspi_platform();
  if (auto connected = desktop->platform->connect(); !connected) {
    std::printf("tree walk skipped: %s\n", connected.error().message.c_str());
    return nullptr;
  }
  desktop->target = desktop->platform->foreground_window();
  if (!desktop->target) {
    std::printf("tree walk skipped: no focused window\n");
    return nullptr;
  }
  return desktop;
}

using Ms = std::chrono::duration<double, std::milli>;
double g_first_walk_ms = 0;

// p50 and p95 of the iteration times, as counters.
void report_percentiles(benchmark::State& state, std::vector<double> ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) {
    return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * static_cast<double>(ms.size())))];
  };
  state.counters["p50_ms"] = at(0.50);
  state.counters["p95_ms"] = at(0.95);
}

// The first walk of the session, before any cache is warm.
void first_walk() {
  if (!g_desktop) return;
  a11y::TreeWalkerConfig config;
  config.walk_budget = std::chrono::seconds(10);
  a11y::TreeWalker walker(*g_desktop->platform, config);
  const auto start = std::chrono::steady_clock::now();
  auto result = walker.walk_focused_window();
  g_first_walk_ms = Ms(std::chrono::steady_clock::now() - start).count();
  if (std::holds_alternative<a11y::TreeWalkFound>(result)) std::printf("first (cold) walk: %.1f ms\n", g_first_walk_ms);
}

void BM_TreeWalk(benchmark::State& state) {
  if (!g_desktop) {
    state.SkipWithError("no desktop session");
    return;
  }
  a11y::TreeWalkerConfig config;
  config.walk_budget = 10s;
  std::size_t nodes = 0;
  std::vector<double> times;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    a11y::TreeWalker walker(*g_desktop->platform, config);
    auto result = walker.walk_focused_window();
    times.push_back(Ms(std::chrono::steady_clock::now() - start).count());
    auto* found = std::get_if<a11y::TreeWalkFound>(&result);
    if (!found) {
      state.SkipWithError("walk found no tree");
      return;
    }
    nodes += found->snapshot.node_count;
    benchmark::DoNotOptimize(found->snapshot.text.data());
  }
  state.counters["nodes_per_walk"] = static_cast<double>(nodes) / static_cast<double>(state.iterations());
  state.counters["nodes_per_s"] = benchmark::Counter(static_cast<double>(nodes), benchmark::Counter::kIsRate);
  state.counters["first_walk_ms"] = g_first_walk_ms;
  report_percentiles(state, std::move(times));
}
BENCHMARK(BM_TreeWalk)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// Baseline: reading the same tree without turning it into text and records.
void BM_TreeReadOnly(benchmark::State& state) {
  if (!g_desktop) {
    state.SkipWithError("no desktop session");
    return;
  }
  std::size_t nodes = 0;
  std::vector<double> times;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto tree = g_desktop->platform->read_element_tree(*g_desktop->target, 5000);
    times.push_back(Ms(std::chrono::steady_clock::now() - start).count());
    if (!tree) {
      state.SkipWithError("no tree");
      return;
    }
    nodes += a11y::count_nodes(*tree);
  }
  state.counters["nodes_per_s"] = benchmark::Counter(static_cast<double>(nodes), benchmark::Counter::kIsRate);
  report_percentiles(state, std::move(times));
}
BENCHMARK(BM_TreeReadOnly)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// Run time in ns of each thread of this process, by thread name.
std::map<std::string, double> thread_run_ns() {
  std::map<std::string, double> out;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::ifstream schedstat(task.path() / "schedstat");
    std::string name;
    double ns = 0;
    if (std::getline(comm, name) && (schedstat >> ns)) out[name] += ns;
  }
  return out;
}

void BM_CaptureIdle(benchmark::State& state) {
  if (!g_desktop) {
    state.SkipWithError("no desktop session");
    return;
  }
  const bool empty_screen = state.range(0) == 1;
  const std::string unmap = empty_screen ? "windowunmap" : "windowmap";
  (void)g_desktop->xvfb->run(
      {"sh", "-c", "xdotool " + unmap + " --sync $(xdotool search --name 'Ledger Bench Window' | head -n1)"});
  if (!empty_screen) {
    (void)g_desktop->xvfb->run(
        {"sh", "-c", "xdotool windowfocus --sync $(xdotool search --name 'Ledger Bench Window' | head -n1)"});
  }
  auto capture = a11y::start_ui_event_capture(a11y::UiCaptureConfig{}, screen::ActivityFeed::create(),
                                              a11y::make_default_ui_platforms());
  if (!capture) {
    state.SkipWithError("capture did not start");
    return;
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));  // set-up and the first tree
  constexpr auto kWindow = std::chrono::seconds(20);
  for (auto _ : state) {
    const auto before = thread_run_ns();
    std::this_thread::sleep_for(kWindow);
    const auto after = thread_run_ns();
    double total = 0;
    for (const auto& [name, ns] : after) {
      if (name.rfind("ui-", 0) != 0) continue;
      const double percent = (ns - (before.count(name) ? before.at(name) : 0)) / 1e9 /
                             std::chrono::duration<double>(kWindow).count() * 100;
      state.counters[name + "_cpu_pct"] = percent;
      total += percent;
    }
    state.counters["ui_threads_cpu_pct"] = total;
  }
  capture->request_stop();
  capture->join();
  if (empty_screen) {
    (void)g_desktop->xvfb->run(
        {"sh", "-c", "xdotool windowmap --sync $(xdotool search --name 'Ledger Bench Window' | head -n1)"});
  }
}
BENCHMARK(BM_CaptureIdle)
    ->ArgName("empty_screen")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

struct InputFixture {
  std::shared_ptr<a11y::CaptureSharedState> shared = std::make_shared<a11y::CaptureSharedState>();
  std::optional<base::Receiver<a11y::UiEvent>> rx;
  std::optional<a11y::InputProcessor> processor;
  a11y::InputProcessor::Clock::time_point now = a11y::InputProcessor::Clock::now();

  InputFixture() {
    shared->app_name = "editor";
    shared->window_title = "notes.txt";
    a11y::ElementContext field;
    field.role = "Edit";
    shared->focused = a11y::FocusedElement{field, false};
    auto [tx, rx_] = base::make_channel<a11y::UiEvent>(1 << 20);
    rx.emplace(std::move(rx_));
    processor.emplace(a11y::UiCaptureConfig{}, shared, std::move(tx), screen::ActivityFeed::create(), now,
                      [] { return std::optional<std::string>("clip"); });
  }
  void drain() {
    while (auto e = rx->try_recv()) {
      if (!*e) break;
    }
  }
};

// Letters typed in words: the common case, with a text event per word after the pause.
void BM_InputKeyPress(benchmark::State& state) {
  InputFixture f;
  std::int64_t n = 0;
  for (auto _ : state) {
    f.processor->on_input(a11y::RawKeyDown{static_cast<std::uint16_t>('A' + n % 26), 0, false}, f.now);
    if (++n % 8 == 0) {
      f.now += 400ms;
      f.processor->tick(f.now);
      f.drain();
    }
  }
  state.SetItemsProcessed(n);
}
BENCHMARK(BM_InputKeyPress);

void BM_InputClick(benchmark::State& state) {
  InputFixture f;
  std::int64_t n = 0;
  for (auto _ : state) {
    f.processor->on_input(a11y::RawButtonDown{static_cast<std::int32_t>(n % 1000), 10, 0, 0}, f.now);
    if (++n % 1024 == 0) {
      f.drain();
      std::lock_guard lock(f.shared->mutex);
      f.shared->pending_clicks.clear();
    }
  }
  state.SetItemsProcessed(n);
}
BENCHMARK(BM_InputClick);

void BM_InputMotion(benchmark::State& state) {
  InputFixture f;
  std::int64_t n = 0;
  for (auto _ : state) {
    f.processor->on_input(a11y::RawMotion{static_cast<std::int32_t>((n * 7) % 1920), 500}, f.now);
    if (++n % 1024 == 0) f.drain();
  }
  state.SetItemsProcessed(n);
}
BENCHMARK(BM_InputMotion);

// Baseline: only the send of a finished event on the same channel.
void BM_InputBaselineSend(benchmark::State& state) {
  auto [tx, rx] = base::make_channel<a11y::UiEvent>(1 << 20);
  std::int64_t n = 0;
  for (auto _ : state) {
    a11y::UiEvent event;
    event.data = a11y::UiClick{static_cast<std::int32_t>(n), 10, 0, 1, 0};
    event.app_name = "editor";
    event.window_title = "notes.txt";
    event.timestamp = base::now_utc();
    (void)tx.try_send(std::move(event));
    if (++n % 1024 == 0) {
      while (auto e = rx.try_recv()) {
        if (!*e) break;
      }
    }
  }
  state.SetItemsProcessed(n);
}
BENCHMARK(BM_InputBaselineSend);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  auto desktop = start_desktop();
  g_desktop = desktop.get();
  first_walk();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_desktop = nullptr;
  return 0;
}
