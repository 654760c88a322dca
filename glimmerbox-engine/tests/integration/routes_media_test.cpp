// The media routes against the real ffmpeg: merging recordings (one in a folder whose name
// holds a single quote) while skipping missing files, the refusal of paths outside the data
// folder before ffmpeg runs, the refusal when nothing is left to merge, and the validation
// answers.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "glimmerbox/test/require_tool.h"
#include "glimmerbox/base/json.h"
#include "glimmerbox/base/process.h"
#include "glimmerbox/engine/media/video_merge.h"
#include "glimmerbox/engine/routes/content_media_routes.h"
#include "glimmerbox/test/route_fixture.h"
#include "glimmerbox/test/temp_dir.h"

namespace glimmerbox::engine::routes {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using server::HttpResponse;

void make_video(const fs::path& path) {
  fs::create_directories(path.parent_path());
  base::ProcessOptions options;
  options.program = "ffmpeg";
  options.args = {"-v", "error", "-f", "lavfi", "-i", "testsrc=size=64x64:rate=5", "-t", "1",
                  "-pix_fmt", "yuv420p", "-y", path.string()};
  auto out = base::run_process(options, 60s);
  ASSERT_TRUE(out.has_value()) << out.error().message;
  ASSERT_TRUE(out->status.success()) << out->err;
}

std::string merge_body(const std::vector<std::string>& paths) {
  nlohmann::ordered_json body = {{"video_paths", paths}};
  return base::dump_json(body);
}

class MediaRoutesTest : public test::RouteTest {
 protected:
  void SetUp() override {
    test::RouteTest::SetUp();
    if (HasFatalFailure()) return;
    GLIMMERBOX_REQUIRE_TOOL("ffmpeg", "ffprobe");
    serve(register_content_media_routes);
  }
  test::TempDir outside_{"gb-outside"};
};

TEST(ConcatListLine, QuotesAreEscapedTheWayTheConcatListReadsThem) {
  EXPECT_EQ(media::concat_list_line("/data/plain.mp4"), "file '/data/plain.mp4'\n");
  EXPECT_EQ(media::concat_list_line("/data/it's/a.mp4"), "file '/data/it'\\''s/a.mp4'\n");
}

TEST_F(MediaRoutesTest, MergeJoinsValidInputsAndSkipsTheRest) {
  const fs::path first = dir_ / "data" / "first.mp4";
  const fs::path second = dir_ / "it's here" / "second.mp4";
  make_video(first);
  make_video(second);

  HttpResponse merged = call("POST", "/experimental/frames/merge",
                             merge_body({first.string(), (dir_ / "missing.mp4").string(), second.string()}));
  ASSERT_EQ(merged.status, 200u) << merged.body;
  const std::string output = nlohmann::json::parse(merged.body)["video_path"];
  EXPECT_EQ(fs::path(output).parent_path(), dir_ / "videos");
  EXPECT_TRUE(fs::path(output).filename().string().starts_with("output_"));
  // The list and the links ffmpeg read through are gone.
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir_ / "videos")) left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{fs::path(output).filename().string()});

  // Both one-second inputs are in the output.
  base::ProcessOptions probe;
  probe.program = "ffprobe";
  probe.args = {"-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries", "stream=nb_read_frames",
                "-of", "csv=p=0", output};
  auto frames = base::run_process(probe, 60s);
  ASSERT_TRUE(frames.has_value()) << frames.error().message;
  EXPECT_EQ(frames->out, "10\n") << frames->err;

  HttpResponse valid = call("GET", "/experimental/validate/media?file_path=" + output);
  EXPECT_EQ(valid.status, 200u);
  EXPECT_EQ(valid.body, R"({"status":"valid media file"})");

  HttpResponse again = call("POST", "/experimental/frames/merge", merge_body({first.string()}));
  ASSERT_EQ(again.status, 200u) << again.body;
  EXPECT_NE(nlohmann::json::parse(again.body)["video_path"], output);
}

// One input outside the data folder refuses the merge before ffmpeg runs on anything (not even
// the media check of the valid inputs): nothing is written, not even the output folder.
TEST_F(MediaRoutesTest, MergeRefusesPathsOutsideTheDataFolderBeforeFfmpegRuns) {
  const fs::path inside = dir_ / "data" / "inside.mp4";
  const fs::path foreign = outside_.path() / "foreign.mp4";
  make_video(inside);
  make_video(foreign);
  fs::create_symlink(foreign, dir_ / "data" / "link.mp4");
  struct Case {
    std::string path;
    unsigned status;
    std::string error;  // the start of the message
  };
  const Case cases[] = {
      {foreign.string(), 403, "media path is outside the data folder: "},
      {"/etc/passwd", 403, "media path is outside the data folder: "},
      {(dir_ / "data" / ".." / ".." / "etc" / "passwd").string(), 403, "media path is outside the data folder: "},
      {(dir_ / "data" / "link.mp4").string(), 403, "media path is outside the data folder: "},
      {"cloud://bucket/chunk.mp4", 400, "media path is stored in the cloud: "},
      {"", 400, "empty media path"},
  };
  for (const Case& c : cases) {
    HttpResponse refused = call("POST", "/experimental/frames/merge", merge_body({inside.string(), c.path}));
    EXPECT_EQ(refused.status, c.status) << c.path << ": " << refused.body;
    const std::string error = nlohmann::json::parse(refused.body)["error"];
    EXPECT_TRUE(error.starts_with(c.error)) << c.path << ": " << error;
  }
  EXPECT_FALSE(fs::exists(dir_ / "videos"));
}

