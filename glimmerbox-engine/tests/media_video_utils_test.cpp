// The pure parts of the video utilities and of compaction: ffprobe answers, the metadata
// cache's bound, quality tables, frame rates and seek texts, cache keys and file names, and
// which media paths may be touched at all.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "glimmerbox/engine/media/frame_cache_key.h"
#include "glimmerbox/engine/media/local_media_path.h"
#include "glimmerbox/engine/media/media_tool.h"
#include "glimmerbox/engine/media/scaled_frame.h"
#include "glimmerbox/engine/media/snapshot_compaction.h"
#include "glimmerbox/engine/media/video_frame_file.h"
#include "glimmerbox/engine/media/video_metadata.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/test/temp_dir.h"

namespace glimmerbox::engine::media {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(SplitParseF64List, KeepsOnlyThePiecesThatAreNumbers) {
  EXPECT_THAT(split_parse_f64_list("30000/1001"), ElementsAre(30000.0, 1001.0));
  EXPECT_THAT(split_parse_f64_list("25"), ElementsAre(25.0));
  EXPECT_THAT(split_parse_f64_list("a/2/ 3/1e2/"), ElementsAre(2.0, 100.0));
  EXPECT_TRUE(split_parse_f64_list("").empty());
  auto special = split_parse_f64_list("nan/inf");
  ASSERT_EQ(special.size(), 2u);
  EXPECT_TRUE(std::isnan(special[0]));
  EXPECT_TRUE(std::isinf(special[1]));
}

TEST(ParseFfprobeMetadata, FrameRateAndDurationWithTheirDefaults) {
  struct Case {
    const char* json;
    double fps;
    double duration;
  };
  const double none = kUnknownDuration;
  const Case cases[] = {
      {R"({"streams":[{"r_frame_rate":"30000/1001"}],"format":{"duration":"12.5"}})", 30000.0 / 1001.0, 12.5},
      {R"({"streams":[{"r_frame_rate":"30/1"}]})", 30.0, none},
      {R"({"streams":[{"r_frame_rate":"0/0"}]})", 1.0, none},
      {R"({"streams":[{"r_frame_rate":"25"}]})", 1.0, none},
      {R"({"streams":[{"r_frame_rate":"x"}]})", 1.0, none},
      {R"({"streams":[],"format":{}})", 1.0, none},
      {R"({"streams":[{}],"format":{"duration":"n/a"}})", 1.0, none},
      {R"({"format":{"duration":10}})", 1.0, none},  // a number, not a text: ignored
      {R"([1,2])", 1.0, none},
      // A rate that is not whole: the average is the real one, r_frame_rate a time-base guess.
      {R"({"streams":[{"r_frame_rate":"6/1","avg_frame_rate":"6/5"}]})", 1.2, none},
      {R"({"streams":[{"r_frame_rate":"30/1","avg_frame_rate":"0/0"}]})", 30.0, none},
  };
  for (const auto& c : cases) {
    auto info = parse_ffprobe_metadata(c.json);
    ASSERT_TRUE(info.has_value()) << c.json;
    EXPECT_DOUBLE_EQ(info->fps, c.fps) << c.json;
    EXPECT_EQ(info->duration, c.duration) << c.json;
    EXPECT_EQ(info->reorder_depth, 0) << c.json;
  }
  EXPECT_FALSE(parse_ffprobe_metadata("not json").has_value());
  // The reorder depth: a whole number of frames within the codecs' bound, else 0.
  const std::pair<const char*, int> depths[] = {
      {R"({"streams":[{"r_frame_rate":"1/1","has_b_frames":2}]})", 2},
      {R"({"streams":[{"has_b_frames":16}]})", 16},
      {R"({"streams":[{"has_b_frames":17}]})", 0},
      {R"({"streams":[{"has_b_frames":-1}]})", 0},
      {R"({"streams":[{"has_b_frames":"2"}]})", 0},
  };
  for (const auto& [json, depth] : depths) {
    auto info = parse_ffprobe_metadata(json);
    ASSERT_TRUE(info.has_value()) << json;
    EXPECT_EQ(info->reorder_depth, depth) << json;
  }
  // The frame count: the packets ffprobe counted, else the container's own count; a count
  // that is not a whole number of at least 0 is no count.
  const std::pair<const char*, std::optional<std::int64_t>> counts[] = {
      {R"({"streams":[{"nb_read_packets":"4","nb_frames":"3"}]})", 4},
      {R"({"streams":[{"nb_frames":"2700"}]})", 2700},
      {R"({"streams":[{"nb_read_packets":13}]})", 13},
      {R"({"streams":[{"nb_read_packets":"0"}]})", 0},
      {R"({"streams":[{"nb_read_packets":"N/A"}]})", std::nullopt},
      {R"({"streams":[{"nb_read_packets":"-3"}]})", std::nullopt},
      {R"({"streams":[{"nb_read_packets":"4.5"}]})", std::nullopt},
      {R"({"streams":[{"r_frame_rate":"30/1"}],"format":{"duration":"0.133333"}})", std::nullopt},
  };
  for (const auto& [json, count] : counts) {
    auto info = parse_ffprobe_metadata(json);
    ASSERT_TRUE(info.has_value()) << json;
    EXPECT_EQ(info->frame_count, count) << json;
  }
}

TEST(VideoMetadataCache, AnInsertIntoAFullCacheFirstDropsHalfOfIt) {
  VideoMetadataCache cache;
  for (int i = 0; i < 1000; ++i) cache.insert("/v/" + std::to_string(i), VideoInfo{1.0 * i, 2.0});
  EXPECT_EQ(cache.size(), 1000u);
  cache.insert("/v/new", VideoInfo{5, 6});
  EXPECT_EQ(cache.size(), 501u);
  EXPECT_EQ(cache.get("/v/new"), (VideoInfo{5, 6}));
  // The first 500 keys in map order went: "/v/0" sorts first.
  EXPECT_FALSE(cache.get("/v/0").has_value());
  cache.insert("/v/new", VideoInfo{7, 8});  // replacing does not prune
  EXPECT_EQ(cache.size(), 501u);
}

TEST(FindFfprobePath, PrefersTheExeNameThenThePlainNameBesideFfmpeg) {
  test::TempDir dir;
  const fs::path ffmpeg = dir.path() / "ffmpeg";
  EXPECT_EQ(find_ffprobe_path(ffmpeg), dir.path() / "ffprobe.exe");  // neither: the .exe path
  std::ofstream(dir.path() / "ffprobe") << "";
  EXPECT_EQ(find_ffprobe_path(ffmpeg), dir.path() / "ffprobe");
  std::ofstream(dir.path() / "ffprobe.exe") << "";
  EXPECT_EQ(find_ffprobe_path(ffmpeg), dir.path() / "ffprobe.exe");
}

TEST(QualityTables, AreExactAndCaseSensitive) {
  EXPECT_EQ(video_quality_to_crf("low"), "32");
  EXPECT_EQ(video_quality_to_crf("high"), "18");
  EXPECT_EQ(video_quality_to_crf("max"), "14");
  EXPECT_EQ(video_quality_to_crf("High"), "23");
  EXPECT_EQ(video_quality_to_crf("medium"), "23");
  EXPECT_EQ(video_quality_to_crf(""), "23");
  EXPECT_EQ(jpeg_quality_for_video_quality("max"), "2");
  EXPECT_EQ(jpeg_quality_for_video_quality("high"), "4");
  EXPECT_EQ(jpeg_quality_for_video_quality("low"), "18");
  EXPECT_EQ(jpeg_quality_for_video_quality("Max"), "10");
}

TEST(BatchFps, CountOverWholeSecondsClamped) {
  const char* t0 = "2024-05-01T10:00:00+00:00";
  EXPECT_EQ(batch_fps(1, t0, t0), 0.5);
  EXPECT_EQ(batch_fps(2, t0, t0), 2.0);  // span 0 counts as 1 s
  EXPECT_EQ(batch_fps(6, t0, "2024-05-01T10:00:05.900+00:00"), 1.2);  // 5.9 s is 5 whole seconds
  EXPECT_EQ(batch_fps(600, t0, "2024-05-01T10:00:10+00:00"), 30.0);
  EXPECT_EQ(batch_fps(3, t0, "2024-05-01T11:00:00+00:00"), 0.1);
  // An unreadable first time counts as now: the span is negative, so 1 s.
  EXPECT_EQ(batch_fps(4, "garbage", t0), 4.0);
}

TEST(KeyframeSpacing, FramesBetweenKeyFramesDecodeWithinTheBudgetAtTheLastChunksBytesAndThePictureSize) {
  constexpr std::int64_t kFullHd = 1920 * 1080;
  constexpr std::int64_t k4k = 3840 * 2160;
  struct Case {
    std::optional<double> bytes_per_frame;
    std::int64_t pixels;
    std::int64_t spacing;
  };
  const Case cases[] = {
      {93'000, kFullHd, 16},                      // changing text all over the screen
      {std::nullopt, kFullHd, 16},                // no chunk of the device yet: as if so
      {2'000, kFullHd, 106},                      // a screen that barely changes: one per chunk
      {7'000, kFullHd, 81},                       // typing into one window
      {4'000, k4k, 28},                           // the same barely changing screen in 4K decodes slower
      {0, 320 * 240, kMostKeyframeFrames},        // never more
      {5'000'000, kFullHd, kFewestKeyframeFrames},  // never fewer
  };
  for (const Case& c : cases) {
    EXPECT_EQ(keyframe_spacing(c.bytes_per_frame, c.pixels), c.spacing)
        << c.bytes_per_frame.value_or(-1) << " bytes, " << c.pixels << " pixels";
  }
  EXPECT_EQ(keyframe_spacing(93'000, kFullHd, std::chrono::milliseconds(500)), 33);  // twice the budget
}

TEST(FpsText, IsTheShortestPlainDecimal) {
  EXPECT_EQ(fps_text(0.5), "0.5");
  EXPECT_EQ(fps_text(2), "2");
  EXPECT_EQ(fps_text(30), "30");
  EXPECT_EQ(fps_text(0.1), "0.1");
  EXPECT_EQ(std::stod(fps_text(1000.0 / 1998.0)), 1000.0 / 1998.0);
}

TEST(CompactionThrottle, HalvesBatchesAndFixesPausesUnderThermalPressure) {
  EXPECT_EQ(compaction_throttle(ThermalState::kNominal).batch_size, 100u);
  EXPECT_FALSE(compaction_throttle(ThermalState::kFair).pause.has_value());
  EXPECT_EQ(compaction_throttle(ThermalState::kSerious).batch_size, 50u);
  EXPECT_EQ(compaction_throttle(ThermalState::kSerious).pause, std::chrono::milliseconds(30000));
  EXPECT_EQ(compaction_throttle(ThermalState::kCritical).pause, std::chrono::milliseconds(120000));
  const std::vector<db::CompactionCandidate> batch{{7, "a", "d", "t"}, {3, "b", "d", "t"}};
  EXPECT_THAT(collect_compaction_frame_ids(batch), ElementsAre(7, 3));
  EXPECT_TRUE(collect_compaction_frame_ids({}).empty());
}

TEST(BacklogPause, IsAtLeastTheUsualPauseAndGrowsWithSlowCycles) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  CompactionOptions options;  // 5 s, four times the cycle, 8 % of a core
  struct Case {
    milliseconds wall, cpu, pause;
  };
  const Case cases[] = {
      {milliseconds(200), milliseconds(0), milliseconds(5000)},
      {milliseconds(1250), milliseconds(0), milliseconds(5000)},
      {milliseconds(1251), milliseconds(0), milliseconds(5004)},
      {seconds(9), milliseconds(0), milliseconds(36000)},
      // A cycle mostly waiting: its CPU fits in the usual pause.
      {milliseconds(1000), milliseconds(300), milliseconds(5000)},
      // A busy cycle: 2 s of CPU over 1 s (several threads) is spread over 25 s in all.
      {milliseconds(1000), milliseconds(2000), milliseconds(24000)},
      // Slow and busy: the CPU budget wins over four times the duration.
      {seconds(9), seconds(6), milliseconds(66000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.wall.count() << " ms, " << c.cpu.count() << " ms of CPU");
    const milliseconds pause = backlog_pause_after(c.wall, c.cpu, options);
    EXPECT_EQ(pause, c.pause);
    // Whatever the case, the cycle's CPU over the cycle and its pause stays within the share.
    EXPECT_LE(static_cast<double>(c.cpu.count()) / static_cast<double>((c.wall + pause).count()),
              options.backlog_cpu_share + 1e-9);
  }
  options.backlog_rest_factor = 0;
  options.backlog_cpu_share = 0;
  EXPECT_EQ(backlog_pause_after(seconds(9), seconds(6), options), milliseconds(5000));
}

TEST(SeekTexts, ThreeDecimalsAndClampedToTheLastCountedFrame) {
  EXPECT_EQ(seek_seconds_text(2500), "2.500");
  EXPECT_EQ(seek_seconds_text(0), "0.000");
  EXPECT_EQ(seek_seconds_text(-1), "-0.001");
  const auto counted = [](double fps, std::optional<std::int64_t> frames) {
    return VideoInfo{fps, kUnknownDuration, 0, frames};
  };
  EXPECT_EQ(frame_seek_text(20, counted(1.0, 10)), "9.000");  // past the end of 10 frames
  EXPECT_EQ(frame_seek_text(20, counted(1.0, std::nullopt)), "20.000");
  EXPECT_EQ(frame_seek_text(0, counted(1.0, 0)), "0.000");
  // The last of 4 frames at 30 per second is its own, though ffprobe's 0.133333 s of
  // duration hold only 3.99999 frames.
  EXPECT_EQ(frame_seek_text(3, VideoInfo{30.0, 0.133333, 0, 4}), "0.100");
  EXPECT_EQ(frame_seek_text(-2, counted(30.0, 4)), "0.000");
  // Rounded down, never up past the frame's own time (frame 1 at 6.6667 s).
  EXPECT_EQ(frame_seek_text(1, counted(0.15, std::nullopt)), "6.666");
  EXPECT_EQ(frame_seek_text(3, counted(1.5, std::nullopt)), "2.000");
}

TEST(CacheKeys, TimestampsInBothFormsAndFileNames) {
  auto expected = base::parse_rfc3339("2024-05-01T10:20:30.123Z");
  ASSERT_TRUE(expected.has_value());
  for (const char* text : {"2024-05-01T10:20:30.123Z", "2024-05-01 10:20:30.123 UTC", "2024-05-01 10:20:30.123",
                           "2024-05-01t10:20:30.123+00:00"}) {
    auto parsed = parse_cache_timestamp(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    EXPECT_EQ(*parsed, *expected) << text;
  }
  auto bad = parse_cache_timestamp("2024-05-01 10:20:30 PST");
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().message, HasSubstr("failed to parse timestamp '2024-05-01 10:20:30 PST': "));
  EXPECT_EQ(format_cache_timestamp(*expected), "2024-05-01 10:20:30.123 UTC");

  auto parts = split_cache_key("2024-05-01T10:20:30Z||a||b");
  ASSERT_TRUE(parts.has_value());
  EXPECT_EQ(parts->timestamp_text, "2024-05-01T10:20:30Z");
  EXPECT_EQ(parts->source, "a||b");
  EXPECT_FALSE(split_cache_key("no separator").has_value());

  auto half = parse_cache_timestamp("2024-01-01T00:00:00.5Z");
  EXPECT_EQ(frame_cache_file_path("/c", *half, "C:\\data\\monitor_1.mp4"),
            fs::path("/c/1704067200500000_C__data_monitor_1.mp4.cache"));
  auto before_epoch = parse_cache_timestamp("1969-12-31T23:59:59Z");
  EXPECT_EQ(frame_cache_file_path("/c", *before_epoch, "../x/y").filename(), "-1000000_.._x_y.cache");
}

TEST(LocalMediaPath, OnlyLocalPathsInsideTheDataFolder) {
  test::TempDir dir;
  const fs::path data = dir.path() / "data";
  fs::create_directories(data / "2024-01-01");
  fs::create_directories(dir.path() / "data2");
  fs::create_symlink(dir.path(), data / "escape");
  std::ofstream(data / "db.sqlite-wal") << "log";
  fs::create_symlink(data / "db.sqlite-wal", data / "2024-01-01" / "log.jpg");
  struct Case {
    std::string path;
    bool accepted;
    const char* message;
  };
  const std::vector<Case> cases{
      {(data / "2024-01-01" / "a.jpg").string(), true, ""},
      {"2024-01-01/b.mp4", true, ""},  // relative to the data folder
      {"cloud://bucket/a.mp4", false, "stored in the cloud"},
      {"", false, "empty media path"},
      {"/etc/passwd", false, "outside the data folder"},
      {(data / ".." / "x.jpg").string(), false, "outside the data folder"},
      {(dir.path() / "data2" / "a.jpg").string(), false, "outside the data folder"},
      {(data / "escape" / "secret").string(), false, "outside the data folder"},
      {data.string(), false, "outside the data folder"},
      // The database's own files, present or not, named or reached through a link.
      {"db.sqlite", false, "a file of the database"},
      {(data / "db.sqlite-wal").string(), false, "a file of the database"},
      {(data / "2024-01-01" / ".." / "db.sqlite-shm").string(), false, "a file of the database"},
      {(data / "db.sqlite-journal").string(), false, "a file of the database"},
      {(data / "2024-01-01" / "log.jpg").string(), false, "a file of the database"},
  };
  for (const auto& c : cases) {
    auto resolved = LocalMediaPath::resolve(data, c.path);
    EXPECT_EQ(resolved.has_value(), c.accepted) << c.path;
    if (!resolved) {
      EXPECT_THAT(resolved.error().message, HasSubstr(c.message)) << c.path;
    } else {
      EXPECT_EQ(resolved->ffmpeg_url().substr(0, 5), "file:");
    }
  }
}

// A data folder moved or copied since its rows were written: an absolute path outside it is
// found again at the same place below its media folder, and only there, inside the folder.
TEST(LocalMediaPath, MovedDataFolderFindsItsFilesAtTheSamePlaceOnly) {
  test::TempDir dir;
  test::TempDir outside;
  const fs::path root = dir.path() / "restored";
  const fs::path day = root / "data" / "2024-05-01";
  fs::create_directories(day);
  std::ofstream(day / "1714550400000_m1.jpg") << "jpeg";
  std::ofstream(root / "db.sqlite") << "db";
  std::ofstream(outside.path() / "secret.jpg") << "secret";
  fs::create_symlink(outside.path() / "secret.jpg", day / "link.jpg");
  fs::create_symlink(outside.path(), day / "escape");
  const std::string old_media = "/home/someone/.glimmerbox/data";
  struct Case {
    std::string stored;
    bool accepted;
  };
  const std::vector<Case> cases{
      {old_media + "/2024-05-01/1714550400000_m1.jpg", true},
      {"/mnt/backup/data/data/2024-05-01/1714550400000_m1.jpg", true},  // the last "data" counts
      {old_media + "/2024-05-01/missing.jpg", false},                   // nothing at that place
      {old_media + "/2024-05-01/../../db.sqlite", false},
      {old_media + "/2024-05-01/./1714550400000_m1.jpg", false},
      {old_media + "/2024-05-01/link.jpg", false},  // a link out of the folder
      {old_media + "/2024-05-01/escape/secret.jpg", false},
      {"/home/someone/.glimmerbox/2024-05-01/1714550400000_m1.jpg", false},  // no media folder
      {old_media, false},
      {old_media + "/", false},
  };
  for (const auto& c : cases) {
    auto resolved = LocalMediaPath::resolve(root, c.stored);
    EXPECT_EQ(resolved.has_value(), c.accepted) << c.stored;
    if (resolved) {
      EXPECT_EQ(resolved->path(), fs::canonical(day / "1714550400000_m1.jpg")) << c.stored;
    } else {
      EXPECT_THAT(resolved.error().message, HasSubstr("outside the data folder")) << c.stored;
    }
  }
  // A stored path inside the current folder is taken as it is, present or not.
  auto missing = LocalMediaPath::resolve(root, (day / "gone.jpg").string());
  ASSERT_TRUE(missing.has_value()) << missing.error().message;
  EXPECT_EQ(missing->path(), fs::canonical(day) / "gone.jpg");
}

TEST(Base64, StandardAlphabetWithPadding) {
  EXPECT_EQ(base64_encode(""), "");
  EXPECT_EQ(base64_encode("f"), "Zg==");
  EXPECT_EQ(base64_encode("\xff\xd8\xff"), "/9j/");
}

// At a stop the folder of cut pictures goes while the pictures just served are removed beside the
// removal: an entry the other thread removed first must not leave the folder behind.
TEST(ExtractedFramesFolder, GoesWholeWhilePicturesInItAreRemovedBesideTheRemoval) {
  test::TempDir tmp;
  const char* old_tmpdir = std::getenv("TMPDIR");
  const std::string saved = old_tmpdir != nullptr ? old_tmpdir : "";
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  for (int round = 0; round < 10; ++round) {
    auto folder = extracted_frames_folder();
    ASSERT_TRUE(folder) << folder.error().message;
    std::vector<fs::path> pictures;
    for (int i = 0; i < 3000; ++i) {
      pictures.push_back(*folder / ("frame_" + std::to_string(i) + ".jpg"));
      std::ofstream(pictures.back()) << 'x';
    }
    std::atomic<bool> go{false};
    std::thread served([&] {
      while (!go.load()) std::this_thread::yield();
      std::error_code ec;
      for (auto it = pictures.rbegin(); it != pictures.rend(); ++it) fs::remove(*it, ec);
    });
    go.store(true);
    remove_extracted_frames_folder();
    served.join();
    EXPECT_FALSE(fs::exists(*folder)) << "round " << round;
  }
  if (old_tmpdir != nullptr) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

}  // namespace
}  // namespace glimmerbox::engine::media

// The engine's stop cancels a frame request whose ffmpeg is still cutting: the tool must be
// killed, not waited for up to its time limit, or the stop holds a blocking thread that long.
TEST(RunMediaTool, ACancelledCallerKillsTheToolInsteadOfWaitingForIt) {
  glimmerbox::base::Runtime rt(glimmerbox::base::RuntimeOptions{.worker_threads = 1, .blocking_threads = 2});
  std::atomic<bool> returned{false};
  auto handle = rt.spawn([](std::atomic<bool>& done) -> glimmerbox::base::Task<void> {
    std::vector<std::string> args{"30"};
    auto out = co_await glimmerbox::engine::media::run_media_tool(std::string("sleep"), std::move(args),
                                                                  std::chrono::milliseconds(60000));
    done = true;
    (void)out;
  }(returned));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_FALSE(handle.finished()) << "sleep 30 ended by itself";
  const auto start = std::chrono::steady_clock::now();
  rt.shutdown(std::chrono::seconds(5));
  EXPECT_TRUE(handle.finished());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << "the stop waited for the tool";
}
