#include "glimmerbox/db/keyword_search.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "glimmerbox/test/migrated_db.h"
#include "glimmerbox/test/timestamps.h"

namespace glimmerbox::db {
namespace {

using glimmerbox::test::at;

std::vector<std::int64_t> ids(const std::vector<SearchMatch>& matches) {
  std::vector<std::int64_t> out;
  for (const SearchMatch& m : matches) out.push_back(m.frame_id);
  return out;
}

class KeywordSearchTest : public test::MigratedDatabaseTest {
 protected:
  std::vector<SearchMatch> positions(KeywordSearchParams params) {
    auto r = runtime_.block_on(search_with_text_positions(*db_, std::move(params)));
    EXPECT_TRUE(r.has_value()) << r.error().message;
    return r ? *r : std::vector<SearchMatch>{};
  }
  std::vector<SearchMatch> grouping(KeywordSearchParams params, std::uint32_t cap) {
    auto r = runtime_.block_on(search_for_grouping(*db_, std::move(params), cap));
    EXPECT_TRUE(r.has_value()) << r.error().message;
    return r ? *r : std::vector<SearchMatch>{};
  }
};

// Three frames over three minutes, two applications; frame 2 has only OCR text.
TEST_F(KeywordSearchTest, FiltersCombineAndEmptyQueryMatchesEverything) {
  exec(
      "INSERT INTO frames (id, timestamp, app_name, window_name, full_text, browser_url) VALUES "
      "(1, '2024-01-01T10:00:00+00:00', 'Editor', 'notes.txt', 'quarterly budget', 'https://x'),"
      "(2, '2024-01-01T10:01:00+00:00', 'Browser', 'News', NULL, NULL),"
      "(3, '2024-01-01T10:02:00+00:00', 'Editor', 'plan.txt', 'budget plan', NULL);"
      "INSERT INTO ocr_text (frame_id, text, text_json) VALUES (2, 'ocr words', '[]')");
  struct Case {
    const char* name;
    KeywordSearchParams params;
    std::vector<std::int64_t> expected;
  };
  const std::vector<Case> cases = {
      {"empty query, no filters", {.query = "", .limit = 10}, {3, 2, 1}},
      {"ascending", {.query = "", .limit = 10, .order = Order::kAscending}, {1, 2, 3}},
      {"inclusive time range",
       {.query = "",
        .limit = 10,
        .start_time = at("2024-01-01T10:01:00Z"),
        .end_time = at("2024-01-01T10:02:00Z")},
       {3, 2}},
      {"application list", {.query = "", .limit = 10, .app_names = std::vector<std::string>{"Browser"}}, {2}},
      {"empty application list adds no condition",
       {.query = "", .limit = 10, .app_names = std::vector<std::string>{}},
       {3, 2, 1}},
      {"full-text query", {.query = "budget", .limit = 10}, {3, 1}},
      {"paging", {.query = "", .limit = 1, .offset = 1}, {2}},
      {"query and application", {.query = "budget", .limit = 10, .app_names = std::vector<std::string>{"Browser"}}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ids(positions(c.params)), c.expected) << c.name;
    EXPECT_EQ(ids(grouping(c.params, 30)), c.expected) << c.name << " (grouping)";
  }

  const auto all = positions({.query = "", .limit = 10, .order = Order::kAscending});
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].text, "quarterly budget");
  EXPECT_EQ(all[0].url, "https://x");
  EXPECT_EQ(all[1].text, "ocr words");  // no full text: the OCR text
  EXPECT_EQ(all[1].url, "");
  for (const SearchMatch& m : all) {
    EXPECT_TRUE(m.text_positions.empty());
    EXPECT_EQ(m.confidence, 0.0F);
  }
  const auto light = grouping({.query = "", .limit = 10, .order = Order::kAscending}, 30);
  ASSERT_EQ(light.size(), 3u);
  EXPECT_EQ(light[0].timestamp, at("2024-01-01T10:00:00Z"));
  EXPECT_EQ(light[0].app_name, "Editor");
  EXPECT_EQ(light[0].window_name, "notes.txt");
  EXPECT_EQ(light[0].text, "");  // the grouping read carries no text
}

