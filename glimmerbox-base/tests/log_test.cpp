#include "glimmerbox/base/log.h"
#include "glimmerbox/base/log_observer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace glimmerbox::base {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace std::chrono_literals;
using spdlog::level::level_enum;

// The fake clock shared by the tests; the logger reads it from any thread.
std::atomic<std::int64_t> g_now_ns{0};

void set_now(Timestamp t) { g_now_ns.store(t.time_since_epoch().count()); }
Timestamp fake_now() { return Timestamp(nanoseconds(g_now_ns.load())); }

constexpr Timestamp log_time(year_month_day date, nanoseconds since_midnight) {
  return Timestamp(sys_days(date)) + since_midnight;
}

std::vector<std::string> read_lines(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// Sends fd 1 to a file for the object's life, so that the console output can be read back.
class StdoutCapture {
 public:
  explicit StdoutCapture(fs::path file) : file_(std::move(file)) {
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
  }
  ~StdoutCapture() { restore(); }

  std::string finish() {
    restore();
    std::ifstream in(file_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    saved_ = -1;
  }

  fs::path file_;
  int saved_ = -1;
};

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/glimmerbox_log_test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    set_now(log_time(2025y / January / 31, 12h));
    ::unsetenv("NO_COLOR");
  }
  void TearDown() override {
    LogConfig quiet;
    quiet.console = false;
    ASSERT_TRUE(init_logging(quiet).has_value());
    ::unsetenv("NO_COLOR");
    fs::remove_all(dir_);
  }

  // A file-only configuration under the test's folder, on the fake clock.
  LogConfig file_config(std::string filter = "info") const {
    LogConfig config;
    config.folder = dir_ / "logs";
    config.console = false;
    config.filter = std::move(filter);
    config.clock = fake_now;
    return config;
  }

  fs::path dir_;
};

TEST(LogFilterTest, ResolvesEachTargetByLongestWholeSegmentPrefix) {
  struct Case {
    std::string spec;
    std::map<std::string, level_enum> expected;
  };
  const std::vector<Case> cases = {
      {"", {{"anything", level_enum::info}}},
      {"debug", {{"anything", level_enum::debug}, {"a::b", level_enum::debug}}},
      {"debug,beast=error,glimmerbox_audio::whisper=warn",
       {{"x", level_enum::debug},
        {"beast", level_enum::err},
        {"beast::http", level_enum::err},
        {"beastly", level_enum::debug},
        {"glimmerbox_audio", level_enum::debug},
        {"glimmerbox_audio::whisper", level_enum::warn},
        {"glimmerbox_audio::whisper::model", level_enum::warn},
        {"glimmerbox_audio::whisperx", level_enum::debug}}},
      // The longest prefix wins whichever order the entries come in.
      {"a::b=trace,a=off", {{"a", level_enum::off}, {"a::c", level_enum::off}, {"a::b::c", level_enum::trace}}},
      {"a=off,a::b=trace", {{"a", level_enum::off}, {"a::c", level_enum::off}, {"a::b::c", level_enum::trace}}},
      // Blanks, letter case and empty entries are tolerated.
      {" WARN , db = Debug ,, ", {{"x", level_enum::warn}, {"db::pool", level_enum::debug}}},
      {"trace,x-y::z_1=off", {{"x-y::z_1", level_enum::off}, {"x-y", level_enum::trace}}},
  };
  for (const Case& c : cases) {
    const Result<LogFilter> filter = LogFilter::parse(c.spec);
    ASSERT_TRUE(filter.has_value()) << c.spec << ": " << filter.error().message;
    for (const auto& [target, level] : c.expected) {
      EXPECT_EQ(filter->level_for(target), level) << c.spec << " for " << target;
    }
  }
}

