// Logging outputs.
//
// Every logger holds the same sink, a router that owns the current console and daily-file
// outputs under one mutex; init_logging swaps what the router holds, so loggers made before
// it follow the new settings without being recreated. Levels live on the loggers themselves
// (spdlog drops a record below its logger's level before formatting it), and init_logging
// re-applies the filter to every logger it made.
//
// A record is one line, the same on both outputs except for colour:
//   2025-01-31T23:59:59.123456Z  INFO glimmerbox_db::write_queue: committed 12 rows
// It is formatted whole and handed to write(2) in one call, under the router's mutex, so
// records from different threads never mix within a line, and nothing is held in user-space
// buffers that a crash would lose. Line breaks and other control characters in messages (C0,
// DEL, C1, U+2028 and U+2029) are escaped, so that a message carrying text from outside (a
// pipe's name, a request's path) cannot forge a record of its own.
//
// The daily file is our own: spdlog's rotates on local time and names files differently. Its
// name carries the UTC date of the records in it, and the record's time and the file's date
// come from one reading of the clock, so a record stamped 23:59:59 never lands in the next
// day's file.

#include "glimmerbox/base/log.h"
#include "glimmerbox/base/log_observer.h"

#include "glimmerbox/base/file_replace.h"
#include "glimmerbox/base/owned_fd.h"
#include "glimmerbox/base/text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <spdlog/sinks/sink.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>

GLIMMERBOX_LOG_RECORD_INSTANCES()

namespace glimmerbox::base {
namespace {

namespace fs = std::filesystem;
using spdlog::level::level_enum;

// Problems of the logging machinery itself go to stderr, one line each, and logging goes on.
void report_problem(std::string_view what) {
  (void)write_fully(STDERR_FILENO, fmt::format("glimmerbox logging: {}\n", what));
}

std::string_view level_label(level_enum level) {
  switch (level) {
    case level_enum::trace: return "TRACE";
    case level_enum::debug: return "DEBUG";
    case level_enum::info: return " INFO";
    case level_enum::warn: return " WARN";
    default: return "ERROR";
  }
}

std::string_view level_colour(level_enum level) {
  switch (level) {
    case level_enum::trace: return "\x1b[37m";
    case level_enum::debug: return "\x1b[36m";
    case level_enum::info: return "\x1b[32m";
    case level_enum::warn: return "\x1b[1;33m";
    default: return "\x1b[1;31m";
  }
}

constexpr std::string_view kColourReset = "\x1b[0m";

// Escapes what could end a line or restyle the terminal: C0 controls but tab, DEL, the C1
// controls (U+0080-U+009F, NEL among them) and the Unicode line and paragraph separators.
void append_escaped(std::string& out, std::string_view message) {
  for (std::size_t i = 0; i < message.size(); ++i) {
    const char ch = message[i];
    const auto c = static_cast<unsigned char>(ch);
    const auto next = [&](std::size_t k) { return i + k < message.size() ? static_cast<unsigned char>(message[i + k]) : 0; };
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if ((c < 0x20 && c != '\t') || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else if (c == 0xc2 && (next(1) & 0xe0) == 0x80) {
      out += fmt::format("\\u{:04x}", next(1));
      ++i;
    } else if (c == 0xe2 && next(1) == 0x80 && (next(2) == 0xa8 || next(2) == 0xa9)) {
      out += next(2) == 0xa8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += ch;
    }
  }
}

bool no_color_requested() {
  const char* value = std::getenv("NO_COLOR");
  return value != nullptr && value[0] != '\0';
}

std::optional<level_enum> parse_level(std::string_view text) {
  static constexpr std::pair<std::string_view, level_enum> kLevels[] = {
      {"trace", level_enum::trace}, {"debug", level_enum::debug}, {"info", level_enum::info},
      {"warn", level_enum::warn},   {"error", level_enum::err},   {"off", level_enum::off},
  };
  for (const auto& [name, level] : kLevels) {
    if (std::equal(name.begin(), name.end(), text.begin(), text.end(),
                   [](char a, char b) { return a == (b >= 'A' && b <= 'Z' ? b - 'A' + 'a' : b); })) {
      return level;
    }
  }
  return std::nullopt;
}

bool valid_target(std::string_view target) {
  while (true) {
    const auto end = target.find("::");
    const std::string_view segment = target.substr(0, end);
    if (segment.empty()) return false;
    for (const char c : segment) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
      if (!ok) return false;
    }
    if (end == std::string_view::npos) return true;
    target.remove_prefix(end + 2);
  }
}

// The day's log file, and the retention of older ones. Not thread-safe: the router calls it
// under its mutex.
class DailyFile {
 public:
  DailyFile(fs::path folder, std::string prefix, std::string suffix, std::size_t max_files, std::uint64_t max_bytes)
      : folder_(std::move(folder)),
        prefix_(std::move(prefix)),
        suffix_(std::move(suffix)),
        max_files_(max_files),
        max_bytes_(max_bytes) {}
  ~DailyFile() { close(); }
  DailyFile(const DailyFile&) = delete;
  DailyFile& operator=(const DailyFile&) = delete;

