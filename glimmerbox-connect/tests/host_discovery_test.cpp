// Candidate remote-sync targets from a fixture home folder and fake tailscale programs.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "glimmerbox/base/json.h"
#include "glimmerbox/connect/remote_sync.h"
#include "glimmerbox/test/scoped_env.h"
#include "glimmerbox/test/temp_dir.h"

namespace glimmerbox::connect {
namespace {

namespace fs = std::filesystem;

class HostDiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(ssh()); }
  fs::path ssh() const { return home_.path() / ".ssh"; }
  void file(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }
  // A tailscale that prints `out` and exits with `code`, or hangs.
  std::string tailscale(const std::string& out, int code = 0, bool hang = false) {
    const fs::path program = home_.path() / ("tailscale-" + std::to_string(++programs_));
    file(home_.path() / ("status-" + std::to_string(programs_) + ".json"), out);
    std::ofstream(program) << "#!/bin/sh\n[ \"$1 $2\" = \"status --json\" ] || exit 9\n"
                           << (hang ? "exec sleep 60\n" : "")
                           << "cat '" << (home_.path() / ("status-" + std::to_string(programs_) + ".json")).string()
                           << "'\nexit " << code << "\n";
    fs::permissions(program, fs::perms::owner_all);
    return program.string();
  }
  std::vector<DiscoveredHost> discover(const std::string& program = "/nonexistent/tailscale") {
    DiscoveryOptions options;
    options.home = home_.path();
    options.tailscale = program;
    options.tailscale_timeout = std::chrono::milliseconds(1500);
    return discover_hosts(options);
  }

  test::TempDir home_{"gb-discovery"};
  test::ScopedEnv user_{"USER", "ana"};
  int programs_ = 0;
};

TEST_F(HostDiscoveryTest, ReadsTheSshFilesAndTheTailscalePeers) {
  file(ssh() / "config",
       "# mine\nUser ignored-before-any-host\n"
       "Host nas\n  HostName 192.168.1.20\n  User=root\n  User bo\n  Port 2222\n  IdentityFile ~/.ssh/id_nas\n"
       "Host *\n  User everyone\n"
       "Host pi?\n  HostName pi.local\n"
       "host  Same\n  hostname Same\n  PORT = +70000\n"
       "Host laptop\n  Port x1\n"
       "Host git\n  HostName github.com\n");
  file(ssh() / "known_hosts",
       "# comment\n@cert-authority *.example ssh-ed25519 AAA\n"
       "[box.lan]:2200,10.0.0.5 ssh-ed25519 AAA\n[odd]x ssh-ed25519 AAA\n[nobracket ssh-ed25519 AAA\n"
       "|1|hashed= ssh-ed25519 AAA\nnas ssh-ed25519 AAA\n192.168.1.20 ssh-ed25519 AAA\nonly-a-host\n");
  file(ssh() / "id_rsa", "k");
  file(ssh() / "id_ed25519", "k");
  file(ssh() / "id_ed25519.pub", "k");
  const std::string peers = R"({"Peer": {
      "b": {"TailscaleIPs": ["100.64.0.2"], "Online": true, "DNSName": "studio.tail.ts.net.", "HostName": "studio"},
      "a": {"TailscaleIPs": ["100.64.0.1"], "Online": true, "DNSName": "", "HostName": "desk"},
      "c": {"TailscaleIPs": [], "Online": true, "HostName": "noip"},
      "d": {"TailscaleIPs": ["100.64.0.4"], "Online": false, "HostName": "off"},
      "e": {"TailscaleIPs": ["192.168.1.20"], "Online": true, "HostName": "dup"}}})";
  const auto hosts = discover(tailscale(peers));
  EXPECT_EQ(base::dump_json(discovered_hosts_json(hosts)),
            base::dump_json(nlohmann::ordered_json::parse(R"J([
    {"host":"192.168.1.20","port":2222,"user":"bo","key_path":"~/.ssh/id_nas","source":"ssh_config","alias":"nas"},
    {"host":"Same","port":22,"user":"ana","key_path":"~/.ssh/id_ed25519","source":"ssh_config"},
    {"host":"laptop","port":22,"user":"ana","key_path":"~/.ssh/id_ed25519","source":"ssh_config"},
    {"host":"box.lan","port":2200,"user":"ana","key_path":"~/.ssh/id_ed25519","source":"known_hosts"},
    {"host":"10.0.0.5","port":22,"user":"ana","key_path":"~/.ssh/id_ed25519","source":"known_hosts"},
    {"host":"odd","port":22,"user":"ana","key_path":"~/.ssh/id_ed25519","source":"known_hosts"},
    {"host":"nas","port":22,"user":"ana","key_path":"~/.ssh/id_ed25519","source":"known_hosts"},
    {"host":"100.64.0.1","port":22,"user":"ana","key_path":"~/.ssh/id_ed25519","source":"tailscale (desk)","alias":"desk"},
    {"host":"100.64.0.2","port":22,"user":"ana","key_path":"~/.ssh/id_ed25519","source":"tailscale (studio.tail.ts.net)","alias":"studio.tail.ts.net"}
  ])J")));
}

