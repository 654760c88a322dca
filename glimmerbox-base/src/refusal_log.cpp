#include "glimmerbox/base/refusal_log.h"

#include <utility>

#include "glimmerbox/base/json_escape.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/base/utf8.h"

namespace glimmerbox::base {
namespace {

// How much of a client's text a line shows.
constexpr std::size_t kShownBytes = 64;

// `text` cut to kShownBytes (at a character boundary), invalid UTF-8 replaced, in quotes with
// JSON's escapes, and the length it had when it was cut.
std::string shown(std::string_view text) {
  const std::string_view prefix = utf8_prefix(text, kShownBytes);
  std::string out = "\"";
  append_json_escaped(out, utf8_lossy(prefix));
  out += '"';
  if (prefix.size() < text.size()) out += "… (" + std::to_string(text.size()) + " bytes)";
  return out;
}

}  // namespace

RefusalLog::RefusalLog(std::string target) : RefusalLog(std::move(target), Options{}) {}

RefusalLog::RefusalLog(std::string target, Options options) : target_(std::move(target)), options_(std::move(options)) {}

std::chrono::steady_clock::time_point RefusalLog::now() const {
  return options_.now ? options_.now() : std::chrono::steady_clock::now();
}

void RefusalLog::refused(std::string_view reason, std::string_view source, std::string_view request) {
  std::string shown_source = shown(source);
  std::string key = std::string(reason) + '\n' + shown_source;
  const auto at = now();
  std::uint64_t unlogged = 0;
  {
    std::lock_guard lock(mutex_);
    auto it = sources_.find(key);
    if (it == sources_.end()) {
      // Sources quiet for a whole interval with nothing unlogged are forgotten; a full table
      // sends new sources to the shared line.
      std::erase_if(sources_, [&](const auto& entry) {
        return entry.second.unlogged == 0 && at - entry.second.reported >= options_.interval;
      });
      if (sources_.size() >= options_.max_sources) {
        shown_source = "(other sources)";
        key = std::string(reason) + '\n' + shown_source;
        it = sources_.find(key);
      }
    }
    if (it != sources_.end() && at - it->second.reported < options_.interval) {
      ++it->second.unlogged;
      return;
    }
    if (it == sources_.end()) {
      sources_.emplace(key, Source{at, 0});
    } else {
      unlogged = std::exchange(it->second.unlogged, 0);
      it->second.reported = at;
    }
  }
  report(reason, shown_source, request, unlogged);
}

void RefusalLog::report(std::string_view reason, std::string_view shown_source, std::string_view request,
                        std::uint64_t unlogged) {
  const std::string shown_request = shown(request);
  if (unlogged > 0) {
    logger(target_)->warn("refused a {} from {}: {} ({} more from it since the last report)", reason, shown_source,
                          shown_request, unlogged);
  } else {
    logger(target_)->warn("refused a {} from {}: {}", reason, shown_source, shown_request);
  }
}

}  // namespace glimmerbox::base