// A possessive must not end the SQL string, and LIKE wildcards in the query must match only
// themselves when frames of one timestamp are ordered by where the query appears.
TEST_F(KeywordSearchTest, RelevanceOrdersTiesAndTreatsQueryAsText) {
  exec(
      "INSERT INTO frames (id, timestamp, app_name, window_name, full_text) VALUES "
      "(1, '2024-01-01T10:00:00+00:00', 'Mail', 'Inbox', 'bob''s report'),"
      "(2, '2024-01-01T10:00:00+00:00', 'Bob''s App', 'Main', 'bob''s report'),"
      "(3, '2024-01-01T10:00:00+00:00', 'Mail', 'Re: Bob''s report', 'bob''s report'),"
      "(4, '2024-01-01T10:00:00+00:00', 'Mail', 'xoxo', 'report x_x'),"
      "(5, '2024-01-01T10:00:00+00:00', 'Mail', 'x_x', 'report x_x')");
  EXPECT_EQ(ids(positions({.query = "Bob's", .limit = 10})).size(), 3u);
  const auto possessive = positions({.query = "Bob's", .limit = 10});
  ASSERT_EQ(possessive.size(), 3u);
  EXPECT_EQ(possessive[0].frame_id, 3);  // window name contains the query
  EXPECT_EQ(possessive[1].frame_id, 2);  // application name contains it
  EXPECT_EQ(possessive[2].frame_id, 1);

  // "_" would match the "o" of "xoxo" as a wildcard.
  const auto underscore = positions({.query = "x_x", .limit = 10, .app_names = std::vector<std::string>{"Mail"}});
  ASSERT_FALSE(underscore.empty());
  EXPECT_EQ(underscore[0].frame_id, 5);
}

// Frames of two monitors are captured at one instant: where time and relevance tie, the frame id
// decides, so that pages taken one after another neither repeat a frame nor skip one.
TEST_F(KeywordSearchTest, TiesKeepOneOrderAcrossPages) {
  std::string rows;
  for (int id = 1; id <= 9; ++id) {
    rows += std::string(id > 1 ? "," : "") + "(" + std::to_string(id) + ", '2024-01-01T10:00:00+00:00', 'Code', 'main', 'tie word')";
  }
  exec("INSERT INTO frames (id, timestamp, app_name, window_name, full_text) VALUES " + rows);
  for (const Order order : {Order::kDescending, Order::kAscending}) {
    std::vector<std::int64_t> paged;
    for (std::uint32_t offset = 0; offset < 9; offset += 2) {
      for (const std::int64_t id : ids(positions({.query = "tie", .limit = 2, .offset = offset, .order = order}))) {
        paged.push_back(id);
      }
    }
    const std::vector<std::int64_t> want = order == Order::kDescending ? std::vector<std::int64_t>{9, 8, 7, 6, 5, 4, 3, 2, 1}
                                                                       : std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9};
    EXPECT_EQ(paged, want);
    EXPECT_EQ(ids(positions({.query = "tie", .limit = 9, .order = order})), want);
    std::vector<std::int64_t> grouped = ids(grouping({.query = "tie", .limit = 9, .order = order}, 9));
    EXPECT_EQ(grouped, want);
  }
}

TEST_F(KeywordSearchTest, QueryOfSpacesIsNotAnEmptyQuery) {
  exec("INSERT INTO frames (id, timestamp, full_text) VALUES (1, '2024-01-01T10:00:00+00:00', 'hello')");
  auto r = runtime_.block_on(search_with_text_positions(*db_, {.query = "   ", .limit = 10}));
  // Either the tokenizer refuses the blank query or nothing matches it; it never lists every frame.
  if (r) {
    EXPECT_TRUE(r->empty());
  }
}

