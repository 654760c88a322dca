// The files the runner writes for the agent: its provider configuration, its working folder's
// extensions, skills and permission file, and the helpers around a run's output.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "glimmerbox/core/agents/agent_paths.h"
#include "glimmerbox/core/agents/models_config.h"
#include "glimmerbox/core/agents/provider_config_arg.h"
#include "glimmerbox/core/agents/run_output.h"
#include "glimmerbox/core/agents/workspace.h"
#include "glimmerbox/core/pipes/pipe_config.h"
#include "glimmerbox/test/log_capture.h"
#include "glimmerbox/test/scoped_env.h"
#include "glimmerbox/test/temp_dir.h"

namespace glimmerbox::core::agents {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

json read_json(const fs::path& file) { return json::parse(test::read_file(file)); }

unsigned mode_of(const fs::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 0777;
}

class ModelsConfigTest : public ::testing::Test {
 protected:
  test::TempDir dir_;
  fs::path config_ = dir_.path() / ".pi" / "agent";
  fs::path models_ = config_ / "models.json";
  fs::path auth_ = config_ / "auth.json";

  void merge(std::optional<std::string> token, std::optional<std::string> provider, std::string model = "m",
             std::optional<std::string> base_url = std::nullopt) {
    auto r = merge_pi_models_config(config_, token, "https://cloud.example/v1", provider, model, base_url);
    ASSERT_TRUE(r) << r.error().message;
  }
};

TEST_F(ModelsConfigTest, FreshCloudEntryIsPrivateAndWritesNoAuthWithoutToken) {
  merge(std::nullopt, std::nullopt);
  const json doc = read_json(models_);
  ASSERT_EQ(doc.size(), 1u);
  ASSERT_EQ(doc["providers"].size(), 1u);
  const json& cloud = doc["providers"]["glimmerbox"];
  EXPECT_EQ(cloud["apiKey"], "GLIMMERBOX_API_KEY");
  EXPECT_EQ(cloud["authHeader"], true);
  EXPECT_EQ(cloud["baseUrl"], "https://cloud.example/v1");
  ASSERT_EQ(cloud["models"].size(), 9u);
  EXPECT_EQ(cloud["models"][3]["id"], "claude-haiku-4-5");
  EXPECT_FALSE(fs::exists(auth_));
  EXPECT_EQ(mode_of(models_), 0600u);
  EXPECT_EQ(mode_of(config_), 0700u);
  // Whole prices are integers, fractions stay, and the one price the catalogue writes as 10.0.
  const std::string text = test::read_file(models_);
  EXPECT_NE(text.find("\"output\": 10.0"), std::string::npos);
  EXPECT_NE(text.find("\"cacheRead\": 1.5"), std::string::npos);
  EXPECT_NE(text.find("\"input\": 15,"), std::string::npos);
  // Same arguments, same bytes.
  merge(std::nullopt, std::nullopt);
  EXPECT_EQ(test::read_file(models_), text);
}

TEST_F(ModelsConfigTest, KeepsWhatItDoesNotOwnAndAddsTheTokenToAuth) {
  fs::create_directories(config_);
  std::ofstream(models_) << R"({"zeta":1,"providers":{"mine":{"api":"x"}},"alpha":true})";
  std::ofstream(auth_) << R"({"other":"keep"})";
  merge("tok", std::nullopt);
  const json doc = read_json(models_);
  EXPECT_EQ(doc["zeta"], 1);
  EXPECT_EQ(doc["providers"]["mine"]["api"], "x");
  EXPECT_EQ(doc["providers"]["glimmerbox"]["apiKey"], "tok");
  EXPECT_LT(test::read_file(models_).find("\"alpha\""), test::read_file(models_).find("\"providers\""));
  EXPECT_EQ(read_json(auth_), (json{{"glimmerbox", "tok"}, {"other", "keep"}}));
  EXPECT_EQ(mode_of(auth_), 0600u);
}

TEST_F(ModelsConfigTest, ProviderRows) {
  struct Case {
    const char* provider;
    std::optional<std::string> base_url;
    const char* key;
    const char* api;
    const char* api_key;
    const char* expected_base;
  };
  const Case cases[] = {
      {"openai", std::nullopt, "openai-byok", "openai-completions", "OPENAI_API_KEY", "https://api.openai.com/v1"},
      {"anthropic", std::nullopt, "anthropic-byok", "anthropic-messages", "ANTHROPIC_API_KEY",
       "https://api.anthropic.com"},
      {"openai-chatgpt", "http://ignored", "openai-chatgpt", "openai-codex-responses", "OPENAI_CHATGPT_TOKEN",
       "https://chatgpt.com/backend-api"},
      {"ollama", std::nullopt, "ollama", "openai-completions", "ollama", "http://localhost:11434/v1"},
      {"native-ollama", std::nullopt, "native-ollama", "openai-completions", "CUSTOM_API_KEY", ""},
      {"anthropix", "http://h/v1", "anthropix", "openai-completions", "CUSTOM_API_KEY", "http://h/v1"},
  };
  for (const Case& c : cases) {
    merge("tok", c.provider, "some-model", c.base_url);
    const json entry = read_json(models_)["providers"][c.key];
    EXPECT_EQ(entry["api"], c.api) << c.provider;
    EXPECT_EQ(entry["apiKey"], c.api_key) << c.provider;
    EXPECT_EQ(entry["baseUrl"], c.expected_base) << c.provider;
    EXPECT_EQ(entry["models"][0]["maxTokens"], 4096) << c.provider;
    EXPECT_EQ(entry["models"][0]["id"], "some-model") << c.provider;
  }
  // No cloud entry was written for these providers, so the token stayed out of auth.json.
  EXPECT_FALSE(fs::exists(auth_));
  EXPECT_FALSE(read_json(models_)["providers"].contains("glimmerbox"));
}

TEST_F(ModelsConfigTest, BrokenOrOddFilesAreReplacedNotFatal) {
  fs::create_directories(config_);
  std::ofstream(models_) << "not json";
  merge(std::nullopt, "ollama");
  EXPECT_TRUE(read_json(models_)["providers"].contains("ollama"));

  std::ofstream(models_, std::ios::trunc) << R"({"providers":"text","other":1})";
  merge(std::nullopt, "glimmerbox");
  EXPECT_EQ(read_json(models_).size(), 1u);  // only providers with the cloud entry

  std::ofstream(models_, std::ios::trunc) << "[]";
  merge(std::nullopt, "ollama");  // nowhere to put the entry: the array stays
  EXPECT_EQ(read_json(models_), json::array());
}

TEST_F(ModelsConfigTest, ConcurrentWritersLoseNoEntry) {
  std::vector<std::thread> writers;
  for (int i = 0; i < 4; ++i) {
    writers.emplace_back([this, i] {
      for (int n = 0; n < 20; ++n) {
        (void)merge_pi_models_config(config_, std::nullopt, "u", "provider-" + std::to_string(i), "m", std::nullopt);
        (void)write_pi_chat_models_config(config_, std::nullopt, std::nullopt);
      }
    });
  }
  for (auto& t : writers) t.join();
  const json providers = read_json(models_)["providers"];
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(providers.contains("provider-" + std::to_string(i))) << i;
  EXPECT_TRUE(providers.contains("glimmerbox"));
}

TEST_F(ModelsConfigTest, ChatWriterTakesTheSettingsOfTheChosenProvider) {
  PiProviderConfig anthropic{"anthropic", "", "claude-x", std::string("secret"), 1234};
  ASSERT_TRUE(write_pi_chat_models_config(config_, "tok", anthropic));
  json doc = read_json(models_);
  EXPECT_EQ(doc["providers"]["anthropic-byok"]["baseUrl"], "https://api.anthropic.com");
  EXPECT_EQ(doc["providers"]["anthropic-byok"]["models"][0]["maxTokens"], 1234);
  EXPECT_EQ(doc["providers"]["glimmerbox"]["apiKey"], "tok");
  EXPECT_EQ(test::read_file(models_).find("secret"), std::string::npos);  // the key stays out
  EXPECT_EQ(read_json(auth_)["glimmerbox"], "tok");

  PiProviderConfig openai{"openai", "", "gpt-x", std::nullopt, 4096};
  ASSERT_TRUE(write_pi_chat_models_config(config_, std::nullopt, openai));
  EXPECT_EQ(read_json(models_)["providers"]["openai-byok"]["baseUrl"], "");
}

TEST(AgentPlaces, EverythingLivesUnderTheDataFolderAndHome) {
  test::ScopedEnv data("GLIMMERBOX_DATA_DIR", "/d");
  test::ScopedEnv home("HOME", "/h");
  const AgentPaths paths = AgentPaths::from_environment();
  EXPECT_EQ(paths.agent_dir(), "/d/pi-agent");
  EXPECT_EQ(paths.entry_script(), fs::path("/d/pi-agent/node_modules") / paths.package.name / "dist" / "cli.js");
  EXPECT_EQ(paths.config_dir().value(), "/h/.pi/agent");
  ASSERT_GE(paths.bun_candidates.size(), 2u);
  EXPECT_EQ(paths.bun_candidates[paths.bun_candidates.size() - 2], "/h/.bun/bin/bun");
  EXPECT_EQ(paths.bun_candidates.back(), GLIMMERBOX_BUN);  // the build's own, last
  AgentPaths homeless = paths;
  homeless.home.reset();
  EXPECT_EQ(homeless.config_dir().error().message, "could not find home directory");
}

TEST(ProviderConfigArgument, ObjectAndArrayFormsAndTheirErrors) {
  struct Case {
    const char* arguments;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {R"({"providerConfig":{"provider":"openai","url":"","model":"m","extra":1}})", nullptr},
      {R"({"providerConfig":["openai","","m",null]})", nullptr},
      {R"({"providerConfig":{"provider":"openai-chatgpt","model":"m"}})", "missing field `url`"},
      {R"({"providerConfig":{"provider":"a","url":"","model":"m","model":"n"}})", "duplicate field `model`"},
      {R"({"providerConfig":["a","","m",null,1,2]})", "invalid length 6"},
      {R"({"providerConfig":["a","",null]})", "invalid length 3"},
      {R"({"providerConfig":{"provider":"a","url":"","model":"m","maxTokens":2147483648}})", "invalid value"},
      {R"({"providerConfig":{"provider":"a","url":"","model":"m","maxTokens":1.5}})", "invalid type"},
      {R"({"providerConfig":{"provider":1,"url":"","model":"m"}})", "invalid type: integer `1`, expected a string"},
      {R"({"providerConfig":"text"})", "invalid type"},
  };
  for (const Case& c : cases) {
    auto r = read_provider_config_argument(c.arguments);
    if (c.error == nullptr) {
      ASSERT_TRUE(r) << c.arguments << ": " << r.error().message;
      ASSERT_TRUE(r->has_value());
      EXPECT_EQ((*r)->max_tokens, 4096) << c.arguments;
      EXPECT_FALSE((*r)->api_key.has_value()) << c.arguments;
    } else {
      ASSERT_FALSE(r) << c.arguments;
      EXPECT_NE(r.error().message.find(c.error), std::string::npos) << r.error().message;
    }
  }
  auto negative = read_provider_config_argument(R"({"providerConfig":{"provider":"a","url":"u","model":"m","maxTokens":-5,"apiKey":"k"}})");
  ASSERT_TRUE(negative && negative->has_value());
  EXPECT_EQ((*negative)->max_tokens, -5);
  EXPECT_EQ((*negative)->api_key, "k");
  for (const char* absent : {"{}", R"({"providerConfig":null})", "[1]"}) {
    auto r = read_provider_config_argument(absent);
    ASSERT_TRUE(r) << absent;
    EXPECT_FALSE(r->has_value()) << absent;
  }
}

TEST(CloudModel, PipeAndChatResolutionsOfRequestedNames) {
  struct Case {
    const char* model;
    const char* provider;
    const char* pipe;
    const char* chat;
  };
  const Case cases[] = {
      {"claude-opus-4-5@20251101", "glimmerbox", "claude-opus-4-5@20251101", "claude-opus-4-5@20251101"},
      {"claude-sonnet-4-5@20250929", "glimmerbox", "claude-sonnet-4-5", "claude-sonnet-4-5"},
      {"claude-opus-4-5", "glimmerbox", "claude-opus-4-5", "claude-opus-4-5@20251101"},
      {"claude-opus-4-5-20251101", "glimmerbox", "claude-opus-4-5-20251101", "claude-opus-4-5@20251101"},
      {"", "glimmerbox", "", "claude-opus-4-6"},
      {"gpt-unknown", "glimmerbox", "gpt-unknown", "gpt-unknown"},
      {"claude-sonnet-4-5@20250929", "openai", "claude-sonnet-4-5@20250929", "claude-sonnet-4-5@20250929"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolve_pipe_cloud_model(c.model, c.provider), c.pipe) << c.model;
    EXPECT_EQ(resolve_chat_cloud_model(c.model, c.provider), c.chat) << c.model;
  }
}

TEST(Workspace, ProviderSwitchAndDeprecatedSkills) {
  test::TempDir dir;
  const fs::path ext = dir.path() / ".pi" / "extensions";
  fs::create_directories(dir.path() / ".pi" / "skills" / "glimmerbox-qa" / "x");
  ASSERT_TRUE(install_pi_skills(dir.path()));
  ASSERT_TRUE(install_pi_extensions(dir.path()));
  ASSERT_TRUE(sync_web_search_extension(dir.path(), "glimmerbox"));
  EXPECT_FALSE(fs::exists(dir.path() / ".pi" / "skills" / "glimmerbox-qa"));
  EXPECT_TRUE(fs::exists(dir.path() / ".pi" / "skills" / "glimmerbox-api" / "SKILL.md"));
  EXPECT_TRUE(fs::exists(dir.path() / ".pi" / "skills" / "glimmerbox-cli" / "SKILL.md"));
  EXPECT_TRUE(fs::exists(ext / "context-pruning.ts"));
  ASSERT_TRUE(fs::exists(ext / "web-search.ts"));

  test::LogCapture log("glimmerbox_core::agents::pi");
  ASSERT_TRUE(sync_web_search_extension(dir.path(), "openai"));
  ASSERT_TRUE(sync_web_search_extension(dir.path(), "openai"));
  EXPECT_FALSE(fs::exists(ext / "web-search.ts"));
  EXPECT_EQ(log.count_starting("info: web-search extension removed"), 1u);
}

TEST(Workspace, PipePreparationFollowsTheRestrictions) {
  test::TempDir dir;
  const fs::path ext = dir.path() / ".pi" / "extensions" / "glimmerbox-permissions.ts";
  const fs::path file = dir.path() / ".glimmerbox-permissions.json";
  pipes::PipeConfig settings;
  settings.name = "p";
  settings.allow_raw_sql = false;
  auto restricted = pipes::PipePermissions::from_config(settings);
  restricted.pipe_token = "gb_pipe_0123456789abcdef";
  prepare_pipe_workspace(dir.path(), restricted);
  ASSERT_TRUE(fs::exists(ext));
  EXPECT_EQ(test::read_file(file), restricted.to_json());
  EXPECT_EQ(mode_of(file), 0600u);
  // A restricted folder keeps its own skills: the unfiltered install leaves it alone.
  fs::remove_all(dir.path() / ".pi" / "skills");
  ASSERT_TRUE(install_unfiltered_skills(dir.path()));
  EXPECT_FALSE(fs::exists(dir.path() / ".pi" / "skills"));

  prepare_pipe_workspace(dir.path(), pipes::PipePermissions::from_config(pipes::PipeConfig{}));
  EXPECT_FALSE(fs::exists(ext));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(fs::exists(dir.path() / ".pi" / "skills" / "glimmerbox-api" / "SKILL.md"));
}

// The agent works in the pipe's folder and may leave a link where ".pi" (or one of its
// folders) should be: the next run's preparation writes nothing through it.
TEST(Workspace, PipePreparationWritesNothingThroughALinkTheAgentLeft) {
  test::TempDir dir;
  const fs::path work = dir.path() / "pipe";
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(work);
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, work / ".pi");
  pipes::PipeConfig settings;
  settings.name = "p";
  settings.allow_raw_sql = false;
  auto restricted = pipes::PipePermissions::from_config(settings);
  restricted.pipe_token = "gb_pipe_0123456789abcdef";
  prepare_pipe_workspace(work, restricted);
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(work / ".pi")));
  // The permission file beside it still is the run's.
  EXPECT_EQ(test::read_file(work / ".glimmerbox-permissions.json"), restricted.to_json());
}

