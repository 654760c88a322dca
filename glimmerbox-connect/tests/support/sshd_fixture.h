#pragma once
// Debian's OpenSSH server run as an ordinary process on a loopback port, with a private home
// folder for the client side: the user's keys (ed25519 and RSA, OpenSSH form, no passphrase),
// authorized_keys, and ~/.ssh/known_hosts filled by ssh-keyscan (hashed). The server logs at
// DEBUG level into sshd.log, so a test can tell what the client sent. Header-only; used by the
// remote sync tests, the application's command tests and the benchmark.
//
//   test::SshServer server(dir);            // check server.ok()
//   server.home()                            // the client's home folder
//   server.port(), server.user()
//
// The server process is ended with the object.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "glimmerbox/base/process.h"

namespace glimmerbox::test {

class SshServer {
 public:
  struct Options {
    bool sftp = true;            // offer the sftp subsystem
    bool hash_known_hosts = true;
  };

  explicit SshServer(const std::filesystem::path& dir) : SshServer(dir, Options{}) {}
  SshServer(const std::filesystem::path& dir, Options options) : dir_(dir) {
    namespace fs = std::filesystem;
    home_ = dir / "home";
    fs::create_directories(home_ / ".ssh");
    fs::create_directories(dir / "server");
    if (const passwd* pw = ::getpwuid(::geteuid()); pw != nullptr) user_ = pw->pw_name;
    // sshd started by root checks its privilege separation folder.
    if (::geteuid() == 0) {
      std::error_code ec;
      fs::create_directories("/run/sshd", ec);
    }
    if (!run("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", (dir / "server" / "host_ed25519").string()}) ||
        !run("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-C", "test", "-f", key("id_ed25519").string()}) ||
        !run("ssh-keygen", {"-q", "-t", "rsa", "-b", "2048", "-N", "", "-C", "test", "-f", key("id_rsa").string()})) {
      return;
    }
    {
      std::ofstream keys(dir / "server" / "authorized_keys");
      for (const char* name : {"id_ed25519.pub", "id_rsa.pub"}) {
        std::ifstream in(home_ / ".ssh" / name);
        keys << in.rdbuf();
      }
    }
    for (int attempt = 0; attempt < 5 && !child_; ++attempt) start_server(options);
    if (!child_) return;
    auto scanned = keyscan();
    if (!scanned) return;
    std::ofstream(home_ / ".ssh" / "known_hosts") << *scanned;
    if (options.hash_known_hosts && !run("ssh-keygen", {"-q", "-H", "-f", (home_ / ".ssh" / "known_hosts").string()})) {
      return;
    }
    ok_ = true;
  }
  ~SshServer() {
    if (child_) (void)child_->terminate(std::chrono::seconds(2));
  }
  SshServer(const SshServer&) = delete;
  SshServer& operator=(const SshServer&) = delete;

  [[nodiscard]] bool ok() const { return ok_; }
  [[nodiscard]] const std::string& error() const { return error_; }
  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] const std::string& user() const { return user_; }
  [[nodiscard]] const std::filesystem::path& home() const { return home_; }
  [[nodiscard]] std::filesystem::path key(const std::string& name) const { return home_ / ".ssh" / name; }
  [[nodiscard]] std::filesystem::path log_file() const { return dir_ / "server" / "sshd.log"; }
  [[nodiscard]] std::string log() const {
    std::ifstream in(log_file());
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // The server's host keys as ssh-keyscan prints them, or nothing.
  [[nodiscard]] std::optional<std::string> keyscan() {
    base::ProcessOptions options;
    options.program = "ssh-keyscan";
    options.args = {"-p", std::to_string(port_), "-t", "ed25519", "127.0.0.1"};
    auto output = base::run_process(options, std::chrono::seconds(20));
    if (!output || !output->status.success() || output->out.empty()) {
      error_ = "ssh-keyscan: " + (output ? output->err : output.error().message);
      return std::nullopt;
    }
    return output->out;
  }

  // Runs a program to completion; false (with error()) when it fails.
  bool run(const std::string& program, std::vector<std::string> args) {
    base::ProcessOptions options;
    options.program = program;
    options.args = std::move(args);
    options.env_changes = {{"HOME", home_.string()}};
    auto output = base::run_process(options, std::chrono::seconds(60));
    if (!output || !output->status.success()) {
      error_ = program + ": " + (output ? output->err : output.error().message);
      return false;
    }
    return true;
  }

 private:
  static std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    std::uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port = ntohs(address.sin_port);
    }
    ::close(fd);
    return port;
  }
  static bool accepts(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
  }

  void start_server(const Options& options) {
    port_ = free_port();
    const std::filesystem::path config = dir_ / "server" / "sshd_config";
    {
      std::ofstream out(config);
      out << "Port " << port_ << "\nListenAddress 127.0.0.1\n"
          << "HostKey " << (dir_ / "server" / "host_ed25519").string() << "\n"
          << "PidFile " << (dir_ / "server" / "sshd.pid").string() << "\n"
          << "AuthorizedKeysFile " << (dir_ / "server" / "authorized_keys").string() << "\n"
          << "StrictModes no\nUsePAM no\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
          << "PubkeyAuthentication yes\nPermitRootLogin prohibit-password\nLogLevel DEBUG1\nMaxStartups 100\n"
          << "MaxSessions 50\n";
      if (options.sftp) out << "Subsystem sftp internal-sftp\n";
    }
    base::ProcessOptions start;
    start.program = "/usr/sbin/sshd";
    start.args = {"-D", "-f", config.string(), "-E", log_file().string()};
    start.new_process_group = true;
    start.stdout_mode = base::OutputMode::kDiscard;
    start.stderr_mode = base::OutputMode::kDiscard;
    auto child = base::spawn_process(start);
    if (!child) {
      error_ = child.error().message;
      return;
    }
    for (int i = 0; i < 200; ++i) {
      if (accepts(port_)) {
        child_.emplace(std::move(*child));
        return;
      }
      if (auto exited = child->try_wait(); exited && *exited) break;  // the port was taken meanwhile
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    error_ = "sshd did not listen: " + log();
    (void)child->terminate(std::chrono::seconds(1));
  }

  std::filesystem::path dir_;
  std::filesystem::path home_;
  std::string user_;
  std::uint16_t port_ = 0;
  std::optional<base::Child> child_;
  bool ok_ = false;
  std::string error_;
};

}  // namespace glimmerbox::test
