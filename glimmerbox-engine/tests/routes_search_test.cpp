// GET /search and GET /search/keyword through the router on a migrated database, plus the
// pieces with rules of their own: the answer cache, the cache key, middle truncation, the
// cloud block and the grouping of keyword hits.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "glimmerbox/base/json.h"
#include "glimmerbox/base/timestamp.h"
#include "glimmerbox/db/audio_rows.h"
#include "glimmerbox/db/pool.h"
#include "glimmerbox/engine/api/query_string.h"
#include "glimmerbox/engine/routes/cloud_search.h"
#include "glimmerbox/engine/routes/keyword_search.h"
#include "glimmerbox/engine/routes/search_cache.h"
#include "glimmerbox/engine/routes/search_items.h"
#include "glimmerbox/engine/routes/search_routes.h"
#include "glimmerbox/test/route_fixture.h"
#include "glimmerbox/test/timestamps.h"

namespace glimmerbox::engine::routes {
namespace {

using namespace std::chrono_literals;

using glimmerbox::test::at;

api::SearchQuery query_of(std::string_view raw) {
  auto q = api::decode_query<api::SearchQuery>(raw);
  EXPECT_TRUE(q) << q.error().message;
  return q ? *q : api::SearchQuery{};
}

// ---- Cache and key

TEST(SearchCacheTest, EntriesLiveSixtySecondsFromInsertionAndTheOldestGoesWhenFull) {
  SearchCache::Clock::time_point now{};
  SearchCache cache(2, SearchCache::kTimeToLive, [&now] { return now; });
  auto answer = [](std::int64_t total) {
    auto r = std::make_shared<api::SearchResponse>();
    r->pagination.total = total;
    return r;
  };
  cache.insert(1, answer(1), cache.generation());
  now += 59s;
  ASSERT_NE(cache.get(1), nullptr);  // reading does not extend the entry's life
  EXPECT_EQ(cache.get(1)->pagination.total, 1);
  now += 1s;
  EXPECT_EQ(cache.get(1), nullptr);

  cache.insert(2, answer(2), cache.generation());
  cache.insert(3, answer(3), cache.generation());
  cache.insert(4, answer(4), cache.generation());  // full: 2, inserted first, goes
  EXPECT_EQ(cache.get(2), nullptr);
  EXPECT_EQ(cache.get(3)->pagination.total, 3);
  cache.insert(3, answer(33), cache.generation());  // replacing keeps one entry and restarts its life
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache.get(3)->pagination.total, 33);

