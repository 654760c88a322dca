#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "glimmerbox/base/process.h"
#include "glimmerbox/db/search.h"
#include "glimmerbox/synthetic/content_source.h"
#include "glimmerbox/synthetic/generator.h"
#include "glimmerbox/synthetic/seeded_day.h"
#include "glimmerbox/test/migrated_db.h"
#include "glimmerbox/test/require_tool.h"

namespace glimmerbox::synthetic {
namespace {

class GeneratorTest : public test::MigratedDatabaseTest {
 protected:
  std::int64_t rows(const std::string& sql) { return std::stoll(scalar(sql)); }
};

TEST_F(GeneratorTest, WritesTheRowsTheOptionsAskForWithQueryWordsThatOccur) {
  GeneratorOptions o;
  o.days = 3;
  o.frames = 300;
  o.transcriptions = 80;
  o.speakers = 3;
  o.ui_events = 1500;  // more than one batch
  o.meetings = 4;
  o.memories = 12;
  o.tagged_frames = 20;
  o.tagged_audio_chunks = 5;
  o.content.seed = 7;
  o.content.chinese_share = 0.2;
  o.in_flight = 16;
  auto summary = runtime_.block_on(generate(*db_, o));
  ASSERT_TRUE(summary.has_value()) << summary.error().message;

  EXPECT_EQ(rows("SELECT COUNT(*) FROM frames"), 300);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM frames_fts"), 300);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM audio_transcriptions"), 80);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM audio_chunks"), static_cast<std::int64_t>(summary->audio_chunks));
  EXPECT_LT(summary->audio_chunks, 80u);  // some chunks hold two transcriptions
  EXPECT_EQ(rows("SELECT COUNT(*) FROM speakers"), 3);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM speaker_embeddings"), 3);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM audio_transcriptions WHERE speaker_id IS NULL"), 0);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM ui_events"), 1500);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM meetings WHERE meeting_end IS NOT NULL"), 4);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM memories"), 12);
  EXPECT_EQ(rows("SELECT COUNT(DISTINCT vision_id) FROM vision_tags"), 20);
  EXPECT_EQ(rows("SELECT COUNT(DISTINCT audio_chunk_id) FROM audio_tags"), 5);
  // Both text sources, with their element rows.
  EXPECT_GT(rows("SELECT COUNT(*) FROM ocr_text"), 0);
  EXPECT_GT(rows("SELECT COUNT(*) FROM frames WHERE text_source = 'accessibility'"), 0);
  EXPECT_GT(rows("SELECT COUNT(*) FROM elements WHERE source = 'ocr' AND role = 'word'"), 0);
  EXPECT_GT(rows("SELECT COUNT(*) FROM elements WHERE source = 'accessibility'"), 0);
  // All inside the span.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM frames WHERE timestamp < '" + summary->start + "' OR timestamp > '" +
                 summary->end + "'"),
            0);

  // Every query word is found in as many frames as the generator counted.
  const QueryWords& w = summary->words;
  ASSERT_FALSE(w.rare_word.empty());
  ASSERT_FALSE(w.common_word.empty());
  ASSERT_FALSE(w.chinese_word.empty());
  ASSERT_FALSE(w.phrase.empty());
  ASSERT_FALSE(w.pinyin.empty());
  EXPECT_LT(w.rare_word_frames, w.common_word_frames);
  const auto frame_count = [&](std::string query) {
    db::SearchParams p;
    p.content_type = db::ContentType::kOcr;
    p.query = std::move(query);
    auto n = runtime_.block_on(db::count_search_results(*db_, p));
    EXPECT_TRUE(n.has_value()) << n.error().message;
    return n ? *n : -1;
  };
  EXPECT_EQ(frame_count(w.rare_word), w.rare_word_frames) << w.rare_word;
  EXPECT_EQ(frame_count(w.common_word), w.common_word_frames) << w.common_word;
  EXPECT_GE(frame_count(w.chinese_word), w.chinese_word_frames) << w.chinese_word;
  EXPECT_GT(frame_count(w.phrase), 0) << w.phrase;
  EXPECT_GT(frame_count(w.pinyin), 0) << w.pinyin;

  // The summary survives its file.
  ASSERT_TRUE(write_summary(dir_.string(), *summary).has_value());
  auto read = read_summary(dir_.string());
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(read->words, summary->words);
  EXPECT_EQ(read->frames, 300u);
}

