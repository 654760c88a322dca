// The factory over the speech component's engines: requests reach the engine they name with
// their settings, one engine serves every request of one configuration, and an engine that is
// not built yet answers "not loaded" instead of holding up its caller.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>

#include "glimmerbox/base/runtime.h"
#include "glimmerbox/base/timeout.h"
#include "glimmerbox/engine/audio/transcribers.h"
#include "glimmerbox/test/loopback_http_server.h"
#include "glimmerbox/test/scoped_env.h"
#include "glimmerbox/test/temp_dir.h"

namespace glimmerbox::engine::audio_devices {
namespace {

using test::LoopbackHttpServer;

std::vector<float> tone() {
  std::vector<float> samples(16000);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.3f * std::sin(static_cast<float>(i) * 0.07f);
  return samples;
}

class EngineTranscribersTest : public ::testing::Test {
 protected:
  base::Result<std::string> transcribe(TranscriberFactory& factory, TranscriberRequest request) {
    return runtime_.block_on([](TranscriberFactory& f, TranscriberRequest r) -> base::Task<base::Result<std::string>> {
      auto building = f(std::move(r));
      auto transcriber = co_await std::move(building);
      if (!transcriber) co_return base::fail(transcriber.error());
      auto transcribing = (*transcriber)(tone(), 16000, "Desk Mic (input)");
      co_return co_await std::move(transcribing);
    }(factory, std::move(request)));
  }

  static TranscriberRequest openai(const LoopbackHttpServer& server, std::string model) {
    TranscriberRequest request;
    request.engine = "OpenAICompatible";
    request.openai_compatible_endpoint = server.url("");
    request.openai_compatible_model = std::move(model);
    return request;
  }

  base::Runtime runtime_{base::RuntimeOptions{.worker_threads = 2}};
};

TEST_F(EngineTranscribersTest, RequestsReachTheEngineTheyNameWithTheirSettings) {
  std::atomic<int> first_calls{0};
  LoopbackHttpServer first([&](const test::ReceivedRequest& request, LoopbackHttpServer::Connection& c) {
    ++first_calls;
    const bool has_model = request.body.find("model-a") != std::string::npos;
    c.respond(200, has_model ? R"({"text":"from gpt a"})" : R"({"text":"wrong model"})",
              {{"Content-Type", "application/json"}});
  });
  LoopbackHttpServer second([&](const test::ReceivedRequest&, LoopbackHttpServer::Connection& c) {
    c.respond(200, R"({"text":"from b"})", {{"Content-Type", "application/json"}});
  });
  EngineTranscribers engines;
  TranscriberFactory factory = engines.factory();

  auto text = transcribe(factory, openai(first, "model-a"));
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text, "from gpt a");
  // The same configuration again, now with a vocabulary: another configuration, applied.
  auto with_vocabulary = openai(first, "model-a");
  with_vocabulary.vocabulary = {{"gpt", "GPT"}};
  text = transcribe(factory, with_vocabulary);
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text, "from GPT a");
  // A request naming another server gets an engine of its own.
  text = transcribe(factory, openai(second, "model-b"));
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text, "from b");
  EXPECT_EQ(first_calls.load(), 2);

  TranscriberRequest unknown;
  unknown.engine = "Whispering";
  auto failed = transcribe(factory, unknown);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "unknown audio engine: Whispering");
}

// The hub takes the model request and never answers: the build is stuck in its download, which
// the engine's stop must end rather than wait for.
TEST_F(EngineTranscribersTest, AWhisperEngineWhoseModelCannotBeFetchedAnswersNotLoadedYetAndStops) {
  test::TempDir dir("gb-engine-transcribers");
  std::atomic<int> hub_requests{0};
  LoopbackHttpServer hub([&](const test::ReceivedRequest&, LoopbackHttpServer::Connection& c) {
    ++hub_requests;
    c.hold();
  });
  test::ScopedEnv endpoint("HF_ENDPOINT", hub.url(""));
  test::ScopedEnv cache("HF_HUB_CACHE", (dir.path() / "hub").string());
  auto engines = std::make_unique<EngineTranscribers>();
  TranscriberFactory factory = engines->factory();
  TranscriberRequest request;
  request.engine = "WhisperTiny";
  const auto started = std::chrono::steady_clock::now();
  auto failed = transcribe(factory, request);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, base::ErrorCode::kUnavailable);
  EXPECT_EQ(failed.error().message, "transcription engine not loaded yet") << "the download is still under way";
  EXPECT_EQ(hub_requests.load(), 1);

  const auto asked = std::chrono::steady_clock::now();
  engines->stop();
  auto joined = runtime_.block_on(base::with_timeout(std::chrono::seconds(10), engines->join()));
  ASSERT_TRUE(joined) << "the build outlived the stop";
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(3));
  // The configuration asked for before answers as before; a new one starts no build.
  failed = transcribe(factory, request);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message.starts_with("transcription engine not loaded yet: failed to download whisper model"))
      << failed.error().message;
  request.engine = "WhisperLargeV3";
  failed = transcribe(factory, request);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, base::ErrorCode::kCancelled);
  EXPECT_EQ(failed.error().message, "transcription engines stopped");
  // The factory outlives its owner.
  engines.reset();
  failed = transcribe(factory, request);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, base::ErrorCode::kCancelled);
  EXPECT_EQ(hub_requests.load(), 1);
}

}  // namespace
}  // namespace glimmerbox::engine::audio_devices
