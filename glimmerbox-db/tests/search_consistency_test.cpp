// The search and its count against a brute-force scan of the same rows, for a table of queries
// and every content type: the items (newest first), every page of them, and the total.
//
// The rows are generated here (a seeded generator, a few hundred rows) and kept in memory as
// well; the expected answers are computed from that copy by plain loops that follow what the
// search promises, never written down by hand. The data keeps the matching rules simple enough
// to restate: lower-case ASCII words, Chinese words joined without spaces, and one pinyin word
// whose only reading in the data is the word 中国.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "glimmerbox/base/timestamp.h"
#include "glimmerbox/db/database_manager.h"
#include "glimmerbox/db/search.h"
#include "glimmerbox/test/migrated_db.h"

namespace glimmerbox::db {
namespace {

using Keys = std::vector<std::string>;

// ---- the data, as stored and as the scan sees it

struct FrameRow {
  std::int64_t id = 0;
  base::Timestamp ts;
  std::string app, window, url;
  std::string text;  // empty: NULL full_text, no full-text row
};
struct TranscriptRow {
  std::int64_t id = 0, chunk = 0, offset = 0;
  base::Timestamp ts;
  std::string text, device;
  std::optional<std::int64_t> speaker;
};
struct UiEventRow {
  std::int64_t id = 0;
  base::Timestamp ts;
  std::string text, app, window;
};
struct MemoryRow {
  std::int64_t id = 0;
  std::string content, tags, created_at;
  double importance = 0;
};

constexpr std::int64_t kHallucinatedSpeaker = 2;
constexpr std::int64_t kCloudChunk = 5;

const std::vector<std::string> kWords = {"alpha",  "beta",   "gamma",  "delta", "quartz",  "orbit",
                                         "maple",  "river",  "stone",  "ember", "frost",   "lantern",
                                         "meadow", "harbor", "violet", "cedar", "granite", "willow"};
const std::vector<std::string> kChinese = {"中国", "北京", "时间", "工作", "学生", "经济"};
const std::vector<std::string> kApps = {"Firefox", "Terminal", "Mail"};
const std::vector<std::string> kWindows = {"Project notes", "Shell session", "Inbox"};

class Lcg {
 public:
  explicit Lcg(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next(std::uint64_t bound) {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return (state_ >> 33) % bound;
  }

 private:
  std::uint64_t state_;
};

// Lower-case ASCII words of a text: what the tokenizer makes of the ASCII parts of our data.
std::set<std::string> ascii_tokens(const std::string& text) {
  std::set<std::string> out;
  std::string word;
  for (char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      word += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    } else if (!word.empty()) {
      out.insert(word);
      word.clear();
    }
  }
  if (!word.empty()) out.insert(word);
  return out;
}

bool is_ascii(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// One query word against the columns of a full-text row: an ASCII word is a token of a column;
// Chinese is a run of adjacent characters (a substring, since the data never puts a space
// between Chinese words); "zhongguo" also reads 中国.
bool term_in(const std::string& term, const std::vector<std::string>& columns) {
  for (const std::string& column : columns) {
    if (is_ascii(term)) {
      std::string lower = term;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (ascii_tokens(column).contains(lower)) return true;
      if (lower == "zhongguo" && column.find("中国") != std::string::npos) return true;
    } else if (column.find(term) != std::string::npos) {
      return true;
    }
  }
  return false;
}

std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> out;
  std::string word;
  for (char c : text) {
    if (c == ' ') {
      if (!word.empty()) out.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) out.push_back(word);
  return out;
}

bool all_terms_in(const std::string& query, const std::vector<std::string>& columns) {
  for (const std::string& term : words_of(query)) {
    if (!term_in(term, columns)) return false;
  }
  return true;
}

bool contains_ci(std::string haystack, std::string needle) {
  for (char& c : haystack) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (char& c : needle) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return haystack.find(needle) != std::string::npos;
}

std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

class SearchConsistencyTest : public test::MigratedDatabaseTest {
 protected:
  void SetUp() override {
    test::MigratedDatabaseTest::SetUp();
    if (HasFatalFailure()) return;
    Lcg random(20250301);
    const base::Timestamp base_time = *base::parse_rfc3339("2025-03-01T09:00:00Z");
    // Skewed word choice: alpha in about half of the texts, the tail rarely.
    auto text = [&](std::size_t count, bool chinese) {
      std::string out;
      for (std::size_t i = 0; i < count; ++i) {
        const std::size_t rank = std::min(random.next(kWords.size()), random.next(kWords.size()));
        if (!out.empty()) out += ' ';
        out += kWords[random.next(4) == 0 ? 0 : rank];
      }
      if (chinese) {
        out += ' ';
        for (int i = 0; i < 3; ++i) out += kChinese[random.next(kChinese.size())];
      }
      return out;
    };

    std::string sql;
    for (std::int64_t i = 1; i <= 240; ++i) {
      FrameRow f;
      f.id = i;
      f.ts = base_time + std::chrono::seconds(7 * i);
      const std::size_t app = random.next(kApps.size());
      f.app = kApps[app];
      f.window = kWindows[app];
      if (app == 0) f.url = "https://example.org/page";
      if (i % 23 != 5) f.text = text(6 + random.next(8), i % 9 == 0);
      if (i == 17 || i == 88 || i == 150) f.text += " zephyr";  // the rare word, three times
      sql += "INSERT INTO frames (id, timestamp, name, app_name, window_name, browser_url, full_text, device_name) "
             "VALUES (" +
             std::to_string(f.id) + ", " + quote(base::format_rfc3339(f.ts)) + ", 'frame', " + quote(f.app) + ", " +
             quote(f.window) + ", " + (f.url.empty() ? "NULL" : quote(f.url)) + ", " +
             (f.text.empty() ? "NULL" : quote(f.text)) + ", 'monitor_1');\n";
      frames_.push_back(std::move(f));
    }

    sql += "INSERT INTO speakers (id, name, hallucination) VALUES (1, 'Alice', 0), (2, 'noise', 1);\n";
    std::int64_t transcript_id = 0;
    for (std::int64_t chunk = 1; chunk <= 45; ++chunk) {
      sql += "INSERT INTO audio_chunks (id, file_path, timestamp) VALUES (" + std::to_string(chunk) + ", " +
             (chunk == kCloudChunk ? "'cloud://a/5.mp4'" : quote("/a/" + std::to_string(chunk) + ".mp4")) +
             ", '2025-03-01T09:00:00+00:00');\n";
      // Every third chunk holds two sentences, both at position 0 as rows stored before
      // sentences had positions of their own are.
      const std::int64_t parts = chunk % 3 == 0 ? 2 : 1;
      for (std::int64_t part = 0; part < parts; ++part) {
        TranscriptRow t;
        t.id = ++transcript_id;
        t.chunk = chunk;
        t.offset = 0;
        t.ts = base_time + std::chrono::seconds(3 + 23 * t.id);
        t.text = text(4 + random.next(8), t.id % 7 == 0);
        if (t.id == 40) t.text += " zephyr";
        t.device = t.id % 2 == 0 ? "mic" : "speakers";
        if (t.id % 5 == 0) t.speaker = kHallucinatedSpeaker;
        if (t.id % 5 == 1) t.speaker = 1;
        sql += "INSERT INTO audio_transcriptions (id, audio_chunk_id, offset_index, timestamp, transcription, device, "
               "is_input_device, speaker_id) VALUES (" +
               std::to_string(t.id) + ", " + std::to_string(chunk) + ", " + std::to_string(t.offset) + ", " +
               quote(base::format_rfc3339(t.ts)) + ", " + quote(t.text) + ", " + quote(t.device) + ", 1, " +
               (t.speaker ? std::to_string(*t.speaker) : "NULL") + ");\n";
        transcripts_.push_back(std::move(t));
      }
    }

    for (std::int64_t i = 1; i <= 40; ++i) {
      UiEventRow e;
      e.id = i;
      e.ts = base_time + std::chrono::seconds(5 + 41 * i);
      e.text = text(2 + random.next(3), false);
      const std::size_t app = random.next(kApps.size());
      e.app = kApps[app];
      e.window = kWindows[app];
      sql += "INSERT INTO ui_events (id, timestamp, event_type, text_content, app_name, window_title) VALUES (" +
             std::to_string(e.id) + ", " + quote(base::format_rfc3339(e.ts)) + ", 'text', " + quote(e.text) + ", " +
             quote(e.app) + ", " + quote(e.window) + ");\n";
      ui_events_.push_back(std::move(e));
    }

    for (std::int64_t i = 1; i <= 25; ++i) {
      MemoryRow m;
      m.id = i;
      m.content = text(3 + random.next(5), i % 6 == 0);
      m.tags = i % 4 == 0 ? R"(["work"])" : "[]";
      m.importance = static_cast<double>((i * 37) % 101) / 100.0;  // all different
      m.created_at = base::format_millis_z(base_time + std::chrono::seconds(11 + 67 * i));
      sql += "INSERT INTO memories (id, content, source, tags, importance, created_at, updated_at) VALUES (" +
             std::to_string(m.id) + ", " + quote(m.content) + ", 'user', " + quote(m.tags) + ", " +
             std::to_string(m.importance) + ", " + quote(m.created_at) + ", " + quote(m.created_at) + ");\n";
      memories_.push_back(std::move(m));
    }
    exec(sql);
  }

  // ---- the scan

  static bool in_range(base::Timestamp ts, const SearchParams& p) {
    return (!p.start_time || ts >= *p.start_time) && (!p.end_time || ts <= *p.end_time);
  }

  // Frames the frame search (and count) finds: the full-text expression over the frame's index
  // row (query words anywhere, app and window words in their own column), and the time range.
  std::vector<const FrameRow*> frames_found(const SearchParams& p, bool text_only) const {
    const bool query = !detail::is_blank(p.query);
    const bool filtered = query || (p.app_name && !p.app_name->empty()) || (p.window_name && !p.window_name->empty());
    std::vector<const FrameRow*> out;
    for (const FrameRow& f : frames_) {
      if (!in_range(f.ts, p)) continue;
      if ((filtered || text_only) && f.text.empty()) continue;  // no index row, no text
      if (query && !all_terms_in(p.query, {f.text, f.app, f.window, f.url})) continue;
      if (p.app_name && !all_terms_in(*p.app_name, {f.app})) continue;
      if (p.window_name && !all_terms_in(*p.window_name, {f.window})) continue;
      out.push_back(&f);
    }
    std::sort(out.begin(), out.end(), [](auto* a, auto* b) { return a->ts > b->ts; });
    return out;
  }

  bool transcript_matches(const TranscriptRow& t, const std::string& query) const {
    return all_terms_in(query, {t.text, t.device});
  }

  // The audio search: each matching transcription, whatever its chunk's storage (the cloud
  // chunk included), never a hallucinated speaker's.
  std::vector<const TranscriptRow*> transcripts_found(const SearchParams& p) const {
    std::vector<const TranscriptRow*> out;
    for (const TranscriptRow& t : transcripts_) {
      if (!in_range(t.ts, p) || (t.speaker && left_out_speakers_.contains(*t.speaker))) continue;
      if (!p.query.empty() && !transcript_matches(t, p.query)) continue;
      out.push_back(&t);
    }
    std::sort(out.begin(), out.end(), [](auto* a, auto* b) { return a->ts > b->ts; });
    return out;
  }

  std::vector<const UiEventRow*> ui_events_found(const SearchParams& p) const {
    std::vector<const UiEventRow*> out;
    for (const UiEventRow& e : ui_events_) {
      if (!in_range(e.ts, p)) continue;
      if (!p.query.empty() && !contains_ci(e.text, p.query) && !contains_ci(e.app, p.query) &&
          !contains_ci(e.window, p.query)) {
        continue;
      }
      if (p.app_name && !contains_ci(e.app, *p.app_name)) continue;
      if (p.window_name && !contains_ci(e.window, *p.window_name)) continue;
      out.push_back(&e);
    }
    std::sort(out.begin(), out.end(), [](auto* a, auto* b) { return a->ts > b->ts; });
    return out;
  }

  // Memories by importance (the listing's order), for paging.
  std::vector<const MemoryRow*> memories_found(const SearchParams& p) const {
    std::vector<const MemoryRow*> out;
    for (const MemoryRow& m : memories_) {
      if (!p.query.empty() && !all_terms_in(p.query, {m.content, m.tags})) continue;
      if (p.start_time && m.created_at < base::format_millis_z(*p.start_time)) continue;
      if (p.end_time && m.created_at > base::format_millis_z(*p.end_time)) continue;
      out.push_back(&m);
    }
    std::sort(out.begin(), out.end(), [](auto* a, auto* b) { return a->importance > b->importance; });
    return out;
  }

  struct Item {
    base::Timestamp ts;
    std::string key;
  };

  static std::string frame_key(const std::string& kind, const FrameRow& f) { return kind + ":" + std::to_string(f.id); }
  static std::string audio_key(const TranscriptRow& t) { return "Audio:" + std::to_string(t.chunk) + "/" + t.text; }

  // The whole answer without paging, and the count: the number of its items.
  std::pair<std::vector<Item>, std::int64_t> expected(const SearchParams& p) const {
    std::vector<Item> items;
    const bool frames_only = p.app_name || p.window_name || p.frame_name;
    switch (p.content_type) {
      case ContentType::kOcr:
        for (auto* f : frames_found(p, false)) items.push_back({f->ts, frame_key("OCR", *f)});
        return {items, static_cast<std::int64_t>(items.size())};
      case ContentType::kAccessibility:
        for (auto* f : frames_found(p, true)) items.push_back({f->ts, frame_key("UI", *f)});
        return {items, static_cast<std::int64_t>(items.size())};
      case ContentType::kAudio:
        if (!(p.app_name || p.window_name)) {
          for (auto* t : transcripts_found(p)) items.push_back({t->ts, audio_key(*t)});
        }
        return {items, static_cast<std::int64_t>(items.size())};
      case ContentType::kInput:
        for (auto* e : ui_events_found(p)) items.push_back({e->ts, "Input:" + std::to_string(e->id)});
        return {items, static_cast<std::int64_t>(items.size())};
      case ContentType::kMemory:
        for (auto* m : memories_found(p)) items.push_back({*base::parse_rfc3339(m->created_at), "Memory:" + std::to_string(m->id)});
        return {items, static_cast<std::int64_t>(items.size())};
      case ContentType::kAll: {
        // Each frame once, as its frame item.
        for (auto* f : frames_found(p, false)) items.push_back({f->ts, frame_key("OCR", *f)});
        if (!frames_only) {
          for (auto* t : transcripts_found(p)) items.push_back({t->ts, audio_key(*t)});
        }
        std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.ts > b.ts; });
        return {items, static_cast<std::int64_t>(items.size())};
      }
    }
    return {items, -1};
  }