TEST(LogFilterTest, RefusesBadSpecsNamingTheEntry) {
  struct Case {
    std::string spec;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"verbose",
       "invalid log filter \"verbose\": unknown level \"verbose\" (expected trace, debug, info, warn, error or off)"},
      {"info,debug", "invalid log filter \"info,debug\": more than one default level"},
      {"=info", "invalid log filter \"=info\": missing target before '=' in \"=info\""},
      {"a=loud",
       "invalid log filter \"a=loud\": unknown level \"loud\" for target \"a\" (expected trace, debug, info, warn, "
       "error or off)"},
      {"a=", "invalid log filter \"a=\": unknown level \"\" for target \"a\" (expected trace, debug, info, warn, error "
             "or off)"},
      {"a:b=info", "invalid log filter \"a:b=info\": invalid target \"a:b\""},
      {"a::=info", "invalid log filter \"a::=info\": invalid target \"a::\""},
      {"::a=info", "invalid log filter \"::a=info\": invalid target \"::a\""},
      {"a b=info", "invalid log filter \"a b=info\": invalid target \"a b\""},
      {"a=info,a=warn", "invalid log filter \"a=info,a=warn\": target \"a\" given twice"},
  };
  for (const Case& c : cases) {
    const Result<LogFilter> filter = LogFilter::parse(c.spec);
    ASSERT_FALSE(filter.has_value()) << c.spec;
    EXPECT_EQ(filter.error().code, ErrorCode::kInvalidInput);
    EXPECT_EQ(filter.error().message, c.message);
  }
}

