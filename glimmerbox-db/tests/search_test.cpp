#include "glimmerbox/db/search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "glimmerbox/db/database_manager.h"
#include "glimmerbox/test/migrated_db.h"
#include "glimmerbox/test/timestamps.h"

namespace glimmerbox::db {
namespace {

TEST(FtsColumnFilter, EveryWordBecomesOneQuotedFilterThatCannotLeaveItsQuotes) {
  struct Case {
    std::string value;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"Google Chrome", R"(app_name:"Google" app_name:"Chrome")"},
      {"  a\t\nb  ", R"(app_name:"a" app_name:"b")"},
      // A quote or backslash would end the quoted word and let the rest act as query syntax.
      {R"(x" OR app_name:"y)", R"(app_name:"x" app_name:"OR" app_name:"app_name:y")"},
      {R"(\" "")", ""},
      {"", ""},
      {"a\u3000b\u00a0c", R"(app_name:"a" app_name:"b" app_name:"c")"},  // Unicode white space
  };
  for (const auto& c : cases) EXPECT_EQ(fts_column_filter("app_name", c.value), c.expected) << c.value;
}

TEST(LikeSubstringPattern, WildcardsOfTheValueMatchOnlyThemselves) {
  EXPECT_EQ(detail::like_substring_pattern("100%_done\\"), "%100\\%\\_done\\\\%");
  EXPECT_EQ(detail::speaker_ids_json(std::nullopt), "[]");
  EXPECT_EQ(detail::speaker_ids_json(std::vector<std::int64_t>{3, -1}), "[3,-1]");
}

using glimmerbox::test::at;

// Three frames, two chunks of audio (one stored in the cloud), a hallucinated speaker, UI events.
// Times, newest first: f3 :05, at2 :04, f2 :03, at1 :02, f1 :01 (f1 and at0 share :01).
class SearchTest : public test::MigratedDatabaseTest {
 protected:
  void SetUp() override {
    test::MigratedDatabaseTest::SetUp();
    if (HasFatalFailure()) return;
    exec(R"(
      INSERT INTO video_chunks (id, file_path, device_name) VALUES (1, '/v/1.mp4', 'monitor_1');
      INSERT INTO frames (id, video_chunk_id, offset_index, timestamp, name, app_name, window_name, focused,
                          browser_url, full_text, device_name, machine_id)
        VALUES (1, 1, 0, '2025-01-01T10:00:01+00:00', 'chunk_a', 'Chrome', 'Docs', 1, 'https://example.org',
                'hello world', 'monitor_1', 'm1'),
               (2, 1, 1, '2025-01-01T10:00:03+00:00', '100%_done', 'Terminal', 'Shell', 0, NULL,
                'hello shell', 'monitor_1', 'm2'),
               (3, 1, 2, '2025-01-01T10:00:05+00:00', 'chunk_b', 'Chrome', 'Mail', 0, NULL,
                'goodbye mail', 'monitor_1', 'm1');
      INSERT INTO ocr_text (frame_id, text, text_json, ocr_engine) VALUES (1, 'hello world', '[]', 'Tesseract');
      INSERT INTO tags (id, name) VALUES (1, 'work'), (2, 'urgent');
      INSERT INTO vision_tags (vision_id, tag_id) VALUES (1, 1), (1, 2);
      INSERT INTO speakers (id, name, metadata, hallucination) VALUES (1, 'Alice Smith', '{}', 0), (2, 'ghost', '', 1);
      INSERT INTO audio_chunks (id, file_path, timestamp) VALUES (1, '/a/1.mp4', '2025-01-01T10:00:01+00:00'),
                                                                 (2, 'cloud://a/2.mp4', '2025-01-01T10:00:01+00:00');
      INSERT INTO audio_transcriptions (id, audio_chunk_id, offset_index, timestamp, transcription, device,
                                        is_input_device, speaker_id, start_time, end_time)
        VALUES (1, 1, 0, '2025-01-01T10:00:01+00:00', 'first words', 'mic', 1, 1, 0.0, 1.5),
               (2, 1, 1, '2025-01-01T10:00:02+00:00', 'hello there', 'mic', 1, 1, 1.5, 3.0),
               (3, 1, 2, '2025-01-01T10:00:04+00:00', 'hello again', 'speakers', 0, 2, 3.0, 4.0),
               (4, 2, 0, '2025-01-01T10:00:04+00:00', 'hello cloud', 'mic', 1, NULL, 0.0, 1.0);
    )");
  }

