// The frame export against the real ffmpeg: snapshot frames and frames of a video chunk (decoded
// straight into the encoder at the chunk's own size, no picture written to disk) exported by
// POST and over a real WebSocket, the videos judged by ffprobe; the chunk reader's frames
// against ffmpeg's own cut of each; the refusals of the POST form, a nearly full disk included;
// the WebSocket form's messages; and an export that stops once its client has gone. The
// database is a migrated one in a temporary data folder.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "glimmerbox/base/json.h"
#include "glimmerbox/base/process.h"
#include "glimmerbox/db/audio_rows.h"
#include "glimmerbox/base/disk_space.h"
#include "glimmerbox/engine/media/chunk_frame_reader.h"
#include "glimmerbox/engine/media/video_frame_file.h"
#include "glimmerbox/engine/media/video_metadata.h"
#include "glimmerbox/engine/routes/export_routes.h"
#include "glimmerbox/engine/server/api_router.h"
#include "glimmerbox/engine/server/http_server.h"
#include "glimmerbox/engine/server/server_state.h"
#include "glimmerbox/test/in_process_server.h"
#include "glimmerbox/test/loopback_client.h"
#include "glimmerbox/test/migrated_db.h"
#include "glimmerbox/test/require_tool.h"

namespace glimmerbox::engine::routes {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string run(const std::string& program, std::vector<std::string> args) {
  base::ProcessOptions options;
  options.program = program;
  options.args = std::move(args);
  const base::Result<base::ProcessOutput> out = base::run_process(options, std::chrono::seconds(120));
  EXPECT_TRUE(out.has_value()) << out.error().message;
  if (!out) return {};
  EXPECT_TRUE(out->status.success()) << program << ": " << out->err;
  return out->out;
}

// codec,tag,width,height,frames of the first video stream.
std::string probe(const fs::path& video) {
  std::string text = run("ffprobe", {"-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                                     "stream=codec_name,codec_tag_string,width,height,nb_read_frames", "-of", "csv=p=0",
                                     video.string()});
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

class FrameExportTest : public test::MigratedDatabaseTest {
 protected:
  void SetUp() override {
    MigratedDatabaseTest::SetUp();
    if (HasFatalFailure()) return;
    GLIMMERBOX_REQUIRE_TOOL("ffmpeg", "ffprobe");
    for (const char* colour : {"red", "green"}) {
      run("ffmpeg", {"-v", "error", "-f", "lavfi", "-i", std::string("color=c=") + colour + ":size=1280x720", "-frames:v",
                     "1", "-y", (dir_ / (std::string(colour) + ".jpg")).string()});
    }
    // A 4:3 chunk of 10 white frames at 2 frames per second.
    run("ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "color=c=white:size=640x480:rate=2", "-t", "5", "-c:v",
                   "libx264", "-pix_fmt", "yuv420p", "-y", (dir_ / "chunk.mp4").string()});
    red_ = insert_snapshot("red.jpg", base::now_utc() - 2min);
    green_ = insert_snapshot("green.jpg", base::now_utc() - 1min);
    auto chunk = runtime_.block_on(db::insert_video_chunk_with_fps(*db_, (dir_ / "chunk.mp4").string(), "monitor_1", 2));
    ASSERT_TRUE(chunk.has_value()) << chunk.error().message;
    chunk_id_ = *chunk;
    server::EngineServer server;
    server.data_dir = dir_;
    server.db = db_;
    server.vision_disabled = true;
    server.audio_disabled = true;
    state_ = server::make_server_state(server);
  }
  void TearDown() override {
    state_.reset();
    MigratedDatabaseTest::TearDown();
  }

  std::int64_t insert_snapshot(const std::string& name, base::Timestamp t) {
    db::WriteOp::InsertSnapshotFrame frame;
    frame.timestamp = t;
    frame.snapshot_path = (dir_ / name).string();
    frame.device_name = "monitor_1";
    auto id = runtime_.block_on(db::insert_snapshot_frame(*db_, frame));
    EXPECT_TRUE(id.has_value()) << id.error().message;
    return id ? *id : 0;
  }
  std::int64_t insert_chunk_frame(std::int64_t offset) {
    exec("INSERT INTO frames (video_chunk_id, offset_index, timestamp, device_name) VALUES (" +
         std::to_string(chunk_id_) + ", " + std::to_string(offset) + ", '2020-01-01T00:00:00+00:00', 'monitor_1')");
    return std::stoll(scalar("SELECT MAX(id) FROM frames"));
  }

  server::HttpResponse post(const std::string& body) {
    server::HttpRequest request = server::HttpRequest::make("POST", "/frames/export");
    request.headers.set("content-type", "application/json");
    request.body = body;
    return runtime_.block_on(export_video_post_handler(state_, request));
  }
  bool work_folders_gone() const {
    std::error_code ec;
    return !fs::exists(dir_ / "tmp", ec) || fs::is_empty(dir_ / "tmp", ec);
  }

  std::unique_ptr<server::HttpServer> serve() { return test::start_in_process_server(runtime_, dir_, db_); }

  std::shared_ptr<server::ServerState> state_;
  std::int64_t red_ = 0;
  std::int64_t green_ = 0;
  std::int64_t chunk_id_ = 0;
};

TEST_F(FrameExportTest, PostExportsSnapshotsAndChunkStillsIntoOneVideo) {
  const std::int64_t still = insert_chunk_frame(3);
  const server::HttpResponse response =
      post(R"({"frame_ids":[)" + std::to_string(red_) + "," + std::to_string(still) + ",999999," +
           std::to_string(green_) + "]}");
  ASSERT_EQ(response.status, 200u) << response.body;
  const auto body = nlohmann::json::parse(response.body);
  EXPECT_EQ(body["frame_count"], 3);
  EXPECT_EQ(body["duration_secs"], 3.0);  // no fps: one frame per second
  const fs::path video = body["file_path"].get<std::string>();
  EXPECT_EQ(video.parent_path(), dir_ / "exports");
  EXPECT_TRUE(std::regex_match(video.filename().string(), std::regex(R"(glimmerbox_export_\d{8}_\d{6}\.mp4)")))
      << video;
  EXPECT_EQ(body["file_size_bytes"], fs::file_size(video));
  EXPECT_EQ(probe(video), "hevc,hvc1,1280,720,3");
  EXPECT_TRUE(work_folders_gone());

  // A second export in the same second gets a name of its own.
  const server::HttpResponse again = post(R"({"frame_ids":[)" + std::to_string(red_) + "]}");
  ASSERT_EQ(again.status, 200u) << again.body;
  EXPECT_NE(nlohmann::json::parse(again.body)["file_path"], body["file_path"]);
}

TEST_F(FrameExportTest, PostByTimeRangeAndItsRefusals) {
  const server::HttpResponse range = post(R"({"start_time":"10m ago","end_time":"now","fps":2})");
  ASSERT_EQ(range.status, 200u) << range.body;
  EXPECT_EQ(nlohmann::json::parse(range.body)["frame_count"], 2);
  EXPECT_EQ(nlohmann::json::parse(range.body)["duration_secs"], 1.0);

  std::string many = R"({"frame_ids":[1)";
  for (int i = 2; i <= 10001; ++i) many += "," + std::to_string(i);
  many += "]}";
  struct Case {
    std::string body;
    unsigned status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"frame_ids":[]})", 400, "Provide either frame_ids or both start_time and end_time"},
      {R"({"start_time":"1h ago"})", 400, "Provide either frame_ids or both start_time and end_time"},
      {R"({"start_time":"2001-01-01T00:00:00Z","end_time":"2001-01-02T00:00:00Z"})", 400,
       "No frames found in the given range"},
      {many, 400, "Too many frames (10001). Maximum is 10000. Use a shorter time range or lower fps."},
      {R"({"frame_ids":[999998,999999]})", 400, "No valid frames could be extracted"},
      {R"({"frame_ids":[1],"fps":0})", 400, "Invalid fps: 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 80));
    const server::HttpResponse response = post(c.body);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, nlohmann::json({{"error", c.error}}).dump());
  }
  EXPECT_TRUE(work_folders_gone());
}

