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

// Open until the first close: cuts made outside an engine (tools, tests) are never refused.
struct Registry {
  std::mutex mutex;
  std::condition_variable idle;
  bool open = true;                                 // guarded by mutex
  std::uint64_t session = 0;                        // the newest start's; guarded by mutex
  std::uint64_t next_cut = 0;                       // guarded by mutex
  std::map<std::uint64_t, base::ChildSignaller> running;  // guarded by mutex
};
Registry& registry() {
  static Registry cuts;
  return cuts;
}

base::Error stopped_error() { return base::Error{base::ErrorCode::kCancelled, std::string(kCutsStoppedText)}; }

}  // namespace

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
  for (const auto& [cut, signaller] : r.running) (void)signaller.send(SIGKILL);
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

base::Task<base::Result<base::ProcessOutput>> run_frame_cut(std::string program, std::vector<std::string> args) {
  std::uint64_t cut = 0;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    cut = ++r.next_cut;
  }
  ToolStarter starter;
  // Started under the lock that the close takes, so that a cut is either refused or listed
  // before the close kills what is listed.
  starter.start = [cut](const base::ProcessOptions& options) -> base::Result<base::Child> {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    if (!r.open) return std::unexpected(stopped_error());
    base::Result<base::Child> child = base::spawn_process(options);
    if (child) r.running.emplace(cut, child->signaller());
    return child;
  };
  starter.ended = [cut] {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    if (r.running.erase(cut) > 0 && r.running.empty()) r.idle.notify_all();
  };
  auto running = run_media_tool(std::move(program), std::move(args), kMediaToolTimeout, false, std::move(starter));
  base::Result<base::ProcessOutput> output = co_await std::move(running);
  // A cut killed by the close reads as the stop, not as a failed decode.
  if ((!output || !output->status.success()) && !frame_cuts_open()) co_return std::unexpected(stopped_error());
  co_return output;
}

}  // namespace glimmerbox::engine::media