  std::vector<SearchResult> search_ok(SearchParams params) {
    auto r = runtime_.block_on(search(*db_, std::move(params)));
    EXPECT_TRUE(r.has_value()) << r.error().message;
    return r ? *r : std::vector<SearchResult>{};
  }
  std::int64_t count_ok(SearchParams params) {
    auto r = runtime_.block_on(count_search_results(*db_, std::move(params)));
    EXPECT_TRUE(r.has_value()) << r.error().message;
    return r ? *r : -1;
  }
  // Each item as kind and id, e.g. "OCR:3", "Audio:1/2" (chunk and offset), "UI:3", "Input:7".
  static std::vector<std::string> keys(const std::vector<SearchResult>& items) {
    std::vector<std::string> out;
    for (const auto& item : items) {
      std::string key(search_result_kind(item));
      if (auto* o = std::get_if<OCRResult>(&item)) key += ":" + std::to_string(o->frame_id);
      if (auto* a = std::get_if<AudioResult>(&item)) {
        key += ":" + std::to_string(a->audio_chunk_id) + "/" + std::to_string(a->offset_index);
      }
      if (auto* u = std::get_if<UiContent>(&item)) key += ":" + std::to_string(u->id);
      if (auto* e = std::get_if<UiEventRecord>(&item)) key += ":" + std::to_string(e->id);
      out.push_back(key);
    }
    return out;
  }
  using Keys = std::vector<std::string>;
};

// Each frame is one item: its own text is the frame item's text, never a second item beside it
// (which listed and counted every frame with text twice).
TEST_F(SearchTest, AllMergesNewestFirstWithFramesBeforeAudioAtEqualTimesAndEachFrameOnce) {
  SearchParams p;
  p.limit = 100;
  // Audio 1/2 (ghost speaker) never comes back; the chunk kept in the cloud does.
  const auto items = search_ok(p);
  EXPECT_EQ(keys(items), (Keys{"OCR:3", "Audio:2/0", "OCR:2", "Audio:1/1", "OCR:1", "Audio:1/0"}));
  EXPECT_EQ(std::get<OCRResult>(items[0]).ocr_text, "goodbye mail");  // the frame's own text
  EXPECT_EQ(count_ok(p), 6);
  // Paged after the merge: each sub-query read limit + offset rows.
  p.limit = 3;
  p.offset = 2;
  EXPECT_EQ(keys(search_ok(p)), (Keys{"OCR:2", "Audio:1/1", "OCR:1"}));
  // limit + offset beyond 32 bits saturates instead of wrapping to a tiny limit.
  p.limit = std::numeric_limits<std::uint32_t>::max();
  p.offset = 5;
  EXPECT_EQ(keys(search_ok(p)), (Keys{"Audio:1/0"}));
}

// The recorder's own windows are left out by the same SQL condition in the listing and the
// count, whatever path the count takes (full-text index alone, a time window, frame rows, no
// text), so the total is what the pages list.
TEST_F(SearchTest, OwnWindowsAreLeftOutOfTheListingAndTheCountAlike) {
  exec(R"(
    INSERT INTO frames (id, video_chunk_id, offset_index, timestamp, app_name, window_name, full_text, device_name)
      VALUES (4, 1, 3, '2025-01-01T10:00:06+00:00', 'GlimmerBox Settings', 'Search', 'hello own', 'monitor_1'),
             (5, 1, 4, '2025-01-01T10:00:07+00:00', 'my-glimmerbox', 'Timeline', NULL, 'monitor_1');
    INSERT INTO ui_events (id, timestamp, event_type, text_content, app_name)
      VALUES (1, '2025-01-01T10:00:01+00:00', 'text', 'hello', 'Chrome'),
             (2, '2025-01-01T10:00:02+00:00', 'text', 'hello', 'GLIMMERBOX'),
             (3, '2025-01-01T10:00:03+00:00', 'text', 'hello', NULL);
  )");
  struct Case {
    const char* name;
    SearchParams params;
    Keys expected;
  };
  auto with = [](ContentType type, auto set) {
    SearchParams p;
    p.content_type = type;
    p.limit = 100;
    set(p);
    return p;
  };
  const std::vector<Case> cases = {
      {"frames, no text", with(ContentType::kOcr, [](SearchParams&) {}), {"OCR:3", "OCR:2", "OCR:1"}},
      {"frames by word", with(ContentType::kOcr, [](SearchParams& p) { p.query = "hello"; }), {"OCR:2", "OCR:1"}},
      {"frames by word in a time range", with(ContentType::kOcr, [](SearchParams& p) {
         p.query = "hello";
         p.start_time = at("2025-01-01T10:00:02Z");
       }),
       {"OCR:2"}},
      {"frames by word and device", with(ContentType::kOcr, [](SearchParams& p) {
         p.query = "hello";
         p.device_name = "monitor";
       }),
       {"OCR:2", "OCR:1"}},
      {"frames' text", with(ContentType::kAccessibility, [](SearchParams& p) { p.query = "hello"; }), {"UI:2", "UI:1"}},
      {"all", with(ContentType::kAll, [](SearchParams& p) { p.query = "own"; }), {}},
      {"input", with(ContentType::kInput, [](SearchParams& p) { p.query = "hello"; }), {"Input:3", "Input:1"}},
  };
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    c.params.without_own_windows = true;
    EXPECT_EQ(keys(search_ok(c.params)), c.expected);
    EXPECT_EQ(count_ok(c.params), static_cast<std::int64_t>(c.expected.size()));
  }
  // Without the flag they are found like any other window.
  SearchParams own = with(ContentType::kOcr, [](SearchParams& p) { p.query = "own"; });
  EXPECT_EQ(keys(search_ok(own)), (Keys{"OCR:4"}));
  EXPECT_EQ(count_ok(own), 1);
}

