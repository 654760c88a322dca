// The start-up pre-download of the voice-activity and speaker models on a new user's machine:
// the application's own setup with the real engine, every model address on a loopback host.
// The speaker models are fetched once, by the pre-download that setup starts ahead of the
// engine, and the engine's audio start loads the files it finds in place without a second
// request.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <map>
#include <mutex>

#include "engine_probe.h"
#include "fake_shell.h"
#include "headless_app_options.h"
#include "glimmerbox/app/command_dispatcher.h"
#include "glimmerbox/app/embedded_engine.h"
#include "glimmerbox/app/kv_store.h"
#include "glimmerbox/app/startup.h"
#include "glimmerbox/base/process.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/test/log_capture.h"
#include "glimmerbox/test/loopback_http_server.h"
#include "glimmerbox/test/require_tool.h"
#include "glimmerbox/test/scoped_env.h"
#include "glimmerbox/test/temp_dir.h"
#include "glimmerbox/test/wait_until.h"

namespace glimmerbox::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

TEST(AudioModelPreDownload, TheEngineFindsTheModelsTheStartUpFetched) {
  GLIMMERBOX_REQUIRE_TOOL("/usr/bin/python3");
  test::TempDir dir("gb-predownload");
  base::ProcessOptions python;
  python.program = "/usr/bin/python3";
  python.args = {GLIMMERBOX_STAND_IN_MODELS_SCRIPT, dir.path().string(), "good"};
  auto made = base::run_process(python, 120s);
  GLIMMERBOX_REQUIRE_PRESENT(made && made->status.code == 0, "python3 modules onnx and numpy (python3-onnx, python3-numpy)");

  std::mutex mutex;
  std::map<std::string, int> requests;
  test::LoopbackHttpServer host([&](const test::ReceivedRequest& request, test::LoopbackHttpServer::Connection& c) {
    {
      std::lock_guard lock(mutex);
      ++requests[request.target];
    }
    if (request.target == "/seg.onnx") return c.respond(200, test::read_file(dir.path() / "segmentation-3.0.onnx"));
    if (request.target == "/emb.onnx") return c.respond(200, test::read_file(dir.path() / "wespeaker_en_voxceleb_CAM++.onnx"));
    c.respond(404, "no such model");
  });
  const auto count = [&](const std::string& target) {
    std::lock_guard lock(mutex);
    return requests[target];
  };

  test::ScopedEnv data_env("GLIMMERBOX_DATA_DIR", (dir.path() / "data").string());
  test::ScopedEnv cache_env("XDG_CACHE_HOME", (dir.path() / "cache").string());
  test::ScopedEnv hf_env("HF_HOME", (dir.path() / "hf").string());
  test::ScopedEnv display_env("DISPLAY", std::nullopt);
  // No sound server: the engine's audio manager runs without devices, its models still load.
  fs::create_directories(dir.path() / "pulse");
  test::ScopedEnv pulse("PULSE_SERVER", "unix:" + (dir.path() / "no-server").string());
  test::ScopedEnv pulse_runtime("PULSE_RUNTIME_PATH", (dir.path() / "pulse").string());

  const std::uint16_t port = integration::free_port();
  SettingsStore settings = SettingsStore::defaults();
  RecordingSettings& r = settings.recording;
  r.port = port;
  r.disable_vision = true;
  r.enable_input_capture = false;
  r.enable_accessibility = false;
  r.analytics_enabled = false;
  // An engine that needs no model of its own (nothing is recorded here to send to it).
  r.audio_transcription_engine = "openai-compatible";
  r.openai_compatible_endpoint = host.url("");
  r.segmentation_model_url = host.url("/seg.onnx");
  r.embedding_model_url = host.url("/emb.onnx");
  r.vad_model_url = host.url("/vad.onnx");
  r.model_hub_endpoint = "http://127.0.0.1:9";
  {
    auto store = get_store();
    ASSERT_TRUE(store);
    (*store)->set("settings", settings.to_json());
    (*store)->set("onboarding", Json{{"isCompleted", true}});
    ASSERT_TRUE((*store)->save());
  }

  test::LogCapture startup_log("brindlewood");
  base::Runtime runtime;
  fakes::FakeShell shell;
  CommandDispatcher dispatcher(shell, runtime);
  DesktopAppOptions options = fakes::headless_app_options(make_embedded_engine_starter({}));
  options.audio_models = audio_model_fetches;
  DesktopApp app(shell, runtime, dispatcher, std::move(options));
  ASSERT_TRUE(app.setup());
  shell.run_pending();

  const fs::path models = dir.path() / "cache" / "glimmerbox" / "models";
  ASSERT_TRUE(test::wait_until(
      [&] {
        return startup_log.count_starting("info: segmentation model pre-download complete: ") == 1 &&
               startup_log.count_starting("info: embedding model pre-download complete: ") == 1 &&
               startup_log.count_starting("info: silero vad model pre-download complete: ") == 1;
      },
      60s))
      << fmt::format("{}", fmt::join(startup_log.lines(), "\n"));
  EXPECT_TRUE(startup_log.contains("info: segmentation model pre-download complete: " + (models / "segmentation-3.0.onnx").string()));
  EXPECT_TRUE(fs::exists(dir.path() / "cache" / "glimmerbox" / "vad" / "silero_vad_v5.onnx"));

  // The engine's own audio start loads the same files: health stops naming them missing.
  Json health;
  ASSERT_TRUE(test::wait_until(
      [&] {
        health = integration::engine_get_json(port, "/health");  // null until it listens
        return health.is_object() && health["audio_pipeline"].is_object() &&
               health["audio_pipeline"].contains("speech_models_missing") == false && !app.engine().start_in_progress();
      },
      60s))
      << health.dump();
  EXPECT_EQ(count("/seg.onnx"), 1) << "fetched once, by the pre-download";
  EXPECT_EQ(count("/emb.onnx"), 1) << "fetched once, by the pre-download";
  EXPECT_LE(count("/vad.onnx"), 1) << "the installed copy serves when there is one";
  app.shutdown();
}

}  // namespace
}  // namespace glimmerbox::app
