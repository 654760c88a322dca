#pragma once
// Warnings about requests our loopback servers refuse (a foreign page's write, a rebound host
// name), logged within a budget: a page can send refused requests in a loop, thousands a
// second, and one line each would fill the disk. Each source (what the refusal is about, and
// the Origin or Host that was refused) gets at most one line per interval; the line after a
// quiet stretch says how many refusals of that source went unlogged since. The source and the
// request are outside text: shown escaped and cut short. At most `max_sources` sources are
// told apart at once; the rest share one line. So the log grows by at most
// (max_sources + 1) lines of at most ~300 bytes per interval, whatever the flood.
// Thread-safe.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace glimmerbox::base {

class RefusalLog {
 public:
  struct Options {
    std::chrono::steady_clock::duration interval = std::chrono::seconds(60);
    std::size_t max_sources = 32;
    // The clock; empty means steady_clock (tests move their own).
    std::function<std::chrono::steady_clock::time_point()> now;
  };

  // Logs through the logger of `target` at level warn.
  explicit RefusalLog(std::string target);
  RefusalLog(std::string target, Options options);

  // One refusal. `reason` is ours ("cross-site request", "request whose Host is not a
  // loopback name"); `source` and `request` ("POST /pipes/x/run") come from the client.
  void refused(std::string_view reason, std::string_view source, std::string_view request);

 private:
  struct Source {
    std::chrono::steady_clock::time_point reported;  // when its last line was written
    std::uint64_t unlogged = 0;                      // refusals since that line
  };

  std::chrono::steady_clock::time_point now() const;
  void report(std::string_view reason, std::string_view shown_source, std::string_view request, std::uint64_t unlogged);

  const std::string target_;
  const Options options_;
  std::mutex mutex_;
  std::map<std::string, Source, std::less<>> sources_;  // by reason and shortened source
};

}  // namespace glimmerbox::base