  // Opens the file of day and prunes old files; the failure to open is the caller's to report.
  Result<void> start(std::chrono::sys_days day) {
    day_ = day;
    if (!open_current()) {
      return fail(ErrorCode::kIo, fmt::format("failed to open log file {}: {}", path_for(day).string(), open_error_));
    }
    prune();
    return {};
  }

  // Appends one record, moving to a new file first when the day changed. A record that cannot
  // be written is lost for the file only. Once the day's file holds max_bytes_ (less room for
  // one notice), the notice is written, stamped with `head` (the record's time), and the day's
  // later records go to the console only: whatever floods the log, its files stay bounded.
  void write(std::chrono::sys_days day, std::string_view record, std::string_view head) {
    if (day != day_) {
      close();
      day_ = day;
      problem_reported_ = false;
      if (!open_current()) report_once(fmt::format("cannot open log file {}: {}", path_for(day).string(), open_error_));
      prune();
    } else if (fd_ < 0 && !open_current()) {
      // Retried at each record, so that the file comes back once the cause is gone.
      report_once(fmt::format("cannot open log file {}: {}", path_for(day).string(), open_error_));
    }
    if (fd_ < 0 || full_) return;
    if (max_bytes_ > 0 && size_ + record.size() + kNoticeRoom > max_bytes_) {
      full_ = true;
      const std::string notice =
          fmt::format("{} WARN glimmerbox_base::log: this log file reached its cap of {} bytes; the rest of the day's "
                      "records are left out of it\n",
                      head, max_bytes_);
      if (write_fully(fd_, notice) == 0) size_ += notice.size();
      return;
    }
    if (write_fully(fd_, record) == 0) {
      size_ += record.size();
      problem_reported_ = false;
    } else {
      report_once(fmt::format("cannot write log file {}: {}", path_for(day).string(), errno_text(errno)));
    }
  }

 private:
  fs::path path_for(std::chrono::sys_days day) const {
    const std::chrono::year_month_day ymd{day};
    return folder_ / fmt::format("{}.{:04}-{:02}-{:02}.{}", prefix_, static_cast<int>(ymd.year()),
                                 static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), suffix_);
  }

  // Never through a link, nor into a file with another name elsewhere (open_for_append).
  bool open_current() {
    const fs::path path = path_for(day_);
    Result<OwnedFd> opened = open_for_append(path, {.mode = 0600, .within = folder_});
    if (!opened) {
      // The helper's message names the file; the report names it once already.
      open_error_ = opened.error().message;
      const std::string named = "failed to open " + path.string() + ": ";
      if (open_error_.starts_with(named)) open_error_.erase(0, named.size());
      return false;
    }
    fd_ = opened->release();
    struct stat st {};
    size_ = ::fstat(fd_, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    full_ = max_bytes_ > 0 && size_ + kNoticeRoom > max_bytes_;
    open_error_.clear();
    return true;
  }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // One line per run of failures, so that a full disk does not double every record on stderr.
  void report_once(const std::string& what) {
    if (problem_reported_) return;
    problem_reported_ = true;
    report_problem(what);
  }

  // "<prefix>.YYYY-MM-DD.<suffix>" exactly; the date's digits are checked, its value is not.
  bool is_daily_name(std::string_view name) const {
    if (name.size() != prefix_.size() + 12 + suffix_.size()) return false;
    if (!name.starts_with(prefix_) || !name.ends_with(suffix_)) return false;
    const std::string_view middle = name.substr(prefix_.size(), 12);
    for (std::size_t i = 0; i < middle.size(); ++i) {
      const char c = middle[i];
      const bool ok = (i == 0 || i == 11) ? c == '.' : (i == 5 || i == 8) ? c == '-' : (c >= '0' && c <= '9');
      if (!ok) return false;
    }
    return true;
  }

  // Deletes the oldest daily files (by modification time, then by name) so that at most
  // max_files_ remain with the current day's counted. The current file is never a candidate,
  // whatever its time says. Anything that is not a regular file of exactly the daily name
  // pattern is left alone.
  void prune() const {
    if (max_files_ == 0) return;
    struct Old {
      fs::file_time_type mtime;
      std::string name;
    };
    std::vector<Old> old;
    const std::string current = path_for(day_).filename().string();
    std::error_code ec;
    for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (name == current || !is_daily_name(name)) continue;
      std::error_code entry_ec;
      if (!it->is_regular_file(entry_ec) || it->is_symlink(entry_ec)) continue;
      const fs::file_time_type mtime = it->last_write_time(entry_ec);
      if (entry_ec) continue;
      old.push_back({mtime, std::move(name)});
    }
    if (ec) {
      report_problem(fmt::format("cannot list log folder {}: {}", folder_.string(), ec.message()));
      return;
    }
    const std::size_t keep = max_files_ - 1;
    if (old.size() <= keep) return;
    std::sort(old.begin(), old.end(),
              [](const Old& a, const Old& b) { return std::tie(a.mtime, a.name) < std::tie(b.mtime, b.name); });
    for (std::size_t i = 0; i < old.size() - keep; ++i) {
      std::error_code remove_ec;
      fs::remove(folder_ / old[i].name, remove_ec);
      if (remove_ec) {
        report_problem(fmt::format("cannot delete old log file {}: {}", (folder_ / old[i].name).string(),
                                   remove_ec.message()));
      }
    }
  }

