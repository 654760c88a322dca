#include "glimmerbox/core/ffmpeg.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "glimmerbox/test/temp_dir.h"

namespace glimmerbox::core {
namespace {

namespace fs = std::filesystem;

using test::TempDir;

fs::path write_script(const fs::path& folder, bool executable) {
  fs::create_directories(folder);
  const fs::path file = folder / "ffmpeg";
  std::ofstream(file) << "#!/bin/sh\nexit 0\n";
  fs::permissions(file, executable ? fs::perms(0755) : fs::perms(0644));
  return file;
}

TEST(DiscoverFfmpeg, SearchOrder) {
  TempDir tmp;
  const fs::path not_executable = tmp.path() / "noexec";
  const fs::path folder_named_ffmpeg = tmp.path() / "dir";
  const fs::path first = tmp.path() / "first";
  const fs::path second = tmp.path() / "second";
  const fs::path empty = tmp.path() / "empty";
  write_script(not_executable, false);
  fs::create_directories(folder_named_ffmpeg / "ffmpeg");
  fs::create_directories(empty);
  const fs::path first_ffmpeg = write_script(first, true);
  const fs::path second_ffmpeg = write_script(second, true);
  const fs::path installed = write_script(tmp.path() / "installed", true);
  const fs::path missing = tmp.path() / "missing" / "ffmpeg";

  struct Case {
    std::string name;
    std::optional<std::string> path_env;
    fs::path installed;
    std::optional<fs::path> expected;
  };
  const std::vector<Case> cases = {
      {"first executable on PATH wins", first.string() + ":" + second.string(), installed, first_ffmpeg},
      {"non-executable file skipped", not_executable.string() + ":" + second.string(), installed, second_ffmpeg},
      {"folder named ffmpeg skipped", folder_named_ffmpeg.string() + ":" + second.string(), installed,
       second_ffmpeg},
      {"PATH before installed location", empty.string() + ":" + first.string(), installed, first_ffmpeg},
      {"installed location when PATH has none", empty.string(), installed, installed},
      {"unset PATH falls back to installed", std::nullopt, installed, installed},
      {"nothing anywhere", empty.string(), missing, std::nullopt},
      {"non-executable installed file skipped", empty.string(), not_executable / "ffmpeg", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(discover_ffmpeg(FfmpegSearchPlaces{c.path_env, c.installed}), c.expected) << c.name;
  }
}

// Empty and relative PATH entries would make the working folder a search place; a binary
// planted there must not be picked up.
TEST(DiscoverFfmpeg, WorkingFolderIsNeverSearched) {
  TempDir tmp;
  write_script(tmp.path(), true);
  const fs::path previous = fs::current_path();
  fs::current_path(tmp.path());
  const auto found = discover_ffmpeg(FfmpegSearchPlaces{std::string(":.:bin::"), tmp.path() / "none"});
  fs::current_path(previous);
  EXPECT_EQ(found, std::nullopt);
}

// find_ffmpeg_path discovers once: after the first answer, removing the file changes nothing.
TEST(FindFfmpegPath, CachedForTheProcess) {
  TempDir tmp;
  const fs::path script = write_script(tmp.path() / "bin", true);
  // PATH is put back afterwards: later tests in this process look programs up on it.
  const char* saved = ::getenv("PATH");
  const std::optional<std::string> saved_path = saved ? std::optional<std::string>(saved) : std::nullopt;
  ASSERT_EQ(::setenv("PATH", (tmp.path() / "bin").c_str(), 1), 0);
  const auto first = find_ffmpeg_path();
  if (saved_path) {
    ::setenv("PATH", saved_path->c_str(), 1);
  } else {
    ::unsetenv("PATH");
  }
  ASSERT_EQ(first, script);
  fs::remove(script);
  EXPECT_EQ(find_ffmpeg_path(), first);
}

}  // namespace
}  // namespace glimmerbox::core