// Rows naming files outside the data folder (a snapshot, a chunk) skip their frames before the
// encoder or ffmpeg reads anything of them.
TEST_F(FrameExportTest, FramesWhoseFilesLieOutsideTheDataFolderAreSkipped) {
  exec("INSERT INTO frames (snapshot_path, timestamp, device_name) VALUES ('/etc/hostname', "
       "'2020-01-01T00:00:00+00:00', 'monitor_1')");
  const std::string snapshot = scalar("SELECT MAX(id) FROM frames");
  exec("INSERT INTO video_chunks (file_path, device_name) VALUES ('/etc/passwd', 'monitor_2')");
  exec("INSERT INTO frames (video_chunk_id, offset_index, timestamp, device_name) VALUES ((SELECT MAX(id) FROM "
       "video_chunks), 0, '2020-01-01T00:00:00+00:00', 'monitor_2')");
  const std::string chunk_frame = scalar("SELECT MAX(id) FROM frames");

  const server::HttpResponse refused = post(R"({"frame_ids":[)" + snapshot + "," + chunk_frame + "]}");
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(refused.body, R"({"error":"No valid frames could be extracted"})");
  const server::HttpResponse partial = post(R"({"frame_ids":[)" + snapshot + "," + std::to_string(red_) + "]}");
  ASSERT_EQ(partial.status, 200u) << partial.body;
  EXPECT_EQ(nlohmann::json::parse(partial.body)["frame_count"], 1);
  EXPECT_TRUE(work_folders_gone());
}

