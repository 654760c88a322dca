#include "glimmerbox/connect/calendar_event_item.h"

#include <gtest/gtest.h>

namespace glimmerbox::connect {
namespace {

TEST(CalendarEventItem, ReadsWhatThePublisherWrites) {
  CalendarEvent published;
  published.id = "ics-1";
  published.title = "Sync";
  published.start = "2025-03-04T12:00:00+00:00";
  published.end = "2025-03-04T13:00:00+00:00";
  published.start_display = "12:00 PM";
  published.end_display = "1:00 PM";
  published.calendar_name = "Work";
  published.source = "ics";  // location null, attendees empty
  CalendarEvent native = published;
  native.id = "n-1";
  native.attendees = {"Ann Lee"};
  native.is_all_day = true;
  native.source = "native";

  const auto items = read_calendar_event_items(base::write_json(std::vector{published, native}));
  ASSERT_TRUE(items.has_value()) << items.error().message;
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[0], (CalendarEventItem{"ics-1", "Sync", published.start, published.end, {}, false, "ics"}));
  EXPECT_EQ((*items)[1], (CalendarEventItem{"n-1", "Sync", published.start, published.end, {"Ann Lee"}, true, "native"}));
  EXPECT_EQ(read_calendar_event_items(nlohmann::ordered_json::array()).value(), std::vector<CalendarEventItem>{});
}

TEST(CalendarEventItem, AcceptsTheArrayFormAndAMissingSource) {
  const auto items = parse_calendar_event_items(
      R"([{"id":"a","title":"t","start":"s","end":"e","attendees":[],"isAllDay":false,"extra":{"x":1}},)"
      R"(["b","t","s","e",["Bob"],true],)"
      R"(["c","t","s","e",[],false,"ics"]])");
  ASSERT_TRUE(items.has_value()) << items.error().message;
  ASSERT_EQ(items->size(), 3u);
  EXPECT_EQ((*items)[0].source, "native");
  EXPECT_EQ((*items)[1], (CalendarEventItem{"b", "t", "s", "e", {"Bob"}, true, "native"}));
  EXPECT_EQ((*items)[2].source, "ics");
}

TEST(CalendarEventItem, RefusesABatchWithOneBadElement) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  const Case cases[] = {
      {R"([{"id":"a","title":"t","start":"s","end":"e","isAllDay":false}])", "missing field `attendees`"},
      {R"([{"id":"a","id":"b","title":"t","start":"s","end":"e","attendees":[],"isAllDay":false}])",
       "duplicate field `id`"},
      {R"([{"id":"a","title":"t","start":"s","end":"e","attendees":[],"isAllDay":"no"}])", "isAllDay"},
      {R"([["a","t","s","e",[]]])", "invalid length 5"},
      {R"([["a","t","s","e",[],false,"ics","x"]])", "invalid length 8"},
      {R"([42])", "invalid type"},
  };
  for (const auto& c : cases) {
    const auto items = parse_calendar_event_items(c.text);
    ASSERT_FALSE(items.has_value()) << c.text;
    EXPECT_NE(items.error().message.find(c.error), std::string::npos) << items.error().message;
  }
}

}  // namespace
}  // namespace glimmerbox::connect