TEST_F(SearchTest, OcrItemCarriesJoinedColumnsAndTags) {
  SearchParams p;
  p.content_type = ContentType::kOcr;
  p.query = "world";
  auto items = search_ok(p);
  ASSERT_EQ(items.size(), 1u);
  const auto& o = std::get<OCRResult>(items[0]);
  EXPECT_EQ(o.frame_id, 1);
  EXPECT_EQ(o.ocr_text, "hello world");
  EXPECT_EQ(o.text_json, "[]");
  EXPECT_EQ(o.ocr_engine, "Tesseract");
  EXPECT_EQ(o.file_path, "/v/1.mp4");
  EXPECT_EQ(o.device_name, "monitor_1");
  EXPECT_EQ(o.focused, std::optional<bool>(true));
  EXPECT_EQ(o.timestamp, at("2025-01-01T10:00:01Z"));
  EXPECT_EQ(o.frame_name, "chunk_a");
  EXPECT_EQ(o.app_name, "Chrome");
  EXPECT_EQ(o.window_name, "Docs");
  EXPECT_EQ(o.browser_url, std::optional<std::string>("https://example.org"));
  auto tags = o.tags;
  std::sort(tags.begin(), tags.end());
  EXPECT_EQ(tags, (std::vector<std::string>{"urgent", "work"}));
  // Another frame: every column in its own field, none taken from a neighbour.
  p.query = "shell";
  items = search_ok(p);
  ASSERT_EQ(items.size(), 1u);
  const auto& shell = std::get<OCRResult>(items[0]);
  EXPECT_EQ(shell.frame_id, 2);
  EXPECT_EQ(shell.offset_index, 1);
  EXPECT_EQ(shell.frame_name, "100%_done");
  EXPECT_EQ(shell.app_name, "Terminal");
  EXPECT_EQ(shell.window_name, "Shell");
  EXPECT_EQ(shell.focused, std::optional<bool>(false));
  EXPECT_EQ(shell.browser_url, std::nullopt);
  EXPECT_EQ(shell.ocr_engine, "");
  EXPECT_TRUE(shell.tags.empty());
}

