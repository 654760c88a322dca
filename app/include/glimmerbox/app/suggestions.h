#pragma once
// Activity suggestions: four questions the user can click to ask about the last half hour of
// their own record, and a few tags for it. Everything is read from the engine over its HTTP
// interface (raw SQL, as any local tool would); the shell never opens the database here.
//
// One run: the activity snapshot (application and window counts of the last 30 minutes) and
// its mode; then either the optional local model service ("/ai/status", "/ai/chat/completions"
// at the engine's address) with a context text of at most 4,500 bytes, or fixed templates of
// the mode; the tags are attached to the frames of the last ten minutes in the background.
// A background scheduler refreshes the cached result (first after 15 s, then 600 s after each
// run, only while the processors are less than 30 % busy); the commands read or renew it.
//
// Every failed engine request counts as no data; a run always ends with a result.
//
// Thread-safety: the free functions are pure or block on the network and may run on any
// thread; SuggestionsState is thread-safe.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "glimmerbox/app/command_dispatcher.h"
#include "glimmerbox/base/task.h"

namespace glimmerbox::base {
class Runtime;
class TaskHandle;
}

namespace glimmerbox::app::suggestions {

enum class ActivityMode { kCoding, kBrowsing, kMeeting, kWriting, kCommunication, kVideoEditing, kIdle };
// "coding", "browsing", "meeting", "writing", "communication", "video_editing", "idle".
[[nodiscard]] std::string_view mode_text(ActivityMode mode);

struct AppActivity {
  std::string app_name;
  std::int64_t cnt = 0;  // frames of the application in the last 30 minutes
};
struct WindowActivity {
  std::string app_name;
  std::string window_name;
  std::int64_t cnt = 0;
};
struct ActivitySnapshot {
  std::vector<AppActivity> apps;        // at most 15, most frames first
  std::vector<WindowActivity> windows;  // at most 20, most frames first
  ActivityMode mode = ActivityMode::kIdle;
  std::vector<std::string> app_names;   // of `apps`, same order
};

// The mode of the two lists: meeting when meeting frames are more than 5 % of all, else the
// largest category unless it holds less than 15 %. Browser windows whose titles name a
// messaging site or a meeting domain count for those categories too.
[[nodiscard]] ActivityMode classify_activity_mode(const std::vector<AppActivity>& apps,
                                                  const std::vector<WindowActivity>& windows);

// ---- The engine, over HTTP.

// The rows of one SELECT sent to `engine` + "/raw_sql" within `timeout`, as a JSON array of
// objects; any failure (no answer, a status outside 2xx, a body that is not such an array)
// gives an empty array.
[[nodiscard]] nlohmann::ordered_json fetch_raw_sql_rows(const std::string& engine, const std::string& sql,
                                                        std::chrono::seconds timeout);

// The two counts of the last 30 minutes, asked at the same time (10 s each), and their mode.
[[nodiscard]] ActivitySnapshot take_activity_snapshot(const std::string& engine);

// The model's context: applications, windows, recent speech, then accessibility text (when the
// last 30 minutes hold more than 5 frames with it) or OCR text; at most 4,500 bytes of snippets
// budget, lines joined by line feeds.
[[nodiscard]] std::string build_activity_context(const std::string& engine, const std::vector<AppActivity>& apps,
                                                 const std::vector<WindowActivity>& windows);

// Adds `tags` to the (at most ten) frames of the last ten minutes; logs its outcome only.
void tag_recent_frames(const std::string& engine, const std::vector<std::string>& tags);

// ---- Templates.

struct TemplateSuggestions {
  std::vector<std::string> suggestions;  // at most 4
  std::vector<std::string> tags;         // the mode, then up to three application names
};
[[nodiscard]] TemplateSuggestions template_suggestions(const ActivitySnapshot& snapshot);
// The idle template: 3 or 4 questions.
[[nodiscard]] std::vector<std::string> generic_suggestions(const std::vector<std::string>& app_names,
                                                           const std::vector<WindowActivity>& windows);

// ---- One run.

struct SuggestionsResult {
  std::vector<std::string> suggestions;  // at most 4, in display order
  std::string generated_at;              // RFC 3339, "+00:00"
  std::string mode;
  bool ai_generated = false;
  std::vector<std::string> tags;

  // {suggestions, generatedAt, mode, aiGenerated, tags}, in that order.
  [[nodiscard]] nlohmann::ordered_json to_json() const;
};

// The model's answer text read as {"suggestions": [...], "tags": [...]} (also inside a fenced
// block or prose), else as a bare list of texts. None when neither gives a suggestion.
struct ModelAnswer {
  std::vector<std::string> suggestions;  // at most 4
  std::vector<std::string> tags;         // at most 8, lower-cased
};
[[nodiscard]] std::optional<ModelAnswer> parse_model_answer(std::string_view text);

// The instructions before the activity ("zh" gives the Chinese ones).
[[nodiscard]] std::string_view instruction_text(std::string_view locale);

struct SuggestionServices {
  // The engine's address; empty: "http://localhost:" and the settings' port, read at each run.
  std::function<std::string()> engine_url;
  // The local model service's address ("/ai/status", "/ai/chat/completions"); empty: the
  // engine's.
  std::function<std::string()> model_url;
  // Starts the tagging of a run's tags at the engine without waiting for it; empty: a task of
  // the runtime the commands and the scheduler were given.
  std::function<void(std::string engine, std::vector<std::string> tags)> start_tagging;
  // Whether the processors are idle enough for a run; blocks about a second. Empty: the
  // average of every processor's use over one second, from /proc/stat, below 30 %.
  std::function<bool()> is_cpu_idle;
  std::chrono::milliseconds first_delay{15'000};
  std::chrono::milliseconds busy_retry{60'000};
  std::chrono::milliseconds rest{600'000};
};

// A whole run; blocks (at most about a minute with an engine and a model that never answer).
[[nodiscard]] SuggestionsResult build_activity_suggestions(const SuggestionServices& services,
                                                           const std::string& locale);

// The processors' average use over one second below 30 %, from /proc/stat.
[[nodiscard]] bool is_cpu_idle();

// The latest result and the locale of the next runs. Thread-safe; each lock is held only for
// a copy or a replacement.
class SuggestionsState {
 public:
  SuggestionsState();
  ~SuggestionsState();
  [[nodiscard]] std::optional<SuggestionsResult> cache() const;
  void store(SuggestionsResult result);
  [[nodiscard]] std::string locale() const;
  void set_locale(std::string locale);  // an empty text changes nothing
  // The scheduler's task, kept for the life of the process (a later one replaces it).
  void set_scheduler_task(base::TaskHandle task);
  void cancel_scheduler();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The scheduler's loop: first run after `first_delay`, then `rest` after each; while the
// processors are busy it checks again every `busy_retry`. Runs until cancelled.
[[nodiscard]] base::Task<void> suggestions_scheduler(std::shared_ptr<SuggestionsState> state,
                                                     SuggestionServices services);

// get_cached_suggestions and force_regenerate_suggestions (optional `locale`): the cached result
// (or the idle templates, not cached), and a new run stored and answered.
void add_suggestion_commands(CommandDispatcher& dispatcher, base::Runtime& runtime,
                             std::shared_ptr<SuggestionsState> state, SuggestionServices services);
// Starts the scheduler on `runtime` and keeps its handle in `state`.
void start_suggestions_scheduler(base::Runtime& runtime, std::shared_ptr<SuggestionsState> state,
                                 SuggestionServices services);

}  // namespace glimmerbox::app::suggestions
