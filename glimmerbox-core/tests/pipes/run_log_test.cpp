#include "glimmerbox/core/pipes/run_log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "glimmerbox/test/temp_dir.h"
#include "glimmerbox/test/timestamps.h"

namespace glimmerbox::core::pipes {
namespace {

namespace fs = std::filesystem;
using glimmerbox::test::read_file;
using glimmerbox::test::TempDir;

using glimmerbox::test::at;

TEST(RunLog, TimeForm) {
  EXPECT_EQ(format_run_log_time(at("2026-01-31T12:00:00Z")), "2026-01-31T12:00:00Z");
  EXPECT_EQ(format_run_log_time(at("2026-01-31T12:00:00.5Z")), "2026-01-31T12:00:00.500Z");
  EXPECT_EQ(format_run_log_time(at("2026-01-31T12:00:00.000000001Z")), "2026-01-31T12:00:00.000000001Z");
}

TEST(RunLog, FilesNeverOverwriteOneAnother) {
  TempDir tmp;
  PipeRunLog log{"digest", at("2026-01-31T12:00:00.25Z"), at("2026-01-31T12:01:00Z"), true, "out \"q\"", ""};
  const auto first = write_run_log(tmp.path(), log);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_EQ(*first, tmp.path() / "digest" / "logs" / "20260131_120000.json");
  EXPECT_EQ(read_file(*first),
            "{\n  \"pipe_name\": \"digest\",\n  \"started_at\": \"2026-01-31T12:00:00.250Z\",\n"
            "  \"finished_at\": \"2026-01-31T12:01:00Z\",\n  \"success\": true,\n  \"stdout\": \"out \\\"q\\\"\",\n"
            "  \"stderr\": \"\"\n}");

  log.started_at = at("2026-01-31T12:00:00.75Z");  // the same second
  log.success = false;
  const auto second = write_run_log(tmp.path(), log);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, tmp.path() / "digest" / "logs" / "20260131_120000_2.json");
  EXPECT_NE(read_file(*first).find("\"success\": true"), std::string::npos);
  EXPECT_NE(read_file(*second).find("\"success\": false"), std::string::npos);
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path() / "digest" / "logs"), fs::directory_iterator()), 2);

  fs::create_directories(tmp.path() / "blocked");
  { std::ofstream(tmp.path() / "blocked" / "logs") << "a file where the folder should be"; }
  log.pipe_name = "blocked";
  EXPECT_FALSE(write_run_log(tmp.path(), log).has_value());
}

}  // namespace
}  // namespace glimmerbox::core::pipes