// Without the word lists a page is the same page, item for item, with only the word list and
// the engine's name left empty: the frames' texts (from the OCR row too, for a frame without
// text of its own), tags and the rest stay, in the search, in a frame search and with the total.
TEST_F(SearchTest, ItemsWithoutWordListsDifferOnlyInTheWordListAndEngine) {
  exec("INSERT INTO frames (id, video_chunk_id, offset_index, timestamp, name, app_name, window_name, device_name) "
       "VALUES (5, 1, 3, '2025-01-01T10:00:06+00:00', 'ocr_only', 'Viewer', 'Scan', 'monitor_1');"
       "INSERT INTO ocr_text (frame_id, text, text_json, ocr_engine) VALUES (5, 'scanned page', "
       "'[{\"text\":\"scanned\",\"left\":\"1\"}]', 'Tesseract');"
       "UPDATE ocr_text SET text_json = '[{\"text\":\"hello\"}]' WHERE frame_id = 1");
  const auto less_words = [](std::vector<SearchResult> items) {
    for (SearchResult& item : items) {
      if (auto* o = std::get_if<OCRResult>(&item)) {
        o->text_json.clear();
        o->ocr_engine.clear();
      }
    }
    return items;
  };
  struct Case {
    const char* name;
    ContentType type;
    std::string query;
  };
  const std::vector<Case> cases = {
      {"all, a word", ContentType::kAll, "hello"},
      {"frames, a word", ContentType::kOcr, "world"},
      {"frames, no word", ContentType::kOcr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SearchParams p;
    p.content_type = c.type;
    p.query = c.query;
    const std::vector<SearchResult> with_words = search_ok(p);
    ASSERT_FALSE(with_words.empty());
    p.with_ocr_words = false;
    EXPECT_EQ(search_ok(p), less_words(with_words));
    auto paged = runtime_.block_on(search_with_total(*db_, p));
    ASSERT_TRUE(paged.has_value()) << paged.error().message;
    EXPECT_EQ(paged->items, less_words(with_words));
  }
  // The word lists themselves were there to leave out, and the OCR row's text stays.
  SearchParams all_frames;
  all_frames.content_type = ContentType::kOcr;
  const std::vector<SearchResult> listed = search_ok(all_frames);
  ASSERT_FALSE(listed.empty());
  const auto& newest = std::get<OCRResult>(listed.front());
  EXPECT_EQ(newest.frame_id, 5);
  EXPECT_EQ(newest.ocr_text, "scanned page");
  EXPECT_EQ(newest.text_json, R"([{"text":"scanned","left":"1"}])");
  all_frames.with_ocr_words = false;
  EXPECT_EQ(std::get<OCRResult>(search_ok(all_frames).front()).ocr_text, "scanned page");
}

// A frame with two OCR rows (text recognised again on demand, a second source) is one item
// whose tags each come once: the tags are not multiplied by the frame's OCR rows.
TEST_F(SearchTest, TagsComeOncePerItemWhateverTheFramesOcrRows) {
  exec("INSERT INTO ocr_text (frame_id, text, text_json, ocr_engine) VALUES (1, 'hello world', NULL, 'AppleNative'), "
       "(1, 'hello world again', NULL, 'Tesseract')");
  SearchParams p;
  p.content_type = ContentType::kOcr;
  p.query = "world";
  auto items = search_ok(p);
  ASSERT_EQ(items.size(), 1u);
  auto tags = std::get<OCRResult>(items[0]).tags;
  std::sort(tags.begin(), tags.end());
  EXPECT_EQ(tags, (std::vector<std::string>{"urgent", "work"}));
  p.content_type = ContentType::kAll;
  items = search_ok(p);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(std::get<OCRResult>(items[0]).tags.size(), 2u);
}

TEST_F(SearchTest, FrameFiltersSelectTheRightFrames) {
  struct Case {
    const char* name;
    SearchParams params;
    Keys expected;
  };
  auto with = [](auto set) {
    SearchParams p;
    p.content_type = ContentType::kOcr;
    set(p);
    return p;
  };
  const std::vector<Case> cases = {
      {"query", with([](SearchParams& p) { p.query = "hello"; }), {"OCR:2", "OCR:1"}},
      {"blank query is no query", with([](SearchParams& p) { p.query = "   "; }), {"OCR:3", "OCR:2", "OCR:1"}},
      {"app column filter", with([](SearchParams& p) { p.app_name = "Chrome"; }), {"OCR:3", "OCR:1"}},
      {"app and query", with([](SearchParams& p) { p.app_name = "Chrome", p.query = "hello"; }), {"OCR:1"}},
      // A '%' or '_' in the filter is a literal character, not a wildcard matching every name.
      {"frame name with wildcards", with([](SearchParams& p) { p.frame_name = "%_"; }), {"OCR:2"}},
      {"frame name substring", with([](SearchParams& p) { p.frame_name = "chunk"; }), {"OCR:3", "OCR:1"}},
      {"machine", with([](SearchParams& p) { p.machine_id = "m2"; }), {"OCR:2"}},
      {"device", with([](SearchParams& p) { p.device_name = "itor_"; }), {"OCR:3", "OCR:2", "OCR:1"}},
      {"time range inclusive", with([](SearchParams& p) {
         p.start_time = at("2025-01-01T10:00:01Z");
         p.end_time = at("2025-01-01T10:00:03Z");
       }),
       {"OCR:2", "OCR:1"}},
      {"lengths", with([](SearchParams& p) { p.min_length = 12, p.max_length = 12; }), {"OCR:3"}},
      {"paged in SQL", with([](SearchParams& p) { p.limit = 1, p.offset = 1; }), {"OCR:2"}},
  };
  for (const auto& c : cases) EXPECT_EQ(keys(search_ok(c.params)), c.expected) << c.name;
}

TEST_F(SearchTest, FrameOnlyFiltersMakeAnySearchAFrameSearchPagedInSql) {
  for (auto type : {ContentType::kAudio, ContentType::kInput, ContentType::kMemory, ContentType::kAll}) {
    SearchParams p;
    p.content_type = type;
    p.focused = false;
    p.limit = 1;
    p.offset = 1;
    EXPECT_EQ(keys(search_ok(p)), (Keys{"OCR:2"})) << enum_name(type);
    SearchParams q;
    q.content_type = type;
    q.browser_url = "example";
    EXPECT_EQ(keys(search_ok(q)), (Keys{"OCR:1"})) << enum_name(type);
    EXPECT_EQ(count_ok(q), 1) << enum_name(type);
  }
}

TEST_F(SearchTest, AudioWithAppOrWindowFilterIsEmptyWithoutTouchingTheDatabase) {
  db_->read_pool->close();  // any statement would now fail with "pool closed"
  SearchParams p;
  p.content_type = ContentType::kAudio;
  p.window_name = "Docs";
  auto r = runtime_.block_on(search(*db_, p));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_TRUE(r->empty());
  p.window_name.reset();
  auto failed = runtime_.block_on(search(*db_, p));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "attempted to acquire a connection on a closed pool");
}

