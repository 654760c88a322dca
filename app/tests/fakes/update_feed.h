#pragma once
// A loopback update feed whose releases are signed by Debian's minisign with a key made for the
// test: the check endpoint (/api/app-update/stable/...), the rollback endpoint
// (/api/app-update/rollback/linux-x86_64/<version>) and the packages (/download/<version>).
// The test says what each version's package holds and whether its signature is honest.
// Thread-safe.

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "glimmerbox/base/process.h"
#include "glimmerbox/base/text.h"
#include "glimmerbox/test/loopback_http_server.h"
#include "glimmerbox/test/temp_dir.h"

namespace glimmerbox::app::fakes {

class UpdateFeed {
 public:
  UpdateFeed()
      : server_([this](const test::ReceivedRequest& request, test::LoopbackHttpServer::Connection& connection) {
          serve(request, connection);
        }) {
    const std::string pub = (dir_.path() / "key.pub").string();
    const std::string sec = (dir_.path() / "key.sec").string();
    error_ = run({"minisign", "-G", "-W", "-p", pub, "-s", sec});
    if (error_.empty()) {
      std::ifstream in(pub);
      std::string comment;
      std::getline(in, comment);
      std::getline(in, public_key_);
    }
  }

  // Empty when minisign made the key; otherwise what went wrong.
  [[nodiscard]] const std::string& error() const { return error_; }
  [[nodiscard]] const std::string& public_key() const { return public_key_; }
  [[nodiscard]] std::string base_url() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  [[nodiscard]] std::string check_template() const {
    return base_url() + "/api/app-update/stable/{{target}}-{{arch}}/{{current_version}}";
  }

  // Offers `version` with `package` as its content. tampered: the signature is of other bytes.
  void offer(const std::string& version, const std::string& package, bool tampered = false,
             const std::string& notes = "") {
    const std::filesystem::path file = dir_.path() / ("package-" + version);
    std::ofstream(file, std::ios::binary) << (tampered ? package + "tampered" : package);
    const std::string sig = file.string() + ".minisig";
    std::string failed = run({"minisign", "-S", "-s", (dir_.path() / "key.sec").string(), "-m", file.string(), "-x",
                              sig, "-t", "glimmerbox " + version});
    std::ifstream in(sig, std::ios::binary);
    std::string signature((std::istreambuf_iterator<char>(in)), {});
    std::lock_guard lock(mutex_);
    if (!failed.empty()) error_ = failed;
    releases_[version] = Offered{package, signature, notes};
  }
  // What the stable endpoint offers (none: 204).
  void set_latest(std::optional<std::string> version) {
    std::lock_guard lock(mutex_);
    latest_ = std::move(version);
  }
  [[nodiscard]] int checks() const { return checks_.load(); }
  [[nodiscard]] int downloads() const { return downloads_.load(); }

 private:
  struct Offered {
    std::string package, signature, notes;
  };

  static std::string run(std::vector<std::string> command) {
    base::ProcessOptions options{.program = command[0], .args = {command.begin() + 1, command.end()}};
    auto ran = base::run_process(options, std::chrono::seconds(30));
    if (!ran) return ran.error().message;
    if (!ran->status.success()) return command[1] + ": " + ran->err;
    return {};
  }

  void release_answer(const std::string& version, test::LoopbackHttpServer::Connection& connection) {
    std::lock_guard lock(mutex_);
    const auto it = releases_.find(version);
    if (it == releases_.end()) return connection.respond(204, "");
    const nlohmann::ordered_json body{{"version", version},
                              {"notes", it->second.notes},
                              {"url", base_url() + "/download/" + version},
                              {"signature", it->second.signature}};
    connection.respond(200, body.dump(), {{"Content-Type", "application/json"}});
  }

  void serve(const test::ReceivedRequest& request, test::LoopbackHttpServer::Connection& connection) {
    const std::string& target = request.target;
    if (target.starts_with("/api/app-update/stable/")) {
      ++checks_;
      std::optional<std::string> latest;
      {
        std::lock_guard lock(mutex_);
        latest = latest_;
      }
      if (!latest) return connection.respond(204, "");
      return release_answer(*latest, connection);
    }
    constexpr std::string_view kRollback = "/api/app-update/rollback/linux-x86_64/";
    if (target.starts_with(kRollback)) return release_answer(target.substr(kRollback.size()), connection);
    if (target.starts_with("/download/")) {
      ++downloads_;
      std::string package;
      {
        std::lock_guard lock(mutex_);
        const auto it = releases_.find(target.substr(10));
        if (it == releases_.end()) return connection.respond(404, "");
        package = it->second.package;
      }
      return connection.respond(200, package, {{"Content-Type", "application/octet-stream"}});
    }
    connection.respond(404, "");
  }

  test::TempDir dir_{"gb-feed"};
  std::string error_;
  std::string public_key_;
  mutable std::mutex mutex_;
  std::map<std::string, Offered> releases_;
  std::optional<std::string> latest_;
  std::atomic<int> checks_{0};
  std::atomic<int> downloads_{0};
  test::LoopbackHttpServer server_;  // last: it stops before the state it reads goes
};

}  // namespace glimmerbox::app::fakes
