#pragma once
// The onboarding state under the key "onboarding" of store.bin, its commands, and the reading
// step's visits of the welcome page.

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "glimmerbox/app/command_dispatcher.h"
#include "glimmerbox/app/shell.h"
#include "glimmerbox/base/json.h"

namespace glimmerbox::app {

struct OnboardingStore {
  bool is_completed = false;
  std::optional<std::string> completed_at;  // RFC 3339, UTC, "+00:00"
  std::optional<std::string> current_step;  // chosen by the pages

  static constexpr bool json_missing_uses_default = true;
  static constexpr auto json_fields = std::make_tuple(
      glimmerbox::base::json_field("isCompleted", &OnboardingStore::is_completed),
      glimmerbox::base::json_field("completedAt", &OnboardingStore::completed_at),
      glimmerbox::base::json_field("currentStep", &OnboardingStore::current_step));

  void reset() { *this = OnboardingStore{}; }
  void complete();  // completed now; the step is kept
  friend bool operator==(const OnboardingStore&, const OnboardingStore&) = default;
};

// The stored record; nothing when none is stored; or the error text.
[[nodiscard]] std::expected<std::optional<OnboardingStore>, std::string> get_onboarding();

// Marks the stored record completed (now) or resets it, in one read-modify-write of the store;
// a record that does not read is left as it is and its error returned.
[[nodiscard]] std::expected<void, std::string> complete_stored_onboarding();
[[nodiscard]] std::expected<void, std::string> reset_stored_onboarding();

// The reading step's visits of the welcome page. The address the application opens in the
// browser carries the key of this visit (`visit`); the companion server tells the pages that
// the page is shown, and the page's link back completes the step, only with that key. Any other
// request of /welcome (a page of another site, a link typed by hand) and any other link back
// moves nothing. Thread-safe.
class WelcomeVisits {
 public:
  // The key of the visit under way, else a new one (32 hex digits from the kernel's random
  // source): opening the page again keeps its address, so any tab of it links back.
  std::string start();
  // Whether `key` is the current opening's.
  [[nodiscard]] bool current(std::string_view key) const;
  // True once for the current key: the visit ends with it.
  [[nodiscard]] bool finish(std::string_view key);

 private:
  mutable std::mutex mutex_;
  std::string key_;  // empty: no visit under way
};

// The query parameter of the welcome page's address and link back that carries the key.
inline constexpr std::string_view kWelcomeVisitParam = "visit";
// The welcome page's link back: brindlewood://onboarding-read-complete?visit=<key>.
inline constexpr std::string_view kReadCompleteLinkHost = "onboarding-read-complete";

// Adds get_onboarding_status, set_onboarding_step, complete_onboarding, reset_onboarding and,
// with `visits`, start_welcome_visit ({"visit": key}).
void add_onboarding_commands(CommandDispatcher& dispatcher, Shell& shell, std::shared_ptr<WelcomeVisits> visits = nullptr);

}  // namespace glimmerbox::app
