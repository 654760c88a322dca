// POST /frames/:frame_id/text and /ocr through the router with a scripted OCR engine: stored
// boxes answer without OCR, a frame without them is OCR'd once and its result stored, and
// every way of not getting the image answers its own error.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

#include "glimmerbox/base/timestamp.h"
#include "glimmerbox/db/audio_rows.h"
#include "glimmerbox/engine/media/frame_image.h"
#include "glimmerbox/engine/server/server_state.h"
#include "glimmerbox/screen/ocr.h"
#include "glimmerbox/test/route_fixture.h"

namespace glimmerbox::engine::routes {
namespace {

// Answers every image with the same outcome and counts its calls. Thread-safe.
class ScriptedOcr : public screen::OcrEngine {
 public:
  base::Result<screen::OcrOutput> outcome = screen::OcrOutput{
      "Total due", R"([{"conf":"0.9","height":"0.1","left":"0.2","text":"Total","top":"0.3","width":"0.15"},)"
                   R"({"conf":"0.8","height":"0.1","left":"0.4","text":"due","top":"0.3","width":"0.1"}])",
      0.85};
  std::atomic<int> calls{0};

  base::Result<screen::OcrOutput> recognise(const screen::RgbaImage& image) override {
    ++calls;
    EXPECT_EQ(image.width, 32u);  // full resolution, no scaling
    return outcome;
  }
  std::string_view engine_name() const override { return "Tesseract"; }
};

class FrameOcrTest : public test::RouteTest {
 protected:
  void SetUp() override {
    RouteTest::SetUp();
    if (HasFatalFailure()) return;
    state_->ocr_engine = ocr_;
  }

  // A snapshot frame whose JPEG (32x16, grey) lies at `path`; no OCR words stored unless given.
  std::int64_t snapshot(const std::filesystem::path& path, std::optional<std::string> words = std::nullopt,
                        bool write_file = true) {
    if (write_file) {
      media::RgbaImage image{32, 16, std::vector<std::uint8_t>(32 * 16 * 4, 128)};
      auto jpeg = media::encode_jpeg(image);
      EXPECT_TRUE(jpeg);
      std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(jpeg->data()), jpeg->size());
    }
    db::WriteOp::InsertSnapshotFrame f;
    f.timestamp = base::now_utc();
    f.snapshot_path = path.string();
    f.device_name = "monitor_1";
    f.app_name = "Editor";
    if (words) {
      f.ocr_text = "stored";
      f.ocr_text_json = *words;
      f.ocr_engine = "Tesseract";
    }
    auto id = runtime_.block_on(db::insert_snapshot_frame(*db_, std::move(f)));
    EXPECT_TRUE(id) << id.error().message;
    return id ? *id : 0;
  }

  std::shared_ptr<ScriptedOcr> ocr_ = std::make_shared<ScriptedOcr>();
};

TEST_F(FrameOcrTest, StoredBoxesAnswerWithoutRunningOcr) {
  const auto id = snapshot(dir_ / "a.jpg",
                           R"([{"conf":"0.5","height":"4","left":"1","text":"kept","top":"2","width":"3"}])");
  auto r = call("POST", "/frames/" + std::to_string(id) + "/text?timezone=utc");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.body, R"({"frame_id":)" + std::to_string(id) +
                        R"(,"text_positions":[{"text":"kept","confidence":0.5,"bounds":{"left":1.0,"top":2.0,"width":3.0,"height":4.0}}]})");
  EXPECT_EQ(ocr_->calls, 0);
}

TEST_F(FrameOcrTest, FrameWithoutBoxesIsRecognisedOnceAndStored) {
  const auto id = snapshot(dir_ / "b.jpg");
  for (const char* path : {"/text", "/ocr"}) {
    auto r = call("POST", "/frames/" + std::to_string(id) + path);
    ASSERT_EQ(r.status, 200u) << r.body;
    auto body = json_of(r);
    ASSERT_EQ(body["text_positions"].size(), 2u) << r.body;
    EXPECT_EQ(body["text_positions"][0]["text"], "Total");
  }
  EXPECT_EQ(ocr_->calls, 1);  // the second path read the stored result
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM ocr_text WHERE frame_id = " + std::to_string(id)), "1");
  EXPECT_EQ(scalar("SELECT ocr_engine FROM ocr_text WHERE text = 'Total due'"), "Tesseract");
}