// Each transcription is an item of its own: the matching ones only (not their chunk's other
// rows), never a hallucinated speaker's, and also those whose audio is not on this device (the
// imported and archived ones, whose path says so).
TEST_F(SearchTest, AudioFindsEachMatchingTranscriptionWhereverItsAudioIs) {
  SearchParams p;
  p.content_type = ContentType::kAudio;
  p.query = "there";
  EXPECT_EQ(keys(search_ok(p)), (Keys{"Audio:1/1"}));
  EXPECT_EQ(count_ok(p), 1);

  p.query = "hello";
  auto found = search_ok(p);
  ASSERT_EQ(keys(found), (Keys{"Audio:2/0", "Audio:1/1"}));
  EXPECT_EQ(std::get<AudioResult>(found[0]).file_path, "cloud://a/2.mp4");
  EXPECT_EQ(std::get<AudioResult>(found[0]).transcription, "hello cloud");
  EXPECT_EQ(count_ok(p), 2);

  p.query.clear();
  auto items = search_ok(p);
  ASSERT_EQ(keys(items), (Keys{"Audio:2/0", "Audio:1/1", "Audio:1/0"}));
  const auto& a = std::get<AudioResult>(items[1]);
  EXPECT_EQ(a.transcription, "hello there");
  EXPECT_EQ(a.file_path, "/a/1.mp4");
  EXPECT_EQ(a.device_name, "mic");
  EXPECT_EQ(a.device_type, DeviceType::kInput);
  EXPECT_EQ(a.start_time, std::optional<double>(1.5));
  ASSERT_TRUE(a.speaker.has_value());
  EXPECT_EQ(a.speaker->name, "Alice Smith");
}

// Sentences of one chunk stored at the same position (every transcription was, once) are still
// one item each, with their own text and times, never one item showing one of their texts.
TEST_F(SearchTest, SentencesOfOneChunkAtOnePositionAreItemsOfTheirOwn) {
  exec(R"(
    INSERT INTO audio_chunks (id, file_path, timestamp) VALUES (3, '/a/3.mp4', '2025-01-01T11:00:00+00:00');
    INSERT INTO audio_transcriptions (id, audio_chunk_id, offset_index, timestamp, transcription, device,
                                      is_input_device, start_time, end_time)
      VALUES (10, 3, 0, '2025-01-01T11:00:00+00:00', 'first sentence here', 'mic', 1, 0.0, 4.0),
             (11, 3, 0, '2025-01-01T11:00:00+00:00', 'second sentence here', 'mic', 1, 4.0, 9.5);
  )");
  SearchParams p;
  p.content_type = ContentType::kAudio;
  p.query = "sentence";
  auto items = search_ok(p);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(count_ok(p), 2);
  const auto& later = std::get<AudioResult>(items[0]);
  const auto& earlier = std::get<AudioResult>(items[1]);
  EXPECT_EQ(later.transcription, "second sentence here");
  EXPECT_EQ(later.start_time, std::optional<double>(4.0));
  EXPECT_EQ(earlier.transcription, "first sentence here");
  EXPECT_EQ(earlier.end_time, std::optional<double>(4.0));
  // Paged one at a time, each page holds the other sentence.
  p.limit = 1;
  p.offset = 1;
  auto second_page = search_ok(p);
  ASSERT_EQ(second_page.size(), 1u);
  EXPECT_EQ(std::get<AudioResult>(second_page[0]).transcription, "first sentence here");
}