  // A delete empties it, and an answer read from the database before that stays out.
  const std::uint64_t before_delete = cache.generation();
  cache.clear();
  EXPECT_EQ(cache.size(), 0u);
  cache.insert(5, answer(5), before_delete);
  EXPECT_EQ(cache.get(5), nullptr);
  cache.insert(5, answer(5), cache.generation());
  EXPECT_NE(cache.get(5), nullptr);
}

TEST(SearchCacheTest, KeyIgnoresSubSecondTimesAndIncludeFramesButNotAnAbsentQuery) {
  struct Case {
    std::string a;
    std::string b;
    bool same;
  };
  const Case cases[] = {
      {"start_time=2024-01-01T00:00:00.100Z", "start_time=2024-01-01T00:00:00.900Z", true},
      {"q=x", "q=x&include_frames=true", true},
      {"content_type=all", "content_type=All", true},
      {"", "q=", false},
      {"q=a", "q=b", false},
      {"start_time=2024-01-01T00:00:00Z", "start_time=2024-01-01T00:00:01Z", false},
      {"speaker_ids=1,2", "speaker_ids=12", false},
      {"app_name=ab", "window_name=ab", false},
      {"include_cloud=true", "", false},
      {"device_name=d", "machine_id=d", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(search_cache_key(query_of(c.a)) == search_cache_key(query_of(c.b)), c.same) << c.a << " vs " << c.b;
  }
}

// ---- Items

TEST(SearchItemsTest, TruncateMiddleKeepsBothEndsAndCountsCharacters) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string expected;
  };
  const Case cases[] = {
      {"abcdefghijklmnopqrstuvwxy", 10, "abcde...(truncated 15 chars)...uvwxy"},
      {"abcdefghij", 10, "abcdefghij"},
      {"abcdefghijk", 3, "a...(truncated 8 chars)...jk"},
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xE4\xB8\xAD\xE4\xB8\xAD", 2, "\xC3\xA9...(truncated 3 chars)...\xE4\xB8\xAD"},
      {"", 0, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(truncate_middle(c.text, c.max), c.expected) << c.text;
}

// The recorder's own windows are left out by the search's SQL (listing and count alike), not
// here: dropping items after counting made the total larger than what the pages list.
TEST(SearchItemsTest, EveryResultBecomesOneItemInOrderWithItsTextCut) {
  db::OCRResult frame;
  frame.app_name = "Editor";
  frame.ocr_text = "0123456789abcdefghijklmno";
  db::UiEventRecord input_without_app;
  input_without_app.text_content = "typed";
  db::AudioResult audio;
  audio.transcription = "hello";
  db::MemoryRecord memory;
  memory.source_context = "not json";
  memory.tags = R"(["a","b"])";

  auto items = search_results_to_content_items({frame, input_without_app, audio, memory}, 10);
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(std::get<api::OCRContent>(items[0]).text, "01234...(truncated 15 chars)...klmno");
  EXPECT_FALSE(std::get<api::OCRContent>(items[0]).frame.has_value());
  EXPECT_EQ(std::get<api::InputContent>(items[1]).text_content, "typed");
  EXPECT_EQ(std::get<api::AudioContent>(items[2]).transcription, "hello");
  const auto& m = std::get<api::MemoryContent>(items[3]);
  EXPECT_FALSE(m.source_context.has_value());
  EXPECT_EQ(m.tags, (std::vector<std::string>{"a", "b"}));
}

// ---- Cloud block

class FixedKeySlot : public SyncKeySlot {
 public:
  explicit FixedKeySlot(bool keys) : keys_(keys) {}
  bool has_keys() const override { return keys_; }

 private:
  bool keys_;
};

TEST(CloudSearchTest, BlockIsLeftOutUnlessAvailableOrAskedFor) {
  CloudSearchClient off;
  EXPECT_FALSE(cloud_search_metadata(&off, query_of("q=x")).has_value());
  EXPECT_FALSE(cloud_search_metadata(nullptr, query_of("q=x")).has_value());

  auto asked = cloud_search_metadata(&off, query_of("q=x&include_cloud=true"));
  ASSERT_TRUE(asked);
  EXPECT_FALSE(asked->cloud_search_available);
  EXPECT_FALSE(asked->cloud_query_hint.has_value());  // switch off: no hint even with q
  EXPECT_EQ(asked->status, api::CloudStatus::kDisabled);

  CloudSearchClient unlocked(std::make_shared<FixedKeySlot>(true));
  unlocked.set_enabled(true);
  auto available = cloud_search_metadata(
      &unlocked, query_of("q=it's&start_time=2024-01-01T00:00:00Z&end_time=2024-01-02T00:00:00Z"));
  ASSERT_TRUE(available);
  EXPECT_TRUE(available->cloud_search_available);
  EXPECT_TRUE(available->cloud_has_relevant_data);
  EXPECT_EQ(available->cloud_query_hint, "Add include_cloud=true to include cloud results for 'it's'");
  EXPECT_EQ(available->status, api::CloudStatus::kAvailable);
  EXPECT_FALSE(cloud_search_metadata(&unlocked, query_of(""))->cloud_query_hint.has_value());

  CloudSearchClient locked(std::make_shared<FixedKeySlot>(false));
  locked.set_enabled(true);
  auto not_ready = cloud_search_metadata(&locked, query_of("q=x&include_cloud=true&start_time=1h%20ago"));
  ASSERT_TRUE(not_ready);
  EXPECT_FALSE(not_ready->cloud_search_available);
  EXPECT_FALSE(not_ready->cloud_has_relevant_data);
  EXPECT_EQ(not_ready->status, api::CloudStatus::kNotInitialized);
  EXPECT_TRUE(not_ready->cloud_query_hint.has_value());
}

// ---- Keyword grouping

db::SearchMatch hit(std::int64_t id, std::string_view time, std::string window = "w", std::string url = "") {
  db::SearchMatch m;
  m.frame_id = id;
  m.timestamp = at(time);
  m.app_name = "app";
  m.window_name = std::move(window);
  m.url = std::move(url);
  return m;
}

TEST(KeywordGroupingTest, GapIsMeasuredFromTheGroupsEndTime) {
  // Newest first: 10:01 joins 10:03 (120 s counts), 10:00 is 180 s from the end time 10:03.
  auto descending = group_search_matches({hit(3, "2024-05-01T10:03:00Z"), hit(2, "2024-05-01T10:01:00Z"),
                                          hit(1, "2024-05-01T10:00:00Z")});
  ASSERT_EQ(descending.size(), 2u);
  EXPECT_EQ(descending[0].frame_ids, (std::vector<std::int64_t>{3, 2}));
  EXPECT_EQ(descending[0].group_size, 2u);
  EXPECT_EQ(descending[0].start_time, "2024-05-01T10:01:00+00:00");
  EXPECT_EQ(descending[0].end_time, "2024-05-01T10:03:00+00:00");
  EXPECT_EQ(descending[0].representative.frame_id, 3);
  EXPECT_EQ(descending[1].frame_ids, (std::vector<std::int64_t>{1}));

  auto ascending = group_search_matches({hit(1, "2024-05-01T10:00:00Z"), hit(2, "2024-05-01T10:01:00Z"),
                                         hit(3, "2024-05-01T10:03:00Z")});
  ASSERT_EQ(ascending.size(), 1u);
  EXPECT_EQ(ascending[0].end_time, "2024-05-01T10:03:00+00:00");

  auto alternating = group_search_matches({hit(1, "2024-05-01T10:00:00Z", "a"), hit(2, "2024-05-01T10:00:01Z", "b"),
                                           hit(3, "2024-05-01T10:00:02Z", "a")});
  EXPECT_EQ(alternating.size(), 3u);

  auto urls = group_search_matches({hit(1, "2024-05-01T10:00:00Z", "w", "https://a"),
                                    hit(2, "2024-05-01T10:00:01Z", "w", ""),
                                    hit(3, "2024-05-01T10:00:02Z", "w", "https://b")});
  ASSERT_EQ(urls.size(), 2u);
  EXPECT_EQ(urls[0].frame_ids, (std::vector<std::int64_t>{1, 2}));
}

TEST(KeywordGroupingTest, CjkRangesAreRecognised) {
  EXPECT_TRUE(has_cjk_character("invoice \xE5\x8F\x91\xE7\xA5\xA8"));  // 发票
  EXPECT_TRUE(has_cjk_character("\xED\x95\x9C"));                     // 한
  EXPECT_TRUE(has_cjk_character("\xE3\x81\x82"));                     // あ
  EXPECT_FALSE(has_cjk_character("caf\xC3\xA9 \xD0\xB4"));
  EXPECT_FALSE(has_cjk_character("\xFF\xFE"));
}

// ---- Through the router

std::string word(std::string_view text, int left) {
  return R"({"text":")" + std::string(text) + R"(","left":")" + std::to_string(left) +
         R"(","top":"20","width":"50","height":"10","conf":"90.5"})";
}