// A frame whose first OCR row has no word list (text that came without boxes): the boxes
// recognised on demand are stored once, answered then and every time after, and read by GET.
TEST_F(FrameOcrTest, BoxesRecognisedAfterARowWithoutWordsAreStoredOnceAndAnsweredAfter) {
  const auto id = snapshot(dir_ / "nowords.jpg");
  exec("INSERT INTO ocr_text (frame_id, text, text_json, ocr_engine) VALUES (" + std::to_string(id) +
       ", 'from elsewhere', NULL, 'Tesseract')");
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto r = call("POST", "/frames/" + std::to_string(id) + "/ocr");
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(json_of(r)["text_positions"].size(), 2u) << r.body;
  }
  EXPECT_EQ(ocr_->calls, 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM ocr_text WHERE frame_id = " + std::to_string(id)), "2");
  auto read = call("GET", "/frames/" + std::to_string(id) + "/text");
  ASSERT_EQ(read.status, 200u) << read.body;
  EXPECT_EQ(json_of(read)["text_positions"].size(), 2u) << read.body;
}

TEST_F(FrameOcrTest, StoredBoxesWithoutPositionsAreRecognisedAgain) {
  // "[]" yields no position, so OCR runs even though an OCR row exists, and its text is kept.
  const auto id = snapshot(dir_ / "b2.jpg", "[]");
  EXPECT_EQ(call("POST", "/frames/" + std::to_string(id) + "/text").status, 200u);
  EXPECT_EQ(ocr_->calls, 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM ocr_text WHERE frame_id = " + std::to_string(id) + " AND text = 'Total due'"),
            "1");
}

TEST_F(FrameOcrTest, BlankOrFailedOcrAnswersNoPositionsAndStoresNothing) {
  const auto blank = snapshot(dir_ / "c.jpg");
  ocr_->outcome = screen::OcrOutput{"", "[]", std::nullopt};
  EXPECT_EQ(call("POST", "/frames/" + std::to_string(blank) + "/ocr?timezone=utc").body,
            R"({"frame_id":)" + std::to_string(blank) + R"(,"text_positions":[]})");
  ocr_->outcome = base::fail(base::ErrorCode::kInternal, "engine broke");
  EXPECT_EQ(call("POST", "/frames/" + std::to_string(blank) + "/ocr").status, 200u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM ocr_text WHERE frame_id = " + std::to_string(blank)), "0");
}

TEST_F(FrameOcrTest, MissingFramesAndImagesAnswerTheirErrors) {
  auto missing = call("POST", "/frames/987654/text?timezone=utc");
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.body, R"({"error":"Frame not found","frame_id":987654})");

  auto letters = call("POST", "/frames/abc/text");
  EXPECT_EQ(letters.status, 400u);
  EXPECT_TRUE(letters.body.starts_with("Invalid URL: ")) << letters.body;

  const auto deleted = snapshot(dir_ / "gone.jpg", std::nullopt, false);
  auto gone = json_of(call("POST", "/frames/" + std::to_string(deleted) + "/text"));
  EXPECT_TRUE(gone["error"].get<std::string>().starts_with("Failed to load image: ")) << gone;

  // A row naming a file outside the data folder is never opened.
  const auto outside = snapshot("/etc/hostname", std::nullopt, false);
  auto refused = call("POST", "/frames/" + std::to_string(outside) + "/text");
  EXPECT_EQ(refused.status, 500u);
  EXPECT_EQ(json_of(refused)["error"], "Failed to load image: media path is outside the data folder: /etc/hostname");
  EXPECT_EQ(ocr_->calls, 0);
}

TEST_F(FrameOcrTest, VideoChunkProblemsAnswerExtractionErrors) {
  struct Case {
    std::string file;
    std::size_t size;  // bytes written; npos: no file
    std::string expected;
  };
  const Case cases[] = {
      {"missing.mp4", std::string::npos, "VIDEO_NOT_FOUND: "},
      {"empty.mp4", 0, "VIDEO_CORRUPTED: empty file "},
      {"small.mp4", 100, "VIDEO_CORRUPTED: file too small (100 bytes) "},
  };
  for (const Case& c : cases) {
    const std::filesystem::path path = dir_ / c.file;
    if (c.size != std::string::npos) std::ofstream(path) << std::string(c.size, 'x');
    ASSERT_TRUE(runtime_.block_on(db::insert_video_chunk(*db_, path.string(), "dev_" + c.file)));
    auto id = runtime_.block_on(db::insert_frame(*db_, "dev_" + c.file, std::nullopt, std::nullopt, std::nullopt,
                                                 std::nullopt, std::nullopt, false));
    ASSERT_TRUE(id && *id > 0);
    auto r = call("POST", "/frames/" + std::to_string(*id) + "/text");
    EXPECT_EQ(r.status, 500u);
    EXPECT_EQ(json_of(r)["error"], "Video extraction failed: " + c.expected + path.string()) << c.file;
  }
}

}  // namespace
}  // namespace glimmerbox::engine::routes
