#include "glimmerbox/db/ui_event_types.h"

#include "glimmerbox/base/json.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace glimmerbox::db {
namespace {

base::Timestamp time_of(std::string_view text) {
  const auto t = base::parse_rfc3339(text);
  EXPECT_TRUE(t) << text;
  return t.value_or(base::Timestamp{});
}

TEST(UiEventRecordJson, WritesEveryFieldInOrder) {
  UiEventRecord click;
  click.id = 41;
  click.timestamp = time_of("2025-03-04T05:06:07.250Z");
  click.session_id = "s-1";
  click.relative_ms = 1500;
  click.event_type = UiEventType::kClick;
  click.x = -20;
  click.y = 300;
  click.button = 1;
  click.click_count = 2;
  click.modifiers = 5;
  click.app_name = "Files";
  click.app_pid = 4242;
  click.window_title = "Home";
  click.element = UiElementContext{"push button", "Open", std::nullopt, std::nullopt, "open-btn", "10,20,30,40"};
  click.frame_id = 9;
  EXPECT_EQ(base::dump_json(base::write_json(click)),
            R"({"id":41,"timestamp":"2025-03-04T05:06:07.250+00:00","session_id":"s-1","relative_ms":1500,)"
            R"("event_type":"click","x":-20,"y":300,"delta_x":null,"delta_y":null,"button":1,"click_count":2,)"
            R"("key_code":null,"modifiers":5,"text_content":null,"text_length":null,"app_name":"Files",)"
            R"("app_pid":4242,"window_title":"Home","browser_url":null,"element":{"role":"push button",)"
            R"("name":"Open","value":null,"description":null,"automation_id":"open-btn","bounds":"10,20,30,40"},)"
            R"("frame_id":9})");

  UiEventRecord scroll;
  scroll.timestamp = time_of("2025-03-04T05:06:07Z");
  scroll.event_type = UiEventType::kScroll;
  scroll.delta_x = -120;
  scroll.delta_y = 32767;
  scroll.key_code = 65535;
  EXPECT_EQ(base::dump_json(base::write_json(scroll)),
            R"({"id":0,"timestamp":"2025-03-04T05:06:07+00:00","session_id":null,"relative_ms":0,)"
            R"("event_type":"scroll","x":null,"y":null,"delta_x":-120,"delta_y":32767,"button":null,)"
            R"("click_count":null,"key_code":65535,"modifiers":null,"text_content":null,"text_length":null,)"
            R"("app_name":null,"app_pid":null,"window_title":null,"browser_url":null,"element":null,)"
            R"("frame_id":null})");
}

TEST(UiEventTypeText, NamesReadBackExactlyAndUnknownNamesFail) {
  const std::vector<std::pair<UiEventType, const char*>> names = {
      {UiEventType::kClick, "click"}, {UiEventType::kMove, "move"},
      {UiEventType::kScroll, "scroll"}, {UiEventType::kKey, "key"},
      {UiEventType::kText, "text"}, {UiEventType::kAppSwitch, "app_switch"},
      {UiEventType::kWindowFocus, "window_focus"}, {UiEventType::kClipboard, "clipboard"},
  };
  for (const auto& [type, name] : names) {
    EXPECT_EQ(enum_name(type), name);
    EXPECT_EQ(base::write_json(type), name);
    const auto parsed = parse_ui_event_type(name);
    ASSERT_TRUE(parsed) << name;
    EXPECT_EQ(*parsed, type);
    EXPECT_EQ(ui_event_type_from_column(name), type);
  }
  for (const char* text : {"Click", "double_click", "", "appSwitch"}) {
    const auto parsed = parse_ui_event_type(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().message, "Unknown UI event type: " + std::string(text));
    // A stored row with such a name is kept as a click.
    EXPECT_EQ(ui_event_type_from_column(text), UiEventType::kClick) << text;
  }
}

TEST(UiElementContextFromColumns, ExistsOnlyWithRoleNameOrValue) {
  EXPECT_EQ(ui_element_context_from_columns(std::nullopt, std::nullopt, std::nullopt, "a description", "id-1", "1,2,3,4"),
            std::nullopt);
  EXPECT_EQ(ui_element_context_from_columns(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                            std::nullopt),
            std::nullopt);
  EXPECT_EQ(ui_element_context_from_columns(std::nullopt, std::nullopt, "typed", "d", "id", "b"),
            (UiElementContext{std::nullopt, std::nullopt, "typed", "d", "id", "b"}));
  EXPECT_EQ(ui_element_context_from_columns("button", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                            std::nullopt),
            (UiElementContext{"button", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
}

}  // namespace
}  // namespace glimmerbox::db