  fs::path folder_;
  std::string prefix_;
  std::string suffix_;
  std::size_t max_files_;
  std::uint64_t max_bytes_;  // 0: no cap
  // What the cap keeps free for the notice that the file is full.
  static constexpr std::uint64_t kNoticeRoom = 256;
  std::chrono::sys_days day_{};
  int fd_ = -1;
  std::uint64_t size_ = 0;         // bytes in the open file
  bool full_ = false;              // the open file reached its cap
  std::string open_error_;         // why the last open failed
  bool problem_reported_ = false;  // a failure was reported and nothing has succeeded since
};

// What the router writes to; replaced as a whole by init_logging.
struct Outputs {
  bool console = true;
  bool colour = false;
  std::unique_ptr<DailyFile> file;  // null: console only
  std::function<Timestamp()> clock;
};

// The one sink of every logger. log() is thread-safe: it formats and writes under mutex_.
class RouterSink final : public spdlog::sinks::sink {
 public:
  explicit RouterSink(Outputs outputs) : outputs_(std::move(outputs)) {}

  void log(const spdlog::details::log_msg& msg) override {
    write(msg);
    observe(msg);
  }

  void set_observer(std::function<void(const LogRecord&)> observer) {
    auto shared = observer ? std::make_shared<const std::function<void(const LogRecord&)>>(std::move(observer)) : nullptr;
    const std::lock_guard lock(observer_mutex_);
    observer_ = std::move(shared);
  }

  // Both outputs are written with write(2) record by record, so nothing waits in user space.
  void flush() override {}
  // Records have one fixed layout; spdlog's patterns and formatters are not used.
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

  // Installs outputs and hands back the previous ones, to be closed outside the lock.
  Outputs replace(Outputs outputs) {
    const std::lock_guard lock(mutex_);
    std::swap(outputs_, outputs);
    return outputs;
  }

 private:
  void observe(const spdlog::details::log_msg& msg) {
    thread_local bool observing = false;
    if (observing) return;
    std::shared_ptr<const std::function<void(const LogRecord&)>> observer;
    {
      const std::lock_guard lock(observer_mutex_);
      observer = observer_;
    }
    if (!observer) return;
    observing = true;
    (*observer)(LogRecord{msg.level, std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                          std::string_view(msg.payload.data(), msg.payload.size())});
    observing = false;
  }

  void write(const spdlog::details::log_msg& msg) {
    const std::lock_guard lock(mutex_);
    const Timestamp now = outputs_.clock ? outputs_.clock() : now_utc();
    head_.clear();
    head_ += format_micros_z(now);
    head_ += "  ";
    tail_.clear();
    tail_ += ' ';
    tail_.append(msg.logger_name.data(), msg.logger_name.size());
    tail_ += ": ";
    append_escaped(tail_, std::string_view(msg.payload.data(), msg.payload.size()));
    tail_ += '\n';
    const std::string_view label = level_label(msg.level);

    plain_ = head_;
    plain_ += label;
    plain_ += tail_;
    if (outputs_.console) {
      if (outputs_.colour) {
        coloured_ = head_;
        coloured_ += level_colour(msg.level);
        coloured_ += label;
        coloured_ += kColourReset;
        coloured_ += tail_;
        (void)write_fully(STDOUT_FILENO, coloured_);
      } else {
        (void)write_fully(STDOUT_FILENO, plain_);
      }
    }
    if (outputs_.file) outputs_.file->write(std::chrono::floor<std::chrono::days>(now), plain_, head_);
  }

