// The voice and speaker model cache against a loopback model host: one fetch per model, no file
// from an error answer or a wrong digest, leftovers removed, corrupt files fetched again, and a
// stalled host that does not hold up a shutdown.

#include "glimmerbox/audio/speaker/model_cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "glimmerbox/audio/speaker/voice_models.h"
#include "glimmerbox/base/http_client.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/base/timeout.h"
#include "glimmerbox/test/loopback_http_server.h"
#include "glimmerbox/test/scoped_env.h"
#include "glimmerbox/test/temp_dir.h"

namespace glimmerbox::audio {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The model host: answers `status` with `body` for every request, after `delay`.
struct FakeHost {
  std::atomic<int> status{200};
  std::string body = "model bytes";
  std::chrono::milliseconds delay{0};
  std::atomic<int> hits{0};
  test::LoopbackHttpServer server{[this](const test::ReceivedRequest&, test::LoopbackHttpServer::Connection& c) {
    ++hits;
    std::this_thread::sleep_for(delay);
    c.respond(status, status == 200 ? body : "<html>error page</html>");
  }};
};

ModelCacheSettings settings_for(const fs::path& root, const FakeHost& host) {
  ModelCacheSettings s;
  s.root = root;
  s.segmentation.url = host.server.url("/segmentation-3.0.onnx");
  s.embedding.url = host.server.url("/embedding.onnx");
  s.wait_limit = std::chrono::seconds(10);
  return s;
}

// Every file left in the models folder.
std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ModelCache, ErrorAnswerLeavesNoFileAndTheNextCallFetchesAgain) {
  test::TempDir dir;
  FakeHost host;
  host.status = 404;
  ModelCache cache(settings_for(dir.path(), host), std::make_shared<base::HttpClient>());

  auto failed = cache.ensure_speaker_model(SpeakerModelKind::kSegmentation);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message, StartsWith("error downloading segmentation-3.0.onnx model: "));
  EXPECT_THAT(files_in(cache.models_dir()), ::testing::IsEmpty());

  host.status = 200;
  auto path = cache.ensure_speaker_model(SpeakerModelKind::kSegmentation);
  ASSERT_TRUE(path) << path.error().message;
  EXPECT_EQ(*path, cache.models_dir() / "segmentation-3.0.onnx");
  EXPECT_EQ(test::read_file(*path), "model bytes");
  EXPECT_EQ(host.hits, 2);
  // Known now: no further request, even when the host is gone bad.
  host.status = 500;
  EXPECT_EQ(cache.ensure_speaker_model(SpeakerModelKind::kSegmentation), *path);
  EXPECT_EQ(host.hits, 2);
  EXPECT_THAT(files_in(cache.models_dir()), ::testing::ElementsAre("segmentation-3.0.onnx"));
}

TEST(ModelCache, ConcurrentCallersShareOneFetch) {
  test::TempDir dir;
  FakeHost host;
  host.delay = std::chrono::milliseconds(300);
  ModelCache cache(settings_for(dir.path(), host), std::make_shared<base::HttpClient>());
  base::Result<fs::path> a, b;
  std::thread first([&] { a = cache.ensure_speaker_model(SpeakerModelKind::kEmbedding); });
  std::thread second([&] { b = cache.ensure_speaker_model(SpeakerModelKind::kEmbedding); });
  first.join();
  second.join();
  ASSERT_TRUE(a) << a.error().message;
  ASSERT_TRUE(b) << b.error().message;
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(*a, cache.models_dir() / "wespeaker_en_voxceleb_CAM++.onnx");
  EXPECT_EQ(host.hits, 1);
}

