#include "glimmerbox/test/sqlite3_shell.h"

#include <gtest/gtest.h>

namespace glimmerbox::test {

base::ProcessOutput run_sqlite3_script(const std::filesystem::path& database, const std::string& script,
                                       std::chrono::seconds limit) {
  base::ProcessOptions options;
  options.program = "sqlite3";
  options.args = {"-batch", database.string()};
  auto output = base::run_process(options, limit, script);
  EXPECT_TRUE(output.has_value()) << output.error().message;
  return output ? *output : base::ProcessOutput{};
}

}  // namespace glimmerbox::test