// More matches than the 5,000 candidates: the newest ones must still make the first page. The
// newest transcriptions here rank worst (long texts) and have the smallest ids, so neither a
// pick by rank nor one by id order finds them.
TEST_F(SearchTest, AudioPageKeepsTheNewestMatchesBeyondTheCandidateCap) {
  exec(R"(
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5100)
    INSERT INTO audio_chunks (id, file_path, timestamp) SELECT 100 + i, '/a/many.mp4', '2025-02-01T00:00:00+00:00' FROM n;
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5100)
    INSERT INTO audio_transcriptions (id, audio_chunk_id, offset_index, timestamp, transcription, device,
                                      is_input_device)
      SELECT 100 + i, 100 + i, 0, strftime('%Y-%m-%dT%H:%M:%S+00:00', '2025-03-01', '-' || i || ' minutes'),
             CASE WHEN i <= 30 THEN 'needle ' || replace(hex(zeroblob(40)), '00', 'filler ') ELSE 'needle' END,
             'mic', 1
      FROM n;
  )");
  SearchParams p;
  p.content_type = ContentType::kAudio;
  p.query = "needle";
  p.limit = 20;
  Keys expected;
  for (int i = 1; i <= 20; ++i) expected.push_back("Audio:" + std::to_string(100 + i) + "/0");
  EXPECT_EQ(keys(search_ok(p)), expected);
  // The total is what the pages can reach: the 5,000 newest matches.
  EXPECT_EQ(count_ok(p), 5000);
}

TEST_F(SearchTest, AudioSpeakerFilters) {
  struct Case {
    const char* name;
    std::optional<std::vector<std::int64_t>> ids;
    std::optional<std::string> speaker_name;
    std::size_t expected;
  };
  const std::vector<Case> cases = {
      {"empty id list does not restrict", std::vector<std::int64_t>{}, std::nullopt, 3},
      {"listed speaker", std::vector<std::int64_t>{1}, std::nullopt, 2},
      {"unlisted speaker", std::vector<std::int64_t>{7}, std::nullopt, 0},
      {"name, any case", std::nullopt, "aLiCe", 2},
      {"name with wildcard is literal", std::nullopt, "%", 0},
  };
  for (const auto& c : cases) {
    SearchParams p;
    p.content_type = ContentType::kAudio;
    p.speaker_ids = c.ids;
    p.speaker_name = c.speaker_name;
    EXPECT_EQ(search_ok(p).size(), c.expected) << c.name;
    EXPECT_EQ(count_ok(p), static_cast<std::int64_t>(c.expected)) << c.name;
  }
}

TEST_F(SearchTest, AllWithFrameNameRestrictsFramesAndDropsAudio) {
  SearchParams p;
  p.frame_name = "100%";
  EXPECT_EQ(keys(search_ok(p)), (Keys{"OCR:2"}));
  EXPECT_EQ(count_ok(p), 1);
}

