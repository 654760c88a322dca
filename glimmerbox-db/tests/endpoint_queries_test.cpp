#include "glimmerbox/db/endpoint_queries.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "glimmerbox/test/migrated_db.h"
#include "glimmerbox/test/timestamps.h"

namespace glimmerbox::db {
namespace {

using glimmerbox::test::at;

std::vector<std::int64_t> element_ids(const std::vector<Element>& elements) {
  std::vector<std::int64_t> out;
  for (const Element& e : elements) out.push_back(e.id);
  return out;
}

class EndpointQueriesTest : public test::MigratedDatabaseTest {
 protected:
  // Frames 1..3 at 10:00, 10:02, 10:01 (ids not in time order); frame 1 is a snapshot, frame 2
  // sits in a video chunk, frame 3 has neither.
  void add_frames() {
    exec(
        "INSERT INTO video_chunks (id, file_path) VALUES (7, '/v/chunk.mp4');"
        "INSERT INTO frames (id, timestamp, snapshot_path, video_chunk_id, offset_index, app_name) VALUES "
        "(1, '2024-01-01T10:00:00+00:00', '/s/1.jpg', NULL, 0, 'Editor'),"
        "(2, '2024-01-01T10:02:00+00:00', NULL, 7, 4, 'Browser'),"
        "(3, '2024-01-01T10:01:00+00:00', NULL, NULL, 0, 'Editor')");
  }
  void add_elements() {
    add_frames();
    exec(
        "INSERT INTO elements (id, frame_id, source, role, text, parent_id, depth, left_bound, top_bound, "
        "width_bound, height_bound, confidence, sort_order) VALUES "
        "(10, 1, 'ocr', 'line', 'quarterly budget', NULL, 0, 0.1, 0.2, 0.3, 0.4, 95.5, 1),"
        "(11, 1, 'ocr', 'word', 'budget', 10, 1, 0.1, 0.2, 0.1, NULL, 90.0, 2),"
        "(12, 1, 'accessibility', 'AXButton', 'Save', NULL, 0, 0.5, 0.5, 0.1, 0.1, NULL, 0),"
        "(13, 2, 'ocr', 'word', 'budget', NULL, 0, NULL, NULL, NULL, NULL, NULL, 0),"
        "(14, 3, 'odd', 'word', NULL, NULL, 0, NULL, NULL, NULL, NULL, NULL, 0);"
        // An element of a frame that no longer exists: never listed nor counted.
        "PRAGMA foreign_keys = OFF;"
        "INSERT INTO elements (id, frame_id, source, role, text, sort_order) VALUES (15, 99, 'ocr', 'word', "
        "'budget', 0);"
        "PRAGMA foreign_keys = ON;");
  }
  ElementSearchPage search(ElementFilters filters, std::uint32_t limit = 100, std::uint32_t offset = 0) {
    auto r = runtime_.block_on(search_elements(*db_, std::move(filters), limit, offset));
    EXPECT_TRUE(r.has_value()) << r.error().message;
    return r ? *r : ElementSearchPage{};
  }
};

TEST_F(EndpointQueriesTest, FrameTimestampAndIdsInRange) {
  add_frames();
  auto found = runtime_.block_on(get_frame_timestamp(*db_, 2));
  ASSERT_TRUE(found.has_value()) << found.error().message;
  EXPECT_EQ(*found, at("2024-01-01T10:02:00Z"));
  auto missing = runtime_.block_on(get_frame_timestamp(*db_, 42));
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());

  // Both ends inclusive, oldest first whatever the ids.
  auto ids = runtime_.block_on(get_frame_ids_in_range(*db_, at("2024-01-01T10:00:00Z"), at("2024-01-01T10:02:00Z")));
  ASSERT_TRUE(ids.has_value()) << ids.error().message;
  EXPECT_EQ(*ids, (std::vector<std::int64_t>{1, 3, 2}));
  auto none = runtime_.block_on(get_frame_ids_in_range(*db_, at("2024-01-02T00:00:00Z"), at("2024-01-03T00:00:00Z")));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST_F(EndpointQueriesTest, NeighboursStepByIdAndReportWhereTheImageIs) {
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 90 UNION ALL SELECT i + 1 FROM n WHERE i < 100) "
      "INSERT INTO frames (id, timestamp, snapshot_path) "
      "SELECT i, '2024-01-01T10:00:00+00:00', '/s/' || i || '.jpg' FROM n");
  auto back = runtime_.block_on(get_neighbor_frames(*db_, 100, NeighborDirection::kBackward, 5));
  ASSERT_TRUE(back.has_value()) << back.error().message;
  std::vector<std::int64_t> ids;
  for (const NeighborFrame& f : *back) ids.push_back(f.id);
  EXPECT_EQ(ids, (std::vector<std::int64_t>{99, 98, 97, 96, 95}));
  auto forward = runtime_.block_on(get_neighbor_frames(*db_, 100, NeighborDirection::kForward, 5));
  ASSERT_TRUE(forward.has_value());
  EXPECT_TRUE(forward->empty());

  exec("DELETE FROM frames");
  add_frames();
  auto all = runtime_.block_on(get_neighbor_frames(*db_, 0, NeighborDirection::kForward, 10));
  ASSERT_TRUE(all.has_value()) << all.error().message;
  const std::vector<NeighborFrame> expected = {
      {1, "/s/1.jpg", 0, at("2024-01-01T10:00:00Z"), true},
      {2, "/v/chunk.mp4", 4, at("2024-01-01T10:02:00Z"), false},
      {3, "", 0, at("2024-01-01T10:01:00Z"), false},
  };
  EXPECT_EQ(*all, expected);

