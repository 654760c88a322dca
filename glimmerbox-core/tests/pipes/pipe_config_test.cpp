#include "glimmerbox/core/pipes/pipe_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "glimmerbox/test/temp_dir.h"
#include "node_oracle.h"

namespace glimmerbox::core::pipes {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using glimmerbox::test::read_file;
using glimmerbox::test::TempDir;

std::string md(std::string_view front) { return "---\n" + std::string(front) + "---\nbody\n"; }

TEST(ParseFrontmatter, Delimiters) {
  struct Case {
    std::string text;
    std::string error;  // substring; empty when the text reads
    std::string body;
  };
  const std::vector<Case> cases = {
      {"\n \t\n---\nschedule: daily\n---\nhello\n", "", "hello"},
      {"\xEF\xBB\xBF---\nschedule: daily\n---\nx", "pipe.md must start with --- (YAML front-matter)", ""},
      {"schedule: daily\n", "pipe.md must start with --- (YAML front-matter)", ""},
      {"---", "could not find closing --- in front-matter", ""},
      {"---\r\nschedule: daily\r\n---\r\nhi\r\n", "", "hi"},
      {"---\rschedule: daily\r---\rhi", "could not find closing --- in front-matter", ""},
      {"---\n---\nbody", "EOF while parsing a value", ""},
      {"---\n# just a comment\n\n---\nbody", "EOF while parsing a value", ""},
      {"---\nschedule: daily\n--- notes follow\n", "", "notes follow"},
      {"---\nschedule: daily\n----\nx", "", "-\nx"},
      {"---\nschedule: daily\n...\nx: 1\n---\n", "more than one document is not supported", ""},
      // A top-level ',' once made the YAML reader report empty documents for ever.
      {"---\n,1\n---\n", "more than one document is not supported", ""},
      {"---\nschedule: daily\n...\n!x ,\n---\n", "more than one document is not supported", ""},
      {"---\n- a\n- b\n---\n", "invalid type: sequence, expected struct PipeConfig", ""},
      {"---\nschedule: [unclosed\n---\n", "at line", ""},
      {"---\nschedule: daily\n---\n\u00a0 body \u3000\n", "", "body"},
      {"---\nschedule: \"caf\xe9\"\n---\n", "pipe.md is not valid UTF-8", ""},
      {"---\nschedule: \"\\uD800\"\n---\n", "invalid unicode", ""},
      {std::string("---\nallow_r \0_sql: FALSE\n---\n", 29), "front matter holds text that is not valid UTF-8", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = parse_frontmatter(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_EQ(r->body, c.body);
      EXPECT_EQ(r->config.schedule, "daily");
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_NE(r.error().message.find(c.error), std::string::npos) << r.error().message;
    }
  }
}

TEST(ParseFrontmatter, DefaultsWhenKeysAreAbsent) {
  const auto r = parse_frontmatter(md("schedule: every 1h\n"));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  PipeConfig expected;
  expected.schedule = "every 1h";
  EXPECT_EQ(r->config, expected);
  EXPECT_EQ(r->body, "body");
}

// Each case reads one front matter and checks one member; a non-empty error is a substring.
TEST(ParseFrontmatter, ValueForms) {
  struct Case {
    std::string front;
    std::string error;
    std::function<void(const PipeConfig&)> check;
  };
  using V = std::vector<std::string>;
  const std::vector<Case> cases = {
      {"schedule:\n", "", [](const PipeConfig& c) { EXPECT_EQ(c.schedule, ""); }},
      {"schedule: ~\n", "", [](const PipeConfig& c) { EXPECT_EQ(c.schedule, "~"); }},
      {"model: 1.10\n", "", [](const PipeConfig& c) { EXPECT_EQ(c.model, "1.10"); }},
      {"schedule: [a]\n", "schedule: invalid type: sequence, expected a string", nullptr},
      {"preset: fast\n", "", [](const PipeConfig& c) { EXPECT_EQ(c.preset, V{"fast"}); }},
      {"preset: [a, '', c]\n", "", [](const PipeConfig& c) { EXPECT_EQ(c.preset, (V{"a", "c"})); }},
      {"preset:\n", "", [](const PipeConfig& c) { EXPECT_TRUE(c.preset.empty()); }},
      {"preset: ~\n", "", [](const PipeConfig& c) { EXPECT_TRUE(c.preset.empty()); }},
      {"preset: \"\"\n", "", [](const PipeConfig& c) { EXPECT_TRUE(c.preset.empty()); }},
      {"preset: \"42\"\n", "", [](const PipeConfig& c) { EXPECT_EQ(c.preset, V{"42"}); }},
      {"preset: true\n", "preset: invalid type: boolean `true`, expected a string or array of strings", nullptr},
      {"preset: 42\n", "invalid type: integer `42`, expected a string or array of strings", nullptr},
      {"preset: {a: 1}\n", "expected a string or array of strings", nullptr},
      {"allow_apps: Chrome\n", "allow_apps: invalid type: string \"Chrome\", expected a sequence", nullptr},
      {"allow_apps: ~\n", "expected a sequence", nullptr},
      {"allow_apps:\n", "", [](const PipeConfig& c) { EXPECT_TRUE(c.allow_apps.empty()); }},
      {"allow-apps:\n  - ''\n  - Code\n", "", [](const PipeConfig& c) { EXPECT_EQ(c.allow_apps, (V{"", "Code"})); }},
      {"allow-apps: [a]\nallow_apps: [b]\n", "duplicate field `allow_apps`", nullptr},
      {"deny_windows: [a]\ndeny-windows: [b]\n", "duplicate field `deny_windows`", nullptr},
      {"enabled: true\nenabled: false\n", "duplicate field `enabled`", nullptr},
      {"x: 1\nx: 2\n", "", [](const PipeConfig& c) { EXPECT_EQ(c.config.at("x"), 2); }},
      {"enabled: \"true\"\n", "enabled: invalid type: string \"true\", expected a boolean", nullptr},
      {"enabled: yes\n", "invalid type: string \"yes\", expected a boolean at line 2 column 10", nullptr},
      {"enabled: True\n", "", [](const PipeConfig& c) { EXPECT_TRUE(c.enabled); }},
      {"allow_raw_sql: FALSE\n", "", [](const PipeConfig& c) { EXPECT_FALSE(c.allow_raw_sql); }},
      {"days: [mon]\n", "days: invalid type: sequence, expected a string", nullptr},
      {"days: mon,tue\n", "", [](const PipeConfig& c) { EXPECT_EQ(c.days, "mon,tue"); }},
      {"time_range:\n", "", [](const PipeConfig& c) { EXPECT_FALSE(c.time_range.has_value()); }},
      {"time-range: NULL\n", "", [](const PipeConfig& c) { EXPECT_FALSE(c.time_range.has_value()); }},
      {"time_range: ''\n", "", [](const PipeConfig& c) { EXPECT_EQ(c.time_range, ""); }},
      {"provider: 'null'\n", "", [](const PipeConfig& c) { EXPECT_EQ(c.provider, "null"); }},
      {"? [a]\n: 1\n", "expected a field name", nullptr},
      {"meta:\n  nested: {a: [1, 'two']}\n  on: yes\n", "",
       [](const PipeConfig& c) {
         EXPECT_EQ(c.config.at("meta"), ordered_json::parse(R"({"nested":{"a":[1,"two"]},"on":"yes"})"));
       }},
      {"v: [~, '', 0x1F, 0o17, -7, 1e3, .5, .inf, 012, +3, 1_000, '1', 2001-01-01]\n", "",
       [](const PipeConfig& c) {
         const ordered_json& v = c.config.at("v");
         ASSERT_EQ(v.size(), 13u);
         EXPECT_TRUE(v[0].is_null());
         EXPECT_EQ(v[1], "");
         EXPECT_EQ(v[2], 31);
         EXPECT_EQ(v[3], 15);
         EXPECT_EQ(v[4], -7);
         EXPECT_TRUE(v[5].is_number_float());
         EXPECT_EQ(v[5], 1000.0);
         EXPECT_EQ(v[6], 0.5);
         EXPECT_TRUE(v[7].is_number_float());
         EXPECT_EQ(v[8], 12);
         EXPECT_EQ(v[9], 3);
         EXPECT_EQ(v[10], "1_000");
         EXPECT_EQ(v[11], "1");
         EXPECT_EQ(v[12], "2001-01-01");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.front);
    const auto r = parse_frontmatter(md(c.front));
    if (!c.error.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_NE(r.error().message.find(c.error), std::string::npos) << r.error().message;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().message;
    c.check(r->config);
    for (const auto& [key, value] : r->config.config) EXPECT_FALSE(is_pipe_config_field(key)) << key;
  }
}

TEST(ParseFrontmatter, AliasExpansionIsBounded) {
  // Nine levels of ten aliases each would expand to 10^9 values.
  std::string front = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i <= 9; ++i) {
    const std::string prev = "*a" + std::to_string(i - 1);
    front += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" + prev;
    for (int k = 1; k < 10; ++k) front += ", " + prev;
    front += "]\n";
  }
  const auto r = parse_frontmatter(md(front));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find("once its aliases are expanded"), std::string::npos) << r.error().message;
}

// Aliases make the node tree a graph: one that holds itself, or a chain of anchors each nesting
// the one before, would recurse without end (or past the stack) once walked. Each is refused
// before a node is built, wherever the alias stands.
TEST(ParseFrontmatter, AliasLoopsAndDepthAreBoundedBeforeAnyNodeIsWalked) {
  const auto nested = [](std::size_t levels, std::string_view inner) {
    return std::string(levels, '[') + std::string(inner) + std::string(levels, ']');
  };
  // Each anchor nests 60 levels around the one before: a short text, 181 levels expanded.
  std::string chain = "d0: &d0 " + nested(60, "1") + "\n";
  for (int i = 1; i <= 2; ++i) {
    chain += "d" + std::to_string(i) + ": &d" + std::to_string(i) + " " + nested(60, "*d" + std::to_string(i - 1)) + "\n";
  }
  struct Case {
    std::string front;
    std::string error;  // empty: the text reads
  };
  const std::vector<Case> cases = {
      {"a: &a [*a]\n", "front matter holds an alias inside the very node it names, which would repeat for ever at line 2 column 8"},
      {"a: &a {b: [1, *a]}\n", "alias inside the very node it names"},
      {"allow_apps: &a [*a]\n", "alias inside the very node it names"},
      {"&top {a: *top}\n", "alias inside the very node it names"},
      // The top-level mapping is the first of the 128 levels.
      {"a: " + nested(127, "1") + "\n", ""},
      {"a: " + nested(128, "1") + "\n", "front matter nests deeper than 128 levels once its aliases are expanded"},
      {"a: " + nested(5000, "1") + "\n", "nests deeper than 128 levels"},
      {chain, "nests deeper than 128 levels once its aliases are expanded"},
      // Aliases to finished nodes, shallow and few, are fine.
      {"a: &a [1, 2]\nb: [*a, *a]\nc: *a\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.front.substr(0, 80));
    const auto r = parse_frontmatter(md(c.front));
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().message;
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_NE(r.error().message.find(c.error), std::string::npos) << r.error().message;
    }
  }
  const auto shared = parse_frontmatter(md("a: &a [1, 2]\nb: [*a, *a]\n"));
  ASSERT_TRUE(shared.has_value());
  EXPECT_EQ(shared->config.config.at("b"), ordered_json::parse("[[1,2],[1,2]]"));
}

// What the writer writes must read back: a record over the reader's bounds is refused with a
// sentence, not written as a file that then vanishes from the list.
TEST(RenderPipeMd, RefusesWhatTheReaderWouldRefuse) {
  ordered_json many = ordered_json::array();
  for (int i = 0; i < 100001; ++i) many.push_back(i);
  ordered_json deep = 1;
  for (int i = 0; i < 200; ++i) deep = ordered_json::array({deep});
  ordered_json just_deep_enough = 1;
  for (int i = 0; i < 127; ++i) just_deep_enough = ordered_json::array({just_deep_enough});
  struct Case {
    const char* what;
    ordered_json value;
    std::string error;  // empty: written
  };
  const Case cases[] = {
      {"many", many, "the pipe's settings hold more than 100000 values, more than a pipe.md may hold"},
      {"deep", deep, "the pipe's settings nest deeper than 128 levels, deeper than a pipe.md may"},
      {"just deep enough", just_deep_enough, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PipeConfig config;
    config.config["values"] = c.value;
    const auto text = render_pipe_md(config, "b");
    if (!c.error.empty()) {
      ASSERT_FALSE(text.has_value());
      EXPECT_EQ(text.error().code, base::ErrorCode::kInvalidInput);
      EXPECT_EQ(text.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(text.has_value()) << text.error().message;
    const auto back = parse_frontmatter(*text);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(back->config.config.at("values"), c.value);
  }
}

// Every pipe text the product reads (installs, the store, the configuration, sync, the pipes
// folder) must meet the bounds above, so no code but this reader may read YAML: a second
// reader would be a road around them. Walks the product's sources (not tests or tools).
TEST(ParseFrontmatter, IsTheProductsOnlyYamlReader) {
  const fs::path root = fs::path(GLIMMERBOX_PIPES_TEST_DIR).parent_path().parent_path().parent_path();
  std::vector<std::string> readers;
  for (const fs::directory_entry& component : fs::directory_iterator(root)) {
    const std::string name = component.path().filename().string();
    if (!component.is_directory() || !(name.starts_with("glimmerbox-") || name == "app" || name == "sonaduct")) continue;
    for (const char* part : {"src", "include"}) {
      if (!fs::is_directory(component.path() / part)) continue;
      for (const auto& entry : fs::recursive_directory_iterator(component.path() / part)) {
        if (!entry.is_regular_file()) continue;
        const std::string text = read_file(entry.path());
        if (text.find("yaml-cpp/") != std::string::npos || text.find("YAML::") != std::string::npos) {
          readers.push_back(fs::relative(entry.path(), root).string());
        }
      }
    }
  }
  EXPECT_EQ(readers, std::vector<std::string>{"glimmerbox-core/src/pipes/pipe_config.cpp"});
}

TEST(RenderPipeMd, LayoutAndOmissions) {
  PipeConfig defaults;
  defaults.name = "written-nowhere";
  EXPECT_EQ(render_pipe_md(defaults, "  the body \n").value(),
            "---\nschedule: manual\nenabled: true\n---\n\n  the body \n\n");

  PipeConfig c;
  c.allow_raw_sql = false;
  const std::string text = render_pipe_md(c, "b").value();
  EXPECT_NE(text.find("\nallow_raw_sql: false\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("allow_frames"), std::string::npos) << text;

  PipeConfig clash;
  clash.config["allow-apps"] = ordered_json::array({"x"});
  const auto refused = render_pipe_md(clash, "b");
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message.find("allow-apps"), std::string::npos);
}

// Records whose texts look like other YAML types, or hold characters YAML treats specially.
std::vector<PipeConfig> tricky_configs() {
  std::vector<PipeConfig> out;
  PipeConfig a;
  a.schedule = "true";
  a.enabled = false;
  a.agent = "null";
  a.model = "1.10";
  a.provider = "";
  a.preset = {"yes", "0x10", "~", "fast preset"};
  a.allow_apps = {"", "Code", "- dash", "a: b", "#hash", "x #y", "'q'", "\"dq\""};
  a.deny_apps = {"off", "NO", "1e3", ".inf", "0o7", "+1", "-.5"};
  a.allow_windows = {"line\nbreak", "tab\there", "  padded  ", "é ü 中文", "back\\slash", "nel\u0085ls\u2028ps\u2029",
                     "\ufeffbom", "trail\u3000", "cr\rlf", "bell\x07", "del\x7f", "\u00a0nbsp"};
  a.deny_windows = {"---", "--- x", "...", "*star", "&amp", "!bang", "%pct", "@at", "`tick`", "{b}", "[s]"};
  a.allow_content_types = {"ocr", "audio"};
  a.deny_content_types = {"input"};
  a.time_range = "09:00-17:30";
  a.days = "Mon,Tue";
  a.allow_frames = false;
  a.connections = {"obsidian", "Null"};
  a.config["title"] = "Day: recap";
  a.config["---weird key"] = 1;
  a.config["featured"] = true;
  a.config["ratio"] = 2.0;
  a.config["small"] = -0.25;
  a.config["big"] = 9007199254740991;
  a.config["none"] = nullptr;
  a.config["icon"] = "\xF0\x9F\x93\x8B";
  a.config["nested"] = ordered_json::parse(R"({"list":[1,"2",false,null,{"k":"yes"}],"empty":{},"e":[]})");
  a.config["multi"] = "first\n---\nthird";
  out.push_back(a);
  PipeConfig b;
  b.schedule = "";
  b.model = "";
  b.agent = "";
  out.push_back(b);
  return out;
}

TEST(RenderPipeMd, ReadsBackToTheSameRecord) {
  for (const PipeConfig& config : tricky_configs()) {
    const auto text = render_pipe_md(config, "\n prompt \n");
    ASSERT_TRUE(text.has_value()) << text.error().message;
    SCOPED_TRACE(*text);
    const auto back = parse_frontmatter(*text);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(back->config, config);
    EXPECT_EQ(back->body, "prompt");
  }
}

// A second, independent YAML 1.2 reader must see the same values in what we write, so files
// we write mean the same to other tools (and to the agent, which reads them with that package).
TEST(RenderPipeMd, IndependentYamlReaderAgrees) {
  GLIMMERBOX_REQUIRE_NPM_ORACLE("yaml");
  ordered_json inputs = ordered_json::array();
  std::vector<nlohmann::json> expected;
  for (const PipeConfig& config : tricky_configs()) {
    const std::string text = render_pipe_md(config, "b").value();
    const std::size_t close = text.find("\n---", 3);
    inputs.push_back(text.substr(4, close - 3));
    expected.push_back(nlohmann::json::parse(pipe_config_to_json(config).dump()));
  }
  const auto out = test::run_node_oracle("yaml_oracle.js", inputs.dump());
  ASSERT_TRUE(out.has_value()) << out.error().message;
  const nlohmann::json answers = nlohmann::json::parse(*out);
  ASSERT_EQ(answers.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(inputs[i].get<std::string>());
    ASSERT_TRUE(answers[i].contains("value")) << answers[i].dump();
    EXPECT_EQ(answers[i]["value"], expected[i]);
  }
}

TEST(WriteFileAtomically, ReplacesThroughATemporarySibling) {
  TempDir tmp;
  const fs::path file = tmp.path() / "pipe.md";
  std::ofstream(file) << "old content that is longer than the new one";
  ASSERT_TRUE(write_file_atomically(file, "new").has_value());
  EXPECT_EQ(read_file(file), "new");
  EXPECT_FALSE(fs::exists(tmp.path() / "pipe.md.tmp"));

  const auto missing = write_file_atomically(tmp.path() / "no-such-dir" / "pipe.md", "x");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().message.find("no-such-dir"), std::string::npos);
}

TEST(CopyDirRecursive, ReplacesSameNamesKeepsOthersAndNeverCopiesALinkAsALink) {
  TempDir tmp;
  const fs::path src = tmp.path() / "src";
  const fs::path dst = tmp.path() / "dst";
  fs::create_directories(src / ".hidden" / "deep");
  std::ofstream(src / "pipe.md") << "new";
  std::ofstream(src / ".hidden" / "deep" / "f") << "deep";
  fs::create_symlink(src / ".hidden" / "deep" / "f", src / "link");  // inside the source
  fs::create_directories(dst);
  std::ofstream(dst / "pipe.md") << "old";
  std::ofstream(dst / "keep.txt") << "keep";

  ASSERT_TRUE(copy_dir_recursive(src, dst).has_value());
  EXPECT_EQ(read_file(dst / "pipe.md"), "new");
  EXPECT_EQ(read_file(dst / "keep.txt"), "keep");
  EXPECT_EQ(read_file(dst / ".hidden" / "deep" / "f"), "deep");
  EXPECT_FALSE(fs::is_symlink(dst / "link"));
  EXPECT_EQ(read_file(dst / "link"), "deep");

  // A link out of the source is refused: a copy would leave a way out of the pipes folder.
  std::ofstream(tmp.path() / "secret") << "outside";
  fs::create_symlink(tmp.path() / "secret", src / "out");
  const auto out = copy_dir_recursive(src, tmp.path() / "dst2");
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message, "refusing to install a link that points outside the pipe's folder: " +
                                     (src / "out").string());
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp.path() / "dst2" / "out")));

  const auto r = copy_dir_recursive(tmp.path() / "absent", tmp.path() / "out");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find("absent"), std::string::npos);
}

TEST(PipeName, SinglePlainComponent) {
  for (std::string_view ok : {"day-recap", "a.b", "..x", "name with space", "é", "caf\u00e9 \u00a0x", "\u00bfqu\u00e9?"}) {
    EXPECT_TRUE(is_valid_pipe_name(ok)) << ok;
  }
  // A control character would break or restyle every log line and list the name stands in.
  for (std::string_view bad : std::initializer_list<std::string_view>{
           "", ".", "..", "a/b", "../x", "a\\b", "c:x", std::string_view("a\0b", 3), "evil\nline", "cr\rx", "tab\tx",
           "esc\x1b[31m", "del\x7f", "nel\u0085x", "csi\u009b"}) {
    EXPECT_FALSE(is_valid_pipe_name(bad)) << bad;
  }
}

}  // namespace
}  // namespace glimmerbox::core::pipes
