#pragma once
// Collects the lines one log target writes, at debug level and above, while the object lives,
// for tests whose behaviour is what gets logged. The logger's level is restored afterwards.
//
// Thread safety: the code under test may log from any thread while the test reads, and while
// a capture starts or ends.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace glimmerbox::test {

class LogCapture {
 public:
  struct Line {
    std::string level;   // spdlog's name: "debug", "info", "warning", "error", ...
    std::string text;    // the message alone
    std::string thread;  // the full name of the thread that wrote it
  };

  explicit LogCapture(std::string_view target);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every line so far, oldest first.
  [[nodiscard]] std::vector<Line> records() const;
  // "level: text" of every line so far.
  [[nodiscard]] std::vector<std::string> lines() const;
  // The texts of every line so far, or of those at `level` only.
  [[nodiscard]] std::vector<std::string> texts() const;
  [[nodiscard]] std::vector<std::string> texts(std::string_view level) const;
  // The first line whose text is exactly `text`.
  [[nodiscard]] std::optional<Line> find(std::string_view text) const;
  // Whether "level: text" of some line is exactly `line`.
  [[nodiscard]] bool contains(std::string_view line) const;
  // How many "level: text" lines start with `prefix`.
  [[nodiscard]] std::size_t count_starting(std::string_view prefix) const;

 private:
  struct Impl;  // the logger and the sink attached to it, in log_capture.cpp
  std::unique_ptr<Impl> impl_;
};

}  // namespace glimmerbox::test
