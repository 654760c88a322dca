#pragma once
// The onboarding state under the key "onboarding" of store.bin, and its four commands.

#include <expected>
#include <optional>
#include <string>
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

// Adds get_onboarding_status, set_onboarding_step, complete_onboarding and reset_onboarding.
void add_onboarding_commands(CommandDispatcher& dispatcher, Shell& shell);

}  // namespace glimmerbox::app