  // One page as the search gives it: paged after sorting, except memories, which are paged in
  // the listing's importance order and then sorted by time.
  Keys expected_page(const SearchParams& p, const std::vector<Item>& all) const {
    std::vector<Item> page;
    for (std::size_t i = p.offset; i < all.size() && page.size() < p.limit; ++i) page.push_back(all[i]);
    std::stable_sort(page.begin(), page.end(), [](const Item& a, const Item& b) { return a.ts > b.ts; });
    Keys out;
    for (const Item& item : page) out.push_back(item.key);
    return out;
  }

  static Keys keys(const std::vector<SearchResult>& items) {
    struct Visitor {
      std::string operator()(const OCRResult& r) const { return "OCR:" + std::to_string(r.frame_id); }
      std::string operator()(const AudioResult& r) const {
        return "Audio:" + std::to_string(r.audio_chunk_id) + "/" + r.transcription;
      }
      std::string operator()(const UiContent& r) const { return "UI:" + std::to_string(r.id); }
      std::string operator()(const UiEventRecord& r) const { return "Input:" + std::to_string(r.id); }
      std::string operator()(const MemoryRecord& r) const { return "Memory:" + std::to_string(r.id); }
    };
    Keys out;
    for (const auto& item : items) out.push_back(std::visit(Visitor{}, item));
    return out;
  }