  std::mutex mutex_;
  Outputs outputs_;
  std::mutex observer_mutex_;
  std::shared_ptr<const std::function<void(const LogRecord&)>> observer_;  // guarded by observer_mutex_
  // Buffers reused from record to record, to spare an allocation per record.
  std::string head_, tail_, plain_, coloured_;
};

// Process-wide logging state. Deliberately never destroyed: threads and static destructors
// may still log while the process exits.
struct LoggingState {
  std::shared_ptr<RouterSink> sink = std::make_shared<RouterSink>(Outputs{true, !no_color_requested(), nullptr, {}});
  std::mutex init_mutex;  // one init_logging at a time, so outputs and filter come from one call
  std::mutex mutex;       // guards filter and loggers
  LogFilter filter;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
};

LoggingState& state() {
  static LoggingState* const instance = new LoggingState();
  return *instance;
}

}  // namespace

Result<LogFilter> LogFilter::parse(std::string_view spec) {
  const auto bad = [&](std::string_view why) {
    return fail(ErrorCode::kInvalidInput, fmt::format("invalid log filter \"{}\": {}", spec, why));
  };
  constexpr std::string_view kLevelList = "trace, debug, info, warn, error or off";
  LogFilter out;
  bool have_default = false;
  std::string_view rest = spec;
  while (true) {
    const auto comma = rest.find(',');
    const std::string_view entry = trim(rest.substr(0, comma), " \t");
    if (!entry.empty()) {
      const auto eq = entry.find('=');
      if (eq == std::string_view::npos) {
        const std::optional<level_enum> level = parse_level(entry);
        if (!level) return bad(fmt::format("unknown level \"{}\" (expected {})", entry, kLevelList));
        if (have_default) return bad("more than one default level");
        have_default = true;
        out.default_level_ = *level;
      } else {
        const std::string_view target = trim(entry.substr(0, eq), " \t");
        const std::string_view level_text = trim(entry.substr(eq + 1), " \t");
        if (target.empty()) return bad(fmt::format("missing target before '=' in \"{}\"", entry));
        if (!valid_target(target)) return bad(fmt::format("invalid target \"{}\"", target));
        const std::optional<level_enum> level = parse_level(level_text);
        if (!level) return bad(fmt::format("unknown level \"{}\" for target \"{}\" (expected {})", level_text, target, kLevelList));
        for (const auto& [known, unused] : out.overrides_) {
          if (known == target) return bad(fmt::format("target \"{}\" given twice", target));
        }
        out.overrides_.emplace_back(std::string(target), *level);
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

level_enum LogFilter::level_for(std::string_view target) const {
  level_enum level = default_level_;
  std::size_t best_length = 0;
  bool matched = false;
  for (const auto& [prefix, prefix_level] : overrides_) {
    const bool covers = target.starts_with(prefix) &&
                        (target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::"));
    if (covers && (!matched || prefix.size() > best_length)) {
      matched = true;
      best_length = prefix.size();
      level = prefix_level;
    }
  }
  return level;
}

Result<void> init_logging(const LogConfig& config) {
  Result<LogFilter> filter = LogFilter::parse(config.filter);
  if (!filter) return fail(filter.error());

  Outputs outputs;
  outputs.console = config.console;
  outputs.colour = config.console_color.value_or(!no_color_requested());
  outputs.clock = config.clock;
  if (!config.folder.empty()) {
    Result<void> folder = create_private_dirs(config.folder, "log folder");
    if (!folder) return folder;
    outputs.file = std::make_unique<DailyFile>(config.folder, config.file_prefix, config.file_suffix, config.max_files,
                                               config.max_file_bytes);
    const Timestamp now = outputs.clock ? outputs.clock() : now_utc();
    Result<void> started = outputs.file->start(std::chrono::floor<std::chrono::days>(now));
    if (!started) return started;
  }

  LoggingState& s = state();
  const std::lock_guard init_lock(s.init_mutex);
  Outputs previous = s.sink->replace(std::move(outputs));
  const std::lock_guard lock(s.mutex);
  s.filter = std::move(*filter);
  for (const auto& [target, log] : s.loggers) log->set_level(s.filter.level_for(target));
  return {};
}

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
  LoggingState& s = state();
  const std::lock_guard lock(s.mutex);
  if (const auto it = s.loggers.find(target); it != s.loggers.end()) return it->second;
  auto log = std::make_shared<spdlog::logger>(std::string(target), s.sink);
  log->set_level(s.filter.level_for(target));
  s.loggers.emplace(std::string(target), log);
  return log;
}

void set_log_observer(std::function<void(const LogRecord&)> observer) { state().sink->set_observer(std::move(observer)); }

void flush_logs() { state().sink->flush(); }

}  // namespace glimmerbox::base
