// The chat assistant's start and relay over the project's fake agent run with bun:
//   - start: ChatStart to PiInfo (readiness signal included), 20 starts, median and max;
//   - relay: 10,000 stdout lines of about 1 KB from 4 sessions at once, latency from the
//     fake writing a line (its monotonic clock, in the line) to the event sink receiving it,
//     p50/p95, and lines per second;
//   - baseline: the same fake's output read from a bare pipe by a plain read loop, 4 at once,
//     also in two rounds of which the second is the figure;
//   - the same relay through the application's emit_app_event (ShellEventSink) to the main
//     thread of a headless shell, and, as its baseline, through the per-event hand-over it
//     replaced (one main-thread job per event, each payload re-serialised);
// Run pinned to two cores for the figures of record: taskset -c 0,1 build/bench/bench_agent_chat_bench

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_shell.h"
#include "glimmerbox/app/agent_commands.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/base/process.h"
#include "glimmerbox/core/agents/chat_sessions.h"
#include "glimmerbox/core/agents/installer.h"
#include "glimmerbox/test/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace glimmerbox;
using Clock = std::chrono::steady_clock;

constexpr int kStarts = 20;
constexpr int kSessions = 4;
constexpr int kLinesPerSession = 2500;
constexpr int kLineBytes = 1024;

// The fake stamps each line with the wall clock (bun's hrtime counts from its own start), so
// arrivals are timed on the same clock.
std::int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Notes the arrival of every stamped pi_event: its arrival and sending times only, in memory
// reserved up front, so the sink adds no allocation or parsing to the path it measures.
class TimingSink : public core::agents::AppEventSink {
 public:
  struct Arrival {
    std::int64_t arrived_us;
    std::int64_t sent_us;
  };
  TimingSink() { arrivals_.reserve(4 * kSessions * kLinesPerSession); }

  base::Result<void> emit(std::string_view event, std::string payload) override {
    const std::int64_t at = now_us();
    if (event == "pi_event") note(payload, at);
    return {};
  }
  // One pi_event payload heard at `at`.
  void note(const std::string& payload, std::int64_t at) {
    std::lock_guard lock(mutex_);
    ++events_;
    const auto key = payload.find("\"sentAtUs\":");
    if (key != std::string::npos) arrivals_.push_back({at, std::strtoll(payload.c_str() + key + 11, nullptr, 10)});
  }
  std::vector<Arrival> take() {
    std::lock_guard lock(mutex_);
    std::vector<Arrival> out(arrivals_.begin(), arrivals_.end());
    arrivals_.clear();
    events_ = 0;
    return out;
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::size_t events_ = 0;
  std::vector<Arrival> arrivals_;
};

// The hand-over before batching, kept as this benchmark's baseline: every event its own job on
// the main thread, its payload re-serialised there.
class PerEventSink : public core::agents::AppEventSink {
 public:
  explicit PerEventSink(app::Shell& shell) : shell_(shell) {}
  base::Result<void> emit(std::string_view event, std::string payload) override {
    shell_.dispatch([this, name = std::string(event), payload = std::move(payload)] {
      const nlohmann::ordered_json value = nlohmann::ordered_json::parse(payload, nullptr, false);
      shell_.emit(name, value.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace));
    });
    return {};
  }

 private:
  app::Shell& shell_;
};

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

void report_latencies(const char* name, std::vector<double> latencies_us, std::int64_t first_sent, std::int64_t last_seen) {
  const double seconds = static_cast<double>(last_seen - first_sent) / 1e6;
  std::printf("%s_lines: %zu lines\n", name, latencies_us.size());
  std::printf("%s_p50: %.1f us\n", name, percentile(latencies_us, 0.50));
  std::printf("%s_p95: %.1f us\n", name, percentile(latencies_us, 0.95));
  std::printf("%s_rate: %.0f lines/s\n", name, static_cast<double>(latencies_us.size()) / seconds);
}

std::string fake_config() {
  return nlohmann::json{{"lines", kLinesPerSession}, {"lineBytes", kLineBytes}}.dump();
}

// The baseline: the fake started directly, stdout read by a plain loop. Like the relay, two
// rounds of one prompt each, written once every fake is ready for it (as the relay's four
// prompts go out together); `rounds[r]` gets round r's latencies and its first sending and last
// arrival times.
struct BareRound {
  std::vector<double> latencies;
  std::int64_t first_sent = INT64_MAX;
  std::int64_t last_seen = 0;
};

