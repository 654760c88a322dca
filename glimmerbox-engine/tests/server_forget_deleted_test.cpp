// Deleted means gone from every cache: the engine's cache classes (read from its sources) are
// all on the list forget_deleted() clears, so a new cache without a removal path fails here;
// each delete route, called through the router as a client calls it, leaves nothing it removed
// in any cache (and the rest in place); a vault lock's forget_everything() empties them all.

#include "glimmerbox/engine/server/forget_deleted.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "glimmerbox/base/timestamp.h"
#include "glimmerbox/engine/capture/hot_frame_cache.h"
#include "glimmerbox/engine/media/frame_cache.h"
#include "glimmerbox/engine/media/video_frame_file.h"
#include "glimmerbox/engine/media/video_metadata.h"
#include "glimmerbox/engine/routes/frame_path_cache.h"
#include "glimmerbox/engine/routes/search_cache.h"
#include "glimmerbox/engine/routes/search_frame_cache.h"
#include "glimmerbox/test/route_fixture.h"

namespace glimmerbox::engine::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every class or struct defined (not merely declared, not a nested one) under the engine's
// include/ and src/ whose name ends in "Cache".
std::set<std::string> cache_classes_in_sources() {
  const std::regex definition(R"((?:class|struct)\s+(\w+Cache)\s*(?:final\s*)?(?:\{|:(?!:)))");
  std::set<std::string> found;
  for (const char* area : {"include", "src"}) {
    for (const auto& entry : fs::recursive_directory_iterator(fs::path(GLIMMERBOX_ENGINE_SOURCE_DIR) / area)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path());
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      for (auto it = std::sregex_iterator(text.begin(), text.end(), definition); it != std::sregex_iterator(); ++it) {
        found.insert((*it)[1].str());
      }
    }
  }
  return found;
}

TEST(ForgetDeletedList, EveryCacheClassOfTheEngineHasARemovalPath) {
  const std::set<std::string> found = cache_classes_in_sources();
  ASSERT_TRUE(found.contains("HotFrameCache")) << "the source scan found nothing";
  const std::set<std::string> listed(kCachesOfRecordedData.begin(), kCachesOfRecordedData.end());
  for (const std::string& name : found) {
    EXPECT_TRUE(listed.contains(name)) << name
                                       << " keeps data but forget_deleted() does not know it: give it a removal path "
                                          "(server/forget_deleted.h) and list it there";
  }
  for (const std::string& name : listed) EXPECT_TRUE(found.contains(name)) << name << " is listed but gone";
}

// One recorded frame (a snapshot) and one transcription, every cache filled with them and with
// a frame that no delete here touches.
class ForgetDeletedTest : public test::RouteTest {
 protected:
  void configure(EngineServer& server) override {
    server.hot_frame_cache = capture::HotFrameCache::create();
    media::FrameCacheConfig config;
    config.cache_dir = dir_ / "frame-cache";
    auto frame_cache = runtime_.block_on(media::FrameCache::create(dir_ / "data", db_, config));
    ASSERT_TRUE(frame_cache.has_value()) << frame_cache.error().message;
    server.frame_cache = *frame_cache;
  }

  void SetUp() override {
    RouteTest::SetUp();
    if (HasFatalFailure()) return;
    now_ = std::chrono::floor<std::chrono::seconds>(base::now_utc());
    exec("INSERT INTO speakers (id, name) VALUES (5, 'Ann')");
    exec("INSERT INTO audio_chunks (id, file_path, timestamp, machine_id) VALUES (7, '" + (dir_ / "a.mp4").string() +
         "', '" + at(now_) + "', 'laptop')");
    exec("INSERT INTO audio_transcriptions (audio_chunk_id, offset_index, timestamp, transcription, device, "
         "speaker_id, start_time, end_time) VALUES (7, 0, '" + at(now_) + "', 'quarterly numbers', 'mic', 5, 1.5, 3)");
    frame_ = frame_at(now_, "'laptop'");
    kept_ = frame_at(now_ - 2h, "NULL");
    for (std::int64_t id : {frame_, kept_}) fill_caches_with_frame(id, id == frame_ ? now_ : now_ - 2h);
    capture::HotAudioEntry audio;
    audio.timestamp = now_;
    audio.audio.transcription = "quarterly numbers";
    audio.audio.audio_chunk_id = 7;
    audio.audio.start_time = 1.5;
    state_->hot_frame_cache->push_audio(audio);
    state_->search_cache->insert(42, std::make_shared<const api::SearchResponse>(), state_->search_cache->generation());
    state_->search_frames->insert(routes::SearchFrameCache::key((dir_ / "chunk.mp4").string(), 0),
                                  std::make_shared<const std::string>("picture"));
  }

  static std::string at(base::Timestamp t) { return base::format_rfc3339(t); }

  std::int64_t frame_at(base::Timestamp t, const std::string& machine) {
    const std::string snapshot = (dir_ / ("shot" + std::to_string(t.time_since_epoch().count()) + ".jpg")).string();
    std::ofstream(snapshot) << "jpeg";
    exec("INSERT INTO frames (timestamp, snapshot_path, device_name, machine_id) VALUES ('" + at(t) + "', '" +
         snapshot + "', 'monitor_1', " + machine + ")");
    return std::stoll(scalar("SELECT MAX(id) FROM frames"));
  }

