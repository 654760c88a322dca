// The WhatsApp gateway manager running our real gateway script under node, against the test
// stand-in of the WhatsApp library placed in the data folder's node_modules (the stand-in
// emits the connection events a test asks for; nothing reaches WhatsApp).

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "glimmerbox/base/runtime.h"
#include "glimmerbox/connect/whatsapp_gateway.h"
#include "glimmerbox/test/log_capture.h"
#include "glimmerbox/test/loopback_client.h"
#include "glimmerbox/test/require_tool.h"
#include "glimmerbox/test/scoped_env.h"
#include "glimmerbox/test/temp_dir.h"

namespace glimmerbox::connect {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using Kind = WhatsAppStatus::Kind;

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds within = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

class GatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GLIMMERBOX_REQUIRE_TOOL("node");
    fs::create_directories(control());
    options_.check_interval = 200ms;
    options_.restart_backoff = 200ms;
    options_.stop_grace = 3s;
  }
  void TearDown() override {
    if (gateway_) runtime_.block_on(gateway_->shutdown());
    gateway_.reset();
  }
  void place_stub() { fs::copy(GLIMMERBOX_GATEWAY_STUB_DIR, data_.path() / "node_modules", fs::copy_options::recursive); }
  WhatsAppGateway& gateway() {
    if (!gateway_) gateway_ = std::make_unique<WhatsAppGateway>(data_.path(), options_);
    return *gateway_;
  }
  base::Result<void> start() { return runtime_.block_on(gateway().start()); }
  fs::path control() const { return data_.path() / "stub-control"; }
  // Written aside and renamed into place: the stand-in polls the folder and would otherwise
  // read a command file before its content is all written (an empty or cut JSON text).
  void command(const std::string& name, const std::string& content = "") {
    const fs::path part = control() / ("." + name + ".part");
    std::ofstream(part) << content;
    fs::rename(part, control() / name);
  }
  bool status_is(Kind kind) const { return gateway_->status().kind == kind; }
  bool wait_for(Kind kind) {
    return eventually([&] { return status_is(kind); });
  }
  test::HttpReply call(const std::string& method, const std::string& target, const std::string& body = {},
                       bool with_token = true) {
    auto endpoint = gateway_->http_endpoint();
    if (!endpoint) return {};
    test::HeaderList headers;
    if (with_token) headers.emplace_back("Authorization", "Bearer " + endpoint->token);
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return test::http_request(endpoint->port, method, target, body, headers);
  }

  test::TempDir data_{"gb-whatsapp"};
  test::ScopedEnv stub_dir_{"BAILEYS_STUB_DIR", (data_.path() / "stub-control").string()};
  test::ScopedEnv port_{"WHATSAPP_HTTP_PORT", "0"};
  GatewayOptions options_;
  base::Runtime runtime_;
  std::unique_ptr<WhatsAppGateway> gateway_;
};

