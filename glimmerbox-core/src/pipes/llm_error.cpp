#include "glimmerbox/core/pipes/llm_error.h"

#include <array>
#include <initializer_list>

#include "glimmerbox/core/unicode_case.h"

namespace glimmerbox::core::pipes {
namespace {

struct Group {
  std::string_view kind;
  std::string_view message;
  std::initializer_list<std::string_view> markers;
};

}  // namespace

std::optional<LlmErrorKind> classify_llm_error(std::string_view text) {
  static const std::array<Group, 5> kGroups{{
      {"rate_limited", "rate limited by LLM provider", {"rate limit", "429", "rate_limit"}},
      {"auth_failed", "authentication failed — check API key", {"unauthorized", "401", "invalid_api_key", "auth"}},
      {"model_not_found", "model not available on provider", {"model_not_found", "model not found"}},
      {"network", "network error — check connectivity", {"connection refused", "network"}},
      {"context_overflow",
       "prompt exceeded model context window",
       {"prompt is too long", "context_length_exceeded", "maximum context length"}},
  }};
  const std::string lower = to_lower_unicode(text);
  for (const Group& group : kGroups) {
    for (std::string_view marker : group.markers) {
      if (lower.find(marker) != std::string::npos) {
        return LlmErrorKind{std::string(group.kind), std::string(group.message)};
      }
    }
  }
  return std::nullopt;
}

}  // namespace glimmerbox::core::pipes