  // The frame in the hot cache, a cut of it in the path cache, its image in the frame cache.
  void fill_caches_with_frame(std::int64_t id, base::Timestamp t) {
    capture::PairedCaptureResult stored;
    stored.frame_id = id;
    stored.captured_at = t;
    stored.snapshot_path = "shot.jpg";
    state_->hot_frame_cache->push("monitor_1", stored,
                                  screen::CaptureTrigger::of(screen::CaptureTrigger::Kind::kClick));
    auto folder = media::extracted_frames_folder();
    ASSERT_TRUE(folder.has_value()) << folder.error().message;
    const fs::path cut = *folder / ("cut_" + std::to_string(id) + ".jpg");
    std::ofstream(cut) << "cut";
    cuts_[id] = cut;
    ASSERT_TRUE(state_->frame_path_cache->try_insert(id, media::LocalMediaPath::trusted(cut.string()),
                                                     state_->frame_path_cache->generation()));
    auto kept = runtime_.block_on(
        state_->frame_cache->store(image_key(t), {1, 2, 3}, media::FrameCacheStoreDetails{}, {}));
    ASSERT_TRUE(kept.has_value()) << kept.error().message;
  }
  static std::string image_key(base::Timestamp t) { return at(t) + "||monitor_1"; }

  // What each cache still holds of the frame `id` taken at `t`.
  struct Held {
    bool hot_frame = false;
    bool cut_path = false;
    bool cut_file = false;
    bool image = false;
  };
  Held held(std::int64_t id, base::Timestamp t) {
    Held h;
    for (const auto& f : state_->hot_frame_cache->frames_between(t, t)) h.hot_frame = h.hot_frame || f.frame_id == id;
    h.cut_path = frame_path_cached(id);
    h.cut_file = fs::exists(cuts_[id]);
    auto image = runtime_.block_on(state_->frame_cache->lookup(image_key(t)));
    h.image = image && image->has_value();
    return h;
  }
  bool audio_held() { return !state_->hot_frame_cache->audio_around(now_).empty(); }

  base::Timestamp now_{};
  std::int64_t frame_ = 0;
  std::int64_t kept_ = 0;
  std::map<std::int64_t, fs::path> cuts_;
};

// The three delete routes, with the bodies a client sends, each followed by a look into every
// cache: what the delete removed is gone from all of them, the rest stays.
struct DeleteRoute {
  const char* path;
  bool frame_deleted;
  bool audio_deleted;
};

class ForgetDeletedRouteTest : public ForgetDeletedTest, public ::testing::WithParamInterface<DeleteRoute> {
 protected:
  std::string body() const {
    const std::string path = GetParam().path;
    if (path == "/data/delete-range") return R"({"start":")" + at(now_ - 1min) + R"(","end":")" + at(now_ + 1min) + R"("})";
    if (path == "/data/delete-device") return R"({"machine_id":"laptop"})";
    return R"({"id":5})";
  }
};

TEST_P(ForgetDeletedRouteTest, LeavesNothingItRemovedInAnyCache) {
  const DeleteRoute& route = GetParam();
  ASSERT_TRUE(held(frame_, now_).hot_frame && held(frame_, now_).cut_path && held(frame_, now_).image);
  ASSERT_TRUE(audio_held());

  auto answer = call("POST", route.path, body());
  ASSERT_EQ(answer.status, 200u) << answer.body;

  const Held frame = held(frame_, now_);
  EXPECT_EQ(frame.hot_frame, !route.frame_deleted);
  EXPECT_EQ(frame.cut_path, !route.frame_deleted);
  EXPECT_EQ(frame.cut_file, !route.frame_deleted);
  EXPECT_EQ(frame.image, !route.frame_deleted);
  EXPECT_EQ(audio_held(), !route.audio_deleted);
  EXPECT_EQ(state_->search_cache->size(), 0u);  // any answer may have listed or counted it
  EXPECT_EQ(state_->search_frames->bytes(), 0u);  // its pictures are keyed by file, not by frame
  // A capture that stored the frame just before the delete, reaching the cache after it, cannot
  // bring it back.
  if (route.frame_deleted) {
    capture::PairedCaptureResult late;
    late.frame_id = frame_;
    late.captured_at = now_;
    state_->hot_frame_cache->push("monitor_1", late, screen::CaptureTrigger::of(screen::CaptureTrigger::Kind::kIdle));
    EXPECT_FALSE(held(frame_, now_).hot_frame);
  }
  const Held other = held(kept_, now_ - 2h);
  EXPECT_TRUE(other.hot_frame && other.cut_path && other.cut_file && other.image);
}

INSTANTIATE_TEST_SUITE_P(Routes, ForgetDeletedRouteTest,
                         ::testing::Values(DeleteRoute{"/data/delete-range", true, true},
                                           DeleteRoute{"/data/delete-device", true, true},
                                           DeleteRoute{"/speakers/delete", false, true}));

TEST_F(ForgetDeletedTest, ALockedVaultLeavesNoCacheHoldingAnything) {
  media::VideoMetadataCache::global().insert((dir_ / "chunk.mp4").string(), media::VideoInfo{});
  runtime_.block_on(forget_everything(state_));
  for (auto [id, t] : {std::pair{frame_, now_}, std::pair{kept_, now_ - 2h}}) {
    const Held h = held(id, t);
    EXPECT_FALSE(h.hot_frame || h.cut_path || h.cut_file || h.image) << id;
  }
  EXPECT_FALSE(audio_held());
  EXPECT_EQ(state_->search_cache->size(), 0u);
  EXPECT_EQ(state_->search_frames->bytes(), 0u);
  EXPECT_EQ(state_->hot_frame_cache->frame_count(), 0u);
  EXPECT_FALSE(media::VideoMetadataCache::global().get((dir_ / "chunk.mp4").string()).has_value());
}

}  // namespace
}  // namespace glimmerbox::engine::server