TEST_F(SearchTest, UiEventsByTextAppAndWindowWithUnknownTypeReadAsClick) {
  exec(R"(
    INSERT INTO ui_events (id, timestamp, event_type, text_content, app_name, window_title, x, element_role,
                           element_description)
      VALUES (1, '2025-01-01T10:00:01+00:00', 'clipboard', 'copied 50% off', 'Chrome', 'Shop', 10, NULL, 'ignored'),
             (2, '2025-01-01T10:00:02+00:00', 'telepathy', NULL, 'Terminal', 'Shell', NULL, 'button', NULL),
             (3, '2025-01-01T10:00:03+00:00', 'key', 'ls', 'Terminal', 'Shell', 65546, NULL, NULL);
  )");
  SearchParams p;
  p.content_type = ContentType::kInput;
  auto items = search_ok(p);
  ASSERT_EQ(keys(items), (Keys{"Input:3", "Input:2", "Input:1"}));
  const auto& unknown = std::get<UiEventRecord>(items[1]);
  EXPECT_EQ(unknown.event_type, UiEventType::kClick);
  ASSERT_TRUE(unknown.element.has_value());
  EXPECT_EQ(unknown.element->role, std::optional<std::string>("button"));
  const auto& copied = std::get<UiEventRecord>(items[2]);
  EXPECT_EQ(copied.event_type, UiEventType::kClipboard);
  EXPECT_FALSE(copied.element.has_value());  // description alone describes no element
  EXPECT_EQ(std::get<UiEventRecord>(items[0]).x, std::optional<std::int32_t>(65546));

  struct Case {
    const char* name;
    std::string query;
    std::optional<std::string> app;
    std::optional<std::string> window;
    Keys expected;
  };
  const std::vector<Case> cases = {
      {"query in text", "50%", std::nullopt, std::nullopt, {"Input:1"}},
      {"query wildcard is literal", "_", std::nullopt, std::nullopt, {}},
      {"query in window", "hel", std::nullopt, std::nullopt, {"Input:3", "Input:2"}},
      {"app", "", "Term", std::nullopt, {"Input:3", "Input:2"}},
      {"empty app does not filter", "", "", std::nullopt, {"Input:3", "Input:2", "Input:1"}},
      {"window and query", "ls", std::nullopt, "Shell", {"Input:3"}},
  };
  for (const auto& c : cases) {
    SearchParams q;
    q.content_type = ContentType::kInput;
    q.query = c.query;
    q.app_name = c.app;
    q.window_name = c.window;
    EXPECT_EQ(keys(search_ok(q)), c.expected) << c.name;
    EXPECT_EQ(count_ok(q), static_cast<std::int64_t>(c.expected.size())) << c.name;
  }
  SearchParams ranged;
  ranged.content_type = ContentType::kInput;
  ranged.start_time = at("2025-01-01T10:00:02Z");
  EXPECT_EQ(count_ok(ranged), 2);
}

TEST_F(SearchTest, AccessibilitySearchUsesFullTextOnly) {
  SearchParams p;
  p.content_type = ContentType::kAccessibility;
  p.query = "hello";
  p.frame_name = "chunk";  // not a filter of this sub-query
  auto items = search_ok(p);
  ASSERT_EQ(keys(items), (Keys{"UI:2", "UI:1"}));
  const auto& u = std::get<UiContent>(items[1]);
  EXPECT_EQ(u.text, "hello world");
  EXPECT_EQ(u.app_name, "Chrome");
  EXPECT_EQ(u.file_path, "/v/1.mp4");
  EXPECT_EQ(u.frame_name, std::optional<std::string>("chunk_a"));
  EXPECT_FALSE(u.initial_traversal_at.has_value());
  // Counted as listed: the frame name is no filter of the count either.
  EXPECT_EQ(count_ok(p), 2);
}

// The total is the number of items the pages list, whatever the filters: a larger one sends a
// client after empty pages, a smaller one hides items.
TEST_F(SearchTest, TheTotalIsWhatThePagesList) {
  struct Case {
    const char* name;
    SearchParams params;
    std::int64_t expected;
  };
  auto with = [](ContentType type, auto set) {
    SearchParams p;
    p.content_type = type;
    set(p);
    return p;
  };
  const auto none = [](SearchParams&) {};
  const std::vector<Case> cases = {
      // Frames, each once, and the usable transcriptions (cloud audio included).
      {"all", with(ContentType::kAll, none), 3 + 3},
      {"all with app: frames only", with(ContentType::kAll, [](SearchParams& p) { p.app_name = "Chrome"; }), 2},
      {"all with query", with(ContentType::kAll, [](SearchParams& p) { p.query = "hello"; }), 2 + 2},
      {"audio match", with(ContentType::kAudio, [](SearchParams& p) { p.query = "there"; }), 1},
      {"audio with a window filter", with(ContentType::kAudio, [](SearchParams& p) { p.window_name = "Docs"; }), 0},
      {"audio speaker id", with(ContentType::kAudio, [](SearchParams& p) { p.speaker_ids = {{2}}; }), 0},
      {"audio speaker name", with(ContentType::kAudio, [](SearchParams& p) { p.speaker_name = "ALICE"; }), 2},
      {"audio device", with(ContentType::kAudio, [](SearchParams& p) { p.device_name = "mic"; }), 3},
      {"audio time range", with(ContentType::kAudio, [](SearchParams& p) {
         p.start_time = at("2025-01-01T10:00:02Z");
         p.end_time = at("2025-01-01T10:00:02Z");
       }),
       1},
      {"blank query lists all frames", with(ContentType::kOcr, [](SearchParams& p) { p.query = "  "; }), 3},
      {"frame window filter", with(ContentType::kOcr, [](SearchParams& p) { p.window_name = "Mail"; }), 1},
      {"focused makes a frame search", with(ContentType::kAccessibility, [](SearchParams& p) { p.focused = true; }),
       1},
      {"frame length", with(ContentType::kOcr, [](SearchParams& p) { p.max_length = 11; }), 2},
      {"frame device", with(ContentType::kOcr, [](SearchParams& p) { p.device_name = "nothing"; }), 0},
      {"frame machine", with(ContentType::kOcr, [](SearchParams& p) { p.machine_id = "m1"; }), 2},
      {"frame machine and word", with(ContentType::kOcr, [](SearchParams& p) {
         p.machine_id = "m2";
         p.query = "hello";
       }),
       1},
      {"text of frames in a time range", with(ContentType::kAccessibility, [](SearchParams& p) {
         p.start_time = at("2025-01-01T10:00:02Z");
       }),
       2},
  };
  for (const auto& c : cases) {
    SearchParams listing = c.params;
    listing.limit = 1000;
    EXPECT_EQ(static_cast<std::int64_t>(search_ok(listing).size()), c.expected) << c.name;
    EXPECT_EQ(count_ok(c.params), c.expected) << c.name;
  }
}

