#include "glimmerbox/engine/media/frame_cuts.h"

#include <signal.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>

#include "glimmerbox/base/log.h"
#include "glimmerbox/engine/media/media_tool.h"

namespace glimmerbox::engine::media {

namespace {

auto frame_cuts_log() { return base::logger("glimmerbox_engine::video_utils"); }

struct RunningCut {
  base::ChildSignaller signaller;
  std::shared_ptr<BackgroundCut> background;  // null: a foreground cut
  bool counted = false;                       // among Registry::foreground
  bool held = false;                          // stopped with SIGSTOP, not yet continued
};

// Open until the first close: cuts made outside an engine (tools, tests) are never refused.
struct Registry {
  std::mutex mutex;
  std::condition_variable idle;
  bool open = true;                            // guarded by mutex
  std::uint64_t session = 0;                   // the newest start's; guarded by mutex
  std::uint64_t next_cut = 0;                  // guarded by mutex
  std::map<std::uint64_t, RunningCut> running;  // guarded by mutex
  // The running cuts someone waits for (foreground ones and promoted background ones); while
  // there is one, every other background cut is held. Guarded by mutex.
  std::size_t foreground = 0;
};
Registry& registry() {
  static Registry cuts;
  return cuts;
}

base::Error stopped_error() { return base::Error{base::ErrorCode::kCancelled, std::string(kCutsStoppedText)}; }

}  // namespace

// The registry's view of a BackgroundCut's fields. Every function is called with the registry's
// mutex held.
struct BackgroundCutAccess {
  static bool& promoted(BackgroundCut& cut) { return cut.promoted_; }
  static std::uint64_t& running_cut(BackgroundCut& cut) { return cut.running_cut_; }

  static bool wanted(const RunningCut& cut) { return !cut.background || cut.background->promoted_; }

  static void hold_background(Registry& r) {
    for (auto& [number, cut] : r.running) {
      if (wanted(cut) || cut.held) continue;
      // A child that already ended but is not yet reaped takes no signal; send() says so.
      cut.held = cut.signaller.send(SIGSTOP);
    }
  }

  static void let_go(RunningCut& cut) {
    if (!cut.held) return;
    (void)cut.signaller.send(SIGCONT);
    cut.held = false;
  }

  static void let_go_background(Registry& r) {
    for (auto& [number, cut] : r.running) let_go(cut);
  }

  // `cut` becomes one that someone waits for.
  static void count(Registry& r, RunningCut& cut) {
    if (cut.counted) return;
    cut.counted = true;
    let_go(cut);
    if (++r.foreground == 1) hold_background(r);
  }

  static void started(Registry& r, std::uint64_t number, RunningCut cut) {
    RunningCut& entry = r.running.emplace(number, std::move(cut)).first->second;
    if (entry.background) running_cut(*entry.background) = number;
    if (wanted(entry)) {
      count(r, entry);
    } else if (r.foreground > 0) {
      entry.held = entry.signaller.send(SIGSTOP);
    }
  }

  static void ended(Registry& r, std::uint64_t number) {
    auto it = r.running.find(number);
    if (it == r.running.end()) return;
    if (it->second.background) running_cut(*it->second.background) = 0;
    const bool counted = it->second.counted;
    r.running.erase(it);
    if (counted && --r.foreground == 0) let_go_background(r);
    if (r.running.empty()) r.idle.notify_all();
  }

  static void promote(Registry& r, BackgroundCut& background) {
    if (promoted(background)) return;
    promoted(background) = true;
    auto it = r.running.find(running_cut(background));
    if (running_cut(background) != 0 && it != r.running.end()) count(r, it->second);
  }
};

void BackgroundCut::promote() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  BackgroundCutAccess::promote(r, *this);
}

bool BackgroundCut::promoted() const {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return promoted_;
}

std::uint64_t open_frame_cuts() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.open = true;
  return ++r.session;
}

bool close_frame_cuts(std::uint64_t session, std::chrono::milliseconds wait) {
  Registry& r = registry();
  std::unique_lock lock(r.mutex);
  if (session != r.session) return false;
  r.open = false;
  if (!r.running.empty()) frame_cuts_log()->info("stopping {} frame cuts", r.running.size());
  // SIGKILL ends a held child as well.
  for (const auto& [number, cut] : r.running) (void)cut.signaller.send(SIGKILL);
  // A child gone from the list was reaped by its waiter: it writes nothing any more.
  if (!r.idle.wait_for(lock, wait, [&r] { return r.running.empty(); })) {
    frame_cuts_log()->warn("{} frame cuts still ending after the stop", r.running.size());
  }
  return true;
}

bool frame_cuts_open() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return r.open;
}

bool while_frame_cuts_open(const std::function<void()>& work) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (!r.open) return false;
  work();
  return true;
}

base::Task<base::Result<base::ProcessOutput>> run_frame_cut(std::string program, std::vector<std::string> args,
                                                            std::shared_ptr<BackgroundCut> background) {
  std::uint64_t number = 0;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    number = ++r.next_cut;
  }
  ToolStarter starter;
  // Started under the lock that the close takes, so that a cut is either refused or listed
  // before the close kills what is listed; and that a background cut started while a foreground
  // one runs is held before that one can end and let go of the others.
  starter.start = [number, background](const base::ProcessOptions& options) -> base::Result<base::Child> {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    if (!r.open) return std::unexpected(stopped_error());
    base::Result<base::Child> child = base::spawn_process(options);
    if (child) BackgroundCutAccess::started(r, number, RunningCut{child->signaller(), background});
    return child;
  };
  starter.ended = [number] {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    BackgroundCutAccess::ended(r, number);
  };
  auto running = run_media_tool(std::move(program), std::move(args), kMediaToolTimeout, false, std::move(starter));
  base::Result<base::ProcessOutput> output = co_await std::move(running);
  // A cut killed by the close reads as the stop, not as a failed decode.
  if ((!output || !output->status.success()) && !frame_cuts_open()) co_return std::unexpected(stopped_error());
  co_return output;
}

}  // namespace glimmerbox::engine::media