class SearchRoutesTest : public test::RouteTest {
 protected:
  std::int64_t frame(std::string_view time, std::string app, std::string text, std::string words = "[]") {
    db::WriteOp::InsertSnapshotFrame f;
    f.timestamp = at(time);
    f.snapshot_path = (dir_ / "snap.jpg").string();
    f.device_name = "monitor_1";
    f.app_name = std::move(app);
    f.window_name = "Window";
    f.ocr_text = text;
    f.ocr_text_json = std::move(words);
    f.ocr_engine = "Tesseract";
    f.full_text = std::move(text);
    f.text_source = "ocr";
    auto id = runtime_.block_on(db::insert_snapshot_frame(*db_, std::move(f)));
    EXPECT_TRUE(id) << id.error().message;
    return id ? *id : 0;
  }
};

TEST_F(SearchRoutesTest, EnumerationsAreExactAndRefusedBeforeAnySearch) {
  for (std::string value : {"ALL", "Ocr", "Accessibility"}) {
    auto r = call("GET", "/search?content_type=" + value);
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(r.headers.get("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.body, "Failed to deserialize query string: unknown variant `" + value +
                          "`, expected one of `All`, `all`, `ocr`, `audio`, `input`, `accessibility`, `memory`");
  }
  for (std::string value : {"asc", "Descending"}) {
    auto r = call("GET", "/search/keyword?query=x&order=" + value);
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(r.body, "Failed to deserialize query string: unknown variant `" + value +
                          "`, expected `ascending` or `descending`");
  }
  EXPECT_EQ(call("GET", "/search/keyword").body, "Failed to deserialize query string: missing field `query`");
  EXPECT_EQ(call("GET", "/search?limit=x").body,
            "Failed to deserialize query string: invalid digit found in string");
  EXPECT_EQ(call("GET", "/search?content_type=All").status, 200u);
}

TEST_F(SearchRoutesTest, AnswersItemsPagingWithoutCloudAndServesRepeatsFromTheCache) {
  frame("2024-05-01T10:00:00Z", "Editor", "quarterly invoice draft");
  frame("2024-05-01T10:01:00Z", "Glimmerbox Settings", "invoice settings");
  auto first = call("GET", "/search?q=invoice&content_type=ocr&limit=5");
  ASSERT_EQ(first.status, 200u) << first.body;
  EXPECT_EQ(first.headers.get("content-type"), "application/json");
  auto body = nlohmann::ordered_json::parse(first.body);
  ASSERT_EQ(body.size(), 2u);  // no cloud block: not available and not asked for
  EXPECT_EQ(body.begin().key(), "data");
  EXPECT_EQ(std::next(body.begin()).key(), "pagination");
  ASSERT_EQ(body["data"].size(), 1u);  // the recorder's own window is left out ...
  EXPECT_EQ(body["data"][0]["type"], "OCR");
  EXPECT_EQ(body["data"][0]["content"]["app_name"], "Editor");
  EXPECT_EQ(body["data"][0]["content"]["text"], "quarterly invoice draft");
  EXPECT_TRUE(body["data"][0]["content"]["frame"].is_null());
  EXPECT_EQ(body["pagination"].dump(), R"({"limit":5,"offset":0,"total":1})");  // ... and not counted
  // Every content type, a word this rare read in one job: its total leaves the own window out as
  // well, though the full-text count that chose that road holds it.
  auto all = json_of(call("GET", "/search?q=invoice&content_type=all&limit=5"));
  EXPECT_EQ(all["data"].size(), 1u);
  EXPECT_EQ(all["pagination"]["total"], 1);

  // A new match within the minute is not seen: the answer comes from the cache.
  frame("2024-05-01T10:02:00Z", "Editor", "invoice three");
  EXPECT_EQ(call("GET", "/search?q=invoice&content_type=ocr&limit=5").body, first.body);
  // A different query (here only the cloud flag) is a different entry and sees it.
  auto fresh = json_of(call("GET", "/search?q=invoice&content_type=ocr&limit=5&include_cloud=true"));
  EXPECT_EQ(fresh["pagination"]["total"], 2);
  EXPECT_EQ(fresh["cloud"], (nlohmann::json{{"cloudSearchAvailable", false},
                                            {"cloudHasRelevantData", false},
                                            {"cloudQueryHint", nullptr},
                                            {"status", "disabled"}}));
}

TEST_F(SearchRoutesTest, EmptyResultWritesAnEmptyArray) {
  auto r = call("GET", "/search?q=nothingmatches");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, R"({"data":[],"pagination":{"limit":20,"offset":0,"total":0}})");
}

TEST_F(SearchRoutesTest, TimeLimitAnswers408AndCachesNothing) {
  frame("2024-05-01T10:00:00Z", "Editor", "invoice");
  auto q = query_of("q=invoice");
  // Every read connection is lent out, so the search waits for one until its time limit.
  std::vector<db::PooledConnection> held;
  for (;;) {
    auto connection = runtime_.block_on(db_->read_pool->acquire_within(std::chrono::milliseconds(50)));
    if (!connection) break;
    held.push_back(std::move(*connection));
  }
  ASSERT_FALSE(held.empty());
  auto timed_out = runtime_.block_on(search(state_, q, std::chrono::milliseconds(20)));
  held.clear();
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().status, 408u);
  EXPECT_EQ(timed_out.error().body,
            (nlohmann::ordered_json{
                {"error", "search query timed out after 30s \xE2\x80\x94 try a narrower time range or add filters"}}));
  EXPECT_EQ(state_->search_cache->get(search_cache_key(q)), nullptr);
  EXPECT_TRUE(runtime_.block_on(search(state_, q)));
}

