// The pipe-idea scheduler. A task waits its first delay, then shows the invitation and waits an
// interval, for ever; it never reads `enabled` (the settings command stops it). Showing, reading
// and saving the store may block, so they run on the blocking pool; the waits are on the
// services' clock, so a test moves time by hand.

#include "glimmerbox/app/pipe_suggestions.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "glimmerbox/base/json.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/base/timestamp.h"

namespace glimmerbox::app {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kPipeSuggestionsLogTarget = "brindlewood::pipe_suggestions_scheduler";

auto pipe_suggestions_log() { return base::logger(kPipeSuggestionsLogTarget); }

// What a reader assumes when nothing is stored.
PipeSuggestionsSettingsStore default_pipe_suggestions() { return PipeSuggestionsSettingsStore{.enabled = true}; }

}  // namespace

struct PipeSuggestionsScheduler::Impl : std::enable_shared_from_this<Impl> {
  base::Runtime& runtime;
  PipeSuggestionsServices services;
  // Each read, change and save of the stored settings, with the start or stop that follows
  // it, runs alone: a "last shown" save must not write back an `enabled` the user just turned
  // off, nor a start follow a stop that came later. Taken before `mutex`.
  std::mutex store_mutex;
  std::mutex mutex;
  base::TaskHandle task;  // guarded by mutex; held only to swap, never across a wait
  bool closed = false;    // guarded by mutex: the scheduler is gone and nothing may start

  Impl(base::Runtime& r, PipeSuggestionsServices s) : runtime(r), services(std::move(s)) {}

  // One invitation; `last_shown_at` moves only when it was shown.
  void show_once() {
    if (base::Result<void> shown = services.show(pipe_idea_invitation()); !shown) {
      pipe_suggestions_log()->warn("pipe suggestions scheduler: failed to show notification: {}", shown.error().message);
      return;
    }
    std::lock_guard lock(store_mutex);
    auto record = services.read();
    if (!record) {
      pipe_suggestions_log()->error("pipe suggestions scheduler: failed to read the settings: {}", record.error());
      return;
    }
    PipeSuggestionsSettingsStore updated = record->value_or(default_pipe_suggestions());
    const base::Result<base::Timestamp> now =
        base::from_unix_millis(static_cast<std::int64_t>(services.clock->unix_ms()));
    updated.last_shown_at = base::format_rfc3339(now ? *now : base::now_utc());
    if (auto saved = services.save(updated); !saved) {
      pipe_suggestions_log()->error("pipe suggestions scheduler: failed to save last_shown_at: {}", saved.error());
    }
  }

  static base::Task<void> run(std::shared_ptr<Impl> self, std::uint32_t frequency_hours,
                              std::optional<std::string> last_shown_at) {
    const std::chrono::seconds interval = pipe_idea_interval(frequency_hours);
    PipeSuggestionsSettingsStore record;
    record.frequency_hours = frequency_hours;
    record.last_shown_at = std::move(last_shown_at);
    const std::chrono::seconds first = first_invitation_delay(record, self->services.clock->unix_ms());
    pipe_suggestions_log()->info("pipe suggestions scheduler: started ({}h interval, initial delay {}s)", frequency_hours,
                                 first.count());
    // Each awaitable is started in a named local and then awaited: g++ 12 destroys the
    // temporaries of an awaited call twice (task.h), which freed this frame's `self` under it.
    auto first_wait = self->services.clock->sleep_for(first);
    co_await std::move(first_wait);
    for (;;) {
      auto showing = base::spawn_blocking([self] { self->show_once(); });
      co_await std::move(showing);
      auto waiting = self->services.clock->sleep_for(interval);
      co_await std::move(waiting);
    }
  }

  void start(const PipeSuggestionsSettingsStore& record) {
    base::TaskHandle started =
        runtime.spawn(run(shared_from_this(), record.frequency_hours, record.last_shown_at), "pipe suggestions scheduler");
    base::TaskHandle replaced;
    bool gone = false;
    {
      std::lock_guard lock(mutex);
      gone = closed;
      replaced = gone ? std::move(started) : std::exchange(task, started);
    }
    replaced.cancel();
    if (!gone) pipe_suggestions_log()->info("pipe suggestions scheduler: registered");
  }

  bool stop() {
    base::TaskHandle stopped;
    {
      std::lock_guard lock(mutex);
      stopped = std::exchange(task, base::TaskHandle());
    }
    if (!stopped.valid()) return false;
    stopped.cancel();
    pipe_suggestions_log()->info("pipe suggestions scheduler: stopped");
    return true;
  }

};

std::string pipe_idea_invitation() {
  const Json message = {
      {"id", "pipe-suggestion"},
      {"type", "pipe-suggestion"},
      {"title", "automate something today"},
      {"body", "AI can suggest pipes based on what you've been doing \u2014 click to explore ideas"},
      {"actions", Json::array({{{"label", "show me ideas"}, {"action", "open_pipe_suggestions"}, {"primary", true}}})},
      {"autoDismissMs", 30000}};
  return base::dump_json(message);
}

