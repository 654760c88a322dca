#include "glimmerbox/core/pipes/pipe_folders.h"

#include "glimmerbox/core/pipes/schedule.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "glimmerbox/test/temp_dir.h"
#include "node_oracle.h"

namespace glimmerbox::core::pipes {
namespace {

namespace fs = std::filesystem;
using glimmerbox::test::read_file;
using glimmerbox::test::TempDir;

void write(const fs::path& file, std::string_view text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// A pipe.md that cannot be read leaves its pipe listed, switched off, with the reason, so the
// user sees it and can mend it, and the scan goes on with the next folder.
TEST(ScanPipeFolders, LoadsValidPipesUnderTheirFolderNamesAndListsTheBrokenWithWhy) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "pipes";
  write(dir / "abc" / "pipe.md", "---\nname: xyz\nschedule: daily\n---\n\nPrompt.\n");
  write(dir / "no-md" / "readme.txt", "x");
  write(dir / "plain-file.md", "---\nschedule: daily\n---\n");
  write(dir / "broken" / "pipe.md", "no front matter");
  write(dir / "latin1" / "pipe.md", "---\nschedule: daily\n---\ncaf\xe9\n");
  write(dir / "loop" / "pipe.md", "---\nenabled: true\na: &a [*a]\n---\nhi\n");

  const PipeFolderScan scan = scan_pipe_folders(dir, ScanFailureLevel::kWarn);
  EXPECT_TRUE(scan.listed);
  EXPECT_EQ(scan.seen, (std::set<std::string>{"abc", "broken", "latin1", "loop"}));
  ASSERT_EQ(scan.pipes.size(), 4u);
  const LoadedPipe& abc = scan.pipes.at("abc");
  EXPECT_EQ(abc.config.name, "abc");
  EXPECT_EQ(abc.config.schedule, "daily");
  EXPECT_EQ(abc.prompt_body, "Prompt.");
  EXPECT_EQ(abc.raw_content, read_file(dir / "abc" / "pipe.md"));
  EXPECT_FALSE(abc.load_error);
  struct Broken {
    std::string name;
    std::string error;
    std::string raw;
  };
  const Broken broken[] = {
      {"broken", "pipe.md cannot be read: pipe.md must start with --- (YAML front-matter)", "no front matter"},
      {"latin1", "pipe.md cannot be read: stream did not contain valid UTF-8", ""},
      {"loop",
       "pipe.md cannot be read: front matter holds an alias inside the very node it names, which would repeat for "
       "ever at line 3 column 8",
       read_file(dir / "loop" / "pipe.md")},
  };
  for (const Broken& b : broken) {
    const LoadedPipe& pipe = scan.pipes.at(b.name);
    EXPECT_EQ(pipe.load_error, b.error) << b.name;
    EXPECT_EQ(pipe.config.name, b.name);
    EXPECT_FALSE(pipe.config.enabled) << b.name;
    EXPECT_EQ(pipe.raw_content, b.raw) << b.name;
  }

  const PipeFolderScan missing = scan_pipe_folders(tmp.path() / "none", ScanFailureLevel::kDebug);
  EXPECT_FALSE(missing.listed);
  EXPECT_TRUE(missing.pipes.empty());
}

TEST(UnloadRemovedPipes, KeepsSeenAndRunningPipes) {
  std::map<std::string, LoadedPipe> pipes = {{"seen", {}}, {"gone", {}}, {"gone-but-running", {}}};
  unload_removed_pipes(pipes, {"seen"}, [](const std::string& name) { return name == "gone-but-running"; });
  std::vector<std::string> left;
  for (const auto& [name, pipe] : pipes) left.push_back(name);
  EXPECT_EQ(left, (std::vector<std::string>{"gone-but-running", "seen"}));
}

TEST(InstallNames, FromUrlsAndFiles) {
  struct Case {
    std::string source;
    std::string name;
    bool valid;
  };
  const std::vector<Case> from_urls = {
      {"https://example.invalid/pipes/digest.md", "digest", true},
      {"http://127.0.0.1:8000/weekly", "weekly", true},
      {"https://example.invalid/pipes/", "unnamed-pipe", true},
      {"https://example.invalid/..\\..\\evil.md", "..\\..\\evil", false},
      {"https://example.invalid/.md", "", false},
      {"https://example.invalid/..", "..", false},
  };
  for (const Case& c : from_urls) {
    EXPECT_EQ(pipe_name_from_url(c.source), c.name) << c.source;
    EXPECT_EQ(is_valid_pipe_name(pipe_name_from_url(c.source)), c.valid) << c.source;
  }
  EXPECT_EQ(pipe_name_from_file("/x/report.md"), "report");
  EXPECT_EQ(pipe_name_from_file("/x/weekly/pipe.md"), "weekly");
}

TEST(InstallBuiltinPipes, WritesOnlyWhatIsMissing) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "pipes";
  const auto& builtins = builtin_pipes();
  ASSERT_EQ(builtins.size(), 11u);
  write(dir / std::string(builtins[0].name) / "pipe.md", "edited by the user");
  fs::create_directories(dir / std::string(builtins[1].name));  // a folder without its pipe.md