// A video chunk longer than one encoded stretch is joined from copies of it and a shorter rest:
// every frame of the chunk is in the file at its own position, one second apart, and its row
// points there.
TEST_F(GeneratorTest, ASeededDaysLongVideoHasEveryFrameAtItsPosition) {
  GLIMMERBOX_REQUIRE_TOOL("ffmpeg", "ffprobe", "convert");
  SeededDayOptions o;
  o.frames = 560;  // two whole stretches of 250 and a rest of 40 behind the snapshots
  o.snapshots = 20;
  o.transcriptions = 0;
  o.media_dir = dir_ / "data";
  o.end = base::now_utc();
  o.day_start_offset = since_local_midnight(o.end);
  auto summary = runtime_.block_on(generate_seeded_day(*db_, o));
  ASSERT_TRUE(summary.has_value()) << summary.error().message;
  ASSERT_EQ(summary->video_frames, 540u);

  base::ProcessOptions probe;
  probe.program = "ffprobe";
  probe.args = {"-v", "error", "-select_streams", "v", "-show_entries", "frame=pts_time", "-of", "csv=p=0",
                summary->video_path};
  auto out = base::run_process(probe, std::chrono::seconds(120));
  ASSERT_TRUE(out.has_value()) << out.error().message;
  ASSERT_TRUE(out->status.success()) << out->err;
  std::istringstream lines(out->out);
  std::vector<double> times;
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) times.push_back(std::stod(line));
  }
  ASSERT_EQ(times.size(), 540u);
  for (std::size_t i = 0; i < times.size(); ++i) ASSERT_DOUBLE_EQ(times[i], static_cast<double>(i)) << "frame " << i;

  EXPECT_EQ(rows("SELECT COUNT(*) FROM frames WHERE video_chunk_id IS NOT NULL"), 540);
  EXPECT_EQ(rows("SELECT MAX(offset_index) FROM frames WHERE video_chunk_id IS NOT NULL"), 539);
  EXPECT_FALSE(std::filesystem::exists(o.media_dir / ".video-parts")) << "the stretches were left behind";
}

TEST(ContentSource, TheSameSeedGivesTheSameContentAndAnotherSeedOther) {
  ContentOptions o;
  o.seed = 42;
  o.chinese_share = 0.3;
  o.jieba_dict_file = default_jieba_dict_file();
  auto a = ContentSource::create(o);
  auto b = ContentSource::create(o);
  o.seed = 43;
  auto c = ContentSource::create(o);
  ASSERT_TRUE(a && b && c);
  const base::Timestamp at{};
  bool differs = false;
  int chinese = 0;
  for (int i = 0; i < 50; ++i) {
    const auto fa = a->next_frame(at);
    const auto fb = b->next_frame(at);
    const auto fc = c->next_frame(at);
    EXPECT_EQ(fa.full_text, fb.full_text);
    EXPECT_EQ(fa.window_name, fb.window_name);
    EXPECT_EQ(fa.ocr_text_json, fb.ocr_text_json);
    EXPECT_EQ(fa.accessibility_tree_json, fb.accessibility_tree_json);
    differs = differs || fa.full_text != fc.full_text;
    if (fa.full_text && static_cast<unsigned char>((*fa.full_text)[0]) >= 0xE0) ++chinese;
  }
  EXPECT_TRUE(differs);
  EXPECT_GT(chinese, 0);
  EXPECT_LT(chinese, 50);
  EXPECT_EQ(a->query_words(), b->query_words());
}

TEST(ContentSource, AMissingDictionaryIsAnErrorOnlyWhenChineseIsWanted) {
  ContentOptions o;
  o.jieba_dict_file = "/nonexistent/jieba.dict.utf8";
  auto failed = ContentSource::create(o);
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().message.find("/nonexistent/jieba.dict.utf8"), std::string::npos);
  o.chinese_share = 0;
  EXPECT_TRUE(ContentSource::create(o).has_value());
}

}  // namespace
}  // namespace glimmerbox::synthetic