std::chrono::seconds pipe_idea_interval(std::uint32_t frequency_hours) {
  return std::chrono::hours(std::max<std::uint32_t>(frequency_hours, 1));
}

std::chrono::seconds first_invitation_delay(const PipeSuggestionsSettingsStore& record, std::uint64_t now_unix_ms) {
  if (!record.last_shown_at) return kOverdueInvitationDelay;
  const base::Result<base::Timestamp> shown = base::parse_rfc3339(*record.last_shown_at);
  if (!shown) return kOverdueInvitationDelay;
  const std::chrono::seconds interval = pipe_idea_interval(record.frequency_hours);
  // Whole seconds, truncated toward zero; a time in the future counts as just now.
  const std::int64_t elapsed_ms = static_cast<std::int64_t>(now_unix_ms) - base::to_unix_millis(*shown);
  const std::chrono::seconds elapsed(elapsed_ms > 0 ? elapsed_ms / 1000 : 0);
  return elapsed < interval ? interval - elapsed : kOverdueInvitationDelay;
}

PipeSuggestionsScheduler::PipeSuggestionsScheduler(base::Runtime& runtime, PipeSuggestionsServices services)
    : impl_(std::make_shared<Impl>(runtime, std::move(services))) {}

PipeSuggestionsScheduler::~PipeSuggestionsScheduler() {
  std::lock_guard lock(impl_->mutex);
  impl_->closed = true;
  impl_->task.cancel();
}

void PipeSuggestionsScheduler::start(const PipeSuggestionsSettingsStore& record) { impl_->start(record); }

bool PipeSuggestionsScheduler::stop() { return impl_->stop(); }

void PipeSuggestionsScheduler::close(base::Deadline deadline) {
  base::TaskHandle running;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->closed = true;
    running = std::exchange(impl_->task, base::TaskHandle());
  }
  running.cancel();
  if (running.valid() && !running.join_blocking(deadline)) {
    pipe_suggestions_log()->warn("pipe suggestions scheduler: still showing an invitation at exit");
  }
}

bool PipeSuggestionsScheduler::running() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->task.valid() && !impl_->task.finished();
}

std::expected<PipeSuggestionsSettingsStore, std::string> PipeSuggestionsScheduler::settings() const {
  auto record = impl_->services.read();
  if (!record) return std::unexpected(record.error());
  return record->value_or(default_pipe_suggestions());
}

std::expected<void, std::string> PipeSuggestionsScheduler::update(bool enabled, std::uint32_t frequency_hours) {
  std::lock_guard lock(impl_->store_mutex);
  auto record = impl_->services.read();
  if (!record) return std::unexpected(record.error());
  PipeSuggestionsSettingsStore updated = record->value_or(default_pipe_suggestions());
  updated.enabled = enabled;
  updated.frequency_hours = frequency_hours;
  if (auto saved = impl_->services.save(updated); !saved) return std::unexpected(saved.error());
  (void)impl_->stop();
  // The new task computes its first delay afresh from the kept last_shown_at.
  if (enabled) impl_->start(updated);
  return {};
}

base::Task<void> PipeSuggestionsScheduler::auto_start(std::chrono::milliseconds delay) {
  // The coroutine holds the state, not the scheduler, which may go first.
  return [](std::shared_ptr<Impl> impl, std::chrono::milliseconds wait) -> base::Task<void> {
    auto waiting = impl->services.clock->sleep_for(wait);
    co_await std::move(waiting);
    // Read and start in one step, so that a settings change cannot fall between them.
    auto starting = base::spawn_blocking([impl] {
      std::lock_guard lock(impl->store_mutex);
      auto record = impl->services.read();
      if (record && *record && (*record)->enabled) {
        pipe_suggestions_log()->info("pipe suggestions: auto-starting scheduler from saved settings");
        impl->start(**record);
      } else {
        pipe_suggestions_log()->debug("pipe suggestions: auto-start skipped (not enabled)");
      }
    });
    co_await std::move(starting);
  }(impl_, delay);
}

void add_pipe_suggestion_settings_commands(CommandDispatcher& dispatcher,
                                           std::shared_ptr<PipeSuggestionsScheduler> scheduler) {
  dispatcher.add(blocking_command("pipe_suggestions_get_settings", [scheduler](const CommandContext&) -> CommandResult {
    auto shown = scheduler->settings();
    if (!shown) return std::unexpected(shown.error());
    return Json{{"enabled", shown->enabled}, {"frequencyHours", shown->frequency_hours}};
  }));
  dispatcher.add(blocking_command("pipe_suggestions_update_settings", [scheduler](const CommandContext& ctx) -> CommandResult {
    auto enabled = ctx.arg<bool>("enabled");
    if (!enabled) return std::unexpected(enabled.error());
    auto hours = ctx.arg<std::uint32_t>("frequencyHours");
    if (!hours) return std::unexpected(hours.error());
    if (auto updated = scheduler->update(*enabled, *hours); !updated) return std::unexpected(updated.error());
    return Json();
  }));
}

}  // namespace glimmerbox::app