TEST(ModelCache, WaiterGivesUpAfterTheWaitLimit) {
  test::TempDir dir;
  FakeHost host;
  host.delay = std::chrono::milliseconds(1500);
  auto settings = settings_for(dir.path(), host);
  settings.wait_limit = std::chrono::milliseconds(200);
  ModelCache cache(settings, std::make_shared<base::HttpClient>());
  base::Result<fs::path> fetcher;
  std::thread first([&] { fetcher = cache.ensure_speaker_model(SpeakerModelKind::kSegmentation); });
  while (host.hits == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto waiter = cache.ensure_speaker_model(SpeakerModelKind::kSegmentation);
  first.join();
  ASSERT_FALSE(waiter);
  EXPECT_EQ(waiter.error().message, "timed out waiting for segmentation-3.0.onnx model download after 0s");
  EXPECT_TRUE(fetcher) << fetcher.error().message;
}

TEST(ModelCache, WrongDigestOrNoAddressPlacesNothing) {
  test::TempDir dir;
  FakeHost host;
  auto settings = settings_for(dir.path(), host);
  settings.embedding.sha256 = std::string(64, '0');
  settings.segmentation.url.clear();
  ModelCache cache(settings, std::make_shared<base::HttpClient>());

  auto wrong = cache.ensure_speaker_model(SpeakerModelKind::kEmbedding);
  ASSERT_FALSE(wrong);
  EXPECT_THAT(wrong.error().message, HasSubstr("SHA-256 of the download is"));
  auto unset = cache.ensure_speaker_model(SpeakerModelKind::kSegmentation);
  ASSERT_FALSE(unset);
  EXPECT_EQ(unset.error().message,
            "error downloading segmentation-3.0.onnx model: no download address is set for segmentation-3.0.onnx");
  EXPECT_THAT(files_in(cache.models_dir()), ::testing::IsEmpty());
}

TEST(ModelCache, LeftoverIsRemovedAndACorruptModelIsFetchedAgain) {
  test::TempDir dir;
  FakeHost host;
  ModelCache cache(settings_for(dir.path(), host), std::make_shared<base::HttpClient>());
  fs::create_directories(cache.models_dir());
  const auto model = cache.models_dir() / "wespeaker_en_voxceleb_CAM++.onnx";
  std::ofstream(model.string() + ".downloading") << "half";
  std::ofstream(model) << "damaged";

  // An existing file is taken as it is, and the leftover is gone.
  EXPECT_EQ(cache.ensure_speaker_model(SpeakerModelKind::kEmbedding), model);
  EXPECT_EQ(host.hits, 0);
  EXPECT_THAT(files_in(cache.models_dir()), ::testing::ElementsAre("wespeaker_en_voxceleb_CAM++.onnx"));

  ASSERT_TRUE(cache.remove_corrupt_model(SpeakerModelKind::kEmbedding));
  EXPECT_FALSE(fs::exists(model));
  EXPECT_EQ(cache.ensure_speaker_model(SpeakerModelKind::kEmbedding), model);
  EXPECT_EQ(host.hits, 1);
  EXPECT_EQ(test::read_file(model), "model bytes");
}

TEST(ModelCache, SileroComesFromTheInstalledCopyCheckedByDigest) {
  test::ScopedEnv cache_home("XDG_CACHE_HOME", "/nonexistent-cache");
  auto defaults = default_model_cache_settings();
  ASSERT_TRUE(defaults) << defaults.error().message;
  EXPECT_EQ(defaults->root, fs::path("/nonexistent-cache/glimmerbox"));
  ASSERT_TRUE(fs::exists(defaults->bundled_silero)) << defaults->bundled_silero;

  test::TempDir dir;
  auto settings = *defaults;
  settings.root = dir.path();
  {
    ModelCache cache(settings, std::make_shared<base::HttpClient>());
    auto path = cache.ensure_silero_model();
    ASSERT_TRUE(path) << path.error().message;
    EXPECT_EQ(*path, dir.path() / "vad" / "silero_vad_v5.onnx");
    EXPECT_EQ(fs::file_size(*path), fs::file_size(settings.bundled_silero));
  }
  test::TempDir other;
  settings.root = other.path();
  settings.silero_sha256 = std::string(64, 'a');
  ModelCache cache(settings, std::make_shared<base::HttpClient>());
  auto refused = cache.ensure_silero_model();
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message, StartsWith("error downloading silero_vad_v5.onnx model: SHA-256"));
  EXPECT_THAT(files_in(cache.vad_dir()), ::testing::IsEmpty());
}

