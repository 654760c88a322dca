#include "glimmerbox/connect/calendar_event_item.h"

namespace glimmerbox::base {
namespace {

using connect::CalendarEventItem;

// The keys in their array order; the first six are required.
constexpr std::string_view kKeys[] = {"id", "title", "start", "end", "attendees", "isAllDay", "source"};
constexpr std::size_t kRequired = 6;

// Reads the value of key `index` into the item.
Result<void> read_value(CalendarEventItem& item, std::size_t index, const nlohmann::ordered_json& value,
                        detail::JsonReadContext& context) {
  const auto text = [&](std::string& out) -> Result<void> {
    auto r = JsonCodec<std::string>::read(value, context);
    if (!r) return fail(std::move(r.error()));
    out = std::move(*r);
    return {};
  };
  switch (index) {
    case 0: return text(item.id);
    case 1: return text(item.title);
    case 2: return text(item.start);
    case 3: return text(item.end);
    case 4: {
      auto r = JsonCodec<std::vector<std::string>>::read(value, context);
      if (!r) return fail(std::move(r.error()));
      item.attendees = std::move(*r);
      return {};
    }
    case 5: {
      auto r = JsonCodec<bool>::read(value, context);
      if (!r) return fail(std::move(r.error()));
      item.is_all_day = *r;
      return {};
    }
    default: return text(item.source);
  }
}

}  // namespace

nlohmann::ordered_json JsonCodec<CalendarEventItem>::write(const CalendarEventItem& item) {
  return nlohmann::ordered_json{{"id", item.id},       {"title", item.title},
                                {"start", item.start}, {"end", item.end},
                                {"attendees", item.attendees}, {"isAllDay", item.is_all_day},
                                {"source", item.source}};
}

Result<CalendarEventItem> JsonCodec<CalendarEventItem>::read(const nlohmann::ordered_json& json,
                                                             detail::JsonReadContext& context) {
  CalendarEventItem item;
  if (json.is_array()) {
    if (json.size() < kRequired || json.size() > std::size(kKeys)) {
      return fail(ErrorCode::kInvalidInput,
                  json_invalid_length(json.size(), "struct CalendarEventItem with 6 or 7 elements"));
    }
    for (std::size_t i = 0; i < json.size(); ++i) {
      context.enter_element(i);
      Result<void> r = read_value(item, i, json[i], context);
      context.leave();
      if (!r) return fail(std::move(r.error()));
    }
    return item;
  }
  if (!json.is_object()) return fail(context.invalid_type(json, "struct CalendarEventItem"));
  bool seen[std::size(kKeys)] = {};
  std::size_t member = 0;
  for (const auto& [key, value] : json.items()) {
    const auto* known = std::find(std::begin(kKeys), std::end(kKeys), key);
    const std::size_t at = member++;
    if (known == std::end(kKeys)) continue;  // display fields and keys we do not know
    const auto index = static_cast<std::size_t>(known - std::begin(kKeys));
    context.enter_member(key, at);
    Result<void> r = read_value(item, index, value, context);
    context.leave();
    if (!r) return fail(std::move(r.error()));
    seen[index] = true;
  }
  for (std::size_t i = 0; i < kRequired; ++i) {
    if (!seen[i]) return fail(context.missing_field(kKeys[i]));
  }
  return item;
}

}  // namespace glimmerbox::base

namespace glimmerbox::connect {

base::Result<std::vector<CalendarEventItem>> read_calendar_event_items(const nlohmann::ordered_json& data) {
  return base::read_json<std::vector<CalendarEventItem>>(data);
}

base::Result<std::vector<CalendarEventItem>> parse_calendar_event_items(std::string_view text) {
  return base::parse_json_as<std::vector<CalendarEventItem>>(text);
}

}  // namespace glimmerbox::connect