TEST_F(KeywordSearchTest, PositionsComeFromMatchingOcrWordsElseTheAccessibilityTree) {
  exec(
      "INSERT INTO frames (id, timestamp, full_text, accessibility_tree_json) VALUES "
      "(1, '2024-01-01T10:00:00+00:00', 'Budget Review done', '[{\"text\":\"ignored\"}]'),"
      "(2, '2024-01-01T10:01:00+00:00', 'budget review in tree', '["
      "{\"text\":\"Budget\",\"bounds\":{\"left\":0,\"top\":0,\"width\":0.1,\"height\":0.1}},"
      "{\"text\":\"Budget\",\"bounds\":{\"left\":0.5,\"top\":0,\"width\":0.1,\"height\":0.1}},"
      "{\"text\":\"Budget 2024\",\"bounds\":{\"left\":0,\"top\":0.5,\"width\":0.5,\"height\":0.5}},"
      "{\"text\":\"other\",\"bounds\":{\"left\":0,\"top\":0,\"width\":0.9,\"height\":0.9}}]'),"
      "(3, '2024-01-01T10:02:00+00:00', 'budget review broken json', NULL);"
      "INSERT INTO ocr_text (frame_id, text, text_json) VALUES "
      "(1, 'Budget Review done', '["
      "{\"text\":\"Budget\",\"conf\":\"90\",\"left\":\"10\",\"top\":\"20\",\"width\":\"30\",\"height\":\"8\"},"
      "{\"text\":\"done\",\"conf\":\"99\",\"left\":\"1\",\"top\":\"1\",\"width\":\"1\",\"height\":\"1\"},"
      "{\"text\":\"REVIEWED\",\"conf\":\"80\",\"left\":\"x\",\"top\":\"\",\"width\":\"-1\",\"height\":\"0\"}]'),"
      "(3, 'budget broken json', '[{not json');");
  const auto hits = positions({.query = "budget review", .limit = 10, .order = Order::kAscending});
  ASSERT_EQ(hits.size(), 3u);

  // Each word of the query counts; records are kept as stored, unreadable numbers being 0.
  const std::vector<TextPosition> ocr = {{"Budget", 90, {10, 20, 30, 8}}, {"REVIEWED", 80, {0, 0, -1, 0}}};
  EXPECT_EQ(hits[0].text_positions, ocr);
  EXPECT_FLOAT_EQ(hits[0].confidence, 85.0F);

  // No OCR words: the tree's matches, largest first, the neighbouring duplicate dropped.
  ASSERT_EQ(hits[1].text_positions.size(), 2u);
  EXPECT_EQ(hits[1].text_positions[0].text, "Budget 2024");
  EXPECT_EQ(hits[1].text_positions[1].text, "Budget");
  EXPECT_FLOAT_EQ(hits[1].confidence, 1.0F);

  // A word list that does not read gives no positions, not an error.
  EXPECT_TRUE(hits[2].text_positions.empty());
  EXPECT_EQ(hits[2].confidence, 0.0F);
}

// A frame with several OCR rows (text stored without words, then recognised on demand, twice)
// is one hit, whose positions come from the row with words.
TEST_F(KeywordSearchTest, AFrameWithSeveralOcrRowsIsOneHitWithTheWordsOfTheRowThatHasThem) {
  exec(
      "INSERT INTO frames (id, timestamp, full_text) VALUES (1, '2024-01-01T10:00:00+00:00', 'invoice total'),"
      "(2, '2024-01-01T10:01:00+00:00', 'invoice draft');"
      "INSERT INTO ocr_text (frame_id, text, text_json) VALUES (1, 'invoice total', NULL), (1, 'invoice total', '[]'),"
      "(1, 'invoice total', '[{\"text\":\"Invoice\",\"conf\":\"90\",\"left\":\"1\",\"top\":\"2\",\"width\":\"3\","
      "\"height\":\"4\"}]'), (1, 'invoice total', NULL), (2, 'invoice draft', NULL)");
  const auto hits = positions({.query = "invoice", .limit = 10, .order = Order::kAscending});
  EXPECT_EQ(ids(hits), (std::vector<std::int64_t>{1, 2}));
  ASSERT_FALSE(hits.empty());
  EXPECT_EQ(hits[0].text_positions, (std::vector<TextPosition>{{"Invoice", 90, {1, 2, 3, 4}}}));
  // Paging counts frames, not OCR rows.
  EXPECT_EQ(ids(positions({.query = "", .limit = 1, .offset = 1, .order = Order::kAscending})),
            (std::vector<std::int64_t>{2}));
}

TEST_F(KeywordSearchTest, GroupingCapsEachApplicationAndNamelessFramesShareOneCap) {
  // 40 frames of "Editor", 20 without an application and 20 with an empty name, one a second.
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 80) "
      "INSERT INTO frames (id, timestamp, app_name, full_text) "
      "SELECT i, strftime('%Y-%m-%dT%H:%M:%S+00:00', 1704067200 + i, 'unixepoch'), "
      "CASE WHEN i <= 40 THEN 'Editor' WHEN i <= 60 THEN NULL ELSE '' END, 'needle' FROM n");
  const auto hits = grouping({.query = "needle", .limit = 500}, 30);
  std::map<std::string, std::vector<std::int64_t>> by_app;
  for (const SearchMatch& m : hits) by_app[m.app_name].push_back(m.frame_id);
  ASSERT_EQ(by_app.size(), 2u);
  EXPECT_EQ(by_app["Editor"].size(), 30u);
  EXPECT_EQ(by_app["Editor"].back(), 11);  // the newest 30 of 1..40
  EXPECT_EQ(by_app[""].size(), 30u);
  EXPECT_EQ(by_app[""].back(), 51);  // the newest 30 of 41..80
  EXPECT_EQ(hits.front().frame_id, 80);

  // Ascending keeps the oldest of each application; the page is cut after capping.
  const auto oldest = grouping({.query = "needle", .limit = 2, .offset = 29, .order = Order::kAscending}, 30);
  EXPECT_EQ(ids(oldest), (std::vector<std::int64_t>{30, 41}));
}

}  // namespace
}  // namespace glimmerbox::db
