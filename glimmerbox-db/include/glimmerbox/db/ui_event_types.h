#pragma once
// Recorded UI input events: the rows of `ui_events`, with the accessibility context of the
// element the event concerned.
//
// Plain values and pure functions; copy them between threads freely.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "glimmerbox/base/error.h"
#include "glimmerbox/base/json_fields.h"
#include "glimmerbox/base/timestamp.h"
#include "glimmerbox/db/enum_text.h"

namespace glimmerbox::db {

// The kind of an input event; its spelling is also the stored `event_type` text.
enum class UiEventType { kClick, kMove, kScroll, kKey, kText, kAppSwitch, kWindowFocus, kClipboard };

template <>
struct EnumText<UiEventType> {
  static constexpr std::string_view type_name = "UiEventType";
  static constexpr std::array<std::string_view, 8> names = {"click", "move",      "scroll",       "key",
                                                            "text",  "app_switch", "window_focus", "clipboard"};
};

// Reads one of the eight spellings, exactly. Anything else fails (kInvalidInput) with
// "Unknown UI event type: <text>".
[[nodiscard]] base::Result<UiEventType> parse_ui_event_type(std::string_view text);

// The kind of a stored row: an unknown name gives kClick and the row is kept.
UiEventType ui_event_type_from_column(std::string_view text);

// Element context from the accessibility interfaces.
struct UiElementContext {
  std::optional<std::string> role;
  std::optional<std::string> name;
  std::optional<std::string> value;
  std::optional<std::string> description;
  std::optional<std::string> automation_id;
  std::optional<std::string> bounds;  // the stored bounds text, unchanged
  static constexpr std::string_view api_schema_name = "UiElementContext";
  static constexpr std::string_view api_description = "Element context from accessibility APIs";

  static constexpr auto json_fields = std::make_tuple(
      base::json_field("role", &UiElementContext::role), base::json_field("name", &UiElementContext::name),
      base::json_field("value", &UiElementContext::value),
      base::json_field("description", &UiElementContext::description),
      base::json_field("automation_id", &UiElementContext::automation_id),
      base::json_field("bounds", &UiElementContext::bounds));
  friend bool operator==(const UiElementContext&, const UiElementContext&) = default;
};

// The element of a stored row, from its six element_* columns. It exists when at least one of
// role, name and value is stored; description, automation id and bounds alone describe no
// element and are dropped.
std::optional<UiElementContext> ui_element_context_from_columns(
    std::optional<std::string> role, std::optional<std::string> name, std::optional<std::string> value,
    std::optional<std::string> description, std::optional<std::string> automation_id,
    std::optional<std::string> bounds);

// A UI input event stored in the database. The narrow fields hold the low bits of their
// 32-bit columns; scroll deltas, button and click count are signed.
struct UiEventRecord {
  std::int64_t id = 0;
  base::Timestamp timestamp{};
  std::optional<std::string> session_id;
  std::int64_t relative_ms = 0;  // ms since the start of the recording session, as recorded
  UiEventType event_type = UiEventType::kClick;
  std::optional<std::int32_t> x;  // pointer position
  std::optional<std::int32_t> y;
  std::optional<std::int16_t> delta_x;  // scroll amounts
  std::optional<std::int16_t> delta_y;
  std::optional<std::int8_t> button;
  std::optional<std::int8_t> click_count;
  std::optional<std::uint16_t> key_code;
  std::optional<std::uint8_t> modifiers;  // modifier key flags
  std::optional<std::string> text_content;  // typed or copied text
  std::optional<std::int32_t> text_length;
  std::optional<std::string> app_name;
  std::optional<std::int32_t> app_pid;
  std::optional<std::string> window_title;
  std::optional<std::string> browser_url;
  std::optional<UiElementContext> element;
  std::optional<std::int64_t> frame_id;  // frame captured for the event
  static constexpr std::string_view api_schema_name = "UiEventRecord";
  static constexpr std::string_view api_description = "A UI input event stored in the database";

  static constexpr auto json_fields = std::make_tuple(
      base::json_field("id", &UiEventRecord::id), base::json_field("timestamp", &UiEventRecord::timestamp),
      base::json_field("session_id", &UiEventRecord::session_id),
      base::json_field("relative_ms", &UiEventRecord::relative_ms),
      base::json_field("event_type", &UiEventRecord::event_type), base::json_field("x", &UiEventRecord::x),
      base::json_field("y", &UiEventRecord::y), base::json_field("delta_x", &UiEventRecord::delta_x),
      base::json_field("delta_y", &UiEventRecord::delta_y), base::json_field("button", &UiEventRecord::button),
      base::json_field("click_count", &UiEventRecord::click_count),
      base::json_field("key_code", &UiEventRecord::key_code),
      base::json_field("modifiers", &UiEventRecord::modifiers),
      base::json_field("text_content", &UiEventRecord::text_content),
      base::json_field("text_length", &UiEventRecord::text_length),
      base::json_field("app_name", &UiEventRecord::app_name), base::json_field("app_pid", &UiEventRecord::app_pid),
      base::json_field("window_title", &UiEventRecord::window_title),
      base::json_field("browser_url", &UiEventRecord::browser_url),
      base::json_field("element", &UiEventRecord::element), base::json_field("frame_id", &UiEventRecord::frame_id));
  friend bool operator==(const UiEventRecord&, const UiEventRecord&) = default;
};

}  // namespace glimmerbox::db

// Compiled once, in record_json.cpp.
extern template struct glimmerbox::base::JsonRecordCodec<glimmerbox::db::UiElementContext>;
extern template struct glimmerbox::base::JsonRecordCodec<glimmerbox::db::UiEventRecord>;
