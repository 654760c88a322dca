#pragma once
// Pipe-idea invitations: every few hours the notification panel invites the user to let AI
// propose pipes from what they have been doing. One scheduler task per process shows the
// invitation at the stored frequency and records when it did (`last_shown_at` of the
// `pipe_suggestions` section of store.bin), so the schedule carries across restarts.
//
// Thread-safety: every member of PipeSuggestionsScheduler may be called from any thread.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "glimmerbox/app/command_dispatcher.h"
#include "glimmerbox/app/store_sections.h"
#include "glimmerbox/base/deadline.h"
#include "glimmerbox/base/error.h"
#include "glimmerbox/base/task.h"
#include "glimmerbox/base/time_source.h"

namespace glimmerbox::base {
class Runtime;
}

namespace glimmerbox::app {

class Shell;

// The first invitation of a task that is late, or that has no usable `last_shown_at`, comes
// this long after the task starts.
inline constexpr std::chrono::seconds kOverdueInvitationDelay{300};

// What the scheduler works with; the defaults are the store and the system clock.
struct PipeSuggestionsServices {
  // Shows the invitation (the notification panel's message, JSON text). May block.
  std::function<base::Result<void>(const std::string& message)> show;
  std::function<std::expected<std::optional<PipeSuggestionsSettingsStore>, std::string>()> read = read_pipe_suggestions;
  std::function<std::expected<void, std::string>(const PipeSuggestionsSettingsStore&)> save = save_pipe_suggestions;
  std::shared_ptr<base::TimeSource> clock = base::system_time_source();
};

// The invitation, as the notification panel receives it (compact JSON).
[[nodiscard]] std::string pipe_idea_invitation();

// The time between invitations: `frequency_hours` hours, at least one (0 would show them
// back to back).
[[nodiscard]] std::chrono::seconds pipe_idea_interval(std::uint32_t frequency_hours);

// How long a new task waits before its first invitation: the rest of the interval since
// `last_shown_at` (a full interval when that lies in the future), or kOverdueInvitationDelay
// when the interval has passed or `last_shown_at` is absent or unreadable.
[[nodiscard]] std::chrono::seconds first_invitation_delay(const PipeSuggestionsSettingsStore& record,
                                                          std::uint64_t now_unix_ms);

// Holds the one scheduler task of the process.
class PipeSuggestionsScheduler {
 public:
  PipeSuggestionsScheduler(base::Runtime& runtime, PipeSuggestionsServices services);
  ~PipeSuggestionsScheduler();  // stops the task
  PipeSuggestionsScheduler(const PipeSuggestionsScheduler&) = delete;
  PipeSuggestionsScheduler& operator=(const PipeSuggestionsScheduler&) = delete;

  // Starts a task for `record` (its frequency and `last_shown_at`; `enabled` is not read) in
  // place of the registered one, which is stopped: two tasks would invite twice.
  void start(const PipeSuggestionsSettingsStore& record);
  // Stops the registered task; false when there was none.
  bool stop();
  // For the exit: no task may start any more; the registered one is stopped and waited for
  // until `deadline` (an invitation being shown is let finish).
  void close(base::Deadline deadline);
  [[nodiscard]] bool running() const;

  // The stored record, or the defaults (on, every 24 hours) when there is none.
  [[nodiscard]] std::expected<PipeSuggestionsSettingsStore, std::string> settings() const;
  // Saves `enabled` and `frequency_hours` (keeping `last_shown_at`; the defaults when nothing
  // is stored), then stops the task and, when enabled, starts a new one. A read or save error
  // is returned and changes nothing else.
  [[nodiscard]] std::expected<void, std::string> update(bool enabled, std::uint32_t frequency_hours);

  // The start-up task: waits `delay` on the services' clock, then starts the scheduler when a
  // stored record says enabled.
  [[nodiscard]] base::Task<void> auto_start(std::chrono::milliseconds delay);

 private:
  struct Impl;  // services, the task handle, in pipe_suggestions.cpp
  std::shared_ptr<Impl> impl_;
};

// pipe_suggestions_get_settings ({"enabled", "frequencyHours"}; on and 24 h when none is
// stored) and pipe_suggestions_update_settings (`enabled`, `frequencyHours`: saved, and the
// scheduler restarted or stopped to match).
void add_pipe_suggestion_settings_commands(CommandDispatcher& dispatcher,
                                           std::shared_ptr<PipeSuggestionsScheduler> scheduler);

}  // namespace glimmerbox::app
