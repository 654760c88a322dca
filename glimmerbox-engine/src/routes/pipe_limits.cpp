#include "glimmerbox/engine/routes/pipe_limits.h"

#include <optional>
#include <variant>

#include "glimmerbox/base/timestamp.h"
#include "glimmerbox/core/pipes/permissions.h"

namespace glimmerbox::engine::routes {
namespace {

struct RowFacts {
  std::string_view app;
  std::string_view window;
  std::string_view type;
  std::optional<base::Timestamp> time;  // none when the stored time does not read
};

struct FactsOf {
  RowFacts operator()(const api::OCRContent& c) const { return {c.app_name, c.window_name, "ocr", c.timestamp}; }
  RowFacts operator()(const api::AudioContent& c) const { return {"", "", "audio", c.timestamp}; }
  RowFacts operator()(const db::UiContent& c) const {
    return {c.app_name, c.window_name, "accessibility", c.timestamp};
  }
  RowFacts operator()(const api::InputContent& c) const {
    return {c.app_name ? std::string_view(*c.app_name) : std::string_view(),
            c.window_title ? std::string_view(*c.window_title) : std::string_view(), "input", c.timestamp};
  }
  RowFacts operator()(const api::MemoryContent& c) const {
    auto created = base::parse_rfc3339(c.created_at);
    return {"", "", "memory", created ? std::optional(*created) : std::nullopt};
  }
};

}  // namespace

bool pipe_may_see(const server::PipePermissions& limits, const api::ContentItem& item) {
  const RowFacts facts = std::visit(FactsOf{}, item);
  if (!facts.time && (limits.time_range || limits.days)) return false;
  return limits.allows_row(facts.app, facts.window, facts.type, facts.time.value_or(base::Timestamp{}));
}

}  // namespace glimmerbox::engine::routes