TEST_F(MediaRoutesTest, MergeWithNothingValidIsRefused) {
  const fs::path garbage = dir_ / "data" / "garbage.mp4";
  fs::create_directories(garbage.parent_path());
  std::ofstream(garbage) << "not a video";
  // Protocol and concat texts are plain (missing) files under the data folder to the check.
  const std::vector<std::string> lists[] = {
      {}, {(dir_ / "missing.mp4").string(), garbage.string()}, {"concat:/etc/passwd|/etc/hostname"},
      {"file:/etc/passwd"}, {"http://127.0.0.1:9/x.mp4"}};
  for (const auto& paths : lists) {
    HttpResponse failed = call("POST", "/experimental/frames/merge", merge_body(paths));
    EXPECT_EQ(failed.status, 400u) << failed.body;
    EXPECT_EQ(failed.body, R"({"error":"no valid video to merge"})");
  }
  EXPECT_FALSE(fs::exists(dir_ / "videos" / "input_list.txt"));
  EXPECT_EQ(call("POST", "/experimental/frames/merge", R"({"paths":[]})").status, 422u);
}

// POST /add with the real encoder: a failure after the video was begun, in the encoder or in
// the rows' transaction, removes the file and every row of the import.
class AddFramesTest : public test::RouteTest {
 protected:
  void SetUp() override {
    test::RouteTest::SetUp();
    if (HasFatalFailure()) return;
    GLIMMERBOX_REQUIRE_TOOL("ffmpeg");
    fs::create_directories(dir_ / "data");
    for (const char* name : {"a.png", "b.png"}) {
      base::ProcessOptions options;
      options.program = "ffmpeg";
      options.args = {"-v", "error", "-f", "lavfi", "-i", "testsrc=size=64x48", "-frames:v", "1", "-y",
                      (dir_ / "shots" / name).string()};
      fs::create_directories(dir_ / "shots");
      auto out = base::run_process(options, 60s);
      ASSERT_TRUE(out.has_value() && out->status.success());
    }
    std::ofstream(dir_ / "shots" / "broken.png") << "not a picture";
  }
  std::string body(const std::vector<std::string>& names) {
    nlohmann::ordered_json frames = nlohmann::ordered_json::array();
    for (const std::string& name : names) {
      frames.push_back({{"file_path", (dir_ / "shots" / name).string()}, {"tags", {"imported"}},
                        {"ocr_results", {{{"text", "hello " + name}}}}});
    }
    nlohmann::ordered_json request = {{"device_name", "cam"}, {"content", {{"content_type", "frames"}, {"data", frames}}}};
    return base::dump_json(request);
  }
  std::string rows() {
    return scalar("SELECT (SELECT COUNT(*) FROM video_chunks) || '/' || (SELECT COUNT(*) FROM frames) || '/' || "
                  "(SELECT COUNT(*) FROM ocr_text) || '/' || (SELECT COUNT(*) FROM tags)");
  }
  bool media_empty() { return fs::is_empty(dir_ / "data"); }
};

TEST_F(AddFramesTest, AFailedImportLeavesNoFileAndNoRow) {
  HttpResponse broken = call("POST", "/add", body({"a.png", "broken.png"}));
  EXPECT_EQ(broken.status, 400u) << broken.body;
  EXPECT_TRUE(json_of(broken)["error"].get<std::string>().starts_with("Failed to write frames to video: failed to decode"))
      << broken.body;
  EXPECT_EQ(rows(), "0/0/0/0");
  EXPECT_TRUE(media_empty());

  exec("CREATE TRIGGER refuse_chunks BEFORE INSERT ON video_chunks BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
  HttpResponse refused = call("POST", "/add", body({"a.png", "b.png"}));
  EXPECT_EQ(refused.status, 500u) << refused.body;
  EXPECT_NE(json_of(refused)["error"].get<std::string>().find("disk says no"), std::string::npos) << refused.body;
  EXPECT_EQ(rows(), "0/0/0/0");
  EXPECT_TRUE(media_empty());

  exec("DROP TRIGGER refuse_chunks");
  HttpResponse added = call("POST", "/add", body({"a.png", "b.png"}));
  ASSERT_EQ(added.status, 200u) << added.body;
  EXPECT_EQ(json_of(added)["message"], "Frames added successfully");
  EXPECT_EQ(rows(), "1/2/2/1");
  EXPECT_EQ(scalar("SELECT group_concat(offset_index || ':' || (name = (SELECT file_path FROM video_chunks)), ',') "
                   "FROM frames"),
            "0:1,1:1");
  EXPECT_FALSE(media_empty());
}

TEST_F(MediaRoutesTest, ValidationAnswers) {
  const fs::path garbage = dir_ / "garbage.mp4";
  std::ofstream(garbage) << "not a video";
  const fs::path foreign = outside_.path() / "foreign.mp4";
  make_video(foreign);

  HttpResponse no_param = call("GET", "/experimental/validate/media");
  EXPECT_EQ(no_param.status, 400u);
  EXPECT_EQ(no_param.body, "Failed to deserialize query string: missing field `file_path`");

  const std::string missing = (dir_ / "missing.mp4").string();
  HttpResponse absent = call("GET", "/experimental/validate/media?file_path=" + missing);
  EXPECT_EQ(absent.status, 417u);
  EXPECT_EQ(absent.body, R"({"status":"media file does not exist: )" + missing + R"("})");

  HttpResponse invalid = call("GET", "/experimental/validate/media?file_path=" + garbage.string());
  EXPECT_EQ(invalid.status, 417u);
  EXPECT_EQ(invalid.body, R"({"status":"invalid media file: )" + garbage.string() + R"("})");

  HttpResponse outside = call("GET", "/experimental/validate/media?file_path=" + foreign.string());
  EXPECT_EQ(outside.status, 417u);
  EXPECT_NE(outside.body.find("outside the data folder"), std::string::npos) << outside.body;
}

}  // namespace
}  // namespace glimmerbox::engine::routes