TEST_F(LogTest, InitReconfiguresLoggersMadeBeforeIt) {
  const auto early = logger("early::x");
  EXPECT_EQ(early->level(), level_enum::info);

  ASSERT_TRUE(init_logging(file_config("warn,early=trace")).has_value());
  EXPECT_EQ(early->level(), level_enum::trace);
  const auto late = logger("late");
  EXPECT_EQ(late->level(), level_enum::warn);
  EXPECT_EQ(logger("early::x"), early);
  early->trace("kept");
  late->info("dropped");
  late->warn("kept too");

  // A bad filter changes nothing.
  const Result<void> bad = init_logging(file_config("early=loud"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code, ErrorCode::kInvalidInput);
  EXPECT_EQ(early->level(), level_enum::trace);

  ASSERT_TRUE(init_logging(file_config("error")).has_value());
  EXPECT_EQ(early->level(), level_enum::err);
  early->warn("dropped after re-init");

  EXPECT_THAT(read_lines(dir_ / "logs" / "glimmerbox.2025-01-31.log"),
              ::testing::ElementsAre("2025-01-31T12:00:00.000000Z  TRACE early::x: kept",
                                     "2025-01-31T12:00:00.000000Z   WARN late: kept too"));
}

TEST_F(LogTest, ObserverHearsFilteredRecordsButNotItsOwn) {
  ASSERT_TRUE(init_logging(file_config("info")).has_value());
  std::vector<std::string> heard;
  set_log_observer([&](const LogRecord& record) {
    heard.push_back(std::string(record.target) + "|" + std::to_string(static_cast<int>(record.level)) + "|" +
                    std::string(record.message));
    logger("observer")->info("echo of {}", record.message);  // written, never observed again
  });
  logger("obs")->debug("below the filter");
  logger("obs")->warn("w {}", 1);
  set_log_observer(nullptr);
  logger("obs")->error("after removal");

  EXPECT_THAT(heard, ::testing::ElementsAre("obs|" + std::to_string(static_cast<int>(level_enum::warn)) + "|w 1"));
  EXPECT_THAT(read_lines(dir_ / "logs" / "glimmerbox.2025-01-31.log"),
              ::testing::ElementsAre("2025-01-31T12:00:00.000000Z   WARN obs: w 1",
                                     "2025-01-31T12:00:00.000000Z   INFO observer: echo of w 1",
                                     "2025-01-31T12:00:00.000000Z  ERROR obs: after removal"));
}

TEST_F(LogTest, WritesOneLinePerRecordWithFixedLayout) {
  ASSERT_TRUE(init_logging(file_config("trace")).has_value());
  const auto log = logger("glimmerbox_db::write_queue");
  set_now(log_time(2025y / January / 31, 23h + 59min + 59s + 123456789ns));
  log->trace("t {}", 1);
  log->debug("d");
  log->info("committed {} rows", 12);
  log->warn("w");
  log->error("e");
  log->critical("c");
  // A message cannot start a line of its own, in a terminal or in a viewer that breaks lines
  // at NEL or the Unicode separators; other text, tabs included, stays as it is.
  log->info("first\nsecond\r\x1b[31m\tend\u0085nel\u2028ls\u2029ps \u00e9\u20ac");

  EXPECT_THAT(read_lines(dir_ / "logs" / "glimmerbox.2025-01-31.log"),
              ::testing::ElementsAre("2025-01-31T23:59:59.123456Z  TRACE glimmerbox_db::write_queue: t 1",
                                     "2025-01-31T23:59:59.123456Z  DEBUG glimmerbox_db::write_queue: d",
                                     "2025-01-31T23:59:59.123456Z   INFO glimmerbox_db::write_queue: committed 12 rows",
                                     "2025-01-31T23:59:59.123456Z   WARN glimmerbox_db::write_queue: w",
                                     "2025-01-31T23:59:59.123456Z  ERROR glimmerbox_db::write_queue: e",
                                     "2025-01-31T23:59:59.123456Z  ERROR glimmerbox_db::write_queue: c",
                                     "2025-01-31T23:59:59.123456Z   INFO glimmerbox_db::write_queue: "
                                     "first\\nsecond\\r\\x1b[31m\tend\\u0085nel\\u2028ls\\u2029ps "
                                     "\u00e9\u20ac"));
}

TEST_F(LogTest, RotatesAtUtcMidnightAppendingAndPruning) {
  const fs::path logs = dir_ / "logs";
  fs::create_directories(logs);
  {
    std::ofstream(logs / "glimmerbox.2025-01-31.log") << "earlier run\n";
    std::ofstream(logs / "glimmerbox.2025-01-30.log") << "day before\n";
  }
  fs::last_write_time(logs / "glimmerbox.2025-01-30.log", fs::file_time_type::clock::now() - 48h);

  LogConfig config = file_config();
  config.max_files = 2;
  set_now(log_time(2025y / January / 31, 23h + 59min + 59s));
  ASSERT_TRUE(init_logging(config).has_value());
  // Two files of the pattern, the current one included: nothing to prune yet.
  EXPECT_EQ(names_in(logs), (std::set<std::string>{"glimmerbox.2025-01-30.log", "glimmerbox.2025-01-31.log"}));

  const auto log = logger("rot::test");
  log->info("before midnight");
  set_now(log_time(2025y / February / 1, 1us));
  log->info("after midnight");

  EXPECT_THAT(read_lines(logs / "glimmerbox.2025-01-31.log"),
              ::testing::ElementsAre("earlier run", "2025-01-31T23:59:59.000000Z   INFO rot::test: before midnight"));
  EXPECT_THAT(read_lines(logs / "glimmerbox.2025-02-01.log"),
              ::testing::ElementsAre("2025-02-01T00:00:00.000001Z   INFO rot::test: after midnight"));
  // The change of day pruned the oldest file.
  EXPECT_EQ(names_in(logs), (std::set<std::string>{"glimmerbox.2025-01-31.log", "glimmerbox.2025-02-01.log"}));
  struct stat st {};
  ASSERT_EQ(::stat((logs / "glimmerbox.2025-02-01.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LogTest, RetentionDeletesOnlyTheOldestFilesOfThePattern) {
  const fs::path logs = dir_ / "logs";
  fs::create_directories(logs);
  const auto now = fs::file_time_type::clock::now();
  const auto make = [&](const std::string& name, fs::file_time_type::duration age) {
    std::ofstream(logs / name) << name << "\n";
    fs::last_write_time(logs / name, now - age);
  };
  // Modification time decides, not the date in the name: 01-20 was written last.
  make("glimmerbox.2025-01-20.log", 1h);
  make("glimmerbox.2025-01-21.log", 6 * 24h);
  make("glimmerbox.2025-01-22.log", 5 * 24h);
  make("glimmerbox.2025-01-25.log", 4 * 24h);
  // Same time: the name breaks the tie, the earlier one goes.
  make("glimmerbox.2025-01-23.log", 3 * 24h);
  make("glimmerbox.2025-01-24.log", 3 * 24h);
  const std::set<std::string> unrelated = {
      "glimmerbox.2025-01-10.log.gz", "glimmerbox.2025-01-10.txt",  "other.2025-01-10.log",
      "glimmerbox.2025-1-10.log",     "xglimmerbox.2025-01-10.log", "glimmerbox.2025-01-10.log.bak",
      "glimmerbox.2025_01_10.log",    "glimmerbox.log"};
  for (const std::string& name : unrelated) make(name, 30 * 24h);
  fs::create_directory(logs / "glimmerbox.2025-01-11.log");
  fs::create_symlink(logs / "other.2025-01-10.log", logs / "glimmerbox.2025-01-12.log");

  LogConfig config = file_config();
  config.max_files = 3;
  ASSERT_TRUE(init_logging(config).has_value());

  std::set<std::string> expected = unrelated;
  expected.insert({"glimmerbox.2025-01-11.log", "glimmerbox.2025-01-12.log", "glimmerbox.2025-01-20.log",
                   "glimmerbox.2025-01-24.log", "glimmerbox.2025-01-31.log"});
  EXPECT_EQ(names_in(logs), expected);

  // max_files 0 keeps everything.
  make("glimmerbox.2025-01-01.log", 60 * 24h);
  config.max_files = 0;
  ASSERT_TRUE(init_logging(config).has_value());
  EXPECT_TRUE(fs::exists(logs / "glimmerbox.2025-01-01.log"));
}

TEST_F(LogTest, InitCreatesAPrivateFolderOrFailsClearly) {
  LogConfig config = file_config();
  config.folder = dir_ / "a" / "b";
  ASSERT_TRUE(init_logging(config).has_value());
  for (const fs::path& created : {dir_ / "a", dir_ / "a" / "b"}) {
    struct stat st {};
    ASSERT_EQ(::stat(created.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << created;
  }
  EXPECT_TRUE(fs::exists(dir_ / "a" / "b" / "glimmerbox.2025-01-31.log"));

  // A folder that already exists keeps its mode.
  fs::create_directory(dir_ / "shared");
  fs::permissions(dir_ / "shared", fs::perms(0755));
  config.folder = dir_ / "shared";
  ASSERT_TRUE(init_logging(config).has_value());
  EXPECT_EQ(fs::status(dir_ / "shared").permissions(), fs::perms(0755));

  std::ofstream(dir_ / "plain_file") << "x";
  fs::create_directories(dir_ / "taken" / "glimmerbox.2025-01-31.log");
  struct Case {
    fs::path folder;
    std::string message;
  };
  const std::vector<Case> cases = {
      {dir_ / "plain_file" / "logs",
       "failed to create log folder " + (dir_ / "plain_file" / "logs").string() + ": Not a directory"},
      {dir_ / "plain_file", "failed to create log folder " + (dir_ / "plain_file").string() + ": not a directory"},
      {dir_ / "taken",
       "failed to open log file " + (dir_ / "taken" / "glimmerbox.2025-01-31.log").string() + ": Is a directory"},
  };
  for (const Case& c : cases) {
    config.folder = c.folder;
    const Result<void> r = init_logging(config);
    ASSERT_FALSE(r.has_value()) << c.folder;
    EXPECT_EQ(r.error().code, ErrorCode::kIo);
    EXPECT_EQ(r.error().message, c.message);
  }
}

TEST_F(LogTest, ColoursTheConsoleLevelUnlessNoColorOrConfigSaysOtherwise) {
  struct Case {
    const char* no_color;  // nullptr: unset
    std::optional<bool> console_color;
    bool coloured;
  };
  const std::vector<Case> cases = {
      {nullptr, std::nullopt, true}, {"1", std::nullopt, false}, {"", std::nullopt, true},
      {"1", true, true},             {nullptr, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "NO_COLOR=" << (c.no_color ? c.no_color : "(unset)")
                                      << " console_color=" << (c.console_color ? *c.console_color ? "true" : "false" : "unset"));
    if (c.no_color) {
      ::setenv("NO_COLOR", c.no_color, 1);
    } else {
      ::unsetenv("NO_COLOR");
    }
    LogConfig config = file_config();
    config.console = true;
    config.console_color = c.console_color;
    fs::remove_all(dir_ / "logs");
    StdoutCapture capture(dir_ / "stdout");
    ASSERT_TRUE(init_logging(config).has_value());
    logger("color::test")->warn("hello");
    const std::string console = capture.finish();

    EXPECT_EQ(console, c.coloured ? "2025-01-31T12:00:00.000000Z  \x1b[1;33m WARN\x1b[0m color::test: hello\n"
                                  : "2025-01-31T12:00:00.000000Z   WARN color::test: hello\n");
    // The file never carries colour codes.
    EXPECT_THAT(read_lines(dir_ / "logs" / "glimmerbox.2025-01-31.log"),
                ::testing::ElementsAre("2025-01-31T12:00:00.000000Z   WARN color::test: hello"));
  }
}

TEST_F(LogTest, RecordsFromManyThreadsNeverMixWithinALine) {
  ASSERT_TRUE(init_logging(file_config()).has_value());
  constexpr int kThreads = 8;
  constexpr int kRecords = 400;
  const auto body = [](int thread) { return std::string(300, static_cast<char>('a' + thread)); };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &body] {
      const auto log = logger("threads::t" + std::to_string(t));
      for (int i = 0; i < kRecords; ++i) log->info("{} {}", i, body(t));
    });
  }
  for (std::thread& thread : threads) thread.join();

  const std::vector<std::string> lines = read_lines(dir_ / "logs" / "glimmerbox.2025-01-31.log");
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kRecords));
  std::vector<int> next(kThreads, 0);
  const std::string prefix = "2025-01-31T12:00:00.000000Z   INFO threads::t";
  for (const std::string& line : lines) {
    ASSERT_TRUE(line.starts_with(prefix)) << line;
    const int t = line[prefix.size()] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    // Each thread's records are whole and in the order it wrote them.
    EXPECT_EQ(line, prefix + std::to_string(t) + ": " + std::to_string(next[t]) + " " + body(t));
    ++next[t];
  }
}

}  // namespace
}  // namespace glimmerbox::base

