#pragma once
// A helper program of a test (a loopback server written in Python, say) that prints
// "ready <port>" on its standard output once it listens. Killed with its process group when
// the object goes. Header-only.

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "glimmerbox/base/process.h"

namespace glimmerbox::test {

class ReadyChild {
 public:
  // Starts `program` and waits up to `within` for its ready line; check ok() afterwards.
  ReadyChild(std::string program, std::vector<std::string> args,
             std::chrono::seconds within = std::chrono::seconds(30)) {
    base::ProcessOptions options;
    options.program = std::move(program);
    options.args = std::move(args);
    options.new_process_group = true;
    auto child = base::spawn_process(options);
    if (!child) {
      error_ = child.error().message;
      return;
    }
    child_.emplace(std::move(*child));
    const auto deadline = base::deadline_after(within);
    for (;;) {
      auto line = child_->read_line(base::ChildStream::kStdout, deadline);
      if (!line || !*line) {
        error_ = "no ready line: " + child_->take_output(base::ChildStream::kStderr);
        return;
      }
      if ((*line)->starts_with("ready ")) {
        port_ = std::stoi((*line)->substr(6));
        return;
      }
    }
  }
  ~ReadyChild() {
    if (child_) (void)child_->terminate(std::chrono::milliseconds(500));
  }
  ReadyChild(const ReadyChild&) = delete;
  ReadyChild& operator=(const ReadyChild&) = delete;

  [[nodiscard]] bool ok() const { return port_ != 0; }
  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] const std::string& error() const { return error_; }

 private:
  std::optional<base::Child> child_;
  int port_ = 0;
  std::string error_;
};

}  // namespace glimmerbox::test
