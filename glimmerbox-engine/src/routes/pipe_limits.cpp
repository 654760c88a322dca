#include "glimmerbox/engine/routes/pipe_limits.h"

#include <optional>

#include <nlohmann/json.hpp>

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

std::string_view text_of(const nlohmann::ordered_json& row, const char* key) {
  auto it = row.find(key);
  return it != row.end() && it->is_string() ? std::string_view(it->get_ref<const std::string&>()) : std::string_view();
}

bool json_row_allowed(const server::PipePermissions& limits, const nlohmann::ordered_json& entry) {
  if (!entry.is_object()) return false;
  const auto representative = entry.find("representative");
  const nlohmann::ordered_json& row =
      representative != entry.end() && representative->is_object() ? *representative : entry;
  return limits.allows_stored_row(text_of(row, "app_name"), text_of(row, "window_name"), "ocr",
                                  text_of(row, "timestamp"));
}

}  // namespace

bool pipe_may_see(const server::PipePermissions& limits, const api::ContentItem& item) {
  const RowFacts facts = std::visit(FactsOf{}, item);
  if (!facts.time && (limits.time_range || limits.days)) return false;
  return limits.allows_row(facts.app, facts.window, facts.type, facts.time.value_or(base::Timestamp{}));
}

void drop_outside_pipe_limits(const server::HttpRequest& request, nlohmann::ordered_json& rows) {
  if (!request.pipe_permissions || !request.pipe_permissions->limits_data() || !rows.is_array()) return;
  const auto& limits = *request.pipe_permissions;
  nlohmann::ordered_json kept = nlohmann::ordered_json::array();
  for (auto& row : rows) {
    if (json_row_allowed(limits, row)) kept.push_back(std::move(row));
  }
  rows = std::move(kept);
}

}  // namespace glimmerbox::engine::routes
