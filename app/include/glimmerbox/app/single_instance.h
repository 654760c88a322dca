#pragma once
// One running application per user. The first process takes a lock file and listens on a Unix
// socket beside it; a later one connects, hands over its command line and working folder, and
// exits. The folder is private (0700, ours), the socket 0600, and the listener checks each
// peer's uid (SO_PEERCRED) before it reads a byte, so no other user can drive the application.
//
// Folder: $XDG_RUNTIME_DIR/glimmerbox, else /tmp/glimmerbox-<uid>; a folder there that is not
// ours or not private is refused rather than used.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "glimmerbox/base/error.h"

namespace glimmerbox::app {

struct SecondInstance {
  std::vector<std::string> args;
  std::string cwd;
};

struct SingleInstanceOptions {
  std::optional<std::filesystem::path> folder;  // unset: the per-user runtime folder above
  std::string name = "glimmerbox";
};

class SingleInstance {
 public:
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;
  ~SingleInstance();  // stops listening and releases the lock

  // Becomes the running instance (returns it; `on_second` is then called on a thread of its
  // own for each later start), or hands `args` to the running one and returns null.
  [[nodiscard]] static base::Result<std::unique_ptr<SingleInstance>> acquire(
      SingleInstanceOptions options, const std::vector<std::string>& args,
      std::function<void(SecondInstance)> on_second);

  [[nodiscard]] const std::filesystem::path& socket_path() const { return socket_path_; }

 private:
  struct Impl;
  SingleInstance() = default;
  std::filesystem::path socket_path_;
  std::unique_ptr<Impl> impl_;
};

[[nodiscard]] std::filesystem::path default_instance_folder();

}  // namespace glimmerbox::app
