// Every frame of a chunk is served as itself, whatever the chunk's length and rate: frames
// labelled with a colour and a word go into chunks through the engine harness, by POST /add
// (30 frames a second) and by snapshot compaction (the rate of each batch's timestamps), 2 to 13
// frames a chunk; then each frame's picture from GET /frames/:id, from a search with its
// pictures, from POST /frames/:id/ocr (its text), and from an export of the chunk's frames must
// show that frame's own label; and a compacted chunk of 40 frames, long enough to hold a second
// key frame, whose pictures say which frame they are by where a bar lies. The expectation is the
// label each frame was given, never a position computed the way the engine computes it.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "glimmerbox/base/process.h"
#include "glimmerbox/base/timestamp.h"
#include "glimmerbox/core/sync/sync_crypto.h"
#include "glimmerbox/engine/media/frame_image.h"
#include "glimmerbox/test/require_tool.h"
#include "glimmerbox/test/temp_dir.h"
#include "glimmerbox/test/wait_until.h"
#include "../support/engine_db.h"
#include "support/harness.h"

// Named, not anonymous: the test sources are compiled in unity batches.
namespace frame_positions_e2e {

namespace fs = std::filesystem;
namespace base = glimmerbox::base;
namespace media = glimmerbox::engine::media;
using namespace std::chrono_literals;
using glimmerbox::test::EngineHarness;
using glimmerbox::test::http_request;
using nlohmann::json;

struct Label {
  const char* word;
  std::array<int, 3> rgb;
};
// Thirteen words tesseract reads without doubt, and thirteen colours far apart even after a
// 4:2:0 encode.
constexpr std::array<Label, 13> kLabels = {{{"alpha", {255, 0, 0}},
                                            {"bravo", {0, 200, 0}},
                                            {"charlie", {0, 0, 255}},
                                            {"delta", {255, 255, 0}},
                                            {"echo", {255, 0, 255}},
                                            {"foxtrot", {0, 255, 255}},
                                            {"golf", {0, 0, 0}},
                                            {"hotel", {128, 128, 128}},
                                            {"india", {255, 128, 0}},
                                            {"juliet", {128, 0, 255}},
                                            {"kilo", {0, 100, 0}},
                                            {"lima", {0, 0, 128}},
                                            {"mike", {128, 0, 0}}}};

// The label whose colour is nearest to the picture's colour block, sampled near the left edge at
// half the height of the picture's own area (`top`, `height`: the rows it fills).
int label_of(const media::RgbaImage& image, std::uint32_t top, std::uint32_t height) {
  const std::uint32_t x = image.width * 3 / 100;
  const std::uint32_t y = top + height / 2;
  const std::uint8_t* pixel = image.pixels.data() + (static_cast<std::size_t>(y) * image.width + x) * 4;
  int best = -1;
  long best_distance = 0;
  for (std::size_t i = 0; i < kLabels.size(); ++i) {
    long distance = 0;
    for (int c = 0; c < 3; ++c) distance += (pixel[c] - kLabels[i].rgb[c]) * (pixel[c] - kLabels[i].rgb[c]);
    if (best < 0 || distance < best_distance) {
      best = static_cast<int>(i);
      best_distance = distance;
    }
  }
  return best;
}

int label_of_jpeg(const std::string& bytes) {
  auto image = media::decode_image({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  if (!image) return -1;
  return label_of(*image, 0, image->height);
}

base::ProcessOutput run(const std::string& program, std::vector<std::string> args) {
  base::ProcessOptions options;
  options.program = program;
  options.args = std::move(args);
  auto ran = base::run_process(options, 120s);
  EXPECT_TRUE(ran && ran->status.success()) << program << ": " << (ran ? ran->err : ran.error().message);
  return ran ? std::move(*ran) : base::ProcessOutput{};
}

// A 320x128 JPEG: the label's colour in the left quarter, its word in black on white beside it.
void write_label(const fs::path& path, int label) {
  const auto& [word, rgb] = kLabels[static_cast<std::size_t>(label)];
  run("convert", {"-size", "320x128", "xc:white", "-fill", fmt::format("rgb({},{},{})", rgb[0], rgb[1], rgb[2]), "-draw",
                  "rectangle 0,0 79,127", "-fill", "black", "-font", "DejaVu-Sans", "-pointsize", "44", "-gravity",
                  "east", "-annotate", "+16+0", word, path.string()});
}

// One chunk's frames, in the order of their offsets, and the label each was given (read back
// from the text it was stored with: "frame <word>").
struct Chunk {
  std::string device;
  std::vector<std::int64_t> ids;
  std::vector<int> labels;
};

int label_named(const std::string& text) {
  for (std::size_t i = 0; i < kLabels.size(); ++i) {
    if (text == std::string("frame ") + kLabels[i].word) return static_cast<int>(i);
  }
  return -1;
}

class FramePositionsE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    GLIMMERBOX_REQUIRE_TOOL("ffmpeg", "ffprobe", "convert");
    fs::create_directories(dir_.path() / "data");
    fs::create_directories(dir_.path() / "import");
    for (std::size_t i = 0; i < kLabels.size(); ++i) {
      write_label(dir_.path() / "import" / fmt::format("{}.jpg", i), static_cast<int>(i));
    }
  }

  void start(std::vector<std::string> args = {}) {
    args.insert(args.end(), {"--disable-vision", "--disable-audio"});
    harness_.emplace(dir_.path(), std::move(args));
  }

  // The frames of `device`'s chunk with their labels.
  void read_frames(Chunk& chunk) {
    glimmerbox::db::Connection c = glimmerbox::test::open_engine_db(dir_.path());
    auto statement = c.query(
        "SELECT f.id, COALESCE(NULLIF(f.full_text, ''), (SELECT o.text FROM ocr_text o WHERE o.frame_id = f.id)) "
        "FROM frames f JOIN video_chunks v ON v.id = f.video_chunk_id WHERE v.device_name = ?1 ORDER BY f.offset_index",
        chunk.device);
    ASSERT_TRUE(statement);
    auto rows = statement->fetch_all([](const glimmerbox::db::Row& row) -> base::Result<std::pair<std::int64_t, int>> {
      auto id = row.get<std::int64_t>(0);
      auto text = row.get<std::string>(1);
      if (!id || !text) return base::fail(base::ErrorCode::kInternal, "unreadable frame row");
      return std::pair<std::int64_t, int>(*id, label_named(*text));
    });
    ASSERT_TRUE(rows) << rows.error().message;
    chunk.ids.clear();
    chunk.labels.clear();
    for (const auto& [id, label] : *rows) {
      chunk.ids.push_back(id);
      chunk.labels.push_back(label);
    }
  }

  // Every road to the pictures of `chunk`'s frames; failures name the chunk and the road.
  void expect_each_frame_is_its_own(const Chunk& chunk) {
    SCOPED_TRACE(chunk.device);
    // Every label once, so that a frame served as another cannot pass.
    std::vector<int> sorted = chunk.labels;
    std::sort(sorted.begin(), sorted.end());
    for (std::size_t k = 0; k < sorted.size(); ++k) ASSERT_EQ(sorted[k], static_cast<int>(k));
    const std::uint16_t port = harness_->port();
    for (std::size_t k = 0; k < chunk.ids.size(); ++k) {
      const std::string id = std::to_string(chunk.ids[k]);
      const auto image = http_request(port, "GET", "/frames/" + id);
      EXPECT_EQ(image.status, 200u) << id << ": " << image.body.substr(0, 200);
      EXPECT_EQ(label_of_jpeg(image.body), chunk.labels[k]) << "GET /frames/" << id << " of frame " << k;
    }

    // The search cuts a page's frames of one chunk together; each item carries its own.
    const auto found = http_request(
        port, "GET", "/search?q=frame&content_type=ocr&include_frames=true&limit=20&device_name=" + chunk.device);
    ASSERT_EQ(found.status, 200u) << found.body.substr(0, 200);
    std::map<std::int64_t, int> searched;
    const json page = json::parse(found.body);
    for (const json& item : page["data"]) {
      const json& content = item["content"];
      const std::string jpeg = glimmerbox::core::sync::base64_decode(content.value("frame", "")).value_or("");
      searched[content["frame_id"].get<std::int64_t>()] = label_of_jpeg(jpeg);
    }
    EXPECT_EQ(searched.size(), chunk.ids.size()) << found.body.substr(0, 300);
    for (std::size_t k = 0; k < chunk.ids.size(); ++k) {
      EXPECT_EQ(searched[chunk.ids[k]], chunk.labels[k]) << "search picture of frame " << k;
    }

    // The export holds the frames in the order asked, each its own picture; decoded at one
    // size whatever the export's (a picture padded into 16:9 keeps its middle row there).
    json ids = json::array();
    for (std::int64_t frame : chunk.ids) ids.push_back(frame);
    const auto exported = http_request(port, "POST", "/frames/export", json{{"frame_ids", ids}, {"fps", 1}}.dump(),
                                       {{"content-type", "application/json"}});
    ASSERT_EQ(exported.status, 200u) << exported.body;
    const std::string video = json::parse(exported.body)["file_path"].get<std::string>();
    const base::ProcessOutput decoded = run(
        "ffmpeg", {"-v", "error", "-i", video, "-vf", "scale=320:180", "-f", "rawvideo", "-pix_fmt", "rgba", "-"});
    const std::size_t frame_bytes = 320 * 180 * 4;
    ASSERT_EQ(decoded.out.size(), frame_bytes * chunk.ids.size()) << "export of " << chunk.ids.size() << " frames";
    for (std::size_t k = 0; k < chunk.ids.size(); ++k) {
      const auto* start = reinterpret_cast<const std::uint8_t*>(decoded.out.data()) + k * frame_bytes;
      const media::RgbaImage picture{320, 180, std::vector<std::uint8_t>(start, start + frame_bytes)};
      EXPECT_EQ(label_of(picture, 0, 180), chunk.labels[k]) << "exported frame " << k;
    }

    // Last, as it stores what it read as the frame's text: the words of its own label, and of
    // no other.
    for (std::size_t k = 0; k < chunk.ids.size(); ++k) {
      const std::string id = std::to_string(chunk.ids[k]);
      const auto ocr = http_request(port, "POST", "/frames/" + id + "/ocr");
      EXPECT_EQ(ocr.status, 200u) << id << ": " << ocr.body.substr(0, 200);
      std::string words;
      for (const json& position : json::parse(ocr.body, nullptr, false).value("text_positions", json::array())) {
        words += position.value("text", "") + " ";
      }
      std::transform(words.begin(), words.end(), words.begin(), [](unsigned char c) { return std::tolower(c); });
      std::vector<int> read;
      for (std::size_t i = 0; i < kLabels.size(); ++i) {
        if (words.find(kLabels[i].word) != std::string::npos) read.push_back(static_cast<int>(i));
      }
      EXPECT_EQ(read, std::vector<int>{chunk.labels[k]}) << "POST /frames/" << id << "/ocr of frame " << k << ": " << words;
    }
  }

  // The statement that stores `snapshot` as a frame of `device` captured at `at`, with `text`.
  static std::string snapshot_row(const fs::path& snapshot, base::Timestamp at, const std::string& device,
                                  const std::string& text) {
    return fmt::format(
        "INSERT INTO frames (snapshot_path, offset_index, timestamp, app_name, window_name, device_name, full_text) "
        "VALUES ('{}', 0, '{}', 'Labels', '{}', '{}', '{}');",
        snapshot.string(), base::format_rfc3339(at), device, device, text);
  }

  // Stores `rows` (snapshot_row's) in the database a first start made, and starts the engine so
  // that it compacts them at once; returns once every snapshot is in a chunk.
  void compact(const std::string& rows) {
    glimmerbox::test::exec_on_engine_db(dir_.path(), rows);
    start({"--compaction-start-delay", "0"});
    const auto compacted = [&] {
      return glimmerbox::test::text_on_engine_db(dir_.path(),
                                                 "SELECT COUNT(*) FROM frames WHERE snapshot_path IS NOT NULL") == "0";
    };
    ASSERT_TRUE(glimmerbox::test::wait_until(compacted, 120s)) << "the snapshots were not compacted";
  }

  // The checks of every chunk, a few chunks at a time.
  void expect_all(const std::vector<Chunk>& chunks) {
    for (std::size_t first = 0; first < chunks.size(); first += 4) {
      std::vector<std::future<void>> running;
      for (std::size_t i = first; i < std::min(chunks.size(), first + 4); ++i) {
        running.push_back(std::async(std::launch::async, [this, &chunks, i] { expect_each_frame_is_its_own(chunks[i]); }));
      }
      for (auto& done : running) done.get();
    }
  }

  glimmerbox::test::TempDir dir_{"gb-frame-positions-e2e"};
  std::optional<EngineHarness> harness_;
};

TEST_F(FramePositionsE2e, EveryFrameOfAnImportedChunkIsItsOwnPicture) {
  start();
  std::vector<Chunk> chunks;
  for (int frames = 2; frames <= 13; ++frames) {
    Chunk chunk{fmt::format("import{}", frames), {}};
    json list = json::array();
    for (int k = 0; k < frames; ++k) {
      list.push_back({{"file_path", (dir_.path() / "import" / fmt::format("{}.jpg", k)).string()},
                      {"app_name", "Labels"},
                      {"window_name", chunk.device},
                      // Text without word boxes: searchable, and still OCR'd on demand.
                      {"ocr_results", {{{"text", fmt::format("frame {}", kLabels[k].word)}}}}});
    }
    const json add = {{"device_name", chunk.device}, {"content", {{"content_type", "frames"}, {"data", list}}}};
    const auto added = http_request(harness_->port(), "POST", "/add", add.dump(), {{"content-type", "application/json"}});
    ASSERT_EQ(added.status, 200u) << added.body;
    read_frames(chunk);
    ASSERT_EQ(chunk.ids.size(), static_cast<std::size_t>(frames));
    chunks.push_back(std::move(chunk));
  }
  expect_all(chunks);
}

TEST_F(FramePositionsE2e, EveryFrameOfACompactedChunkIsItsOwnPicture) {
  // The database is made by a first start; the snapshots are then stored as captured an hour
  // ago, and the next start compacts them at once, each device's batch at the rate of its
  // frames' timestamps: n frames over s whole seconds give n / s frames a second.
  start();
  harness_.reset();
  struct Case {
    int frames;
    int span_seconds;
  };
  const Case cases[] = {{2, 10}, {3, 2}, {4, 3},  {5, 3}, {6, 5},  {7, 3}, {8, 1},
                        {9, 7},  {10, 3}, {11, 2}, {12, 7}, {13, 45}};
  const base::Timestamp hour_ago = std::chrono::floor<std::chrono::seconds>(base::now_utc()) - 1h;
  std::vector<Chunk> chunks;
  std::string rows;
  for (const Case& c : cases) {
    Chunk chunk{fmt::format("snap{}", c.frames), {}};
    for (int k = 0; k < c.frames; ++k) {
      const fs::path snapshot = dir_.path() / "data" / fmt::format("{}_{}.jpg", chunk.device, k);
      fs::copy_file(dir_.path() / "import" / fmt::format("{}.jpg", k), snapshot);
      const auto at = hour_ago + std::chrono::milliseconds(std::int64_t{1000} * c.span_seconds * k / (c.frames - 1));
      rows += snapshot_row(snapshot, at, chunk.device, std::string("frame ") + kLabels[k].word);
    }
    chunks.push_back(std::move(chunk));
  }
  ASSERT_NO_FATAL_FAILURE(compact(rows));
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    read_frames(chunks[i]);
    ASSERT_EQ(chunks[i].ids.size(), static_cast<std::size_t>(cases[i].frames)) << chunks[i].device;
  }
  expect_all(chunks);
}