// A model host that takes every request and never answers.
struct StalledHost {
  std::atomic<int> hits{0};
  test::LoopbackHttpServer server{[this](const test::ReceivedRequest&, test::LoopbackHttpServer::Connection& c) {
    ++hits;
    c.hold();
  }};
  ModelCacheSettings settings(const fs::path& root) const {
    ModelCacheSettings s;
    s.root = root;
    s.segmentation.url = server.url("/segmentation-3.0.onnx");
    s.embedding.url = server.url("/embedding.onnx");
    // Far beyond the second a cancel may take, and short enough that a cancel that does not
    // reach the download fails the test rather than hanging it.
    s.download_timeout = std::chrono::seconds(8);
    return s;
  }
  bool wait_for_hits(int n) const {
    for (int i = 0; i < 500 && hits.load() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return hits.load() >= n;
  }
};

// A shutdown must not wait on a stalled model host: cancel() ends the fetch under way and the
// caller waiting for it within about a second, and no request is made after it.
TEST(ModelCache, CancelEndsAStalledFetchAndItsWaiterAndFetchesNothingMore) {
  test::TempDir dir;
  StalledHost host;
  ModelCache cache(host.settings(dir.path()), std::make_shared<base::HttpClient>());
  base::Result<fs::path> fetcher, waiter;
  std::thread first([&] { fetcher = cache.ensure_speaker_model(SpeakerModelKind::kSegmentation); });
  ASSERT_TRUE(host.wait_for_hits(1));
  std::thread second([&] { waiter = cache.ensure_speaker_model(SpeakerModelKind::kSegmentation); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the second caller waits on the first's fetch

  const auto asked = std::chrono::steady_clock::now();
  cache.cancel();
  first.join();
  second.join();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(2500));
  const std::string cancelled = "error downloading segmentation-3.0.onnx model: cancelled";
  ASSERT_FALSE(fetcher);
  EXPECT_EQ(fetcher.error().message, cancelled);
  ASSERT_FALSE(waiter);
  EXPECT_EQ(waiter.error().message, cancelled);

  auto later = cache.ensure_speaker_model(SpeakerModelKind::kEmbedding);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().message, "error downloading wespeaker_en_voxceleb_CAM++.onnx model: cancelled");
  EXPECT_EQ(host.hits.load(), 1);
  EXPECT_THAT(files_in(cache.models_dir()), ::testing::IsEmpty());
}

// The same through the voice models' background loading, as the engine stops it: the loading
// task and the blocking pool are free within about a second, so the runtime shuts down at once.
TEST(VoiceModels, StopFreesTheBlockingPoolFromAStalledDownload) {
  test::TempDir dir;
  StalledHost host;
  auto models = std::make_shared<VoiceModels>(
      std::make_shared<ModelCache>(host.settings(dir.path()), std::make_shared<base::HttpClient>()),
      VoiceModels::Options{VadEngine::kWebRtc, std::chrono::milliseconds(50), std::chrono::milliseconds(200)});
  base::Runtime runtime(base::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
  models->start(runtime);
  ASSERT_TRUE(host.wait_for_hits(1));

  const auto asked = std::chrono::steady_clock::now();
  models->stop();
  auto joined = runtime.block_on(base::with_timeout(std::chrono::seconds(10), models->join()));
  EXPECT_TRUE(joined) << "the loading task kept going after its stop";
  // The one blocking thread is free again: a job queued behind the download runs now.
  EXPECT_TRUE(runtime.block_on(base::spawn_blocking([] { return true; })));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(2500));
  runtime.shutdown(std::chrono::milliseconds(500));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(3500));
  EXPECT_EQ(host.hits.load(), 1) << "a model was fetched after the stop";
  EXPECT_FALSE(models->status().ready);
}

}  // namespace
}  // namespace glimmerbox::audio

namespace glimmerbox::audio {
namespace {

// The segmentation model is published inside a tarball: its model.onnx is what lands in the
// cache. An address may also be a local file, with or without "file://".
TEST(ModelCache, TarballsAreUnpackedAndLocalFilesCopied) {
  test::TempDir dir;
  const fs::path staging = dir.path() / "staging" / "sherpa-onnx-pyannote-segmentation-3-0";
  fs::create_directories(staging);
  std::ofstream(staging / "model.onnx") << "segmentation bytes";
  std::ofstream(staging / "README.md") << "not the model";
  const fs::path tarball = dir.path() / "segmentation.tar.bz2";
  ASSERT_EQ(std::system(("tar -C '" + (dir.path() / "staging").string() + "' -cjf '" + tarball.string() +
                         "' sherpa-onnx-pyannote-segmentation-3-0")
                            .c_str()),
            0);
  FakeHost host;
  host.body = test::read_file(tarball);
  const fs::path local = dir.path() / "my embedding.onnx";
  std::ofstream(local) << "embedding bytes";

  for (const std::string& embedding_url : {"file://" + local.string(), local.string()}) {
    SCOPED_TRACE(embedding_url);
    test::TempDir root;
    ModelCacheSettings settings = settings_for(root.path(), host);
    settings.embedding.url = embedding_url;
    ModelCache cache(settings, std::make_shared<base::HttpClient>());
    auto segmentation = cache.ensure_speaker_model(SpeakerModelKind::kSegmentation);
    ASSERT_TRUE(segmentation) << segmentation.error().message;
    EXPECT_EQ(test::read_file(*segmentation), "segmentation bytes");
    auto embedding = cache.ensure_speaker_model(SpeakerModelKind::kEmbedding);
    ASSERT_TRUE(embedding) << embedding.error().message;
    EXPECT_EQ(test::read_file(*embedding), "embedding bytes");
    EXPECT_THAT(files_in(cache.models_dir()),
                ::testing::ElementsAre("segmentation-3.0.onnx", "wespeaker_en_voxceleb_CAM++.onnx"));
  }

  // A tarball without the model is an error, and nothing is placed.
  fs::remove(staging / "model.onnx");
  ASSERT_EQ(std::system(("tar -C '" + (dir.path() / "staging").string() + "' -cjf '" + tarball.string() +
                         "' sherpa-onnx-pyannote-segmentation-3-0")
                            .c_str()),
            0);
  host.body = test::read_file(tarball);
  test::TempDir root;
  ModelCache cache(settings_for(root.path(), host), std::make_shared<base::HttpClient>());
  auto missing = cache.ensure_speaker_model(SpeakerModelKind::kSegmentation);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message, HasSubstr("has no model.onnx"));
  EXPECT_THAT(files_in(cache.models_dir()), ::testing::IsEmpty());
}

}  // namespace
}  // namespace glimmerbox::audio
