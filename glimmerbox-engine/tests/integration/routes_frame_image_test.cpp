// GET /frames/:frame_id through the real router on a migrated database whose data folder holds
// real JPEG snapshots and a real H.265 chunk made by ffmpeg: the frame path cache, personal-data
// redaction, frames cut from video, the neighbour fallback, remote media and the time limit.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "glimmerbox/base/json.h"
#include "glimmerbox/base/process.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/engine/media/frame_cuts.h"
#include "glimmerbox/engine/media/frame_image.h"
#include "glimmerbox/engine/routes/frame_image_answer.h"
#include "glimmerbox/engine/routes/frame_path_cache.h"
#include "glimmerbox/engine/routes/frame_routes.h"
#include "glimmerbox/test/require_tool.h"
#include "glimmerbox/test/route_fixture.h"
#include "glimmerbox/test/log_capture.h"
#include "glimmerbox/test/temp_dir.h"
#include "glimmerbox/test/wait_until.h"

namespace glimmerbox::engine::routes {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::uint32_t kImageWidth = 320;
constexpr std::uint32_t kImageHeight = 240;

// A sharp checkerboard (so a blur shows) whose colour depends on `seed`.
media::RgbaImage checkerboard(int seed) {
  media::RgbaImage image{kImageWidth, kImageHeight, std::vector<std::uint8_t>(kImageWidth * kImageHeight * 4)};
  for (std::uint32_t y = 0; y < kImageHeight; ++y) {
    for (std::uint32_t x = 0; x < kImageWidth; ++x) {
      const bool dark = ((x / 8) + (y / 8)) % 2 == 0;
      std::uint8_t* p = &image.pixels[(y * kImageWidth + x) * 4];
      p[0] = dark ? 20 : 235;
      p[1] = static_cast<std::uint8_t>(dark ? 40 * seed % 256 : 200);
      p[2] = dark ? 60 : 220;
      p[3] = 255;
    }
  }
  return image;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

media::RgbaImage decode(const std::string& bytes) {
  auto image = media::decode_image(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  EXPECT_TRUE(image.has_value()) << (image ? "" : image.error().message);
  return image ? *image : media::RgbaImage{};
}

// Mean absolute difference of the colour channels of two images over a rectangle.
double mean_difference(const media::RgbaImage& a, const media::RgbaImage& b, std::uint32_t x0, std::uint32_t y0,
                       std::uint32_t w, std::uint32_t h) {
  double sum = 0;
  for (std::uint32_t y = y0; y < y0 + h; ++y) {
    for (std::uint32_t x = x0; x < x0 + w; ++x) {
      for (int c = 0; c < 3; ++c) {
        const std::size_t i = (y * a.width + x) * 4 + static_cast<std::size_t>(c);
        sum += std::abs(static_cast<int>(a.pixels[i]) - static_cast<int>(b.pixels[i]));
      }
    }
  }
  return sum / (3.0 * w * h);
}

// A foreground frame cut of a shell loop that makes `started` (once it runs, and so once the
// cuts count it) and ends once `until` exists.
base::Task<void> run_until_file_exists(fs::path started, fs::path until) {
  auto running = media::run_frame_cut(
      "sh", {"-c", fmt::format(": > '{}'; while [ ! -e '{}' ]; do sleep 0.02; done", started.string(), until.string()),
             "foreground-cut"});
  (void)co_await std::move(running);
}

class FrameImageRouteTest : public test::RouteTest {
 protected:
  void SetUp() override {
    test::RouteTest::SetUp();
    if (HasFatalFailure()) return;
    GLIMMERBOX_REQUIRE_TOOL("ffmpeg");
    // A clock the tests move, so that the half hour of freshness passes at once.
    state_->frame_path_cache = std::make_shared<FramePathCache>(FramePathCache::kCapacity, [this] { return now_; });
    // A loaded machine can take longer than the engine's few seconds to cut a frame with
    // ffmpeg; the answers are what these tests look at. The time limit has a test of its own.
    state_->frame_answer_limit = kPatientLimit;
  }

  static constexpr std::chrono::milliseconds kPatientLimit{120000};

  fs::path write_jpeg(const std::string& name, int seed) {
    auto bytes = media::encode_jpeg(checkerboard(seed));
    EXPECT_TRUE(bytes.has_value());
    const fs::path path = data_dir() / name;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
    return path;
  }

  // An H.265 chunk of `count` frames at 1 fps, frame k made from checkerboard(k + 1); with the
  // encoder's defaults (B-frames) unless `x265_params` says otherwise.
  fs::path write_chunk(const std::string& name, int count, const std::string& x265_params = "log-level=error") {
    const fs::path folder = data_dir() / (name + "_src");
    fs::create_directories(folder);
    for (int k = 0; k < count; ++k) write_jpeg(fmt::format("{}_src/{:03}.jpg", name, k), k + 1);
    const fs::path out = data_dir() / name;
    base::ProcessOptions options;
    options.program = "ffmpeg";
    options.args = {"-v",           "error",
                    "-framerate",   "1",
                    "-i",           (folder / "%03d.jpg").string(),
                    "-c:v",         "libx265",
                    "-x265-params", x265_params,
                    "-tag:v",       "hvc1",
                    "-pix_fmt",     "yuv420p",
                    "-y",           out.string()};
    auto run = base::run_process(options, 60000ms);
    EXPECT_TRUE(run && run->status.success()) << (run ? run->err : run.error().message);
    return out;
  }

  // A chunk of `count` frames (write_chunk) with a frame row for each, one second apart; their
  // ids by offset.
  std::vector<std::int64_t> add_chunk_frames(const std::string& name, int count) {
    const auto chunk = add_video_chunk(write_chunk(name, count).string());
    std::vector<std::int64_t> ids;
    for (int k = 0; k < count; ++k) {
      ids.push_back(add_frame(fmt::format("2025-03-01T10:{:02}:{:02}+00:00", k / 60, k % 60), "Editor", std::nullopt,
                              chunk, k));
    }
    return ids;
  }

  // Whether `jpeg` is the picture of offset k of such a chunk (checkerboard k + 1) rather than
  // of a frame beside it.
  static bool is_picture_of(const std::string& jpeg, int k) {
    const media::RgbaImage got = decode(jpeg);
    const double own = mean_difference(got, checkerboard(k + 1), 0, 0, kImageWidth, kImageHeight);
    return own < mean_difference(got, checkerboard(k), 0, 0, kImageWidth, kImageHeight) &&
           own < mean_difference(got, checkerboard(k + 2), 0, 0, kImageWidth, kImageHeight);
  }

  void set_ocr(std::int64_t frame_id, const std::string& text_json) {
    exec("INSERT INTO ocr_text (frame_id, text, text_json) VALUES (" + std::to_string(frame_id) + ", '', '" +
         text_json + "')");
  }

  engine::server::HttpResponse frame(std::int64_t id, const std::string& query = "") {
    return call("GET", "/frames/" + std::to_string(id) + query);
  }

  FramePathCache::Clock::time_point now_ = FramePathCache::Clock::now();
};

TEST_F(FrameImageRouteTest, SnapshotsAreServedAndThenAnsweredFromTheCacheForHalfAnHour) {
  const fs::path first = write_jpeg("first.jpg", 1);
  const fs::path second = write_jpeg("second.jpg", 2);
  const auto id = add_frame("2025-03-01T10:00:00+00:00", "Editor", first.string());

  auto served = frame(id);
  ASSERT_EQ(served.status, 200u) << served.body;
  EXPECT_EQ(served.headers.get("content-type"), "image/jpeg");
  EXPECT_EQ(served.headers.get("cache-control"), "public, max-age=604800");
  EXPECT_FALSE(served.headers.contains("x-pii-redacted"));
  EXPECT_EQ(served.body, read_file(first));

  // The row now points elsewhere: within the half hour the cached file still answers, and a
  // redacted request neither reads nor fills the cache.
  exec("UPDATE frames SET snapshot_path = '" + second.string() + "' WHERE id = " + std::to_string(id));
  now_ += 1799s;
  EXPECT_EQ(frame(id).body, read_file(first));
  auto redacted = frame(id, "?redact_pii=true");
  EXPECT_EQ(redacted.body, read_file(second));  // no OCR words: the plain image
  EXPECT_EQ(frame(id).body, read_file(first));
  now_ += 1800s;
  EXPECT_EQ(frame(id).body, read_file(second));
}

TEST_F(FrameImageRouteTest, ADeletedSnapshotAnswers404AndItsCachedPathIsEvicted) {
  test::LogCapture logs(kFramesLogTarget);
  const fs::path path = write_jpeg("gone.jpg", 1);
  const auto id = add_frame("2025-03-01T10:00:00+00:00", "Editor", path.string());
  ASSERT_EQ(frame(id).status, 200u);
  fs::remove(path);
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto missing = frame(id);
    EXPECT_EQ(missing.status, 404u);
    EXPECT_TRUE(json_of(missing)["error"].get<std::string>().starts_with("Failed to open file: ")) << missing.body;
  }
  EXPECT_EQ(logs.count_starting(fmt::format("debug: Cache stale for frame_id: {} (file gone), evicting", id)), 2u);
}

TEST_F(FrameImageRouteTest, PersonalDataIsBlurredOnlyInsideTheWordsRectangles) {
  const fs::path path = write_jpeg("pii.jpg", 3);
  const auto id = add_frame("2025-03-01T10:00:00+00:00", "Mail", path.string());
  // Fractions of the image, top-left origin: the word covers x 32..96, y 48..72.
  set_ocr(id, R"([{"text":"john.doe@example.com","left":"0.1","top":"0.2","width":"0.2","height":"0.1"},)"
              R"({"text":"hello","left":"0.5","top":"0.5","width":"0.1","height":"0.1"}])");
  auto response = frame(id, "?redact_pii=true");
  ASSERT_EQ(response.status, 200u) << response.body;
  EXPECT_EQ(response.headers.get("x-pii-redacted"), "true");
  EXPECT_EQ(response.headers.get("x-pii-regions-count"), "1");
  EXPECT_EQ(response.headers.get("cache-control"), "no-cache");
  const media::RgbaImage original = decode(read_file(path));
  const media::RgbaImage blurred = decode(response.body);
  ASSERT_EQ(blurred.width, kImageWidth);
  EXPECT_GT(mean_difference(original, blurred, 40, 52, 48, 16), 40.0);     // inside the padded word box
  EXPECT_LT(mean_difference(original, blurred, 160, 120, 100, 100), 8.0);  // elsewhere: re-encoding only

  const auto two = add_frame("2025-03-01T10:00:01+00:00", "Mail", path.string());
  set_ocr(two, R"([{"text":"a@example.com","left":"10","top":"10","width":"50","height":"10"},)"
               R"({"text":"b@example.org","left":"10","top":"100","width":"50","height":"10"}])");
  EXPECT_EQ(frame(two, "?redact_pii=true").headers.get("x-pii-regions-count"), "2");
}

TEST_F(FrameImageRouteTest, RedactionFallsBackToThePlainImage) {
  const fs::path path = write_jpeg("plain.jpg", 4);
  const fs::path not_image = data_dir() / "not_image.jpg";
  std::ofstream(not_image) << "definitely not a picture";
  const struct {
    std::string file;
    std::optional<std::string> text_json;
  } cases[] = {
      {path.string(), std::nullopt},
      {path.string(), "[]"},
      {path.string(), R"([{"text":"x@example.com","left":10,"top":"1","width":"5","height":"5"}])"},
      {not_image.string(), R"([{"text":"x@example.com","left":"1","top":"1","width":"5","height":"5"}])"},
  };
  for (const auto& c : cases) {
    const auto id = add_frame("2025-03-01T10:00:00+00:00", "Mail", c.file);
    if (c.text_json) set_ocr(id, *c.text_json);
    auto response = frame(id, "?redact_pii=true");
    ASSERT_EQ(response.status, 200u) << c.file;
    EXPECT_EQ(response.headers.get("cache-control"), "public, max-age=604800");
    EXPECT_FALSE(response.headers.contains("x-pii-redacted"));
    EXPECT_EQ(response.body, read_file(c.file));
  }
  const auto missing = add_frame("2025-03-01T10:00:00+00:00", "Mail", (data_dir() / "missing.jpg").string());
  EXPECT_EQ(frame(missing, "?redact_pii=true").status, 404u);
}

TEST_F(FrameImageRouteTest, MissingRemoteAndRefusedFrames) {
  EXPECT_EQ(frame(404).body, R"({"error":"Frame not found","frame_id":404})");
  EXPECT_EQ(frame(404, "?redact_pii=true").status, 404u);
  EXPECT_EQ(frame(1, "?redact_pii=1").status, 400u);
  EXPECT_EQ(frame(1, "?redact_pii=true&redact_pii=false").status, 400u);

  const auto bare = add_frame("2025-03-01T10:00:00+00:00", "Editor", "cloud://bucket/a.jpg");
  EXPECT_EQ(frame(bare, "?timezone=utc").body,
            fmt::format(R"({{"accessibility_text":null,"error":"Frame is on a remote device","error_type":)"
                        R"("remote_device","frame_id":{},"ocr_text":null,"timestamp":"2025-03-01T10:00:00Z"}})",
                        bare));
  const auto chunk = add_video_chunk("cloud://bucket/chunk.mp4");
  const auto in_chunk = add_frame("2025-03-01T10:00:01+00:00", "Editor", std::nullopt, chunk, 3);
  exec("UPDATE frames SET accessibility_text = 'seen text' WHERE id = " + std::to_string(in_chunk));
  set_ocr(in_chunk, "[]");
  const json remote = json_of(frame(in_chunk));
  EXPECT_EQ(remote["accessibility_text"], "seen text");
  EXPECT_EQ(remote["ocr_text"], "[]");

  // A stored path outside the data folder is never opened.
  const auto outside = add_frame("2025-03-01T10:00:02+00:00", "Editor", "/etc/hostname");
  auto refused = frame(outside);
  EXPECT_EQ(refused.status, 500u);
  EXPECT_NE(json_of(refused)["error"].get<std::string>().find("outside the data folder"), std::string::npos);
}

// A data folder copied or restored elsewhere keeps the absolute paths its rows were written
// with. Its images are found at the same place below the current folder's media folder, not at
// the old place (which still holds a different image here) and never outside the folder.
TEST_F(FrameImageRouteTest, ACopiedDataFolderServesItsOwnSnapshots) {
  test::TempDir old_home("gb-old-home");
  const fs::path old_day = old_home.path() / "data" / "2025-03-01";
  fs::create_directories(old_day);
  fs::create_directories(data_dir() / "data" / "2025-03-01");
  const std::string name = "1740823200000_m1.jpg";
  const fs::path original = old_day / name;
  auto bytes = media::encode_jpeg(checkerboard(1));
  ASSERT_TRUE(bytes.has_value());
  std::ofstream(original, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
  const fs::path copy = write_jpeg("data/2025-03-01/" + name, 2);

  const auto moved = add_frame("2025-03-01T10:00:00+00:00", "Editor", original.string());
  auto served = frame(moved);
  ASSERT_EQ(served.status, 200u) << served.body;
  EXPECT_EQ(served.body, read_file(copy));
  EXPECT_NE(served.body, read_file(original));

  // Places that lead out of the folder once re-rooted: a link, and a path through "..".
  const fs::path secret = old_home.path() / "secret.jpg";
  fs::copy_file(original, secret);
  fs::create_symlink(secret, data_dir() / "data" / "2025-03-01" / "link.jpg");
  for (const std::string& stored : {(old_day / "link.jpg").string(), old_day.string() + "/../../secret.jpg"}) {
    SCOPED_TRACE(stored);
    auto refused = frame(add_frame("2025-03-01T10:00:01+00:00", "Editor", stored));
    EXPECT_EQ(refused.status, 500u);
    EXPECT_NE(json_of(refused)["error"].get<std::string>().find("outside the data folder"), std::string::npos)
        << refused.body;
  }
}

TEST_F(FrameImageRouteTest, FramesAreCutFromTheirChunkAndNeighboursStandInWhenThatFails) {
  const fs::path chunk_file = write_chunk("chunk.mp4", 3);
  const auto chunk = add_video_chunk(chunk_file.string());
  const auto f0 = add_frame("2025-03-01T10:00:00+00:00", "Editor", std::nullopt, chunk, 0);
  const auto f2 = add_frame("2025-03-01T10:00:02+00:00", "Editor", std::nullopt, chunk, 2);

  auto cut = frame(f2);
  ASSERT_EQ(cut.status, 200u) << cut.body;
  EXPECT_EQ(cut.headers.get("content-type"), "image/jpeg");
  const media::RgbaImage got = decode(cut.body);
  const media::RgbaImage want = checkerboard(3);
  ASSERT_EQ(got.width, kImageWidth);
  EXPECT_LT(mean_difference(got, want, 0, 0, kImageWidth, kImageHeight), 12.0);
  EXPECT_GT(mean_difference(got, checkerboard(2), 0, 0, kImageWidth, kImageHeight),
            mean_difference(got, want, 0, 0, kImageWidth, kImageHeight));
  // Its neighbour in the chunk is cut after it, in the background, and served from that cut.
  ASSERT_TRUE(test::wait_until([&] { return state_->frame_path_cache->size() == 2; }));
  EXPECT_TRUE(frame_path_cached(f0));
  EXPECT_EQ(frame(f2).body, cut.body);  // from the cached extracted file
  auto first = frame(f0);
  ASSERT_EQ(first.status, 200u) << first.body;
  EXPECT_LT(mean_difference(decode(first.body), checkerboard(1), 0, 0, kImageWidth, kImageHeight), 12.0);

  // A frame whose chunk is gone: the older neighbour's image stands in.
  const auto lost_chunk = add_video_chunk((data_dir() / "lost.mp4").string());
  const auto lost = add_frame("2025-03-01T10:00:03+00:00", "Editor", std::nullopt, lost_chunk, 0);
  auto stand_in = frame(lost);
  ASSERT_EQ(stand_in.status, 200u) << stand_in.body;
  EXPECT_EQ(stand_in.body, cut.body);
  (void)f0;
}

// Scrubbing: a frame's neighbours are cut after it, the next ones ahead of the scrub too, in the
// background, and a delete takes the cut pictures of the frames it removed with it: a deleted
// frame is never answered from a picture cut before the delete.
TEST_F(FrameImageRouteTest, NeighboursCutAheadOfAScrubAreForgottenWithTheirDeletedFrames) {
  const std::vector<std::int64_t> ids = add_chunk_frames("scrub.mp4", 90);
  const auto cached = [&](std::int64_t id) { return frame_path_cached(id); };
  ASSERT_EQ(frame(ids[89]).status, 200u);
  // The 64 before it (offsets 25 to 89), and the read-ahead beyond them the rest of the chunk.
  ASSERT_TRUE(test::wait_until([&] { return cached(ids[25]) && cached(ids[0]); }));
  const std::optional<media::LocalMediaPath> cut = cached_frame_path(ids[10]).path;
  ASSERT_TRUE(cut.has_value());
  const fs::path cut_file = cut->path();
  auto ahead = frame(ids[10]);
  ASSERT_EQ(ahead.status, 200u) << ahead.body;
  EXPECT_TRUE(is_picture_of(ahead.body, 10));

  auto deleted =
      call("POST", "/data/delete-range", R"({"start":"2025-03-01T10:00:09.500Z","end":"2025-03-01T10:00:10.500Z"})");
  ASSERT_EQ(deleted.status, 200u) << deleted.body;
  EXPECT_FALSE(cached(ids[10]));
  EXPECT_FALSE(fs::exists(cut_file));
  EXPECT_EQ(frame(ids[10]).status, 404u);
  EXPECT_TRUE(cached(ids[11]));
}

// A missed frame is answered from a cut of its own before its neighbours are cut, and their cut
// waits while a picture someone waits for is cut (here a foreground cut that runs until the test
// ends it). A frame asked for while that held cut covers it is answered from it: the cut then
// runs beside the foreground one. One that a held read-ahead would write only after many others
// is cut alone, and the read-ahead stays held.
TEST_F(FrameImageRouteTest, AMissedFrameIsAnsweredBeforeItsNeighboursWhoseCutWaitsUntilSomeoneAsks) {
  const std::vector<std::int64_t> ids = add_chunk_frames("held.mp4", 90);
  const auto cached = [&](int k) { return frame_path_cached(ids[static_cast<std::size_t>(k)]); };
  const fs::path release = data_dir() / "release";
  const fs::path started = data_dir() / "started";
  base::TaskHandle foreground = runtime_.spawn(run_until_file_exists(started, release), "foreground cut");
  struct Release {
    fs::path file;
    base::TaskHandle& task;
    ~Release() {
      std::ofstream(file).put('x');
      (void)task.join_blocking(base::deadline_after(10s));
    }
  } released_at_end{release, foreground};
  // On a loaded machine the spawned cut may start after the frame's own cut has ended, and the
  // neighbours' cut would then run unheld.
  ASSERT_TRUE(test::wait_until([&] { return fs::exists(started); })) << "the foreground cut never started";

  auto last = frame(ids[89]);
  ASSERT_EQ(last.status, 200u) << last.body;
  EXPECT_TRUE(is_picture_of(last.body, 89));
  // The neighbours' cut is queued, and held as soon as it starts: nothing but the frame itself
  // is cut while the foreground cut runs.
  runtime_.block_on(base::sleep_for(500ms));
  EXPECT_EQ(state_->frame_path_cache->size(), 1u);

  // The read-ahead back from 89 cuts 0 to 24 (25 to 88 are its neighbours'), from 0 up.
  auto far = frame(ids[20]);
  ASSERT_EQ(far.status, 200u) << far.body;
  EXPECT_TRUE(is_picture_of(far.body, 20));
  runtime_.block_on(base::sleep_for(500ms));
  EXPECT_FALSE(cached(0) || cached(25)) << "the read-ahead and the neighbours' cut are held still";

  auto asked = frame(ids[40]);
  ASSERT_EQ(asked.status, 200u) << asked.body;
  EXPECT_TRUE(is_picture_of(asked.body, 40));
  ASSERT_TRUE(test::wait_until([&] { return cached(25) && cached(88); })) << "the promoted cut of 25 to 89 ran";
  EXPECT_FALSE(cached(0)) << "the read-ahead beyond them is held still";

  std::ofstream(release).put('x');
  ASSERT_TRUE(foreground.join_blocking(base::deadline_after(10s)));
  EXPECT_TRUE(test::wait_until([&] { return cached(0); })) << "the read-ahead goes on once no foreground cut runs";
  auto again = frame(ids[20]);
  ASSERT_EQ(again.status, 200u) << again.body;
  EXPECT_TRUE(is_picture_of(again.body, 20)) << "the picture cut alone, kept beside the read-ahead's";
}

// The first cut of a chunk not yet probed starts beside ffprobe with the chunk's recorded rate;
// it stands when the probe finds that rate and no B-frames (one cut), and is cut again from the
// probed values otherwise (a wrong rate, B-frames): each answer is its frame's own picture.
TEST_F(FrameImageRouteTest, TheFirstCutOfAChunkStartsBesideItsProbeAndStandsOnlyWhenTheProbeAgrees) {
  struct Case {
    const char* name;
    const char* x265_params;
    double recorded_fps;
    std::size_t cuts;
  };
  const Case cases[] = {
      {"agreeing.mp4", "log-level=error:bframes=0", 1.0, 1},
      {"other_rate.mp4", "log-level=error:bframes=0", 0.5, 2},
      {"b_frames.mp4", "log-level=error", 1.0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto chunk = add_video_chunk(write_chunk(c.name, 6, c.x265_params).string());
    exec(fmt::format("UPDATE video_chunks SET fps = {} WHERE id = {}", c.recorded_fps, chunk));
    const auto id = add_frame("2025-03-01T10:00:04+00:00", "Editor", std::nullopt, chunk, 4);
    test::LogCapture logs("glimmerbox_engine::video_utils");
    auto cut = frame(id);
    ASSERT_EQ(cut.status, 200u) << cut.body;
    EXPECT_TRUE(is_picture_of(cut.body, 4));
    std::size_t single_cuts = 0;
    for (const std::string& text : logs.texts("debug")) {
      if (text.starts_with("ffmpeg command: ") && text.find("-vframes 1") != std::string::npos) ++single_cuts;
    }
    EXPECT_EQ(single_cuts, c.cuts);
  }
}

// Frames asked for while another request's cut makes their pictures are answered from that
// cut (each as soon as its picture is written, or from the cache once the cut ended, or by a cut
// of their own when they came first): whichever way, each answer is its own frame's picture.
TEST_F(FrameImageRouteTest, FramesAskedForWhileACutMakesThemAreTheirOwnPictures) {
  const std::vector<std::int64_t> ids = add_chunk_frames("beside.mp4", 90);
  // Offset 89 is cut alone, then the pictures of 25 to 89 in the background, from the earliest up.
  std::thread first([&] { EXPECT_EQ(frame(ids[89]).status, 200u); });
  const std::vector<int> offsets = {30, 31, 40, 55, 70, 88};
  std::vector<engine::server::HttpResponse> answers;
  for (const int k : offsets) answers.push_back(frame(ids[static_cast<std::size_t>(k)]));
  first.join();
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    const int k = offsets[i];
    ASSERT_EQ(answers[i].status, 200u) << answers[i].body;
    EXPECT_TRUE(is_picture_of(answers[i].body, k)) << "offset " << k;
  }
}

// The engine's "videoQuality" setting reaches the state the frame routes read: a frame cut
// from video at "max" keeps far more of its detail (and bytes) than one cut at "low".
TEST_F(FrameImageRouteTest, TheVideoQualitySettingPicksTheQualityOfFramesCutFromVideo) {
  const auto chunk = add_video_chunk(write_chunk("quality.mp4", 2).string());
  const auto f1 = add_frame("2025-03-01T10:00:01+00:00", "Editor", std::nullopt, chunk, 1);
  std::map<std::string, std::size_t> bytes;
  for (const std::string quality : {"low", "max"}) {
    engine::server::EngineServer server;
    server.data_dir = dir_;
    server.db = db_;
    server.video_quality = quality;
    engine::server::Router router;
    auto state = engine::server::make_server_state(server);
    state->frame_answer_limit = kPatientLimit;
    engine::server::RouteRegistrar routes(router, state);
    ASSERT_TRUE(register_frame_routes(routes));
    engine::server::HttpRequest request = engine::server::HttpRequest::make("GET", "/frames/" + std::to_string(f1));
    request.headers.set("host", "127.0.0.1:3030");
    auto cut = runtime_.block_on(router.handle(request));
    ASSERT_EQ(cut.status, 200u) << quality << ": " << cut.body;
    EXPECT_LT(mean_difference(decode(cut.body), checkerboard(2), 0, 0, kImageWidth, kImageHeight), 20.0) << quality;
    bytes[quality] = cut.body.size();
  }
  EXPECT_GT(bytes["max"], bytes["low"] * 3 / 2) << "low " << bytes["low"] << ", max " << bytes["max"];
}

TEST_F(FrameImageRouteTest, AMissingVideoWithoutUsableNeighboursAnswers410) {
  const fs::path tiny = data_dir() / "tiny.mp4";
  std::ofstream(tiny) << std::string(100, 'x');
  const auto tiny_chunk = add_video_chunk(tiny.string());
  add_frame("2025-03-01T10:00:00+00:00", "Editor", std::nullopt, tiny_chunk, 0);  // too small to try
  const auto lost_chunk = add_video_chunk((data_dir() / "lost.mp4").string());
  const auto lost = add_frame("2025-03-01T10:00:01+00:00", "Editor", std::nullopt, lost_chunk, 0);
  auto gone = frame(lost);
  EXPECT_EQ(gone.status, 410u);
  const json body = json_of(gone);
  EXPECT_EQ(body["error"], "Frame unavailable - video file corrupted or missing");
  EXPECT_EQ(body["error_type"], "video_corrupted");
  EXPECT_EQ(body["file_path"], (data_dir() / "lost.mp4").string());
  EXPECT_TRUE(body["details"].get<std::string>().starts_with("VIDEO_NOT_FOUND: ")) << body;

  // The previous frame has a snapshot: it is served in place of the lost one.
  const fs::path snapshot = write_jpeg("before.jpg", 5);
  const auto before = add_frame("2025-03-01T10:00:02+00:00", "Editor", snapshot.string());
  const auto lost_again = add_frame("2025-03-01T10:00:03+00:00", "Editor", std::nullopt, lost_chunk, 1);
  auto stand_in = frame(lost_again);
  EXPECT_EQ(stand_in.status, 200u);
  EXPECT_EQ(stand_in.body, read_file(snapshot));
  (void)before;
}

TEST_F(FrameImageRouteTest, AnAnswerThatCannotBeHadWithinFiveSecondsIs408) {
  test::LogCapture logs(kFramesLogTarget);
  const fs::path chunk_file = data_dir() / "busy.mp4";
  std::ofstream(chunk_file) << std::string(4096, 'x');
  const auto chunk = add_video_chunk(chunk_file.string());
  const auto id = add_frame("2025-03-01T10:00:00+00:00", "Editor", std::nullopt, chunk, 0);
  // Three long extractions hold every permit.
  state_->frame_answer_limit = engine::server::ServerState().frame_answer_limit;  // the engine's own
  std::vector<base::Semaphore::Permit> held;
  for (int i = 0; i < 3; ++i) held.push_back(*state_->frame_image_permits->try_acquire());
  const auto started = std::chrono::steady_clock::now();
  auto timed_out = frame(id);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(timed_out.status, 408u);
  EXPECT_EQ(timed_out.body, fmt::format(R"({{"error":"Request timed out","frame_id":{}}})", id));
  EXPECT_TRUE(logs.contains(fmt::format("error: Request timeout for frame_id: {}", id)));
  held.clear();
  EXPECT_EQ(state_->frame_image_permits->available(), 3u);
}

// A search extracting the frames of its page holds the shared extraction permits for seconds,
// and its database and file work fills the blocking pool: a viewer's frame image is cut under
// permits of its own, on a lane of its own, within the engine's time limit all the same.
TEST_F(FrameImageRouteTest, FrameImagesDoNotWaitForTheExtractionsOfSearches) {
  const fs::path chunk_file = write_chunk("lane.mp4", 2);
  const auto chunk = add_video_chunk(chunk_file.string());
  const auto id = add_frame("2025-03-01T10:00:01+00:00", "Editor", std::nullopt, chunk, 1);
  state_->frame_answer_limit = engine::server::ServerState().frame_answer_limit;  // the engine's own
  state_->frame_lane = std::make_shared<base::Runtime>(
      base::RuntimeOptions{.name = "test-frames", .worker_threads = 1, .blocking_threads = 2});
  std::vector<base::Semaphore::Permit> held;
  for (int i = 0; i < 3; ++i) held.push_back(*state_->frame_extraction_permits->try_acquire());

  auto cut = frame(id);
  ASSERT_EQ(cut.status, 200u) << cut.body;
  EXPECT_LT(mean_difference(decode(cut.body), checkerboard(2), 0, 0, kImageWidth, kImageHeight), 12.0);
  EXPECT_EQ(state_->frame_image_permits->available(), 3u);
  held.clear();
  state_->frame_lane->shutdown();
}

}  // namespace
}  // namespace glimmerbox::engine::routes
