#pragma once
// Tests that need an outside program (Xvfb, dbus-daemon, tesseract, pulseaudio, the sqlite3
// shell, ffmpeg, chromium, ...) state it first:
//
//   TEST(X11Source, ListsMonitors) {
//     GLIMMERBOX_REQUIRE_TOOL("Xvfb", "xrandr");
//     ...
//   }
//
// When a program is not on PATH the test skips with a message naming it, except under CI
// (CI set to anything but empty or "false", as the build reads it), where the same message
// fails the test: a CI run must not pass by running nothing. Once every program is there, a
// failure to start one is the test's own failure, never a skip.

#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace glimmerbox::test {

// Whether this process runs under CI, read from the environment each time.
[[nodiscard]] bool running_under_ci();

// The executable `program` would run as: itself when it names a path (holds a '/'), else the
// first executable regular file of that name in a PATH folder. nullopt when there is none.
[[nodiscard]] std::optional<std::filesystem::path> find_tool(std::string_view program);

// What a test does about the programs it needs.
struct ToolCheck {
  enum class Verdict { kRun, kSkip, kFail };
  Verdict verdict = Verdict::kRun;
  std::string message;  // names each missing program; empty for kRun
};

// kRun when every program is found; otherwise kFail under CI and kSkip elsewhere.
[[nodiscard]] ToolCheck check_tools(std::initializer_list<std::string_view> programs);

}  // namespace glimmerbox::test

// Skips (or under CI fails) the current test, from its body or from a fixture's SetUp, when a
// program it needs is missing. A macro because GoogleTest's skip and failure return from the
// calling function and record the caller's file and line.
#define GLIMMERBOX_REQUIRE_TOOL(...)                                                         \
  do {                                                                                      \
    const ::glimmerbox::test::ToolCheck gb_tool_check_ = ::glimmerbox::test::check_tools({__VA_ARGS__}); \
    if (gb_tool_check_.verdict == ::glimmerbox::test::ToolCheck::Verdict::kFail) {          \
      GTEST_FAIL() << gb_tool_check_.message;                                               \
    }                                                                                       \
    if (gb_tool_check_.verdict == ::glimmerbox::test::ToolCheck::Verdict::kSkip) {          \
      GTEST_SKIP() << gb_tool_check_.message;                                               \
    }                                                                                       \
  } while (false)

// The same for a prerequisite that is not a program on PATH (an npm package in the dependency
// cache, a Python module): skips (or under CI fails) when `present` is false, the message
// naming `what` is missing.
#define GLIMMERBOX_REQUIRE_PRESENT(present, what)                                          \
  do {                                                                                      \
    if (!(present)) {                                                                       \
      if (::glimmerbox::test::running_under_ci()) GTEST_FAIL() << what << " is missing";    \
      GTEST_SKIP() << what << " is missing";                                                \
    }                                                                                       \
  } while (false)
