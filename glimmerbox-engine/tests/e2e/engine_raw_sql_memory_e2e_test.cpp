// Raw SQL cannot take the engine's memory: four statements at once (as many as the raw SQL
// connections), each of a kind that takes memory inside single steps of SQLite, fail fast (with
// little work) or run to their time limit while the engine's peak resident memory stays under
// 300 MB; and twelve callers asking for 64 MB answers at once, half of them not reading at
// first, keep the engine within 200 MB of its memory at rest, each getting its whole answer or
// a 503, as do eight callers asking for rows of 16 MB. The engine runs as its own process, so its
// peak (VmHWM) holds nothing of the test's own.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "glimmerbox/base/process.h"
#include "glimmerbox/test/require_tool.h"
#include "glimmerbox/test/temp_dir.h"
#include "glimmerbox/base/json.h"
#include "support/harness.h"

namespace {

using glimmerbox::test::EngineHarness;
using glimmerbox::test::http_request;
using glimmerbox::test::HttpReply;

// A memory line of process `pid`'s status ("VmHWM:", the peak since start or the last reset;
// "VmRSS:", now), in KiB; -1 when it cannot be read.
long status_kib(int pid, std::string_view key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(key)) return std::stol(line.substr(key.size()));
  }
  return -1;
}
long peak_rss_mib(int pid) { return status_kib(pid, "VmHWM:") / 1024; }

// The processor time process `pid` has used (user and system), from /proc/<pid>/stat.
std::chrono::milliseconds cpu_time(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The fields after the command, whose name may hold spaces and parentheses: state is the 3rd,
  // utime and stime the 14th and 15th.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long long utime = 0;
  long long stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  return std::chrono::milliseconds((utime + stime) * 1000 / ::sysconf(_SC_CLK_TCK));
}
double in_mb(long kib) { return static_cast<double>(kib) * 1024 / 1e6; }

struct RawReply {
  unsigned status = 0;
  std::string head;
  std::string body;
};

// POST /raw_sql on its own connection; reads nothing for `idle` once the request is sent, then
// the whole answer (Content-Length framed), with a 60 s limit on every read.
RawReply post_raw_sql(unsigned short port, const std::string& json, std::chrono::milliseconds idle) {
  RawReply reply;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return reply;
  timeval limit{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return reply;
  }
  const std::string request = "POST /raw_sql HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                              std::to_string(json.size()) + "\r\n\r\n" + json;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return reply;
  }
  std::this_thread::sleep_for(idle);
  std::string data;
  std::vector<char> buffer(1 << 20);
  std::size_t expected = std::string::npos;
  for (;;) {
    const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (got <= 0) break;
    data.append(buffer.data(), static_cast<std::size_t>(got));
    if (expected == std::string::npos) {
      const auto end = data.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      reply.head = data.substr(0, end);
      const auto length = reply.head.find("Content-Length: ");
      expected = end + 4 + (length == std::string::npos ? 0 : std::stoull(reply.head.substr(length + 16)));
    }
    if (data.size() >= expected) break;
  }
  ::close(fd);
  if (reply.head.size() > 12) reply.status = static_cast<unsigned>(std::stoul(reply.head.substr(9, 3)));
  if (expected != std::string::npos && data.size() >= expected) reply.body = data.substr(reply.head.size() + 4);
  return reply;
}

