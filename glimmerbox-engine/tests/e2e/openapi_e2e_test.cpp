// The API description as a running engine serves it, judged by programs written by others
// (@redocly/cli lint, @apidevtools/swagger-parser validate), and walked: every GET it
// describes is called with ids of existing rows and the query parameters that may not be left
// out, and none answers 404 or a server error. The engine runs as the other end-to-end tests
// run it: on a synthetic recording, with a private X display and sound server (for the monitor
// and device lists) and one frame added through /add so that a frame has its image on disk.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "glimmerbox/base/process.h"
#include "glimmerbox/test/pulse_daemon.h"
#include "glimmerbox/test/require_tool.h"
#include "glimmerbox/test/temp_dir.h"
#include "glimmerbox/test/xvfb_display.h"
#include "support/harness.h"

namespace {

using namespace std::chrono_literals;
namespace base = glimmerbox::base;
using glimmerbox::test::EngineHarness;
using glimmerbox::test::http_request;
using glimmerbox::test::HttpReply;
using Json = nlohmann::json;

const std::filesystem::path kModules = GLIMMERBOX_API_DOC_NPM_MODULES;
const std::filesystem::path kFiles = GLIMMERBOX_API_DOC_TEST_DIR;

// Runs a program; its output, or a test failure naming it.
std::optional<std::string> run(const std::string& program, std::vector<std::string> args,
                               std::vector<std::pair<std::string, std::optional<std::string>>> env = {}) {
  base::ProcessOptions options;
  options.program = program;
  options.args = std::move(args);
  options.env_changes = std::move(env);
  auto out = base::run_process(options, 180s);
  if (!out) {
    ADD_FAILURE() << program << ": " << out.error().message;
    return std::nullopt;
  }
  if (!out->status.success()) {
    ADD_FAILURE() << program << " failed:\n" << out->out << out->err;
    return std::nullopt;
  }
  return out->out;
}

class OpenApiE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    GLIMMERBOX_REQUIRE_TOOL("node", "Xvfb", "pulseaudio", "pactl", "ffmpeg");
    GLIMMERBOX_REQUIRE_PRESENT(std::filesystem::exists(kModules / "@redocly/cli/bin/cli.js"),
                               "@redocly/cli in " + kModules.string());
    GLIMMERBOX_REQUIRE_PRESENT(std::filesystem::exists(kModules / "@apidevtools/swagger-parser/package.json"),
                               "@apidevtools/swagger-parser in " + kModules.string());
    std::filesystem::create_directories(data());
    ASSERT_TRUE(run(GLIMMERBOX_GENERATE_DB, {"--out", data().string(), "--days", "1", "--frames", "60",
                                             "--transcriptions", "20", "--ui-events", "50", "--memories", "5",
                                             "--meetings", "3"}));
    auto xvfb = glimmerbox::test::XvfbDisplay::start({640, 480, {}});
    ASSERT_TRUE(xvfb) << xvfb.error().message;
    xvfb_ = std::move(*xvfb);
    pulse_.emplace();
    ASSERT_TRUE(pulse_->ready());
    auto env = pulse_->env();
    env.emplace_back("DISPLAY", xvfb_->display());
    harness_.emplace(data(), std::vector<std::string>{"--disable-vision", "--disable-audio"}, env);
  }
  std::filesystem::path data() const { return dir_.path() / "data"; }

  // The first or last id of a table, through the engine's own raw SQL route.
  std::string first_id(const std::string& table) { return id_of("MIN", table); }
  std::string last_id(const std::string& table) { return id_of("MAX", table); }
  std::string id_of(const std::string& which, const std::string& table) {
    HttpReply reply = http_request(harness_->port(), "POST", "/raw_sql",
                                   R"({"query":"SELECT )" + which + "(id) AS id FROM " + table + R"( LIMIT 1"})",
                                   {{"content-type", "application/json"}});
    EXPECT_EQ(reply.status, 200u) << reply.body;
    const Json rows = Json::parse(reply.body, nullptr, false);
    if (!rows.is_array() || rows.empty() || !rows[0].at("id").is_number_integer()) {
      ADD_FAILURE() << table << " has no rows: " << reply.body;
      return "1";
    }
    return std::to_string(rows[0].at("id").get<std::int64_t>());
  }

  // One frame whose image is on disk: a picture in the data folder, stored through /add.
  std::string add_frame_with_image() {
    const auto image = data() / "frame.jpg";
    run("ffmpeg", {"-loglevel", "error", "-y", "-f", "lavfi", "-i", "color=c=blue:s=320x240", "-frames:v", "1",
                   image.string()});
    const Json body = {{"device_name", "test-monitor"},
                       {"content",
                        {{"content_type", "frames"},
                         {"data", Json::array({{{"file_path", image.string()}, {"app_name", "Docs"}}})}}}};
    HttpReply added = http_request(harness_->port(), "POST", "/add", body.dump(), {{"content-type", "application/json"}});
    EXPECT_EQ(added.status, 200u) << added.body;
    return last_id("frames");
  }

  glimmerbox::test::TempDir dir_{"gb-openapi-e2e"};
  std::unique_ptr<glimmerbox::test::XvfbDisplay> xvfb_;
  std::optional<glimmerbox::test::PulseDaemon> pulse_;
  std::optional<EngineHarness> harness_;
};