// Frames of a chunk whose every frame differs (ffmpeg's test pattern with its frame counter):
// the reader gives exactly the frames asked for, from the start or after a seek, as ffmpeg's own
// cut of each one gives it.
TEST_F(FrameExportTest, TheChunkReaderGivesExactlyTheFramesAskedFor) {
  const fs::path counted = dir_ / "counted.mp4";
  run("ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=2", "-frames:v", "12", "-c:v",
                 "libx264", "-pix_fmt", "yuv420p", "-g", "5", "-y", counted.string()});
  auto video = media::LocalMediaPath::resolve(dir_, counted.string());
  ASSERT_TRUE(video.has_value());
  const media::VideoInfo info{2.0, 6.0, 0, 12};
  const auto cut = [&](std::int64_t offset) {
    return run("ffmpeg", {"-v", "error", "-ss", media::frame_seek_text(offset, info), "-i",
                          counted.string(), "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgba", "-"});
  };
  for (const std::vector<std::int64_t>& offsets : {std::vector<std::int64_t>{0, 1, 2, 7, 11},
                                                   std::vector<std::int64_t>{4, 5, 9}}) {
    SCOPED_TRACE(::testing::PrintToString(offsets));
    auto reader = media::ChunkFrameReader::open("ffmpeg", *video, offsets, info);
    ASSERT_TRUE(reader.has_value()) << reader.error().message;
    for (const std::int64_t offset : offsets) {
      auto frame = reader->next();
      ASSERT_TRUE(frame.has_value()) << frame.error().message;
      ASSERT_TRUE(frame->has_value()) << "no frame " << offset;
      EXPECT_EQ((*frame)->width, 160u);
      EXPECT_EQ((*frame)->height, 120u);
      const std::string expected = cut(offset);
      EXPECT_TRUE(std::string((*frame)->pixels.begin(), (*frame)->pixels.end()) == expected) << "frame " << offset;
    }
    auto after = reader->next();
    ASSERT_TRUE(after.has_value());
    EXPECT_FALSE(after->has_value());
    EXPECT_TRUE(reader->finish().has_value());
  }
  // Frames past the end are not there to give: the reader ends early, without an error.
  auto past = media::ChunkFrameReader::open("ffmpeg", *video, {10, 20}, media::VideoInfo{2.0, media::kUnknownDuration});
  ASSERT_TRUE(past.has_value());
  auto tenth = past->next();
  ASSERT_TRUE(tenth && tenth->has_value());
  auto twentieth = past->next();
  ASSERT_TRUE(twentieth.has_value());
  EXPECT_FALSE(twentieth->has_value());
  EXPECT_TRUE(past->finish().has_value());
  EXPECT_EQ(media::ChunkFrameReader::select_filter({3, 4, 5, 9}), R"(select='between(n\,0\,2)+between(n\,6\,6)')");
  EXPECT_FALSE(media::ChunkFrameReader::open("ffmpeg", *video, {5, 5}, info).has_value());
}

// Chunk frames in any order, repeated and past the chunk's end: each becomes a frame of the
// video at the chunk's size, and nothing is written to a temporary folder for it.
TEST_F(FrameExportTest, ChunkFramesGoToTheEncoderInTheirOrderWithoutTemporaryPictures) {
  std::string ids;
  for (const std::int64_t offset : {4, 1, 1, 2, 15, 0}) {
    ids += (ids.empty() ? "" : ",") + std::to_string(insert_chunk_frame(offset));
  }
  const server::HttpResponse response = post(R"({"frame_ids":[)" + ids + R"(],"fps":2})");
  ASSERT_EQ(response.status, 200u) << response.body;
  const auto body = nlohmann::json::parse(response.body);
  EXPECT_EQ(body["frame_count"], 6);
  EXPECT_EQ(body["duration_secs"], 3.0);
  EXPECT_EQ(probe(body["file_path"].get<std::string>()), "hevc,hvc1,640,480,6");
  EXPECT_FALSE(fs::exists(dir_ / "tmp"));
}

