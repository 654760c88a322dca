// Writes into the data folder never follow a folder link planted inside it: with the engine
// started as a user starts it (the harness), a link at "exports", "tmp", "data" or "pipes" that
// leads to a folder outside makes the export, the WebSocket export, the content import and a
// folder install refuse with a sentence that names the link, and nothing appears where it leads.
// Without the links the same export writes its video where it should (ffmpeg writing through
// the folder the engine entered).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "glimmerbox/base/process.h"
#include "glimmerbox/engine/media/frame_image.h"
#include "glimmerbox/test/loopback_client.h"
#include "glimmerbox/test/require_tool.h"
#include "glimmerbox/test/temp_dir.h"
#include "support/harness.h"

// A named namespace: the unity batch holds other files' helpers of the same names.
namespace glimmerbox::test::data_links {

namespace fs = std::filesystem;
using Json = nlohmann::json;

void write_jpeg(const fs::path& path, std::uint8_t level) {
  engine::media::RgbaImage image{64, 48, std::vector<std::uint8_t>(64 * 48 * 4, level)};
  auto jpeg = engine::media::encode_jpeg(image);
  ASSERT_TRUE(jpeg) << jpeg.error().message;
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(jpeg->data()), jpeg->size());
}

std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path().filename().string());
  return out;
}

class DataFolderLinksE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    GLIMMERBOX_REQUIRE_TOOL("ffmpeg", "ffprobe");
    fs::create_directories(data_ / "import");
    harness_.emplace(data_, std::vector<std::string>{"--disable-vision", "--disable-audio"});
  }

  HttpReply post_json(const std::string& target, const Json& body) {
    HttpReply reply = http_request(harness_->port(), "POST", target, body.dump(), {{"content-type", "application/json"}});
    harness_->drain();
    return reply;
  }
  HttpReply add_frames(const std::string& device) {
    Json frames = Json::array();
    for (int i = 0; i < 2; ++i) {
      const fs::path image = data_ / "import" / (device + std::to_string(i) + ".jpg");
      write_jpeg(image, static_cast<std::uint8_t>(60 + 100 * i));
      frames.push_back({{"file_path", image.string()}, {"app_name", "Atlas"}, {"window_name", "maps"},
                        {"ocr_results", {{{"text", "harbour map " + device}}}}});
    }
    return post_json("/add", {{"device_name", device}, {"content", {{"content_type", "frames"}, {"data", frames}}}});
  }
  // A folder outside the data folder, and a link to it in place of `name` inside.
  fs::path plant(const std::string& name) {
    const fs::path outside = dir_.path() / ("outside-" + name);
    fs::create_directories(outside);
    fs::remove_all(data_ / name);
    fs::create_directory_symlink(outside, data_ / name);
    return outside;
  }
  std::string refusal(const std::string& name) const {
    return "refusing to create " + (data_ / name).string() + ": " + (data_ / name).string() +
           " is not a real folder inside " + data_.string();
  }

  TempDir dir_{"gb-data-links"};
  const fs::path data_ = dir_.path() / "data";
  std::optional<EngineHarness> harness_;
};

TEST_F(DataFolderLinksE2e, NoWriteFollowsALinkPlantedInTheDataFolder) {
  ASSERT_EQ(add_frames("cam").status, 200u);
  std::vector<std::int64_t> ids;
  const HttpReply found = http_request(harness_->port(), "GET", "/search?q=harbour&content_type=ocr");
  const Json results = Json::parse(found.body);
  for (const Json& item : results["data"]) ids.push_back(item["content"]["frame_id"]);
  ASSERT_EQ(ids.size(), 2u) << found.body;
  const Json export_body = {{"frame_ids", ids}, {"fps", 1.0}};

  // Without links: the video lands in the data folder's exports, whole.
  const HttpReply exported = post_json("/frames/export", export_body);
  ASSERT_EQ(exported.status, 200u) << exported.body;
  const fs::path video = Json::parse(exported.body)["file_path"].get<std::string>();
  EXPECT_EQ(video.parent_path(), data_ / "exports");
  base::ProcessOptions probe;
  probe.program = "ffprobe";
  probe.args = {"-v", "error", "-count_frames", "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", video.string()};
  const auto probed = base::run_process(probe, std::chrono::seconds(60));
  ASSERT_TRUE(probed && probed->status.success());
  EXPECT_EQ(probed->out, "2\n");
  EXPECT_EQ(entries(data_ / "exports").size(), 1u) << "no temporary left beside it";

  // POST /frames/export through a link at exports.
  const fs::path exports_outside = plant("exports");
  const HttpReply refused_export = post_json("/frames/export", export_body);
  EXPECT_EQ(refused_export.status, 500u);
  EXPECT_EQ(Json::parse(refused_export.body)["error"], "Failed to create exports dir: " + refusal("exports"));
  EXPECT_TRUE(fs::is_empty(exports_outside));

  // The WebSocket export through a link at tmp, where its work folder would go.
  const fs::path tmp_outside = plant("tmp");
  {
    LoopbackWebSocket ws(harness_->port(),
                         "/frames/export?frame_ids=" + std::to_string(ids[0]) + "," + std::to_string(ids[1]));
    ASSERT_TRUE(ws.is_open()) << ws.error();
    const auto message = ws.read();
    ASSERT_TRUE(message) << message.error().message;
    const Json answer = Json::parse(*message);
    EXPECT_EQ(answer["status"], "error");
    EXPECT_EQ(answer["error"], "Failed to create temp directory: " + refusal("tmp"));
  }
  EXPECT_TRUE(fs::is_empty(tmp_outside));

  // The content import through a link at data, where its video would go.
  const fs::path data_outside = plant("data");
  const HttpReply refused_add = add_frames("cam2");
  EXPECT_EQ(refused_add.status, 500u);
  const std::string add_error = Json::parse(refused_add.body)["error"];
  EXPECT_TRUE(add_error.starts_with("Failed to write frames to video: refusing to write " + (data_ / "data").string() + "/cam2_"))
      << add_error;
  EXPECT_TRUE(add_error.ends_with(".mp4: " + (data_ / "data").string() + " is not a real folder inside " + data_.string()))
      << add_error;
  EXPECT_TRUE(fs::is_empty(data_outside));

  // A folder install through a link at pipes.
  const fs::path pipes_outside = plant("pipes");
  const fs::path source = dir_.path() / "weekly";
  fs::create_directories(source / "scripts");
  std::ofstream(source / "pipe.md") << "---\nschedule: manual\n---\n\nSummarise the week.\n";
  std::ofstream(source / "scripts" / "run.sh") << "echo hi\n";
  const HttpReply refused_install = post_json("/pipes/install", {{"source", source.string()}});
  EXPECT_EQ(Json::parse(refused_install.body), Json({{"error", refusal("pipes")}})) << refused_install.status;
  EXPECT_TRUE(fs::is_empty(pipes_outside)) << "found: " << ::testing::PrintToString(entries(pipes_outside));

  // The engine answers throughout.
  EXPECT_EQ(http_request(harness_->port(), "GET", "/health").status, 200u);
}

}  // namespace glimmerbox::test::data_links