// A compacted chunk of more frames than a key frame starts: the engine's compaction spaces the
// key frames of a device's first chunk of full-HD pictures as if the screen changed all over
// (every 16 frames), and the frames on either side of each key frame inside are each their own
// picture. Each picture is a black bar on white whose row says which frame it is.
TEST_F(FramePositionsE2e, AChunkWithKeyFramesInsideServesEveryFrameAsItself) {
  start();
  harness_.reset();
  constexpr int kFrames = 40;
  constexpr int kBar = 3;  // rows a bar takes
  const base::Timestamp hour_ago = std::chrono::floor<std::chrono::seconds>(base::now_utc()) - 1h;
  std::string rows;
  for (int k = 0; k < kFrames; ++k) {
    const fs::path snapshot = dir_.path() / "data" / fmt::format("bars_{}.jpg", k);
    run("convert", {"-size", "1920x1080", "xc:white", "-fill", "black", "-draw",
                    fmt::format("rectangle 0,{} 1919,{}", k * kBar, k * kBar + kBar - 1), snapshot.string()});
    rows += snapshot_row(snapshot, hour_ago + std::chrono::seconds(k), "bars", fmt::format("bar {}", k));
  }
  ASSERT_NO_FATAL_FAILURE(compact(rows));
  const std::string chunk = glimmerbox::test::text_on_engine_db(dir_.path(), "SELECT file_path FROM video_chunks");
  const base::ProcessOutput packets =
      run("ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries", "packet=flags", "-of", "csv=p=0", chunk});
  std::vector<int> keyframes;
  int index = 0;
  for (std::size_t at = 0; at < packets.out.size(); ++index) {
    const std::size_t end = std::min(packets.out.find('\n', at), packets.out.size());
    if (packets.out.compare(at, 1, "K") == 0) keyframes.push_back(index);
    at = end + 1;
  }
  EXPECT_EQ(index, kFrames);
  EXPECT_EQ(keyframes, (std::vector<int>{0, 16, 32}));

  for (const int k : {0, 1, 15, 16, 17, 31, 32, 39}) {
    const std::string id = glimmerbox::test::text_on_engine_db(
        dir_.path(), fmt::format("SELECT id FROM frames WHERE device_name = 'bars' AND offset_index = {}", k));
    const auto image = http_request(harness_->port(), "GET", "/frames/" + id);
    ASSERT_EQ(image.status, 200u) << image.body.substr(0, 200);
    auto picture = media::decode_image({reinterpret_cast<const std::uint8_t*>(image.body.data()), image.body.size()});
    ASSERT_TRUE(picture) << "frame " << k;
    // The darkest band of rows is the bar.
    int darkest = -1;
    long darkest_sum = 0;
    for (int bar = 0; bar < kFrames; ++bar) {
      long sum = 0;
      for (int y = bar * kBar; y < bar * kBar + kBar; ++y) {
        for (std::uint32_t x = 0; x < picture->width; x += 8) sum += picture->pixels[(y * picture->width + x) * 4];
      }
      if (darkest < 0 || sum < darkest_sum) {
        darkest = bar;
        darkest_sum = sum;
      }
    }
    EXPECT_EQ(darkest, k) << "GET /frames/" << id << " of offset " << k;
  }
}

}  // namespace frame_positions_e2e