  for (const auto& [text, direction] : std::vector<std::pair<const char*, NeighborDirection>>{
           {"backward", NeighborDirection::kBackward},
           {"BackWard", NeighborDirection::kBackward},
           {"forward", NeighborDirection::kForward},
           {"back", NeighborDirection::kForward},
           {"", NeighborDirection::kForward}}) {
    EXPECT_EQ(neighbor_direction_from_text(text), direction) << text;
  }
}

TEST_F(EndpointQueriesTest, ElementSearchFiltersPagesAndCountsOnlyElementsOfExistingFrames) {
  add_elements();
  struct Case {
    const char* name;
    ElementFilters filters;
    std::vector<std::int64_t> expected;
  };
  const std::vector<Case> cases = {
      {"no filter", {}, {14, 13, 12, 10, 11}},
      {"query and role", {.query = "budget", .role = "word"}, {13, 11}},
      {"query", {.query = "quarterly"}, {10}},
      {"frame", {.frame_id = 1}, {12, 10, 11}},
      {"source", {.source = ElementSource::kAccessibility}, {12}},
      {"time range", {.start_time = at("2024-01-01T10:01:00Z"), .end_time = at("2024-01-01T10:01:00Z")}, {14}},
      {"application", {.app_name = "Browser"}, {13}},
      {"query with a quote", {.query = "bob's"}, {}},
  };
  for (const Case& c : cases) {
    const ElementSearchPage page = search(c.filters);
    // Newest frame id first, then each frame's own order.
    EXPECT_EQ(element_ids(page.elements), c.expected) << c.name;
    EXPECT_EQ(page.total, static_cast<std::int64_t>(c.expected.size())) << c.name;
  }

  // The count ignores paging.
  const ElementSearchPage page = search({}, 2, 1);
  EXPECT_EQ(element_ids(page.elements), (std::vector<std::int64_t>{13, 12}));
  EXPECT_EQ(page.total, 5);
}

TEST_F(EndpointQueriesTest, FrameElementsReadEveryColumn) {
  add_elements();
  auto all = runtime_.block_on(get_frame_elements(*db_, 1, std::nullopt));
  ASSERT_TRUE(all.has_value()) << all.error().message;
  ASSERT_EQ(element_ids(*all), (std::vector<std::int64_t>{12, 10, 11}));
  const Element line{10, 1, ElementSource::kOcr, "line", "quarterly budget", std::nullopt, 0,
                     ElementBounds{0.1, 0.2, 0.3, 0.4}, 95.5, 1};
  EXPECT_EQ((*all)[1], line);
  EXPECT_EQ((*all)[2].parent_id, 10);
  EXPECT_EQ((*all)[2].depth, 1);
  EXPECT_FALSE((*all)[2].bounds.has_value());  // three sides only
  EXPECT_EQ((*all)[0].source, ElementSource::kAccessibility);
  EXPECT_FALSE((*all)[0].confidence.has_value());

  auto ax = runtime_.block_on(get_frame_elements(*db_, 1, ElementSource::kAccessibility));
  ASSERT_TRUE(ax.has_value());
  EXPECT_EQ(element_ids(*ax), (std::vector<std::int64_t>{12}));
  // A stored source that does not read counts as OCR.
  auto odd = runtime_.block_on(get_frame_elements(*db_, 3, std::nullopt));
  ASSERT_TRUE(odd.has_value());
  ASSERT_EQ(odd->size(), 1u);
  EXPECT_EQ((*odd)[0].source, ElementSource::kOcr);
  EXPECT_FALSE((*odd)[0].text.has_value());
}

TEST_F(EndpointQueriesTest, TagsBatchGroupsSortedNamesAndLeavesUntaggedFramesOut) {
  add_frames();
  exec(
      "INSERT INTO tags (id, name) VALUES (1, 'b'), (2, 'a'), (3, 'c');"
      "INSERT INTO vision_tags (vision_id, tag_id) VALUES (3, 1), (3, 2), (2, 3)");
  auto tags = runtime_.block_on(get_tags_batch(*db_, {3, 1, 3}));
  ASSERT_TRUE(tags.has_value()) << tags.error().message;
  ASSERT_EQ(tags->size(), 1u);
  EXPECT_EQ(tags->at(3), (std::vector<std::string>{"a", "b"}));

  auto empty = runtime_.block_on(get_tags_batch(*db_, {}));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST_F(EndpointQueriesTest, RemoveTagsUnlinksOnlyTheNamedTags) {
  add_frames();
  exec(
      "INSERT INTO audio_chunks (id, file_path) VALUES (5, '/a/5.mp4');"
      "INSERT INTO tags (id, name) VALUES (1, 'work'), (2, 'home');"
      "INSERT INTO vision_tags (vision_id, tag_id) VALUES (1, 1), (1, 2), (2, 1);"
      "INSERT INTO audio_tags (audio_chunk_id, tag_id) VALUES (5, 1), (5, 2)");
  auto removed = runtime_.block_on(remove_tags(*db_, 1, TagContentType::kVision, {"work", "unknown", "'; DROP"}));
  ASSERT_TRUE(removed.has_value()) << removed.error().message;
  EXPECT_EQ(scalar("SELECT group_concat(vision_id || ':' || tag_id) FROM "
                   "(SELECT * FROM vision_tags ORDER BY vision_id, tag_id)"),
            "1:2,2:1");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM tags"), "2");

  auto audio = runtime_.block_on(remove_tags(*db_, 5, TagContentType::kAudio, {"home"}));
  ASSERT_TRUE(audio.has_value()) << audio.error().message;
  EXPECT_EQ(scalar("SELECT group_concat(tag_id) FROM audio_tags"), "1");
  // Nothing is left open: a later write transaction starts.
  exec("INSERT INTO tags (name) VALUES ('later')");
}

}  // namespace
}  // namespace glimmerbox::db