TEST_F(SearchRoutesTest, DatabaseFailuresAnswer500WithTheErrorObject) {
  db_->read_pool->close();
  auto general = call("GET", "/search?q=invoice");
  EXPECT_EQ(general.status, 500u);
  auto body = json_of(general);
  EXPECT_EQ(body.size(), 1u);
  EXPECT_TRUE(body["error"].get<std::string>().starts_with("failed to perform search operations: ")) << general.body;
  for (std::string target : {"/search/keyword?query=x", "/search/keyword?query=x&group=true"}) {
    auto keyword = call("GET", target);
    EXPECT_EQ(keyword.status, 500u);
    EXPECT_EQ(json_of(keyword).size(), 1u);
    EXPECT_TRUE(json_of(keyword)["error"].is_string());
  }
}

TEST_F(SearchRoutesTest, KeywordSearchFindsWordBoxesAndDropsFramesWithoutThem) {
  const auto hit_id = frame("2024-05-01T10:00:00Z", "Editor", "INVOICE: invoice Invoic",
                            "[" + word("INVOICE:", 1) + "," + word("invoice", 2) + "," + word("Invoic", 3) + "]");
  frame("2024-05-01T10:01:00Z", "glimmerbox", "invoice", "[" + word("invoice", 1) + "]");
  // Found by the index (full text) but no word box holds the query: dropped for a Latin query.
  frame("2024-05-01T10:02:00Z", "Mail", "invoice", "[" + word("other", 1) + "]");

  auto r = call("GET", "/search/keyword?query=Invoice&timezone=utc");
  ASSERT_EQ(r.status, 200u) << r.body;
  auto hits = json_of(r);
  ASSERT_EQ(hits.size(), 1u) << r.body;
  EXPECT_EQ(hits[0]["frame_id"], hit_id);
  ASSERT_EQ(hits[0]["text_positions"].size(), 2u);
  EXPECT_EQ(hits[0]["text_positions"][0]["text"], "INVOICE:");
  EXPECT_EQ(hits[0]["timestamp"], "2024-05-01T10:00:00Z");
  // Members in byte order of their names, as generic maps write them.
  std::vector<std::string> keys;
  for (auto it = hits[0].begin(); it != hits[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"app_name", "confidence", "frame_id", "text", "text_positions",
                                            "timestamp", "url", "window_name"}));

  auto all = json_of(call("GET", "/search/keyword?query="));
  EXPECT_EQ(all.size(), 2u);  // everything but the recorder's own window, without boxes
  for (const auto& h : all) EXPECT_TRUE(h["text_positions"].empty());

  auto grouped = json_of(call("GET", "/search/keyword?query=invoice&group=true&limit=1&timezone=utc"));
  ASSERT_EQ(grouped.size(), 2u);  // Editor and Mail are different windows' runs
  EXPECT_EQ(grouped[0]["representative"]["app_name"], "Mail");
  EXPECT_EQ(grouped[0]["start_time"], "2024-05-01T10:02:00+00:00");
}

