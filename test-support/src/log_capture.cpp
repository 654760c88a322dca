#include "glimmerbox/test/log_capture.h"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <mutex>

#include "glimmerbox/base/log.h"
#include "glimmerbox/base/thread.h"

namespace glimmerbox::test {

namespace {

class Sink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<LogCapture::Line> lines() const {
    std::lock_guard lock(lines_mutex_);
    return lines_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const auto level = spdlog::level::to_string_view(msg.level);
    LogCapture::Line line{std::string(level.data(), level.size()), std::string(msg.payload.data(), msg.payload.size()),
                          base::current_thread_name()};
    std::lock_guard lock(lines_mutex_);
    lines_.push_back(std::move(line));
  }
  void flush_() override {}

 private:
  mutable std::mutex lines_mutex_;
  std::vector<LogCapture::Line> lines_;
};

}  // namespace

struct LogCapture::Impl {
  std::shared_ptr<spdlog::logger> logger;
  std::shared_ptr<Sink> sink;
  spdlog::level::level_enum previous_level;
};

LogCapture::LogCapture(std::string_view target) : impl_(std::make_unique<Impl>()) {
  impl_->logger = base::logger(target);
  impl_->sink = std::make_shared<Sink>();
  impl_->previous_level = impl_->logger->level();
  impl_->logger->set_level(spdlog::level::debug);
  impl_->logger->sinks().push_back(impl_->sink);
}

LogCapture::~LogCapture() {
  auto& sinks = impl_->logger->sinks();
  sinks.erase(std::remove(sinks.begin(), sinks.end(), impl_->sink), sinks.end());
  impl_->logger->set_level(impl_->previous_level);
}

std::vector<LogCapture::Line> LogCapture::records() const { return impl_->sink->lines(); }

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