  ASSERT_TRUE(install_builtin_pipes(dir).has_value());
  EXPECT_EQ(read_file(dir / std::string(builtins[0].name) / "pipe.md"), "edited by the user");
  for (std::size_t i = 1; i < builtins.size(); ++i) {
    EXPECT_EQ(read_file(dir / std::string(builtins[i].name) / "pipe.md"), builtins[i].text) << builtins[i].name;
  }

  // A failure stops the step: what came before is written, the rest waits for the next start.
  TempDir other;
  const fs::path dir2 = other.path() / "pipes";
  write(dir2 / std::string(builtins[2].name), "a file where the folder should be");
  const auto r = install_builtin_pipes(dir2);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(fs::exists(dir2 / std::string(builtins[1].name) / "pipe.md"));
  EXPECT_FALSE(fs::exists(dir2 / std::string(builtins[3].name)));
}

TEST(BuiltinPipes, ReadAsIntended) {
  for (const BuiltinPipe& pipe : builtin_pipes()) {
    SCOPED_TRACE(pipe.name);
    const auto def = parse_frontmatter(pipe.text);
    ASSERT_TRUE(def.has_value()) << def.error().message;
    EXPECT_FALSE(def->body.empty());
    const bool scheduled = pipe.name == "obsidian-sync" || pipe.name == "idea-tracker";
    EXPECT_EQ(def->config.enabled, !scheduled);
    if (scheduled) {
      EXPECT_TRUE(std::holds_alternative<IntervalSchedule>(parse_schedule(def->config.schedule)));
      continue;
    }
    EXPECT_EQ(def->config.schedule, "manual");
    EXPECT_EQ(def->config.config.at("template"), true);
    for (const char* key : {"title", "description", "icon"}) EXPECT_TRUE(def->config.config.at(key).is_string()) << key;
    EXPECT_TRUE(def->config.config.at("featured").is_boolean());
  }
  const auto obsidian = parse_frontmatter(builtin_pipes()[0].text);
  EXPECT_EQ(obsidian->config.connections, std::vector<std::string>{"obsidian"});
}

// The built-ins' front matter means the same to an independent YAML 1.2 reader.
TEST(BuiltinPipes, IndependentYamlReaderAgrees) {
  GLIMMERBOX_REQUIRE_NPM_ORACLE("yaml");
  nlohmann::json inputs = nlohmann::json::array();
  std::vector<nlohmann::json> expected;
  for (const BuiltinPipe& pipe : builtin_pipes()) {
    const std::string_view text = pipe.text;
    inputs.push_back(std::string(text.substr(4, text.find("\n---", 3) - 3)));
    expected.push_back(nlohmann::json::parse(pipe_config_to_json(parse_frontmatter(text)->config).dump()));
  }
  const auto out = test::run_node_oracle("yaml_oracle.js", inputs.dump());
  ASSERT_TRUE(out.has_value()) << out.error().message;
  const nlohmann::json answers = nlohmann::json::parse(*out);
  ASSERT_EQ(answers.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(answers[i].value("value", nlohmann::json()), expected[i]) << builtin_pipes()[i].name << ": " << answers[i].dump();
  }
}

}  // namespace
}  // namespace glimmerbox::core::pipes