// The budget counts what SQLite holds for the statements as well as the answers: 4, 8, 12 and
// 16 callers at once, asking for 48 MB or 64 MB answers, every other one leaving its answer
// unread for two seconds, each get the whole answer or a 503, and the engine stays within
// 200 MB of its memory at rest.
TEST(RawSqlMemoryE2e, LargeAnswersAtOnceStayWithin200MbOverIdle) {
  GLIMMERBOX_REQUIRE_TOOL("sqlite3");
  struct Case {
    int callers;
    int row_chars;  // 10,000 rows of this many characters: 48.2 MB at 4,800, 64.2 MB at 6,400
    bool stored;    // the rows are read from a table of the database (pages, not values made)
    int aggregators = 0;  // callers beside them whose aggregate grows SQLite's memory to its limit
  };
  for (const Case c : {Case{4, 4800, true}, Case{8, 4800, true}, Case{16, 4800, true}, Case{12, 6400, false},
                       Case{8, 4800, false, 4}}) {
    SCOPED_TRACE(std::to_string(c.callers) + " callers of " + std::to_string(c.row_chars) + "-character rows" +
                 (c.stored ? " of a table" : ""));
    glimmerbox::test::TempDir dir("gb-raw-sql-answers");
    EngineHarness harness(dir.path(), {"--disable-vision", "--disable-audio"});
    const int pid = harness.child().pid();
    const std::string rows = "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 10000) "
                             "SELECT i, printf('%." + std::to_string(c.row_chars) + "c', 'x') AS pad FROM c";
    if (c.stored) {
      glimmerbox::base::ProcessOptions create;
      create.program = "sqlite3";
      create.args = {(dir.path() / "db.sqlite").string(), "CREATE TABLE probe_rows AS " + rows};
      auto created = glimmerbox::base::run_process(create, std::chrono::seconds(60));
      ASSERT_TRUE(created && created->status.success());
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double idle = in_mb(status_kib(pid, "VmRSS:"));
    std::ofstream(std::string("/proc/") + std::to_string(pid) + "/clear_refs") << "5";  // resets VmHWM

    nlohmann::ordered_json body = {{"query", c.stored ? "SELECT i, pad FROM probe_rows LIMIT 10000" : rows}};
    const std::string text = glimmerbox::base::dump_json(body);
    std::vector<RawReply> replies(c.callers);
    std::vector<std::thread> callers;
    for (int i = 0; i < c.callers; ++i) {
      const auto idle_for = std::chrono::milliseconds(i % 2 == 1 ? 2000 : 0);
      callers.emplace_back([&, i, idle_for] { replies[i] = post_raw_sql(harness.port(), text, idle_for); });
    }
    const std::string aggregate = glimmerbox::base::dump_json(nlohmann::ordered_json{
        {"query", "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 300) "
                  "SELECT length(json_group_array(printf('%.*c', 3000000, 'x'))) FROM c"}});
    std::vector<RawReply> aggregated(c.aggregators);
    for (int i = 0; i < c.aggregators; ++i) {
      callers.emplace_back([&, i] { aggregated[i] = post_raw_sql(harness.port(), aggregate, std::chrono::milliseconds(0)); });
    }
    for (auto& caller : callers) caller.join();
    harness.drain();
    const double peak = in_mb(status_kib(pid, "VmHWM:"));
    for (const RawReply& reply : aggregated) {
      // Over the statements' memory limit (400), or no connection free in time (503).
      EXPECT_TRUE(reply.status == 400 || reply.status == 503) << reply.head << "\n" << reply.body.substr(0, 200);
    }

    int answered = 0;
    for (const RawReply& reply : replies) {
      if (reply.status == 200) {
        ++answered;
        EXPECT_GT(reply.body.size(), 10'000u * static_cast<std::size_t>(c.row_chars));
        EXPECT_EQ(reply.body.substr(0, 9), R"([{"i":1,")");
        EXPECT_EQ(reply.body.back(), ']');
      } else {
        // No room in the answers' budget (503), or beside the aggregates, SQLite's memory for
        // the statements (shared by the calls running at once) ran out (400).
        EXPECT_TRUE(reply.status == 503 || (c.aggregators > 0 && reply.status == 400)) << reply.head;
        EXPECT_NE(reply.body.find("raw SQL "), std::string::npos) << reply.body;
      }
    }
    std::printf("engine resident memory: %.0f MB at rest, peak %.0f MB (%.0f over) with %d callers asking for "
                "%.0f MB answers%s and %d aggregating; %d answered, %d refused with 503\n",
                idle, peak, peak - idle, c.callers, 10'000.0 * c.row_chars / 1e6, c.stored ? " of a table" : "",
                c.aggregators, answered, c.callers - answered);
    EXPECT_GE(answered, std::min(c.callers, 2));
    EXPECT_LT(peak - idle, 200.0);
  }
}

// Large rows count too: what SQLite holds for the row being read (an 8 MB blob and its 16 MB
// hex text) is charged to the statements' share before the row is copied into the answer, so 8
// callers at once asking for 4 such rows each (64 MB answers) keep the engine within 200 MB of
// its memory at rest, each getting its whole answer or a 503.
TEST(RawSqlMemoryE2e, LargeRowsAtOnceStayWithin200MbOverIdle) {
  glimmerbox::test::TempDir dir("gb-raw-sql-large-rows");
  EngineHarness harness(dir.path(), {"--disable-vision", "--disable-audio"});
  const int pid = harness.child().pid();
  const std::string text = glimmerbox::base::dump_json(nlohmann::ordered_json{
      {"query", "select hex(zeroblob(8000000)) as a from (select 1 union all select 2 union all select 3 union all "
                "select 4) limit 4"}});
  // One caller alone is answered whole.
  const RawReply alone = post_raw_sql(harness.port(), text, std::chrono::milliseconds(0));
  ASSERT_EQ(alone.status, 200u) << alone.head << "\n" << alone.body.substr(0, 300);
  EXPECT_GT(alone.body.size(), 64'000'000u);
  harness.drain();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double idle = in_mb(status_kib(pid, "VmRSS:"));
  std::ofstream(std::string("/proc/") + std::to_string(pid) + "/clear_refs") << "5";  // resets VmHWM

  std::vector<RawReply> replies(8);
  std::vector<std::thread> callers;
  for (std::size_t i = 0; i < replies.size(); ++i) {
    const auto idle_for = std::chrono::milliseconds(i % 2 == 1 ? 2000 : 0);
    callers.emplace_back([&, i, idle_for] { replies[i] = post_raw_sql(harness.port(), text, idle_for); });
  }
  for (auto& caller : callers) caller.join();
  harness.drain();
  const double peak = in_mb(status_kib(pid, "VmHWM:"));
  int answered = 0;
  for (const RawReply& reply : replies) {
    if (reply.status == 200) {
      ++answered;
      EXPECT_GT(reply.body.size(), 64'000'000u);
      EXPECT_EQ(reply.body.substr(0, 12), R"([{"a":"00000)");
      EXPECT_EQ(reply.body.substr(reply.body.size() - 3), "\"}]");
    } else {
      EXPECT_EQ(reply.status, 503u) << reply.head << "\n" << reply.body.substr(0, 300);
      EXPECT_NE(reply.body.find("raw SQL "), std::string::npos) << reply.body;
    }
  }
  std::printf("engine resident memory: %.0f MB at rest, peak %.0f MB (%.0f over) with 8 callers asking for 4 rows of "
              "16 MB each; %d answered, %d refused with 503\n",
              idle, peak, peak - idle, answered, 8 - answered);
  EXPECT_GE(answered, 2);
  EXPECT_LT(peak - idle, 200.0);
}

TEST(RawSqlMemoryE2e, FourProbesAtOnceFailFastAndKeepThePeakUnder300Mb) {
  glimmerbox::test::TempDir dir("gb-raw-sql-memory");
  EngineHarness harness(dir.path(), {"--disable-vision"});
  const long at_start = peak_rss_mib(harness.child().pid());
  // Failing fast is told by the work the engine did for the four calls, its processor time,
  // which a loaded machine leaves as it is while it stretches the wall-clock time. The sort runs
  // to the statement's time limit (10 s), so its calls are bounded by the clock.
  struct Probe {
    std::string sql;
    std::vector<unsigned> statuses;  // any of these
    std::optional<std::chrono::milliseconds> cpu_within;
    std::optional<std::chrono::seconds> within;
  };
  const std::string rows = "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < ";
  const Probe probes[] = {
      {"SELECT length(hex(zeroblob(400000000))) LIMIT 1", {400}, std::chrono::milliseconds(1000), {}},
      {"SELECT printf('%.*c', 900000000, 'x') LIMIT 1", {400}, std::chrono::milliseconds(1000), {}},
      // Four aggregates share SQLite's memory for the statements: the one that reaches the limit
      // of one call is refused with 400, the others, finding the share used up, with 503.
      {rows + "300) SELECT length(json_group_array(printf('%.*c', 3000000, 'x'))) FROM c", {400, 503},
       std::chrono::milliseconds(5000), {}},
      // A sort larger than memory should be: it spills to temporary files.
      {rows + "200000) SELECT count(*) AS n FROM (SELECT randomblob(1000) AS b FROM c ORDER BY b)", {200, 408}, {},
       std::chrono::seconds(15)},
  };
  for (const Probe& probe : probes) {
    SCOPED_TRACE(probe.sql);
    nlohmann::ordered_json body = {{"query", probe.sql}};
    const std::string text = glimmerbox::base::dump_json(body);
    std::vector<HttpReply> replies(4);
    std::vector<std::chrono::steady_clock::duration> took(4);
    std::vector<std::thread> callers;
    const auto cpu_before = cpu_time(harness.child().pid());
    for (std::size_t i = 0; i < replies.size(); ++i) {
      callers.emplace_back([&, i] {
        const auto start = std::chrono::steady_clock::now();
        replies[i] = http_request(harness.port(), "POST", "/raw_sql", text, {{"Content-Type", "application/json"}});
        took[i] = std::chrono::steady_clock::now() - start;
      });
    }
    for (auto& caller : callers) caller.join();
    const auto cpu = cpu_time(harness.child().pid()) - cpu_before;
    harness.drain();
    std::printf("%zu calls took the engine %lld ms of processor time, the slowest %lld ms: %s\n", replies.size(),
                static_cast<long long>(cpu.count()),
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(*std::max_element(took.begin(), took.end()))
                        .count()),
                probe.sql.substr(0, 60).c_str());
    if (probe.cpu_within) {
      EXPECT_LT(cpu, *probe.cpu_within);
    }
    for (std::size_t i = 0; i < replies.size(); ++i) {
      const bool expected =
          std::find(probe.statuses.begin(), probe.statuses.end(), replies[i].status) != probe.statuses.end();
      EXPECT_TRUE(expected) << "status " << replies[i].status << ": " << replies[i].body.substr(0, 200);
      if (probe.within) {
        EXPECT_LT(took[i], *probe.within);
      }
    }
  }
  const long peak = peak_rss_mib(harness.child().pid());
  std::printf("engine peak resident memory: %ld MiB once started, %ld MiB after four concurrent raw SQL probes of "
              "each kind\n",
              at_start, peak);
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, 300);
}

}  // namespace
