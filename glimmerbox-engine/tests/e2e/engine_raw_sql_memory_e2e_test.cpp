// Raw SQL cannot take the engine's memory: four statements at once (as many as the raw SQL
// connections), each of a kind that takes memory inside single steps of SQLite, fail fast or
// run to their time limit while the engine's peak resident memory stays under 300 MB. The
// engine runs as its own process, so its peak (VmHWM) holds nothing of the test's own.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "glimmerbox/test/temp_dir.h"
#include "glimmerbox/base/json.h"
#include "support/harness.h"

namespace {

using glimmerbox::test::EngineHarness;
using glimmerbox::test::http_request;
using glimmerbox::test::HttpReply;

// The peak resident memory of process `pid`, in MiB.
long peak_rss_mib(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6)) / 1024;
  }
  return -1;
}

TEST(RawSqlMemoryE2e, FourProbesAtOnceFailFastAndKeepThePeakUnder300Mb) {
  glimmerbox::test::TempDir dir("gb-raw-sql-memory");
  EngineHarness harness(dir.path(), {"--disable-vision"});
  const long at_start = peak_rss_mib(harness.child().pid());
  struct Probe {
    std::string sql;
    std::vector<unsigned> statuses;  // any of these
    std::chrono::seconds within;
  };
  const std::string rows = "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < ";
  const Probe probes[] = {
      {"SELECT length(hex(zeroblob(400000000))) LIMIT 1", {400}, std::chrono::seconds(3)},
      {"SELECT printf('%.*c', 900000000, 'x') LIMIT 1", {400}, std::chrono::seconds(3)},
      {rows + "300) SELECT length(json_group_array(printf('%.*c', 3000000, 'x'))) FROM c", {400},
       std::chrono::seconds(5)},
      // A sort larger than memory should be: it spills to temporary files.
      {rows + "200000) SELECT count(*) AS n FROM (SELECT randomblob(1000) AS b FROM c ORDER BY b)", {200, 408},
       std::chrono::seconds(15)},
  };
  for (const Probe& probe : probes) {
    SCOPED_TRACE(probe.sql);
    nlohmann::ordered_json body = {{"query", probe.sql}};
    const std::string text = glimmerbox::base::dump_json(body);
    std::vector<HttpReply> replies(4);
    std::vector<std::chrono::steady_clock::duration> took(4);
    std::vector<std::thread> callers;
    for (std::size_t i = 0; i < replies.size(); ++i) {
      callers.emplace_back([&, i] {
        const auto start = std::chrono::steady_clock::now();
        replies[i] = http_request(harness.port(), "POST", "/raw_sql", text, {{"Content-Type", "application/json"}});
        took[i] = std::chrono::steady_clock::now() - start;
      });
    }
    for (auto& caller : callers) caller.join();
    harness.drain();
    for (std::size_t i = 0; i < replies.size(); ++i) {
      const bool expected =
          std::find(probe.statuses.begin(), probe.statuses.end(), replies[i].status) != probe.statuses.end();
      EXPECT_TRUE(expected) << "status " << replies[i].status << ": " << replies[i].body.substr(0, 200);
      EXPECT_LT(took[i], probe.within);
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