TEST_F(HostDiscoveryTest, EachSourceThatFailsIsPassedOver) {
  file(ssh() / "known_hosts", "box ssh-ed25519 AAA\n");
  file(ssh() / "id_work", "k");
  file(ssh() / "id_work.pub", "k");
  fs::create_directories(ssh() / "id_folder");
  test::ScopedEnv no_user("USER", std::nullopt);
  test::ScopedEnv username("USERNAME", "windows-name");
  const std::string expected = R"([{"host":"box","port":22,"user":"windows-name","key_path":"~/.ssh/id_work","source":"known_hosts"}])";
  for (const std::string& program : {std::string("/nonexistent/tailscale"), tailscale("{\"Peer\":{}}", 1),
                                     tailscale("not json"), tailscale("[]")}) {
    EXPECT_EQ(base::dump_json(discovered_hosts_json(discover(program))), expected) << program;
  }
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(discover(tailscale("{}", 0, /*hang=*/true)).size(), 1u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << "a hanging tailscale is cut off";

  test::ScopedEnv no_name("USERNAME", std::nullopt);
  fs::remove(ssh() / "id_work");
  EXPECT_EQ(base::dump_json(discovered_hosts_json(discover())),
            R"([{"host":"box","port":22,"user":null,"key_path":null,"source":"known_hosts"}])");
}

TEST(SyncConfigDecoding, IsStrictAboutItsSevenFields) {
  const auto decode = [](const char* text) {
    auto r = decode_sync_config(nlohmann::ordered_json::parse(text));
    return r ? std::string("ok") : r.error().message;
  };
  const char* full = R"({"host":"nas","port":22,"user":"ana","key_path":"~/.ssh/id","remote_path":"/b","interval_minutes":5,"enabled":false,"name":"extra"})";
  EXPECT_EQ(decode(full), "ok");
  auto array = decode_sync_config(nlohmann::ordered_json::parse(R"(["nas",22,"ana","~/.ssh/id","/b",5,false])"));
  auto object = decode_sync_config(nlohmann::ordered_json::parse(full));
  ASSERT_TRUE(array && object);
  EXPECT_EQ(base::dump_json(base::write_json(*array)), base::dump_json(base::write_json(*object)));
  EXPECT_EQ(decode(R"({"host":"nas","port":22,"user":"a","key_path":"k","remote_path":"/b","interval_minutes":5})"),
            "missing field `enabled`");
  EXPECT_EQ(decode(R"({"host":"nas","port":65536,"user":"a","key_path":"k","remote_path":"/b","interval_minutes":5,"enabled":true})"),
            "port: invalid value: integer `65536`, expected u16");
  EXPECT_TRUE(decode(R"({"host":"nas","port":-1,"user":"a","key_path":"k","remote_path":"/b","interval_minutes":5,"enabled":true})")
                  .starts_with("port: invalid value: integer `-1`"));
  EXPECT_EQ(decode(R"(["nas",22,"ana","k","/b",5])"), "invalid length 6, expected struct SyncConfig with 7 elements");
  EXPECT_EQ(decode(R"(["nas",22,"ana","k","/b",5,true,1])"), "invalid length 8, expected struct SyncConfig with 7 elements");
  EXPECT_TRUE(decode("5").starts_with("invalid type: integer `5`")) << decode("5");
}

TEST(ExcludedNames, AreExactAndCaseSensitive) {
  for (const char* name : {"db.sqlite-wal", "db.sqlite-shm", "x.lock", "x.tmp", "app.log", ".log", "node_modules", ".git",
                           "build", "Thumbs.db", "__pycache__"}) {
    EXPECT_TRUE(is_excluded_name(name)) << name;
  }
  for (const char* name : {"DIST", "app.LOG", "db.sqlite", "builds", "x.tmp.txt"}) EXPECT_FALSE(is_excluded_name(name)) << name;
}

}  // namespace
}  // namespace glimmerbox::connect
