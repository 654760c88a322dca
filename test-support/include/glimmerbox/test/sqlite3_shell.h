#pragma once
// The stock sqlite3 shell as an outside judge of database files the program wrote. A test that
// uses it states GLIMMERBOX_REQUIRE_TOOL("sqlite3") first.

#include <chrono>
#include <filesystem>
#include <string>

#include "glimmerbox/base/process.h"

namespace glimmerbox::test {

// Runs `sqlite3 -batch <database>` with `script` on its standard input, up to `limit`. A
// failure to run it is a test failure, and the output is then empty.
base::ProcessOutput run_sqlite3_script(const std::filesystem::path& database, const std::string& script,
                                       std::chrono::seconds limit = std::chrono::seconds(120));

}  // namespace glimmerbox::test