TEST_F(SearchTest, MemoriesComeNewestFirstWithQueryAndInclusiveTimeBounds) {
  // Importance order differs from time order; one created_at is not a date at all.
  exec(R"(
    INSERT INTO memories (id, content, source, tags, importance, created_at, updated_at) VALUES
      (1, 'prefers dark mode', 'user', '["ui"]', 0.9, '2025-01-01T10:00:01.000Z', '2025-01-01T10:00:01.000Z'),
      (2, 'decided to ship on friday', 'chat', '[]', 0.2, '2025-01-01T10:00:03.000Z', '2025-01-01T10:00:03.000Z'),
      (3, 'dark roast coffee', 'user', '[]', 0.5, '2025-01-01T10:00:02.000Z', '2025-01-01T10:00:02.000Z'),
      (4, 'undated dark note', 'user', '[]', 0.7, 'yesterday', 'yesterday');
  )");
  auto ids = [](const std::vector<SearchResult>& items) {
    std::vector<std::int64_t> out;
    for (const auto& item : items) out.push_back(std::get<MemoryRecord>(item).id);
    return out;
  };
  using Ids = std::vector<std::int64_t>;
  SearchParams p;
  p.content_type = ContentType::kMemory;
  EXPECT_EQ(ids(search_ok(p)), (Ids{2, 3, 1, 4}));  // an unreadable created_at sorts as 1970
  EXPECT_EQ(count_ok(p), 4);
  p.query = "dark";
  EXPECT_EQ(ids(search_ok(p)), (Ids{3, 1, 4}));
  EXPECT_EQ(count_ok(p), 3);
  // Both bounds keep a memory created exactly at them: they are compared in the memories' own
  // text form, in which "+00:00" would sort before ".000Z" and drop the end.
  p.start_time = at("2025-01-01T10:00:01Z");
  p.end_time = at("2025-01-01T10:00:02Z");
  EXPECT_EQ(ids(search_ok(p)), (Ids{3, 1}));
  EXPECT_EQ(count_ok(p), 2);
  // Paged in SQL by importance; the page is then sorted by time.
  p = SearchParams{};
  p.content_type = ContentType::kMemory;
  p.limit = 2;
  EXPECT_EQ(ids(search_ok(p)), (Ids{1, 4}));
  p.offset = 2;
  EXPECT_EQ(ids(search_ok(p)), (Ids{2, 3}));
  // A frame-only filter makes it a frame search and a frame count.
  p = SearchParams{};
  p.content_type = ContentType::kMemory;
  p.browser_url = "example";
  EXPECT_EQ(keys(search_ok(p)), (Keys{"OCR:1"}));
  EXPECT_EQ(count_ok(p), 1);
}

TEST_F(SearchTest, AFailingStatementFailsTheWholeSearch) {
  exec("DROP TABLE audio_tags");
  SearchParams p;
  auto r = runtime_.block_on(search(*db_, p));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find("audio_tags"), std::string::npos) << r.error().message;
}

}  // namespace
}  // namespace glimmerbox::db