namespace glimmerbox::base {
namespace {

// A flood fills the day's file up to its cap, then the file ends with one notice and takes no
// more until the next day; the console still gets every record.
TEST_F(LogTest, TheDailyFileStopsAtItsSizeCapWithANotice) {
  const fs::path logs = dir_ / "logs";
  LogConfig config = file_config();
  config.max_file_bytes = 4096;
  ASSERT_TRUE(init_logging(config).has_value());
  const auto log = logger("cap::test");
  for (int i = 0; i < 1000; ++i) log->warn("refused request number {}", i);
  const fs::path today = logs / "glimmerbox.2025-01-31.log";
  EXPECT_LE(fs::file_size(today), 4096u);
  const std::vector<std::string> lines = read_lines(today);
  ASSERT_GT(lines.size(), 10u);
  EXPECT_EQ(lines.front(), "2025-01-31T12:00:00.000000Z   WARN cap::test: refused request number 0");
  EXPECT_EQ(lines.back(), "2025-01-31T12:00:00.000000Z   WARN glimmerbox_base::log: this log file reached its cap of "
                          "4096 bytes; the rest of the day's records are left out of it");

  // A restart the same day keeps to the cap; the next day's file starts empty.
  ASSERT_TRUE(init_logging(config).has_value());
  log->warn("after the restart");
  EXPECT_EQ(read_lines(today).size(), lines.size());
  set_now(log_time(2025y / February / 1, 1h));
  log->warn("next day");
  EXPECT_THAT(read_lines(logs / "glimmerbox.2025-02-01.log"),
              ::testing::ElementsAre("2025-02-01T01:00:00.000000Z   WARN cap::test: next day"));
}

}  // namespace
}  // namespace glimmerbox::base
