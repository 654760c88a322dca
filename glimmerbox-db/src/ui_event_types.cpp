#include "glimmerbox/db/ui_event_types.h"

#include <utility>

namespace glimmerbox::db {

base::Result<UiEventType> parse_ui_event_type(std::string_view text) {
  if (const std::optional<UiEventType> type = detail::find_enum<UiEventType>(text)) return *type;
  return base::fail(base::ErrorCode::kInvalidInput, "Unknown UI event type: " + std::string(text));
}

UiEventType ui_event_type_from_column(std::string_view text) {
  return parse_ui_event_type(text).value_or(UiEventType::kClick);
}

std::optional<UiElementContext> ui_element_context_from_columns(
    std::optional<std::string> role, std::optional<std::string> name, std::optional<std::string> value,
    std::optional<std::string> description, std::optional<std::string> automation_id,
    std::optional<std::string> bounds) {
  if (!role && !name && !value) return std::nullopt;
  return UiElementContext{std::move(role),        std::move(name),          std::move(value),
                          std::move(description), std::move(automation_id), std::move(bounds)};
}

}  // namespace glimmerbox::db
