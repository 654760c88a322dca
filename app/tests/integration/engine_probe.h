#pragma once
// What the application's integration tests ask of an engine they start: a free loopback port
// for it, settings of a light engine, and whether it answers /health there; and a package
// registry of their own for the coding agent's install check.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <utility>

#include "glimmerbox/app/settings.h"
#include "glimmerbox/base/http_client.h"
#include "glimmerbox/base/json.h"
#include "glimmerbox/base/process.h"
#include "glimmerbox/test/loopback_http_server.h"

namespace glimmerbox::app::integration {

// A port that was free a moment ago, for a server a test starts later. Not one the kernel hands
// out on bind(0): it gives a port it just gave and got back to the next asker, the next test
// running beside this one, and any outgoing connection can take one of that range (the engine
// then fails to bind). A random port below that range, checked free, meets neither.
inline std::uint16_t free_port() {
  static std::mt19937 pick{std::random_device{}()};
  std::uniform_int_distribution<int> below_ephemeral(20000, 32000);
  for (;;) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(below_ephemeral(pick)));
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    if (bound) return ntohs(address.sin_port);
  }
}

inline bool engine_healthy(std::uint16_t port) {
  using namespace std::chrono_literals;
  base::HttpClient client;
  base::HttpRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(port) + "/health";
  request.timeout = 2s;
  request.connect_timeout = 2s;
  auto response = client.send(request);
  return response && response->status == 200;
}

// The engine's JSON answer to a GET of `target`; null when it fails or is not 200.
inline nlohmann::ordered_json engine_get_json(std::uint16_t port, const std::string& target) {
  using namespace std::chrono_literals;
  base::HttpRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(port) + target;
  request.timeout = 10s;
  auto answer = base::HttpClient().send(request);
  if (!answer || answer->status != 200) return nullptr;
  return nlohmann::ordered_json::parse(answer->body, nullptr, false);
}

// A seeded day of `frames` frames (the newest `snapshots` of them JPEGs, the rest one H.265
// chunk) in a new data folder, by the benchmarks' generator; its summary (the newest frame's
// id, a word of its text, ...), or the generator's complaint. With `transcriptions`, the first
// that many frames get a transcription row each (rows only, no audio files).
#ifdef GLIMMERBOX_GENERATE_DB  // defined for the tests that have the generator
inline base::Result<nlohmann::ordered_json> seed_day(const std::filesystem::path& data, int frames, int snapshots,
                                                     int transcriptions = 0) {
  using namespace std::chrono_literals;
  base::ProcessOptions seed;
  seed.program = GLIMMERBOX_GENERATE_DB;
  seed.args = {"--out", data.string(), "--seeded-day", std::to_string(frames), "--snapshots", std::to_string(snapshots)};
  if (transcriptions > 0) {
    seed.args.push_back("--transcriptions");
    seed.args.push_back(std::to_string(transcriptions));
  }
  seed.stdout_mode = base::OutputMode::kPipe;
  seed.stderr_mode = base::OutputMode::kPipe;
  auto seeded = base::run_process(seed, 300s);
  if (!seeded) return std::unexpected(seeded.error());
  if (!seeded->status.success()) return base::fail(base::ErrorCode::kIo, "generate_db failed: " + seeded->err);
  return nlohmann::ordered_json::parse(seeded->out);
}
#endif

// For a failure message when a process hangs: each thread's stack, as far as gdb can tell.
inline std::string thread_stacks(int pid) {
  using namespace std::chrono_literals;
  auto stacks = base::run_process(base::ProcessOptions{.program = "gdb",
                                                       .args = {"-p", std::to_string(pid), "-batch", "-ex",
                                                                "thread apply all bt"},
                                                       .stdout_mode = base::OutputMode::kPipe,
                                                       .stderr_mode = base::OutputMode::kPipe},
                                  120s);
  if (!stacks) return "(no stacks: " + stacks.error().message + ")";
  return stacks->out + stacks->err;
}

// Every model address of the speech pipeline pointed at a loopback port nothing listens on, so
// that no test fetches a model from anywhere (the engine records and transcribes without the
// speaker models, and finds the voice-activity model installed).
inline void speech_models_from_nowhere(RecordingSettings& r) {
  const std::string nowhere = "http://127.0.0.1:9";
  r.segmentation_model_url = nowhere + "/segmentation.tar.bz2";
  r.embedding_model_url = nowhere + "/embedding.onnx";
  r.vad_model_url = nowhere + "/vad.onnx";
  r.model_hub_endpoint = nowhere;
}

// Settings of a light engine on `port`: no capture, only the database and the interface; no
// start at login.
inline SettingsStore light_engine_settings(std::uint16_t port) {
  SettingsStore settings = SettingsStore::defaults();
  settings.recording.port = port;
  settings.recording.disable_vision = true;
  settings.recording.disable_audio = true;
  settings.recording.enable_input_capture = false;
  settings.recording.enable_accessibility = false;
  settings.auto_start_enabled = false;
  return settings;
}

// The application checks the coding agent's install once its first page has loaded, and bun
// asks the package registry for it: a test's application asks this one on the loopback
// interface instead of the public registry. It knows no package, or only the one version of one
// package whose tarball it is given (the project's fake agent, packed), answering 404 as the
// public registry does for everything else.
class LoopbackRegistry {
 public:
  struct Package {
    std::string name;     // "@scope/name"
    std::string version;  // the only version it has
    std::filesystem::path tarball;
  };
  explicit LoopbackRegistry(std::optional<Package> package = std::nullopt)
      : package_(std::move(package)),
        server_([this](const test::ReceivedRequest& request, test::LoopbackHttpServer::Connection& c) { answer(request, c); }) {}
  // The environment variable that points bun (and npm) at it.
  [[nodiscard]] std::pair<std::string, std::optional<std::string>> env() const {
    return {"NPM_CONFIG_REGISTRY", server_.url("/")};
  }

 private:
  void answer(const test::ReceivedRequest& request, test::LoopbackHttpServer::Connection& c) const {
    if (package_) {
      // The manifest is asked for as /@scope%2fname (bun) or /@scope%2Fname (npm).
      std::string wanted = package_->name;
      if (const auto slash = wanted.find('/'); slash != std::string::npos) wanted.replace(slash, 1, "%2f");
      std::string target = request.target;
      for (char& ch : target) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (target == "/" + wanted) {
        const nlohmann::ordered_json version{{"name", package_->name},
                                             {"version", package_->version},
                                             {"dist", {{"tarball", server_.url("/package.tgz")}}}};
        const nlohmann::ordered_json manifest{{"name", package_->name},
                                              {"dist-tags", {{"latest", package_->version}}},
                                              {"versions", {{package_->version, version}}}};
        c.respond(200, manifest.dump(), {{"Content-Type", "application/json"}});
        return;
      }
      if (request.target == "/package.tgz") {
        std::ifstream in(package_->tarball, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        c.respond(200, bytes, {{"Content-Type", "application/octet-stream"}});
        return;
      }
    }
    c.respond(404, R"({"error":"Not found"})", {{"Content-Type", "application/json"}});
  }

  std::optional<Package> package_;
  test::LoopbackHttpServer server_;  // last: it calls answer() until it is gone
};

}  // namespace glimmerbox::app::integration
