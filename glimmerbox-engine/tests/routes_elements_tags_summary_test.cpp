// The element, tag and activity summary routes through the real router on a migrated
// database: filters and paging of the element search, the tag writes' all-or-nothing rules and
// the batch read, and the activity summary's sections built from real statements.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "glimmerbox/test/route_fixture.h"

#include "glimmerbox/base/json.h"

namespace glimmerbox::engine::routes {
namespace {

using nlohmann::json;

class ElementRoutesTest : public test::RouteTest {
 protected:
  void add_element(std::int64_t frame_id, const std::string& source, const std::string& role, const std::string& text,
                   int sort_order, const std::string& bounds = "0.1, 0.2, 0.3, 0.4") {
    exec(
        fmt::format("INSERT INTO elements (frame_id, source, role, text, depth, left_bound, top_bound, width_bound, "
                    "height_bound, confidence, sort_order) VALUES ({}, '{}', '{}', '{}', 0, {}, 0.9, {})",
                    frame_id, source, role, text, bounds, sort_order));
  }
  json ids_of(const json& body) {
    json out = json::array();
    for (const auto& e : body["data"]) out.push_back(e["text"]);
    return out;
  }
};

TEST_F(ElementRoutesTest, SearchFiltersPagesAndCounts) {
  const auto older = add_frame("2025-03-01T10:00:00+00:00", "Editor");
  const auto newer = add_frame("2025-03-01T11:00:00+00:00", "Browser");
  add_element(older, "ocr", "word", "alpha", 1);
  add_element(older, "accessibility", "AXButton", "beta", 0, "NULL, 0.2, 0.3, 0.4");
  add_element(newer, "ocr", "line", "gamma alpha", 0);

  const json all = json_of(call("GET", "/elements"));
  EXPECT_EQ(ids_of(all), json({"gamma alpha", "beta", "alpha"}));
  EXPECT_EQ(all["pagination"], json({{"limit", 50}, {"offset", 0}, {"total", 3}}));
  EXPECT_TRUE(all["data"][1]["bounds"].is_null());  // one side missing: no box
  EXPECT_EQ(all["data"][0]["bounds"], json({{"left", 0.1}, {"top", 0.2}, {"width", 0.3}, {"height", 0.4}}));
  EXPECT_EQ(json_of(call("GET", "/elements?q=")), all);
  EXPECT_EQ(json_of(call("GET", "/elements?source=OCR")), all);  // not a source: no filter

  const struct {
    std::string query;
    json texts;
    int total;
  } cases[] = {
      {"q=alpha", {"gamma alpha", "alpha"}, 2},
      {"source=accessibility", {"beta"}, 1},
      {"role=", json::array(), 0},
      {"app_name=Editor&role=word", {"alpha"}, 1},
      {"frame_id=" + std::to_string(newer), {"gamma alpha"}, 1},
      {"start_time=2025-03-01T10:30:00Z", {"gamma alpha"}, 1},
      {"end_time=2025-03-01T10:30:00Z&start_time=", {"beta", "alpha"}, 2},
      {"limit=0", json::array(), 3},
      {"limit=1&offset=1", {"beta"}, 3},
      {"offset=10", json::array(), 3},
  };
  for (const auto& c : cases) {
    auto response = call("GET", "/elements?" + c.query);
    ASSERT_EQ(response.status, 200u) << c.query << ": " << response.body;
    const json body = json_of(response);
    EXPECT_EQ(ids_of(body), c.texts) << c.query;
    EXPECT_EQ(body["pagination"]["total"], c.total) << c.query;
  }
  EXPECT_EQ(call("GET", "/elements?limit=-1").status, 400u);
}

TEST_F(ElementRoutesTest, FrameElementsInTreeOrder) {
  const auto frame = add_frame("2025-03-01T10:00:00+00:00");
  add_element(frame, "ocr", "word", "second", 2);
  add_element(frame, "accessibility", "AXWindow", "first", 1);
  const std::string base = "/frames/" + std::to_string(frame) + "/elements";
  const json all = json_of(call("GET", base));
  EXPECT_EQ(ids_of(all), json({"first", "second"}));
  EXPECT_EQ(all["pagination"], json({{"limit", 2}, {"offset", 0}, {"total", 2}}));
  EXPECT_EQ(all["data"][0]["source"], "accessibility");
  EXPECT_EQ(ids_of(json_of(call("GET", base + "?source=ocr"))), json({"second"}));
  EXPECT_EQ(ids_of(json_of(call("GET", base + "?source=Ocr"))), json({"first", "second"}));
  EXPECT_EQ(json_of(call("GET", "/frames/123/elements")),
            json({{"data", json::array()}, {"pagination", {{"limit", 0}, {"offset", 0}, {"total", 0}}}}));
  EXPECT_EQ(call("GET", "/frames/abc/elements").status, 400u);
}

TEST_F(ElementRoutesTest, ADatabaseFailureAnswers500WithTheErrorText) {
  test::LogCapture logs("glimmerbox_engine::routes::elements");
  add_frame("2025-03-01T10:00:00+00:00");
  exec("ALTER TABLE elements RENAME TO elements_moved");
  auto search = call("GET", "/elements");
  EXPECT_EQ(search.status, 500u);
  const std::string error = json_of(search)["error"];
  EXPECT_NE(error.find("no such table"), std::string::npos) << error;
  EXPECT_TRUE(logs.contains("error: elements search failed: " + error));
  EXPECT_EQ(call("GET", "/frames/1/elements").status, 500u);
  EXPECT_EQ(logs.count_starting("error: get frame elements failed: "), 1u);
}

class TagRoutesTest : public test::RouteTest {
 protected:
  json batch(const std::string& ids) {
    auto response = call("POST", "/tags/vision/batch", R"({"frame_ids":[)" + ids + "]}");
    EXPECT_EQ(response.status, 200u) << response.body;
    return json_of(response);
  }
};

TEST_F(TagRoutesTest, AddRemoveAndReadBack) {
  const auto frame = add_frame("2025-03-01T10:00:00+00:00");
  const auto other = add_frame("2025-03-01T10:00:01+00:00");
  const std::string path = "/tags/vision/" + std::to_string(frame);

  auto added = call("POST", path, R"({"tags":["work","Work","work"]})");
  EXPECT_EQ(added.status, 200u);
  EXPECT_EQ(added.body, R"({"success":true})");
  EXPECT_EQ(call("POST", path, R"({"tags":[]})").status, 200u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM vision_tags"), "2");

  // Only tagged frames appear, names in byte order, a repeated id once.
  const std::string ids = fmt::format("{},{},{}", frame, other, frame);
  EXPECT_EQ(batch(ids), json({{"tags", {{std::to_string(frame), {"Work", "work"}}}}}));
  EXPECT_EQ(batch(""), json({{"tags", json::object()}}));

  const std::string work_id = scalar("SELECT id FROM tags WHERE name = 'work'");
  auto removed = call("DELETE", path, R"({"tags":["work","never-linked"]})");
  EXPECT_EQ(removed.status, 200u);
  EXPECT_EQ(removed.body, R"({"success":true})");
  EXPECT_EQ(batch(ids), json({{"tags", {{std::to_string(frame), {"Work"}}}}}));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM tags WHERE name = 'work'"), "1");  // the name stays
  EXPECT_EQ(call("POST", "/tags/vision/" + std::to_string(other), R"({"tags":["work"]})").status, 200u);
  EXPECT_EQ(scalar("SELECT tag_id FROM vision_tags WHERE vision_id = " + std::to_string(other)), work_id);

  exec("INSERT INTO audio_chunks (file_path, timestamp) VALUES ('a.mp4', '2025-03-01T10:00:00+00:00')");
  EXPECT_EQ(call("POST", "/tags/audio/1", R"({"tags":["meeting"]})").status, 200u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM audio_tags"), "1");
}

TEST_F(TagRoutesTest, RefusalsAndFailures) {
  const auto frame = add_frame("2025-03-01T10:00:00+00:00");
  for (const std::string kind : {"Vision", "frames"}) {
    auto refused = call("POST", "/tags/" + kind + "/" + std::to_string(frame), R"({"tags":["x"]})");
    EXPECT_EQ(refused.status, 400u);
    EXPECT_EQ(refused.body, R"({"error":"Invalid content type"})");
  }
  EXPECT_EQ(call("POST", "/tags/vision/abc", R"({"tags":["x"]})").status, 400u);
  EXPECT_EQ(call("POST", "/tags/vision/1", R"({"tag":["x"]})").status, 422u);

  // A missing item is the caller's mistake: 404, nothing stored.
  auto missing = call("POST", "/tags/vision/9999", R"({"tags":["orphan"]})");
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.body, R"({"error":"frame 9999 does not exist"})");
  auto no_chunk = call("POST", "/tags/audio/0", R"({"tags":["orphan"]})");
  EXPECT_EQ(no_chunk.status, 404u);
  EXPECT_EQ(no_chunk.body, R"({"error":"audio chunk 0 does not exist"})");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM tags"), "0");
  EXPECT_EQ(call("DELETE", "/tags/vision/9999", R"({"tags":["orphan"]})").status, 200u);
}

class ActivitySummaryTest : public test::RouteTest {
 protected:
  void add_transcription(const std::string& timestamp, const std::string& speaker) {
    exec("INSERT INTO audio_chunks (file_path, timestamp) VALUES ('c.mp4', '" + timestamp + "')");
    const std::string chunk = scalar("SELECT MAX(id) FROM audio_chunks");
    exec(
        "INSERT INTO audio_transcriptions (audio_chunk_id, offset_index, timestamp, transcription, speaker_id) VALUES "
        "(" +
        chunk + ", 0, '" + timestamp + "', 'words " + chunk + "', " + speaker + ")");
  }
  json summary(const std::string& query) {
    auto response = call("GET", "/activity-summary?" + query);
    EXPECT_EQ(response.status, 200u) << response.body;
    return json_of(response);
  }
  static constexpr const char* kWindow = "start_time=2025-03-01T09:00:00Z&end_time=2025-03-01T12:00:00Z";
};

TEST_F(ActivitySummaryTest, AnEmptyWindowAnswersEmptySections) {
  auto response =
      call("GET", "/activity-summary?timezone=utc&start_time=2025-03-01T09:00:00.750Z&end_time=2025-03-01T12:00:00Z");
  ASSERT_EQ(response.status, 200u);
  EXPECT_EQ(response.body,
            R"({"apps":[],"recent_texts":[],"audio_summary":{"segment_count":0,"speakers":[]},"total_frames":0,)"
            R"("time_range":{"start":"2025-03-01T09:00:00Z","end":"2025-03-01T12:00:00Z"}})");
  EXPECT_EQ(call("GET", "/activity-summary?start_time=2025-03-01T09:00:00Z").status, 400u);
}

TEST_F(ActivitySummaryTest, AppsTextsAndSpeakers) {
  add_frame("2025-03-01T10:00:00+00:00", "Editor");
  add_frame("2025-03-01T10:04:00+00:00", "Editor");
  const auto last = add_frame("2025-03-01T10:14:00+00:00", "Editor");
  add_frame("2025-03-01T10:05:00+00:00", "O'Brien Notes");
  const auto unnamed = add_frame("2025-03-01T10:06:00+00:00", "");
  add_frame("2025-03-01T13:00:00+00:00", "Later");
  exec(
      fmt::format("INSERT INTO elements (frame_id, source, role, text, sort_order) VALUES ({0}, 'ocr', 'line', "
                  "'total due', 0), ({0}, 'accessibility', 'AXButton', 'not a text role', 1), ({1}, 'ocr', "
                  "'line', 'untitled', 0)",
                  last, unnamed));
  exec("INSERT INTO speakers (name) VALUES ('Ada'), (NULL)");
  add_transcription("2025-03-01T10:01:00+00:00", "1");
  add_transcription("2025-03-01T10:02:00+00:00", "1");
  add_transcription("2025-03-01T10:03:00+00:00", "NULL");
  add_transcription("2025-03-01T10:03:30+00:00", "2");

  const json body = summary(kWindow);
  EXPECT_EQ(body["apps"], json::parse(R"([
      {"name":"Editor","frame_count":3,"minutes":4.0,"first_seen":"2025-03-01T10:00:00+00:00",
       "last_seen":"2025-03-01T10:14:00+00:00"},
      {"name":"O'Brien Notes","frame_count":1,"minutes":0.0,"first_seen":"2025-03-01T10:05:00+00:00",
       "last_seen":"2025-03-01T10:05:00+00:00"}])"));
  EXPECT_EQ(body["total_frames"], 4);
  EXPECT_EQ(body["recent_texts"], json::parse(R"([
      {"text":"total due","app_name":"Editor","timestamp":"2025-03-01T10:14:00+00:00"},
      {"text":"untitled","app_name":"","timestamp":"2025-03-01T10:06:00+00:00"}])"));
  // A speaker without a name and transcriptions without a speaker are two "Unknown" groups.
  EXPECT_EQ(body["audio_summary"]["segment_count"], 4);
  EXPECT_EQ(body["audio_summary"]["speakers"][0], json({{"name", "Ada"}, {"segment_count", 2}}));
  EXPECT_EQ(body["audio_summary"]["speakers"].size(), 3u);

  const json quoted = summary(std::string(kWindow) + "&app_name=O%27Brien+Notes");
  ASSERT_EQ(quoted["apps"].size(), 1u);
  EXPECT_EQ(quoted["apps"][0]["name"], "O'Brien Notes");
  const json empty_name = summary(std::string(kWindow) + "&app_name=");
  EXPECT_EQ(empty_name["apps"], json::array());
  EXPECT_EQ(empty_name["total_frames"], 0);
  EXPECT_EQ(empty_name["recent_texts"].size(), 1u);
  EXPECT_EQ(empty_name["audio_summary"]["segment_count"], 4);  // not filtered by application

  const json reversed = summary("timezone=utc&start_time=2025-03-01T12:00:00Z&end_time=2025-03-01T09:00:00Z");
  EXPECT_EQ(reversed["apps"], json::array());
  EXPECT_EQ(reversed["audio_summary"]["speakers"], json::array());
  EXPECT_EQ(reversed["time_range"], json({{"start", "2025-03-01T12:00:00Z"}, {"end", "2025-03-01T09:00:00Z"}}));
}

TEST_F(ActivitySummaryTest, TwentyAppsAtMostAndAFailedSectionStaysEmpty) {
  for (int i = 0; i < 22; ++i) add_frame(fmt::format("2025-03-01T10:{:02}:00+00:00", i), fmt::format("App {}", i));
  add_transcription("2025-03-01T10:01:00+00:00", "NULL");
  test::LogCapture logs("glimmerbox_engine::routes::activity_summary");
  exec("ALTER TABLE audio_transcriptions RENAME TO transcriptions_moved");
  const json body = summary(kWindow);
  EXPECT_EQ(body["apps"].size(), 20u);
  EXPECT_EQ(body["total_frames"], 20);
  EXPECT_EQ(body["audio_summary"], json({{"segment_count", 0}, {"speakers", json::array()}}));
  EXPECT_EQ(logs.count_starting("error: activity summary: audio query failed: "), 1u);
  EXPECT_EQ(logs.lines().size(), 1u);
}

}  // namespace
}  // namespace glimmerbox::engine::routes
