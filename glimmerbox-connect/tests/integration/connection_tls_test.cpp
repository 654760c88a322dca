// The connection tests that need TLS peers: the e-mail kind against an SMTP server of
// python3-aiosmtpd that requires STARTTLS, and Jira (https only) against a TLS fake, both with
// certificates of a local CA that the tests' CA setting names.

#include <gtest/gtest.h>

#include <fstream>

#include "glimmerbox/base/http_client.h"
#include "glimmerbox/connect/connections.h"
#include "glimmerbox/test/require_tool.h"
#include "glimmerbox/test/temp_dir.h"
#include "local_ca.h"
#include "ready_child.h"

namespace glimmerbox::connect {
namespace {

using Json = nlohmann::json;

class TlsPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    GLIMMERBOX_REQUIRE_TOOL("openssl", "/usr/bin/python3");
    std::string error;
    ca_ = test::make_local_ca(dir_.path(), &error);
    ASSERT_FALSE(ca_.ca.empty()) << error;
    endpoints_.ca_file = ca_.ca;
    endpoints_.test_timeout = std::chrono::seconds(20);
  }
  base::Result<std::string> run(const std::string& id, const Json& credentials) {
    const IntegrationRegistry registry{endpoints_};
    return run_connection_test(**find_integration(registry, id), TestContext{http_, endpoints_}, credentials);
  }
  static std::string tool(const char* name) { return std::string(GLIMMERBOX_CONNECT_TOOLS_DIR) + "/" + name; }

  test::TempDir dir_{"gb-tls-peers"};
  test::LocalCa ca_;
  ConnectionEndpoints endpoints_;
  base::HttpClient http_;
};

TEST_F(TlsPeers, EmailGoesOutOverStartTlsWithTheGivenLogin) {
  const std::string mailbox = (dir_.path() / "mailbox").string();
  test::ReadyChild smtp("/usr/bin/python3", {tool("smtp_peer.py"), ca_.cert.string(), ca_.key.string(), "ana",
                                             "app pass", mailbox});
  ASSERT_TRUE(smtp.ok()) << "python3-aiosmtpd: " << smtp.error();
  Json credentials = {{"smtp_host", "127.0.0.1"}, {"smtp_port", "+" + std::to_string(smtp.port())},
                      {"username", "ana"},         {"password", "app pass"},
                      {"from", "Ana Lima <ana@example.test>"}, {"to", "bo@example.test"}};
  auto sent = run("email", credentials);
  ASSERT_TRUE(sent) << sent.error().message;
  EXPECT_EQ(*sent, "test email sent");
  const std::string delivered = test::read_file(mailbox);
  EXPECT_NE(delivered.find("FROM ana@example.test\nTO bo@example.test\n"), std::string::npos) << delivered;
  EXPECT_NE(delivered.find("Subject: glimmerbox test"), std::string::npos) << delivered;
  EXPECT_NE(delivered.find("glimmerbox email connected"), std::string::npos) << delivered;

  credentials["password"] = "wrong";
  auto refused = run("email", credentials);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("SMTP 127.0.0.1:")) << refused.error().message;
  EXPECT_EQ(refused.error().message.find("wrong"), std::string::npos);

  // Two addresses are not one mailbox; nothing is sent.
  credentials["to"] = "a@example.test, b@example.test";
  auto two = run("email", credentials);
  ASSERT_FALSE(two);
  EXPECT_TRUE(two.error().message.starts_with("invalid email address")) << two.error().message;

  // A port that is not a number falls back to 587, where nothing listens here.
  credentials["to"] = "bo@example.test";
  credentials["smtp_port"] = "-25";
  auto fallback = run("email", credentials);
  ASSERT_FALSE(fallback);
  EXPECT_TRUE(fallback.error().message.starts_with("SMTP 127.0.0.1:587 failed")) << fallback.error().message;
}

TEST_F(TlsPeers, AServerWithoutStartTlsNeverSeesThePassword) {
  const std::string mailbox = (dir_.path() / "mailbox").string();
  test::ReadyChild smtp("/usr/bin/python3", {tool("smtp_peer.py"), "plain", "-", "ana", "pw", mailbox});
  ASSERT_TRUE(smtp.ok()) << "python3-aiosmtpd: " << smtp.error();
  auto sent = run("email", {{"smtp_host", "127.0.0.1"}, {"smtp_port", std::to_string(smtp.port())},
                            {"username", "ana"}, {"password", "pw"}, {"from", "a@example.test"}, {"to", "b@example.test"}});
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().message.starts_with("SMTP 127.0.0.1:")) << sent.error().message;
  EXPECT_FALSE(std::filesystem::exists(mailbox)) << "nothing was delivered";
}

TEST_F(TlsPeers, JiraAsksWhoTheTokenBelongsToOverHttps) {
  const std::string record = (dir_.path() / "requests").string();
  test::ReadyChild https("/usr/bin/python3", {tool("tls_json_server.py"), ca_.cert.string(), ca_.key.string(),
                                              R"({"displayName":"Ana Lima"})", record});
  ASSERT_TRUE(https.ok()) << https.error();
  const std::string domain = "127.0.0.1:" + std::to_string(https.port());
  auto connected = run("jira", {{"domain", domain}, {"email", "ana@example.test"}, {"api_token", "tok"}});
  ASSERT_TRUE(connected) << connected.error().message;
  EXPECT_EQ(*connected, "connected as Ana Lima");
  const Json seen = Json::parse(test::read_file(record));
  EXPECT_EQ(seen["path"], "/rest/api/3/myself");
  EXPECT_EQ(seen["authorization"], "Basic YW5hQGV4YW1wbGUudGVzdDp0b2s=");

  // Without the local CA the certificate is not trusted.
  endpoints_.ca_file.reset();
  auto untrusted = run("jira", {{"domain", domain}, {"email", "ana@example.test"}, {"api_token", "tok"}});
  ASSERT_FALSE(untrusted);
}

}  // namespace
}  // namespace glimmerbox::connect