TEST_F(OpenApiE2e, ServedDocumentPassesOutsideJudgesAndEveryGetAnswers) {
  const unsigned short port = harness_->port();
  std::map<std::string, std::filesystem::path> files;
  for (const char* name : {"openapi.json", "openapi.yaml"}) {
    HttpReply reply = http_request(port, "GET", std::string("/") + name);
    ASSERT_EQ(reply.status, 200u) << name;
    files[name] = dir_.path() / name;
    std::ofstream(files[name]) << reply.body;
  }

  for (const auto& [name, file] : files) {
    // The banner about Node 20 goes to the output too; the exit status is the verdict.
    run("node", {(kModules / "@redocly/cli/bin/cli.js").string(), "lint", "--config",
                 (kFiles / "redocly.yaml").string(), file.string()});
  }
  run("node", {(kFiles / "validate.cjs").string(), files["openapi.json"].string(), files["openapi.yaml"].string()},
      {{"NPM_MODULES", kModules.string()}});

  // The walk. Path ids are rows the generator wrote; a query parameter the handler cannot do
  // without (not nullable) gets a value of its type.
  // The next valid frame is looked for from the frame before the one with an image.
  const std::string before = last_id("frames");
  const std::map<std::string, std::string> ids = {
      {"frame_id", add_frame_with_image()}, {"meetings", first_id("meetings")}, {"memories", first_id("memories")}};
  const std::map<std::string, std::string> values = {
      {"limit", "5"}, {"offset", "0"}, {"frame_id", before}, {"speaker_id", first_id("speakers")},
      {"query", "the"}, {"direction", "forward"}, {"file_path", (data() / "db.sqlite").string()},
      {"start_time", "2025-12-31T00:00:00Z"}, {"end_time", "2026-01-01T00:00:00Z"}};
  std::ifstream in(files["openapi.json"]);
  const Json doc = Json::parse(in);
  int walked = 0;
  for (const auto& [path, item] : doc.at("paths").items()) {
    if (!item.contains("get")) continue;
    std::string target = path;
    const auto replace = [&](const std::string& from, const std::string& to) {
      if (const auto at = target.find(from); at != std::string::npos) target.replace(at, from.size(), to);
    };
    replace("{frame_id}", ids.at("frame_id"));
    replace("{id}", path.starts_with("/meetings") ? ids.at("meetings") : ids.at("memories"));
    char separator = '?';
    for (const Json& p : item.at("get").value("parameters", Json::array())) {
      if (p.at("in") != "query" || p.at("schema").value("nullable", false) || p.at("schema").contains("$ref")) continue;
      const std::string name = p.at("name");
      const std::string type = p.at("schema").value("type", "");
      std::string value = values.contains(name) ? values.at(name) : type == "boolean" ? "false" : type == "integer" ? "1" : "x";
      target += separator + name + "=" + value;
      separator = '&';
    }
    HttpReply reply = http_request(port, "GET", target);
    EXPECT_NE(reply.status, 404u) << target << ": " << reply.body;
    EXPECT_LT(reply.status, 500u) << target << ": " << reply.body;
    ++walked;
  }
  EXPECT_GE(walked, 15);  // the walk really ran over the described GETs
}

}  // namespace
