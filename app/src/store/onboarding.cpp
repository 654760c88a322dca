#include "glimmerbox/app/onboarding.h"

#include <chrono>
#include <thread>
#include <utility>

#include "glimmerbox/app/kv_store.h"
#include "glimmerbox/app/settings.h"
#include "glimmerbox/app/windows.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/base/timestamp.h"
#include "glimmerbox/base/uuid.h"

namespace glimmerbox::app {
namespace {

using Json = nlohmann::ordered_json;
constexpr std::string_view kKey = "onboarding";

std::expected<std::optional<OnboardingStore>, std::string> read_record(const std::optional<Json>& value) {
  if (!value || value->is_null()) return std::optional<OnboardingStore>();
  base::Result<OnboardingStore> record = base::read_json<OnboardingStore>(*value);
  if (!record) {
    base::logger("brindlewood::commands")->error("Failed to deserialize onboarding: {}", record.error().message);
    return std::unexpected(record.error().message);
  }
  return std::optional<OnboardingStore>(std::move(*record));
}

// Read, change and write in one step of the store, so two commands cannot lose each other's
// change; a record that does not read is left as it is.
std::expected<void, std::string> change(void (*apply)(OnboardingStore&, const std::string&), const std::string& arg) {
  base::Result<std::shared_ptr<KvStore>> store = get_store();
  if (!store) return std::unexpected(std::string("Failed to get onboarding store"));
  base::Result<void> updated = (*store)->update(std::string(kKey), [&](std::optional<Json> current) -> base::Result<Json> {
    auto record = read_record(current);
    if (!record) return base::fail(base::ErrorCode::kInvalidInput, record.error());
    OnboardingStore next = record->value_or(OnboardingStore{});
    apply(next, arg);
    return base::write_json(next);
  });
  if (!updated) return std::unexpected(updated.error().message);
  return {};
}

}  // namespace

void OnboardingStore::complete() {
  is_completed = true;
  completed_at = base::format_rfc3339(base::now_utc());
}

std::expected<std::optional<OnboardingStore>, std::string> get_onboarding() {
  base::Result<std::shared_ptr<KvStore>> store = get_store();
  if (!store) return std::unexpected(store.error().message);
  if ((*store)->is_empty()) return std::optional<OnboardingStore>();
  return read_record((*store)->get(kKey));
}

std::expected<void, std::string> complete_stored_onboarding() {
  return change([](OnboardingStore& r, const std::string&) { r.complete(); }, "");
}

std::expected<void, std::string> reset_stored_onboarding() {
  return change([](OnboardingStore& r, const std::string&) { r.reset(); }, "");
}

std::string WelcomeVisits::start() {
  std::lock_guard lock(mutex_);
  if (key_.empty()) {
    key_ = base::random_uuid_v4();
    std::erase(key_, '-');
  }
  return key_;
}

bool WelcomeVisits::current(std::string_view key) const {
  std::lock_guard lock(mutex_);
  return !key_.empty() && key == key_;
}

bool WelcomeVisits::finish(std::string_view key) {
  std::lock_guard lock(mutex_);
  if (key_.empty() || key != key_) return false;
  key_.clear();
  return true;
}

void add_onboarding_commands(CommandDispatcher& dispatcher, Shell& shell, std::shared_ptr<WelcomeVisits> visits) {
  Shell* s = &shell;
  if (visits) {
    dispatcher.add(task_command("start_welcome_visit", [visits](const CommandContext&) -> CommandResult {
      return Json{{"visit", visits->start()}};
    }));
  }
  dispatcher.add(task_command("get_onboarding_status", [](const CommandContext&) -> CommandResult {
    auto record = get_onboarding();
    if (!record) return std::unexpected(record.error());
    return base::write_json(record->value_or(OnboardingStore{}));
  }));
  dispatcher.add(task_command("set_onboarding_step", [](const CommandContext& ctx) -> CommandResult {
    auto step = ctx.arg<std::string>("step");
    if (!step) return std::unexpected(step.error());
    auto done = change([](OnboardingStore& r, const std::string& value) { r.current_step = value; }, *step);
    if (!done) return std::unexpected(done.error());
    return Json();
  }));
  dispatcher.add(task_command("reset_onboarding", [](const CommandContext&) -> CommandResult {
    auto done = reset_stored_onboarding();
    if (!done) return std::unexpected(done.error());
    return Json();
  }));
  dispatcher.add(task_command("complete_onboarding", [s](const CommandContext&) -> CommandResult {
    auto done = complete_stored_onboarding();
    if (!done) return std::unexpected(done.error());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    s->emit("window-hidden", "null");
    close_app_window(*s, WindowKind::kOnboarding);
    auto shown = show_app_window(*s, WindowRequest{.kind = WindowKind::kMain});
    if (!shown) return std::unexpected(shown.error().message);
    return Json();
  }));
}

}  // namespace glimmerbox::app
