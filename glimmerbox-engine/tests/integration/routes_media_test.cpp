// The media routes against the real ffmpeg: merging recordings (one in a folder whose name
// holds a single quote) while skipping missing files and files outside the data folder, the
// failure when nothing is left to merge, and the validation answers.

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
  const fs::path foreign = outside_.path() / "foreign.mp4";
  make_video(first);
  make_video(second);
  make_video(foreign);

  HttpResponse merged = call("POST", "/experimental/frames/merge",
                             merge_body({first.string(), (dir_ / "missing.mp4").string(), foreign.string(),
                                         second.string()}));
  ASSERT_EQ(merged.status, 200u) << merged.body;
  const std::string output = nlohmann::json::parse(merged.body)["video_path"];
  EXPECT_EQ(fs::path(output).parent_path(), dir_ / "videos");
  EXPECT_TRUE(fs::path(output).filename().string().starts_with("output_"));
  EXPECT_FALSE(fs::exists(dir_ / "videos" / "input_list.txt"));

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

TEST_F(MediaRoutesTest, MergeWithNothingValidFailsWithFfmpegsWords) {
  const fs::path foreign = outside_.path() / "foreign.mp4";
  make_video(foreign);
  for (const auto& paths : {std::vector<std::string>{}, std::vector<std::string>{foreign.string()}}) {
    HttpResponse failed = call("POST", "/experimental/frames/merge", merge_body(paths));
    EXPECT_EQ(failed.status, 500u);
    const std::string error = nlohmann::json::parse(failed.body)["error"];
    EXPECT_TRUE(error.starts_with("ffmpeg failed to merge videos. error: ")) << error;
  }
  EXPECT_FALSE(fs::exists(dir_ / "videos" / "input_list.txt"));
  EXPECT_EQ(call("POST", "/experimental/frames/merge", R"({"paths":[]})").status, 422u);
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
