#pragma once
// Sorting an AI provider's error text into a failure kind with a message for the user. Pure
// functions; thread-safe.

#include <optional>
#include <string>
#include <string_view>

namespace glimmerbox::core::pipes {

struct LlmErrorKind {
  std::string kind;     // "rate_limited", "auth_failed", "model_not_found", "network", "context_overflow"
  std::string message;  // e.g. "rate limited by LLM provider"
  friend bool operator==(const LlmErrorKind&, const LlmErrorKind&) = default;
};

// The first group whose marker occurs in the lower-cased text (plain substring tests, so any
// text holding "429" or "auth" is classified); nothing when no group matches.
std::optional<LlmErrorKind> classify_llm_error(std::string_view text);

}  // namespace glimmerbox::core::pipes
