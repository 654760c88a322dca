#pragma once
// The built-in engine's stand-in models, written by the engine's own NumPy generator: the
// known-output model (its transcript of any audio is "Hello world") and the two-answer model, and a loopback model hub serving it as the
// Qwen3-ASR repository. GLIMMERBOX_MAKE_QWEN_MODEL names the generator.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "glimmerbox/base/process.h"
#include "glimmerbox/test/loopback_http_server.h"
#include "glimmerbox/test/temp_dir.h"
#include "stt_test_helpers.h"

namespace glimmerbox::audio::stt::testing {

// The model files of the generator's `kind` ("known", "branching") plus the config.json and
// merges.txt the download asks for (the engine reads neither). False when the generator fails.
inline bool write_qwen_model(const std::filesystem::path& dir, const std::string& kind) {
  base::ProcessOptions options;
  options.program = "/usr/bin/python3";
  options.args = {GLIMMERBOX_MAKE_QWEN_MODEL, kind, dir.string()};
  auto out = base::run_process(options, std::chrono::seconds(120));
  std::ofstream(dir / "config.json") << "{\"model_type\": \"qwen3_asr\"}";
  std::ofstream(dir / "merges.txt") << "#version: 0.2\n";
  return out && out->status.success();
}

inline bool write_known_qwen_model(const std::filesystem::path& dir) { return write_qwen_model(dir, "known"); }

// A hub that serves the files of one folder as the Qwen3-ASR repository. model.safetensors
// carries its SHA-256 as the linked ETag, as the hub does for large files.
class QwenHub {
 public:
  explicit QwenHub(std::filesystem::path folder) : folder_(std::move(folder)) {}

  std::atomic<bool> down{false};
  std::atomic<int> downloads{0};
  std::set<std::string> missing;  // answered 404; set before use
  test::LoopbackHttpServer server{[this](const test::ReceivedRequest& request, test::LoopbackHttpServer::Connection& conn) {
    constexpr std::string_view kPrefix = "/Qwen/Qwen3-ASR-0.6B/resolve/main/";
    const std::string file = request.target.starts_with(kPrefix) ? request.target.substr(kPrefix.size()) : "";
    if (down) return conn.respond(503, "maintenance");
    if (file.empty() || missing.contains(file) || !std::filesystem::is_regular_file(folder_ / file)) return conn.respond(404, "");
    const std::string body = test::read_file(folder_ / file);
    if (request.method == "HEAD") {
      const std::string etag = file == "model.safetensors" ? fmt::format("X-Linked-Etag: \"{}\"\r\n", sha256_hex(body))
                                                           : fmt::format("ETag: \"{}\"\r\n", sha256_hex(body).substr(0, 40));
      conn.write(fmt::format("HTTP/1.1 200 OK\r\nX-Repo-Commit: 00112233445566778899aabbccddeeff00112233\r\n{}"
                             "Content-Length: 0\r\nConnection: close\r\n\r\n",
                             etag));
    } else {
      ++downloads;
      conn.respond(200, body);
    }
  }};

 private:
  std::filesystem::path folder_;
};

}  // namespace glimmerbox::audio::stt::testing