// A nearly full disk refuses the export before anything is written.
TEST_F(FrameExportTest, ANearlyFullDiskRefusesTheExport) {
  auto disk = std::make_shared<base::DiskSpaceWatch>(std::uint64_t{1} << 30);
  disk->record(std::uint64_t{1} << 20);
  state_->disk_space = disk;
  const server::HttpResponse response = post(R"({"frame_ids":[)" + std::to_string(red_) + "]}");
  EXPECT_EQ(response.status, 507u) << response.body;
  EXPECT_EQ(response.body, nlohmann::json({{"error", "disk nearly full: 1048576 bytes free, below 1073741824; free "
                                                     "some space and export again"}})
                               .dump());
  EXPECT_FALSE(fs::exists(dir_ / "exports"));
}

TEST_F(FrameExportTest, WebSocketExportReportsProgressAndSendsTheVideo) {
  auto http = serve();
  ASSERT_NE(http, nullptr);
  const std::uint16_t port = http->port();

  {
    test::LoopbackWebSocket ws(
        port, "/frames/export?frame_ids=" + std::to_string(red_) + ",%20999999%20," + std::to_string(green_) + "&fps=60");
    ASSERT_TRUE(ws.is_open()) << ws.error();
    std::vector<std::string> statuses;
    std::vector<double> progress;
    nlohmann::json last;
    while (true) {
      auto text = ws.read();
      ASSERT_TRUE(text) << text.error().message << " after " << ::testing::PrintToString(statuses);
      last = nlohmann::json::parse(*text);
      ASSERT_EQ(last.size(), 4u);
      statuses.push_back(last["status"]);
      progress.push_back(last["progress"]);
      if (last["status"] == "completed" || last["status"] == "error") break;
    }
    // Closed at once, as a client does: the engine drops a client that stays 5 s after the last
    // message, and probing the video under load can take that long.
    EXPECT_TRUE(ws.close());
    EXPECT_EQ(statuses, (std::vector<std::string>{"extracting", "extracting", "extracting", "extracting", "encoding",
                                                  "completed"}));
    EXPECT_NEAR(progress[2], 1.0 / 6, 1e-6);
    EXPECT_NEAR(progress[3], 2.0 / 6, 1e-6);
    EXPECT_EQ(last["error"], nullptr);
    std::string bytes;
    for (const auto& b : last["video_data"]) bytes.push_back(static_cast<char>(b.get<int>()));
    const fs::path received = dir_ / "received.mp4";
    std::ofstream(received, std::ios::binary) << bytes;
    EXPECT_EQ(probe(received), "hevc,hvc1,1280,720,2");
  }
  {
    test::LoopbackWebSocket ws(port, "/frames/export");
    ASSERT_EQ(ws.status(), 101u);
    ASSERT_TRUE(ws.write(R"({"frame_ids":[]})"));
    const auto answer = ws.read();
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(nlohmann::json::parse(*answer),
              nlohmann::json::parse(
                  R"({"status":"error","progress":0.0,"video_data":null,"error":"No valid frame IDs provided"})"));
  }
  {
    test::LoopbackWebSocket ws(port, "/frames/export?frame_ids=4,x");
    EXPECT_EQ(ws.status(), 400u);
    EXPECT_FALSE(ws.is_open());
  }
  EXPECT_TRUE(work_folders_gone());
  http->stop();
}

TEST_F(FrameExportTest, WebSocketExportStopsWhenTheClientLeaves) {
  std::string ids;
  for (int i = 0; i < 60; ++i) ids += (i ? "," : "") + std::to_string(insert_chunk_frame(i % 10));
  auto http = serve();
  ASSERT_NE(http, nullptr);
  {
    test::LoopbackWebSocket ws(http->port(), "/frames/export?frame_ids=" + ids);
    ASSERT_TRUE(ws.is_open()) << ws.error();
    ASSERT_TRUE(ws.read());
    ASSERT_TRUE(ws.read());  // the first frame is being cut
    EXPECT_TRUE(ws.close());
  }
  // Whether the export stopped at its next frame or had just ended, nothing of it stays.
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < end && (!work_folders_gone() || http->open_connections() > 0)) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(work_folders_gone());
  EXPECT_EQ(http->open_connections(), 0u);
  EXPECT_FALSE(fs::exists(dir_ / "exports"));
  http->stop();
}

}  // namespace
}  // namespace glimmerbox::engine::routes