TEST(RunOutput, StripsStreamingFragments) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"{\"a\":1}\n{\"type\":\"thinking_delta\"}\n\n{\"b\":2}\n", "{\"a\":1}\n{\"b\":2}"},
      {"{\"a\":1}\r\n{\"x\":\"toolcall_delta\"}\r\n{\"c\":3}\r\n", "{\"a\":1}\r\n{\"c\":3}\r"},
      {"{\"a\":1}\n{\"type\":\"thinking_delta\" unclosed", "{\"a\":1}\n{\"type\":\"thinking_delta\" unclosed"},
      {" {\"type\":\"thinking_delta\"}", " {\"type\":\"thinking_delta\"}"},  // first byte decides
      {"plain\n\ntext", "plain\n\ntext"},
  };
  for (const Case& c : cases) EXPECT_EQ(strip_streaming_deltas(c.in), c.out) << c.in;
}

TEST(RunOutput, TruncatesOnCharacterBoundaries) {
  EXPECT_EQ(truncate_with_marker("short", 5), "short");
  EXPECT_EQ(truncate_with_marker("ab€cd", 3), "ab…[truncated]");  // € is bytes 2..4
  EXPECT_EQ(truncate_with_marker("x", 0), "…[truncated]");
  EXPECT_EQ(classify_run_error("nothing", "HTTP 429")->kind, "rate_limited");
  EXPECT_FALSE(classify_run_error("", "").has_value());
}

}  // namespace
}  // namespace glimmerbox::core::agents