void bare_pipe_run(const core::agents::AgentPaths& paths, const fs::path& dir, std::barrier<>& all_ready,
                   std::array<BareRound, 2>& rounds) {
  base::ProcessOptions options;
  options.program = GLIMMERBOX_BUN;
  options.args = {paths.entry_script().string(), "--mode", "rpc"};
  options.working_dir = dir;
  options.stdin_mode = base::StdinMode::kPipe;
  options.new_process_group = true;
  auto child = base::spawn_process(options);
  if (!child) {
    all_ready.arrive_and_drop();
    return;
  }
  base::ChildPipes pipes = child->release_pipes();
  std::string pending;
  char buffer[8192];
  // The fake's first line says it is up.
  while (pending.find('\n') == std::string::npos) {
    const ssize_t n = ::read(pipes.stdout_fd.get(), buffer, sizeof buffer);
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
  }
  pending.erase(0, pending.find('\n') + 1);
  for (int round = 0; round < 2; ++round) {
    BareRound& out = rounds[round];
    all_ready.arrive_and_wait();
    const std::string prompt = "{\"type\":\"prompt\",\"id\":\"req_" + std::to_string(round) + "\",\"message\":\"go\"}\n";
    (void)base::write_without_sigpipe(pipes.stdin_fd.get(), prompt);
    int seen = 0;
    bool answered = false;  // the prompt's response line, after its output
    while (seen < kLinesPerSession || !answered) {
      std::size_t at;
      while ((at = pending.find('\n')) != std::string::npos) {
        const std::int64_t arrived = now_us();
        const std::string line = pending.substr(0, at);
        pending.erase(0, at + 1);
        const auto key = line.find("\"sentAtUs\":");
        if (key == std::string::npos) {
          if (line.find("\"response\"") != std::string::npos) answered = true;
          continue;
        }
        const std::int64_t sent = std::stoll(line.substr(key + 11));
        out.latencies.push_back(static_cast<double>(arrived - sent));
        out.first_sent = std::min(out.first_sent, sent);
        out.last_seen = std::max(out.last_seen, arrived);
        ++seen;
      }
      if (seen >= kLinesPerSession && answered) break;
      const ssize_t n = ::read(pipes.stdout_fd.get(), buffer, sizeof buffer);
      if (n <= 0) {
        all_ready.arrive_and_drop();
        (void)child->terminate(std::chrono::milliseconds(500));
        return;
      }
      pending.append(buffer, static_cast<std::size_t>(n));
    }
  }
  (void)child->terminate(std::chrono::milliseconds(500));
}

bool start_sessions(core::agents::PiChatManager& chat, const std::vector<fs::path>& projects, int first) {
  for (int i = first; i < kSessions; ++i) {
    core::agents::ChatStart start;
    start.session_id = i == 0 ? "chat" : "s" + std::to_string(i);
    start.project_dir = projects[static_cast<std::size_t>(i)].string();
    if (auto r = chat.start(start); !r) {
      std::fprintf(stderr, "start failed: %s\n", r.error().message.c_str());
      return false;
    }
  }
  return true;
}

// Two rounds of one prompt to each running session; the second, with every fake warm, is the
// figure of record. `sink` is where the arrivals are noted.
bool relay(core::agents::PiChatManager& chat, TimingSink& sink, const char* name) {
  for (int round = 0; round < 2; ++round) {
    std::vector<double> relay_us;
    std::int64_t first_sent = INT64_MAX;
    std::int64_t last_seen = 0;
    (void)sink.take();
    for (int i = 0; i < kSessions; ++i) {
      (void)chat.prompt(i == 0 ? "chat" : "s" + std::to_string(i), "go", {});
    }
    const auto until = Clock::now() + std::chrono::seconds(120);
    // Each session also relays its response line.
    while (sink.count() < static_cast<std::size_t>(kSessions * (kLinesPerSession + 1)) && Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (const auto& [arrived, sent] : sink.take()) {
      relay_us.push_back(static_cast<double>(arrived - sent));
      first_sent = std::min(first_sent, sent);
      last_seen = std::max(last_seen, arrived);
    }
    if (relay_us.empty()) return false;
    report_latencies(round == 0 ? (std::string(name) + "_cold").c_str() : name, relay_us, first_sent, last_seen);
  }
  return true;
}

}  // namespace

