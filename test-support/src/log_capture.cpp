#include "glimmerbox/test/log_capture.h"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "glimmerbox/base/log.h"
#include "glimmerbox/base/thread.h"

namespace glimmerbox::test {

namespace {

// The lines of one capture.
struct Lines {
  mutable std::mutex mutex;
  std::vector<LogCapture::Line> lines;
};

// One capturing sink per logger, attached on the first capture of that logger and never taken
// off again: other threads may log through the logger at any moment, and spdlog's list of sinks
// is not safe to change under them. A capture only joins or leaves the sink's list of captures,
// under the lock the sink writes under.
class Sink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  void join(std::shared_ptr<Lines> capture) {
    std::lock_guard lock(mutex_);
    captures_.push_back(std::move(capture));
  }
  void leave(const std::shared_ptr<Lines>& capture) {
    std::lock_guard lock(mutex_);
    captures_.erase(std::remove(captures_.begin(), captures_.end(), capture), captures_.end());
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (captures_.empty()) return;
    const auto level = spdlog::level::to_string_view(msg.level);
    LogCapture::Line line{std::string(level.data(), level.size()), std::string(msg.payload.data(), msg.payload.size()),
                          base::current_thread_name()};
    for (const auto& capture : captures_) {
      std::lock_guard lock(capture->mutex);
      capture->lines.push_back(line);
    }
  }
  void flush_() override {}

 private:
  std::vector<std::shared_ptr<Lines>> captures_;  // guarded by mutex_
};

std::shared_ptr<Sink> sink_of(const std::shared_ptr<spdlog::logger>& logger) {
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<Sink>> sinks;
  std::lock_guard lock(mutex);
  std::shared_ptr<Sink>& sink = sinks[logger->name()];
  if (!sink) {
    sink = std::make_shared<Sink>();
    logger->sinks().push_back(sink);
  }
  return sink;
}

}  // namespace

struct LogCapture::Impl {
  std::shared_ptr<spdlog::logger> logger;
  std::shared_ptr<Sink> sink;
  std::shared_ptr<Lines> lines = std::make_shared<Lines>();
  spdlog::level::level_enum previous_level;
};

LogCapture::LogCapture(std::string_view target) : impl_(std::make_unique<Impl>()) {
  impl_->logger = base::logger(target);
  impl_->sink = sink_of(impl_->logger);
  impl_->previous_level = impl_->logger->level();
  impl_->logger->set_level(spdlog::level::debug);
  impl_->sink->join(impl_->lines);
}

LogCapture::~LogCapture() {
  impl_->sink->leave(impl_->lines);
  impl_->logger->set_level(impl_->previous_level);
}

std::vector<LogCapture::Line> LogCapture::records() const {
  std::lock_guard lock(impl_->lines->mutex);
  return impl_->lines->lines;
}

std::vector<std::string> LogCapture::lines() const {
  std::vector<std::string> out;
  for (const Line& line : records()) out.push_back(line.level + ": " + line.text);
  return out;
}

std::vector<std::string> LogCapture::texts() const {
  std::vector<std::string> out;
  for (Line& line : records()) out.push_back(std::move(line.text));
  return out;
}

std::vector<std::string> LogCapture::texts(std::string_view level) const {
  std::vector<std::string> out;
  for (Line& line : records()) {
    if (line.level == level) out.push_back(std::move(line.text));
  }
  return out;
}

std::optional<LogCapture::Line> LogCapture::find(std::string_view text) const {
  for (Line& line : records()) {
    if (line.text == text) return std::move(line);
  }
  return std::nullopt;
}

bool LogCapture::contains(std::string_view line) const {
  const auto all = lines();
  return std::find(all.begin(), all.end(), line) != all.end();
}

std::size_t LogCapture::count_starting(std::string_view prefix) const {
  const auto all = lines();
  return static_cast<std::size_t>(
      std::count_if(all.begin(), all.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
}

}  // namespace glimmerbox::test
