#pragma once
// The connection test of each integration kind (connection_tests.cpp, email in smtp_test.cpp),
// named by the catalogue. Each blocks; see Integration in connections.h.

#include <string>

#include <nlohmann/json.hpp>

#include "glimmerbox/base/error.h"
#include "glimmerbox/connect/connections.h"

namespace glimmerbox::connect {

using TestResult = base::Result<std::string>;

TestResult test_telegram(const TestContext& context, const nlohmann::json& credentials);
TestResult test_slack(const TestContext& context, const nlohmann::json& credentials);
TestResult test_discord(const TestContext& context, const nlohmann::json& credentials);
TestResult test_email(const TestContext& context, const nlohmann::json& credentials);
TestResult test_todoist(const TestContext& context, const nlohmann::json& credentials);
TestResult test_teams(const TestContext& context, const nlohmann::json& credentials);
TestResult test_notion(const TestContext& context, const nlohmann::json& credentials);
TestResult test_linear(const TestContext& context, const nlohmann::json& credentials);
TestResult test_perplexity(const TestContext& context, const nlohmann::json& credentials);
TestResult test_obsidian(const TestContext& context, const nlohmann::json& credentials);
TestResult test_n8n(const TestContext& context, const nlohmann::json& credentials);
TestResult test_make(const TestContext& context, const nlohmann::json& credentials);
TestResult test_zapier(const TestContext& context, const nlohmann::json& credentials);
TestResult test_github(const TestContext& context, const nlohmann::json& credentials);
TestResult test_jira(const TestContext& context, const nlohmann::json& credentials);
TestResult test_hubspot(const TestContext& context, const nlohmann::json& credentials);
TestResult test_airtable(const TestContext& context, const nlohmann::json& credentials);
TestResult test_logseq(const TestContext& context, const nlohmann::json& credentials);
TestResult test_pushover(const TestContext& context, const nlohmann::json& credentials);
TestResult test_ntfy(const TestContext& context, const nlohmann::json& credentials);
TestResult test_toggl(const TestContext& context, const nlohmann::json& credentials);

}  // namespace glimmerbox::connect
