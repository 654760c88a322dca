#pragma once
// Fixtures made by ffmpeg for end-to-end tests: `args` after "-v error -y", failing the test
// with ffmpeg's words when it fails. Callers check for the tool first (GLIMMERBOX_REQUIRE_TOOL).
//
//   make_with_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120", "-frames:v", "1", jpg.string()});

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "glimmerbox/base/process.h"

namespace glimmerbox::test {

inline void make_with_ffmpeg(const std::vector<std::string>& args) {
  base::ProcessOptions options;
  options.program = "ffmpeg";
  options.args = {"-v", "error", "-y"};
  options.args.insert(options.args.end(), args.begin(), args.end());
  auto out = base::run_process(options, std::chrono::seconds(60));
  ASSERT_TRUE(out && out->status.success()) << (out ? out->err : out.error().message);
}

}  // namespace glimmerbox::test