  std::vector<FrameRow> frames_;
  std::vector<TranscriptRow> transcripts_;
  std::set<std::int64_t> left_out_speakers_ = {kHallucinatedSpeaker};  // as the speakers' marks say
  std::vector<UiEventRow> ui_events_;
  std::vector<MemoryRow> memories_;

  // Every case of the table, for every content type: the count and every page of 7 items.
  void check_every_page_and_count() {
    const base::Timestamp base_time = *base::parse_rfc3339("2025-03-01T09:00:00Z");
    struct Case {
      const char* name;
      std::string query;
      std::optional<std::string> app_name;
      std::optional<base::Timestamp> start, end;
      std::size_t min_frames;  // the scan must find at least this many frames, or the case tests nothing
    };
    const std::vector<Case> cases = {
        {"rare word", "zephyr", {}, {}, {}, 3},
        {"common word", "alpha", {}, {}, {}, 100},
        {"two words", "gamma delta", {}, {}, {}, 5},
        {"app filter", "", "Firefox", {}, {}, 40},
        {"app filter and word", "beta", "Firefox", {}, {}, 5},
        {"time range", "alpha", {}, base_time + std::chrono::seconds(400), base_time + std::chrono::seconds(1200), 20},
        {"rare word in a time range", "zephyr", {}, base_time + std::chrono::seconds(600),
         base_time + std::chrono::seconds(1000), 1},
        {"time range only", "", {}, base_time + std::chrono::seconds(700), base_time + std::chrono::seconds(701), 1},
        {"chinese word", "时间", {}, {}, {}, 3},
        {"pinyin", "zhongguo", {}, {}, {}, 3},
        {"empty", "", {}, {}, {}, 200},
    };
    const ContentType types[] = {ContentType::kAll,   ContentType::kOcr,           ContentType::kAudio,
                                 ContentType::kInput, ContentType::kAccessibility, ContentType::kMemory};
    for (const Case& c : cases) {
      for (ContentType type : types) {
        SCOPED_TRACE(std::string(c.name) + " / " + std::string(enum_name(type)));
        SearchParams p;
        p.query = c.query;
        p.app_name = c.app_name;
        p.start_time = c.start;
        p.end_time = c.end;
        p.content_type = type;
        if (type == ContentType::kOcr) {
          ASSERT_GE(frames_found(p, false).size(), c.min_frames);
        }

        const auto [all, count] = expected(p);
        auto counted = runtime_.block_on(count_search_results(*db_, p));
        ASSERT_TRUE(counted.has_value()) << counted.error().message;
        EXPECT_EQ(*counted, count);

        // Every page, newest first, until the answer runs out; and each page with its total as
        // the endpoint asks for them (for a kAll word of few matches, every statement in one
        // job and one transaction).
        p.limit = 7;
        for (p.offset = 0;; p.offset += p.limit) {
          auto page = runtime_.block_on(search(*db_, p));
          ASSERT_TRUE(page.has_value()) << page.error().message;
          ASSERT_EQ(keys(*page), expected_page(p, all)) << "offset " << p.offset;
          auto with_total = runtime_.block_on(search_with_total(*db_, p));
          ASSERT_TRUE(with_total.has_value()) << with_total.error().message;
          ASSERT_EQ(keys(with_total->items), expected_page(p, all)) << "offset " << p.offset;
          EXPECT_EQ(with_total->total, count) << "offset " << p.offset;
          if (page->empty()) break;
        }
      }
    }
  }
};

TEST_F(SearchConsistencyTest, EveryPageAndTheCountMatchABruteForceScan) { check_every_page_and_count(); }

// Frames whose ids do not follow their times (stored late, or with a clock that jumped): the
// frame search finds its pages by id and must still order them by time alone. Every 17th frame
// (the rare word's frame 17 among them) moves to the mirrored place of the recording, between
// two frames of other ids.
TEST_F(SearchConsistencyTest, FramesOutOfIdOrderKeepTheTimeOrder) {
  const base::Timestamp base_time = *base::parse_rfc3339("2025-03-01T09:00:00Z");
  std::string sql;
  for (FrameRow& f : frames_) {
    if (f.id % 17 != 0) continue;
    f.ts = base_time + std::chrono::seconds(7 * (241 - f.id) + 3);
    sql += "UPDATE frames SET timestamp = " + quote(base::format_rfc3339(f.ts)) +
           " WHERE id = " + std::to_string(f.id) + ";\n";
  }
  exec(sql);
  check_every_page_and_count();
}

// Frames and transcriptions written late (a higher id, an earlier time: imported, or synced from
// another device) and rows deleted afterwards, the late ones among them: the search proves a
// page's ids from the listing of such rows, so a late row it missed would drop from its page.
TEST_F(SearchConsistencyTest, RowsWrittenLateAndRowsDeletedKeepEveryPageExact) {
  const base::Timestamp base_time = *base::parse_rfc3339("2025-03-01T09:00:00Z");
  std::string sql;
  for (std::int64_t i = 241; i <= 252; ++i) {
    FrameRow f;
    f.id = i;
    f.ts = base_time + std::chrono::seconds(7 * (i - 230) * 11 + 2);  // among frames 12 to 242
    f.app = kApps[static_cast<std::size_t>(i) % kApps.size()];
    f.window = kWindows[static_cast<std::size_t>(i) % kApps.size()];
    f.text = i % 2 == 0 ? "alpha zephyr gamma delta" : "alpha beta";
    sql += "INSERT INTO frames (id, timestamp, name, app_name, window_name, full_text, device_name) VALUES (" +
           std::to_string(f.id) + ", " + quote(base::format_rfc3339(f.ts)) + ", 'frame', " + quote(f.app) + ", " +
           quote(f.window) + ", " + quote(f.text) + ", 'monitor_1');\n";
    frames_.push_back(std::move(f));
  }
  const auto first_late_transcript = static_cast<std::int64_t>(transcripts_.size()) + 1;
  for (std::int64_t id = first_late_transcript; id < first_late_transcript + 6; ++id) {
    TranscriptRow t;
    t.id = id;
    t.chunk = 1 + id % 40;
    t.ts = base_time + std::chrono::seconds(7 + 97 * (id - first_late_transcript + 1));
    t.text = "alpha zephyr";
    t.device = "mic";
    sql += "INSERT INTO audio_transcriptions (id, audio_chunk_id, offset_index, timestamp, transcription, device, "
           "is_input_device) VALUES (" +
           std::to_string(t.id) + ", " + std::to_string(t.chunk) + ", 7, " + quote(base::format_rfc3339(t.ts)) +
           ", " + quote(t.text) + ", 'mic', 1);\n";
    transcripts_.push_back(std::move(t));
  }
  // Deleted: a late frame, a frame of the rare word, the newest frame written in order, a late
  // transcription.
  const std::set<std::int64_t> deleted_frames = {244, 88, 240};
  const std::int64_t deleted_transcript = first_late_transcript + 2;
  for (std::int64_t id : deleted_frames) sql += "DELETE FROM frames WHERE id = " + std::to_string(id) + ";\n";
  sql += "DELETE FROM audio_transcriptions WHERE id = " + std::to_string(deleted_transcript) + ";\n";
  exec(sql);
  std::erase_if(frames_, [&](const FrameRow& f) { return deleted_frames.contains(f.id); });
  std::erase_if(transcripts_, [&](const TranscriptRow& t) { return t.id == deleted_transcript; });
  check_every_page_and_count();
}

// Transcriptions whose ids do not follow their times (a chunk transcribed late), with each form
// of the speakers' marks: the audio page is found by id as a frame page is and must keep the
// time order; with no speaker marked the listing and its count leave the speakers out; a mark
// of NULL leaves its speaker's rows out as a mark of 1 does ("hallucination = 0" is not true).
TEST_F(SearchConsistencyTest, TranscriptionsOutOfIdOrderWithEachSpeakerMark) {
  const base::Timestamp base_time = *base::parse_rfc3339("2025-03-01T09:00:00Z");
  const auto total = static_cast<std::int64_t>(transcripts_.size());
  std::string sql;
  for (TranscriptRow& t : transcripts_) {
    if (t.id % 7 != 3) continue;
    t.ts = base_time + std::chrono::seconds(8 + 23 * (total + 1 - t.id));  // no other row's time
    sql += "UPDATE audio_transcriptions SET timestamp = " + quote(base::format_rfc3339(t.ts)) +
           " WHERE id = " + std::to_string(t.id) + ";\n";
  }
  exec(sql);
  struct Case {
    const char* name;
    const char* marks;
    std::set<std::int64_t> left_out;
  };
  const Case cases[] = {
      {"one speaker marked", "UPDATE speakers SET hallucination = 1 WHERE id = 2;", {2}},
      {"no speaker marked", "UPDATE speakers SET hallucination = 0;", {}},
      {"a mark of NULL", "UPDATE speakers SET hallucination = NULL WHERE id = 1;", {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec(c.marks);
    left_out_speakers_ = c.left_out;
    check_every_page_and_count();
  }
}

// A word of dozens of transcriptions and more, each with its own chunk: the audio count then
// checks the chunks' ids for gaps and, with none, checks each match's chunk against their range
// rather than looking it up. A transcription whose chunk is gone (written with the foreign keys
// off) is never counted, since the listing never shows it, whether its chunk id lies beyond the
// range or in a gap the deletion left. Both a word of a hundred matches and one of over a
// thousand, whose counts once took different roads.
class AudioCountOfManyTranscriptions : public SearchConsistencyTest, public ::testing::WithParamInterface<int> {};

TEST_P(AudioCountOfManyTranscriptions, LeavesOutThoseWithoutAChunk) {
  const int words = GetParam();
  std::string sql = "BEGIN;\n";
  // The chunks' ids go on from the fixture's 45 without a gap.
  for (int i = 0; i < words; ++i) {
    const std::string chunk = std::to_string(46 + i);
    sql += "INSERT INTO audio_chunks (id, file_path, timestamp) VALUES (" + chunk + ", '/b/" + chunk +
           ".mp4', '2025-03-02T09:00:00+00:00');\n"
           "INSERT INTO audio_transcriptions (id, audio_chunk_id, offset_index, timestamp, transcription, device, "
           "is_input_device) VALUES (" + std::to_string(1000 + i) + ", " + chunk + ", 0, '2025-03-02T09:" + std::to_string(10 + i / 60) + ":" +
           (i % 60 < 10 ? "0" : "") + std::to_string(i % 60) + "+00:00', 'quokka sighting', 'mic', 1);\n";
  }
  // No speaker marked as hallucinated: a marked one would need each match's speaker read.
  exec(sql + "UPDATE speakers SET hallucination = 0;\nCOMMIT;");
  struct Case {
    const char* name;
    const char* change;  // run with the foreign keys off
    std::int64_t listed;
  };
  const Case cases[] = {
      {"every chunk there", "", words},
      {"a transcription naming a chunk beyond the chunks' ids",
       "INSERT INTO audio_transcriptions (id, audio_chunk_id, offset_index, timestamp, transcription, device, "
       "is_input_device) VALUES (3000, 9999, 0, '2025-03-02T10:00:00+00:00', 'quokka again', 'mic', 1);",
       words},
      {"a chunk deleted from among the others", "DELETE FROM audio_chunks WHERE id = 100;", words - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec(std::string("PRAGMA foreign_keys = OFF;") + c.change + "PRAGMA foreign_keys = ON;");
    SearchParams p;
    p.query = "quokka";
    p.content_type = ContentType::kAudio;
    auto counted = runtime_.block_on(count_search_results(*db_, p));
    ASSERT_TRUE(counted.has_value()) << counted.error().message;
    EXPECT_EQ(*counted, c.listed);
    // What the pages list, one after the other.
    std::int64_t listed = 0;
    p.limit = 500;
    for (p.offset = 0;; p.offset += p.limit) {
      auto page = runtime_.block_on(search(*db_, p));
      ASSERT_TRUE(page.has_value()) << page.error().message;
      if (page->empty()) break;
      listed += static_cast<std::int64_t>(page->size());
    }
    EXPECT_EQ(listed, c.listed);
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, AudioCountOfManyTranscriptions, ::testing::Values(100, 1100));

}  // namespace
}  // namespace glimmerbox::db