int main() {
  if (auto r = base::init_logging({.filter = "warn"}); !r) return 1;
  test::TempDir dir("gb-agent-bench");
  core::agents::AgentPaths paths;
  paths.data_dir = dir.path() / "data";
  paths.home = dir.path() / "home";
  paths.bun_candidates = {GLIMMERBOX_BUN};
  paths.install_env = {{"BUN_INSTALL_CACHE_DIR", (dir.path() / "bun-cache").string()}};
  fs::create_directories(*paths.home);

  base::ProcessOptions pack;
  pack.program = "npm";
  pack.args = {"pack", GLIMMERBOX_FAKE_AGENT_DIR, "--pack-destination", dir.path().string()};
  auto packed = base::run_process(pack, std::chrono::seconds(60));
  if (!packed || !packed->status.success()) {
    std::fprintf(stderr, "npm pack of the fake agent failed\n");
    return 1;
  }
  fs::path tarball;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    if (entry.path().extension() == ".tgz") tarball = entry.path();
  }
  if (auto r = core::agents::install_agent(paths, tarball.string()); !r) {
    std::fprintf(stderr, "install failed: %s\n", r.error().message.c_str());
    return 1;
  }
  std::vector<fs::path> projects;
  for (int i = 0; i < kSessions; ++i) {
    projects.push_back(dir.path() / ("project-" + std::to_string(i)));
    fs::create_directories(projects.back());
    std::ofstream(projects.back() / "fake-pi.json") << fake_config();
  }

  auto sink = std::make_shared<TimingSink>();
  auto install = std::make_shared<core::agents::InstallState>();
  install->mark_done();
  core::agents::PiChatManager chat(paths, sink, install, core::agents::no_chatgpt_sign_in());

  // Starts.
  std::vector<double> start_ms;
  for (int i = 0; i < kStarts; ++i) {
    (void)chat.stop("chat");
    core::agents::ChatStart start;
    start.project_dir = projects[0].string();
    const auto t0 = Clock::now();
    auto info = chat.start(start);
    const auto t1 = Clock::now();
    if (!info) {
      std::fprintf(stderr, "start failed: %s\n", info.error().message.c_str());
      return 1;
    }
    start_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  std::printf("start_median: %.1f ms\n", percentile(start_ms, 0.5));
  std::printf("start_max: %.1f ms\n", *std::max_element(start_ms.begin(), start_ms.end()));

  // Relay: four sessions at once, first to the runner's event sink, then through the
  // application's emit_app_event to the shell's main thread.
  if (!start_sessions(chat, projects, 1)) return 1;
  if (!relay(chat, *sink, "relay")) return 1;
  chat.stop_all();
  {
    // A headless shell whose main thread drains its queue; arrival is when the shell's
    // in-process listener hears the event there (a GTK main loop wakes on an eventfd; this
    // loop polls every 20 us, which the figure includes).
    auto heard = std::make_shared<TimingSink>();
    std::atomic<bool> draining{true};
    std::optional<app::fakes::FakeShell> shell;
    std::atomic<bool> built{false};
    std::thread main_thread([&] {
      shell.emplace();
      shell->listen("pi_event", [heard](const std::string& payload) { heard->note(payload, now_us()); });
      built = true;
      while (draining) {
        if (shell->run_pending() == 0) std::this_thread::sleep_for(std::chrono::microseconds(20));
      }
    });
    while (!built) std::this_thread::yield();
    auto shell_sink = std::make_shared<app::ShellEventSink>(*shell);
    bool ok = true;
    {
      core::agents::PiChatManager shell_chat(paths, shell_sink, install, core::agents::no_chatgpt_sign_in());
      if (!start_sessions(shell_chat, projects, 0)) return 1;
      ok = relay(shell_chat, *heard, "relay_shell");
      shell_chat.stop_all();
    }
    shell_sink->detach();
    if (ok) {
      // The same through the hand-over the sink replaced: one main-thread job per event, each
      // payload parsed and written out again before it goes to the shell.
      auto one_by_one = std::make_shared<PerEventSink>(*shell);
      core::agents::PiChatManager per_event_chat(paths, one_by_one, install, core::agents::no_chatgpt_sign_in());
      if (!start_sessions(per_event_chat, projects, 0)) return 1;
      ok = relay(per_event_chat, *heard, "relay_shell_per_event");
      per_event_chat.stop_all();
    }
    draining = false;
    main_thread.join();
    if (!ok) return 1;
  }

  // Baseline: the same output from bare pipes, a cold round and the warm one of record.
  std::vector<std::array<BareRound, 2>> bare(kSessions);
  std::vector<std::thread> readers;
  std::barrier all_ready(kSessions);
  for (int i = 0; i < kSessions; ++i) {
    readers.emplace_back([&, i] {
      bare_pipe_run(paths, projects[static_cast<std::size_t>(i)], all_ready, bare[static_cast<std::size_t>(i)]);
    });
  }
  for (auto& t : readers) t.join();
  for (int round = 0; round < 2; ++round) {
    std::vector<double> all;
    std::int64_t first = INT64_MAX, last = 0;
    for (const auto& b : bare) {
      all.insert(all.end(), b[round].latencies.begin(), b[round].latencies.end());
      first = std::min(first, b[round].first_sent);
      last = std::max(last, b[round].last_seen);
    }
    report_latencies(round == 0 ? "bare_pipe_cold" : "bare_pipe", all, first, last);
  }
  return 0;
}