// A page of keyword hits is cut after the recorder's own windows are left out: with the newest
// matches all in our own windows (the search window shows the word being searched), a small
// limit still fills with the matches behind them, and the next page follows on.
TEST_F(SearchRoutesTest, KeywordSearchCutsItsPageAfterLeavingOutOurOwnWindows) {
  const auto older = frame("2024-05-01T10:00:00Z", "Editor", "ledger", "[" + word("ledger", 1) + "]");
  const auto old = frame("2024-05-01T10:01:00Z", "Mail", "ledger", "[" + word("ledger", 1) + "]");
  for (int i = 0; i < 4; ++i) {
    frame("2024-05-01T10:0" + std::to_string(2 + i) + ":00Z", i % 2 ? "Glimmerbox" : "glimmerbox-app", "ledger",
          "[" + word("ledger", 1) + "]");
  }
  struct Case {
    std::string paging;
    std::vector<std::int64_t> ids;
  };
  const Case cases[] = {
      {"limit=1&offset=0", {old}},
      {"limit=1&offset=1", {older}},
      {"limit=2&offset=0", {old, older}},
      {"limit=2&offset=2", {}},
  };
  for (const Case& c : cases) {
    auto r = call("GET", "/search/keyword?query=ledger&" + c.paging);
    ASSERT_EQ(r.status, 200u) << r.body;
    std::vector<std::int64_t> ids;
    for (const auto& h : json_of(r)) ids.push_back(h["frame_id"].get<std::int64_t>());
    EXPECT_EQ(ids, c.ids) << c.paging;
  }
}

}  // namespace
}  // namespace glimmerbox::engine::routes