TEST_F(GatewayTest, PairsThenServesThePairedAccountBehindItsToken) {
  place_stub();
  EXPECT_EQ(gateway().status().kind, Kind::kDisconnected);
  EXPECT_FALSE(gateway().http_endpoint());
  ASSERT_TRUE(start());
  EXPECT_EQ(gateway().status().kind, Kind::kWaitingForQr);
  ASSERT_TRUE(wait_for(Kind::kQrReady));
  EXPECT_EQ(gateway().status().qr, "QR-1");
  command("qr2");
  ASSERT_TRUE(eventually([&] { return gateway().status().qr == "QR-2"; }));
  ASSERT_TRUE(gateway().http_endpoint());
  EXPECT_EQ(call("GET", "/status", {}, /*with_token=*/false).status, 401u);
  EXPECT_EQ(Json::parse(call("GET", "/status").body)["connected"], false);
  EXPECT_FALSE(whatsapp_session_exists(data_.path()));

  command("scan");
  ASSERT_TRUE(wait_for(Kind::kConnected));
  EXPECT_EQ(gateway().status(), (WhatsAppStatus{Kind::kConnected, "", "Ana", "15551234567", ""}));
  EXPECT_TRUE(whatsapp_session_exists(data_.path()));
  const Json status = Json::parse(call("GET", "/status").body);
  EXPECT_EQ(status["phone"], "15551234567");
  EXPECT_EQ(status["name"], "Ana");

  // 250 messages of one chat keep the newest 200; the status feed and empty messages never show.
  Json messages = Json::array();
  for (int i = 1; i <= 250; ++i) {
    messages.push_back({{"key", {{"id", "m" + std::to_string(i)}, {"remoteJid", "111@s.whatsapp.net"}, {"fromMe", false}}},
                        {"message", {{"conversation", "hello " + std::to_string(i)}}},
                        {"messageTimestamp", 1700000000 + i},
                        {"pushName", "Bo"}});
  }
  messages.push_back({{"key", {{"id", "s"}, {"remoteJid", "status@broadcast"}}}, {"message", {{"conversation", "story"}}}});
  messages.push_back({{"key", {{"id", "e"}, {"remoteJid", "222@s.whatsapp.net"}}}});
  // The contacts first: a message takes its sender's name from the contacts known when it
  // arrives, and the stand-in takes files that arrive apart in turn.
  command("contacts", Json::array({{{"id", "111@s.whatsapp.net"}, {"notify", "Bo"}},
                                   {{"id", "333@s.whatsapp.net"}},
                                   {{"id", "999@g.us"}, {"name", "Group"}}})
                          .dump());
  ASSERT_TRUE(eventually([&] {
    const auto reply = call("GET", "/contacts");
    return reply.status == 200 && Json::parse(reply.body).size() == 2;
  }));
  command("messages", messages.dump());
  ASSERT_TRUE(eventually([&] {
    const auto reply = call("GET", "/chats");
    return reply.status == 200 && Json::parse(reply.body).size() == 1;
  }));
  EXPECT_EQ(Json::parse(call("GET", "/contacts").body),
            Json::parse(R"([{"id":"333@s.whatsapp.net","name":"+333","phone":"+333"},
                            {"id":"111@s.whatsapp.net","name":"Bo","phone":"+111"}])"));
  const Json page = Json::parse(call("GET", "/messages?phone=%2B111&limit=50").body);
  EXPECT_EQ(page["jid"], "111@s.whatsapp.net");
  EXPECT_EQ(page["name"], "Bo");
  ASSERT_EQ(page["messages"].size(), 50u);
  EXPECT_EQ(page["messages"].front()["text"], "hello 201");
  EXPECT_EQ(page["messages"].back()["from"], "Bo");
  const Json chats = Json::parse(call("GET", "/chats").body);
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_EQ(chats[0]["messageCount"], 200);
  EXPECT_EQ(call("GET", "/messages").status, 400u);
  EXPECT_EQ(call("GET", "/send").status, 404u);

  const auto sent = call("POST", "/send", R"({"to":"+1 (555) 987-6543","text":"hi"})");
  EXPECT_EQ(sent.status, 200u) << sent.body;
  EXPECT_EQ(Json::parse(sent.body)["to"], "15559876543@s.whatsapp.net");
  EXPECT_EQ(Json::parse(test::read_file(control() / "sent.jsonl"))["jid"], "15559876543@s.whatsapp.net");
  EXPECT_EQ(call("POST", "/send", R"({"to":"x"})").status, 400u);
  EXPECT_EQ(call("POST", "/send", "not json").status, 500u);

  // Logged out from the phone: no restart, and the session stays until a disconnect.
  test::LogCapture log("glimmerbox_connect::whatsapp");
  command("logout");
  ASSERT_TRUE(eventually([&] {
    return log.find("whatsapp: gateway exited and auto-restart is disabled, watchdog stopping").has_value();
  }));
  EXPECT_TRUE(status_is(Kind::kDisconnected));
  EXPECT_FALSE(gateway().http_endpoint());
  EXPECT_TRUE(whatsapp_session_exists(data_.path()));
  runtime_.block_on(gateway().disconnect());
  EXPECT_FALSE(fs::exists(data_.path() / "whatsapp-session"));
}

TEST_F(GatewayTest, ACrashWithASessionRestartsAndReconnectsWithoutWritingTheScriptAgain) {
  place_stub();
  ASSERT_TRUE(start());
  ASSERT_TRUE(wait_for(Kind::kQrReady));
  command("scan");
  ASSERT_TRUE(wait_for(Kind::kConnected));
  struct stat before {};
  ASSERT_EQ(::stat((data_.path() / "whatsapp-gateway.mjs").c_str(), &before), 0);

  test::LogCapture log("glimmerbox_connect::whatsapp");
  command("crash");
  ASSERT_TRUE(eventually([&] { return gateway().status().message == "gateway crashed, restarting..."; }));
  ASSERT_TRUE(eventually([&] { return log.find("whatsapp: gateway restarted successfully").has_value(); }));
  ASSERT_TRUE(wait_for(Kind::kConnected)) << "the saved session reconnects by itself";
  struct stat after {};
  ASSERT_EQ(::stat((data_.path() / "whatsapp-gateway.mjs").c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_TRUE(eventually([&] { return gateway().http_endpoint().has_value(); }));

  // A disconnected reason other than a logout changes nothing; the gateway reconnects itself.
  command("close");
  ASSERT_TRUE(eventually([&] { return log.count_starting("warning: whatsapp: disconnected \u2014 reconnecting") > 0; }));
  EXPECT_TRUE(status_is(Kind::kConnected));
}

TEST_F(GatewayTest, ACrashWithoutASessionStopsTheWatchdog) {
  place_stub();
  ASSERT_TRUE(start());
  ASSERT_TRUE(wait_for(Kind::kQrReady));
  test::LogCapture log("glimmerbox_connect::whatsapp");
  command("crash");
  ASSERT_TRUE(eventually([&] { return log.find("whatsapp: no session on disk, watchdog stopping").has_value(); }));
  EXPECT_TRUE(status_is(Kind::kDisconnected));
  EXPECT_FALSE(log.find("whatsapp: gateway restarted successfully"));
}

TEST_F(GatewayTest, PackagesAreInstalledFromTheLockfileWithOurBunOnly) {
  // A stand-in for bun that records how it was run and installs the stubs, or fails.
  const fs::path bun = data_.path() / "fake-bun";
  const fs::path record = data_.path() / "bun-args";
  std::ofstream(bun) << "#!/bin/sh\necho \"$PWD $*\" >> '" << record.string() << "'\n"
                     << "[ -f \"$PWD/bun.lock\" ] && [ -f \"$PWD/package.json\" ] || exit 2\n"
                     << "[ -n \"$FAKE_BUN_FAIL\" ] && exit 1\n"
                     << "cp -r '" << GLIMMERBOX_GATEWAY_STUB_DIR << "' \"$PWD/node_modules\"\n";
  fs::permissions(bun, fs::perms::owner_all);
  options_.bun = bun;
  {
    test::ScopedEnv fail("FAKE_BUN_FAIL", "1");
    auto failed = start();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "failed to install @whiskeysockets/baileys");
    EXPECT_EQ(gateway().status().kind, Kind::kDisconnected) << "a failed start leaves the status";
  }
  ASSERT_TRUE(start());
  EXPECT_EQ(test::read_file(record), data_.path().string() + " install --frozen-lockfile --ignore-scripts\n" +
                                         data_.path().string() + " install --frozen-lockfile --ignore-scripts\n");
  ASSERT_TRUE(wait_for(Kind::kQrReady));
  // Installed now: a second start runs no installer, and ends the first gateway before its own.
  test::LogCapture log("glimmerbox_connect::whatsapp");
  ASSERT_TRUE(start());
  const std::string runs = test::read_file(record);
  EXPECT_EQ(std::count(runs.begin(), runs.end(), '\n'), 2);
  ASSERT_TRUE(eventually([&] { return log.find("whatsapp: watchdog exiting (superseded by newer generation)").has_value(); }));
  ASSERT_TRUE(wait_for(Kind::kQrReady));
}

TEST(GatewayReader, ReadsEventLinesAndSkipsWhatIsNoEvent) {
  test::TempDir dir("gb-whatsapp-reader");
  // A stand-in for node that writes lines as a gateway would, and then waits.
  const fs::path node = dir.path() / "fake-node";
  std::ofstream(node) << "#!/bin/sh\n"
                         "echo 'not json'\n"
                         "printf '%s\\r\\n' '{\"type\":\"qr\",\"data\":\"Q1\"}'\n"
                         "echo '{\"type\":\"send_result\",\"id\":\"1\",\"success\":true}'\n"
                         "echo '{\"port\":4242,\"type\":\"http\",\"extra\":1}'\n"
                         "echo '{\"type\":\"error\",\"message\":\"bad version\"}'\n"
                         "exec sleep 30\n";
  fs::permissions(node, fs::perms::owner_all);
  fs::create_directories(dir.path() / "node_modules" / "@whiskeysockets");
  GatewayOptions options;
  options.node = node.string();
  base::Runtime runtime;
  test::LogCapture log("glimmerbox_connect::whatsapp");
  WhatsAppGateway gateway(dir.path(), options);
  ASSERT_TRUE(runtime.block_on(gateway.start()));
  ASSERT_TRUE(eventually([&] { return gateway.status().kind == Kind::kError; }));
  EXPECT_EQ(gateway.status().message, "bad version");
  EXPECT_EQ(gateway.http_endpoint()->port, 4242);
  EXPECT_TRUE(log.contains("info: whatsapp: qr code received"));
  EXPECT_EQ(log.count_starting("warning: whatsapp gateway unparseable line: not json ("), 1u);
  runtime.block_on(gateway.stop());
  EXPECT_FALSE(gateway.http_endpoint()) << "a stop forgets the port";
  EXPECT_EQ(gateway.status().kind, Kind::kError) << "and leaves the status";
}

TEST(GatewayEvents, AreReadStrictly) {
  struct Case {
    const char* line;
    bool event;
  };
  const Case cases[] = {
      {R"({"type":"http","port":3035})", true},
      {R"({"port":65535,"type":"http"})", true},
      {R"({"type":"http","port":65536})", false},
      {R"({"type":"http","port":1.5})", false},
      {R"({"type":"qr"})", false},
      {R"({"type":"qr","data":"x"} {"type":"qr","data":"y"})", false},
      {R"({"type":"connected","name":"A","phone":"1","more":true})", true},
      {R"({"type":"send_result","id":"1","success":true})", true},
      {R"({"type":"send_result","id":"1","success":false,"error":null})", true},
      {R"({"type":"history-sync","contacts":1,"chats":2})", false},
      {"{\"type\":\"disconnected\",\"reason\":\"logged_out\"}  ", true},
      {"", false},
      {"[]", false},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_gateway_event(c.line).has_value(), c.event) << c.line;
}

}  // namespace
}  // namespace glimmerbox::connect
