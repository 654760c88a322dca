// Remote sync against Debian's OpenSSH server run unprivileged on a loopback port: the
// connection stages with their refusals, and copy runs checked with diff -r and the sqlite3
// shell while the database is being written.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <utime.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "glimmerbox/base/process.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/db/database_manager.h"
#include "glimmerbox/connect/remote_sync.h"
#include "glimmerbox/test/log_capture.h"
#include "glimmerbox/test/require_tool.h"
#include "glimmerbox/test/sqlite3_shell.h"
#include "glimmerbox/test/temp_dir.h"
#include "sshd_fixture.h"

namespace glimmerbox::connect {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Lines of the server's log that come from the user's authentication.
std::size_t auth_requests(const std::string& log) {
  std::size_t n = 0;
  for (std::size_t at = log.find("userauth-request"); at != std::string::npos; at = log.find("userauth-request", at + 1)) ++n;
  return n;
}

class RemoteSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GLIMMERBOX_REQUIRE_TOOL("/usr/sbin/sshd", "ssh-keygen", "ssh-keyscan", "sqlite3", "diff");
    server_.emplace(dir_.path() / "ssh");
    ASSERT_TRUE(server_->ok()) << server_->error();
    options_.home = server_->home();
    options_.request_timeout = 20s;
  }
  SyncConfig config(const std::string& key = "~/.ssh/id_ed25519") const {
    SyncConfig c;
    c.host = "127.0.0.1";
    c.port = server_->port();
    c.user = server_->user();
    c.key_path = key;
    c.remote_path = remote().string();
    return c;
  }
  fs::path remote() const { return dir_.path() / "remote" / "backup"; }
  fs::path local() const { return dir_.path() / "local"; }
  std::string connect_error(const SyncConfig& c) {
    auto session = ssh_connect(c, options_);
    return session ? std::string("connected") : session.error().message;
  }

  test::TempDir dir_{"gb-remote-sync"};
  std::optional<test::SshServer> server_;
  RemoteSyncOptions options_;
};

TEST_F(RemoteSyncTest, ConnectsWithEitherKeyTypeAndRefusesEveryBadStageClearly) {
  EXPECT_EQ(connect_error(config()), "connected");
  EXPECT_EQ(connect_error(config(server_->key("id_rsa").string())), "connected") << "RSA signs with SHA-256";

  const std::string endpoint = "127.0.0.1:" + std::to_string(server_->port());
  SyncConfig wrong_user = config();
  wrong_user.user = "nobody-here";
  EXPECT_EQ(connect_error(wrong_user), "SSH auth rejected for nobody-here@" + endpoint);

  // Key files: nothing reaches the network before they read and parse.
  const auto connections = [&] {
    std::this_thread::sleep_for(300ms);  // what the server logs of the attempts above
    const std::string log = server_->log();
    std::size_t n = 0;
    for (auto at = log.find("Connection from"); at != std::string::npos; at = log.find("Connection from", at + 1)) ++n;
    return n;
  };
  const std::size_t before = connections();
  EXPECT_EQ(connect_error(config("")), "failed to read SSH key: ");
  EXPECT_EQ(connect_error(config("~/.ssh/none")), "failed to read SSH key: " + server_->key("none").string());
  EXPECT_EQ(connect_error(config("~\\.ssh\\id_ed25519")), "failed to read SSH key: ~\\.ssh\\id_ed25519");
  write_file(dir_.path() / "pkcs8.pem", "");
  ASSERT_TRUE(server_->run("openssl", {"genpkey", "-algorithm", "ed25519", "-out", (dir_.path() / "pkcs8.pem").string()}));
  EXPECT_EQ(connect_error(config((dir_.path() / "pkcs8.pem").string())),
            "failed to parse SSH key: " + (dir_.path() / "pkcs8.pem").string());
  ASSERT_TRUE(server_->run("ssh-keygen", {"-q", "-t", "ed25519", "-N", "passphrase", "-f", server_->key("locked").string()}));
  EXPECT_EQ(connect_error(config("~/.ssh/locked")), "failed to parse SSH key: " + server_->key("locked").string());
  EXPECT_EQ(connections(), before) << "no connection was made";

  // Closed port, and a server without SFTP.
  SyncConfig closed = config();
  closed.port = 1;
  EXPECT_EQ(connect_error(closed), "SSH connection to 127.0.0.1:1 failed");
}

TEST_F(RemoteSyncTest, TheHostKeyIsCheckedBeforeAnyCredentialIsSent) {
  const fs::path known_hosts = server_->home() / ".ssh" / "known_hosts";
  const std::string endpoint = "127.0.0.1:" + std::to_string(server_->port());
  auto scanned = server_->keyscan();
  ASSERT_TRUE(scanned);
  struct Case {
    const char* what;
    std::string known_hosts;
    std::string error_start;
  };
  // The listed key for the bracketed name, with another key in its place.
  std::string other_key;
  {
    test::TempDir other("gb-other-key");
    ASSERT_TRUE(server_->run("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", (other.path() / "k").string()}));
    const std::string pub = test::read_file(other.path() / "k.pub");
    other_key = pub.substr(0, pub.rfind(' '));
  }
  const std::string bracketed = "[127.0.0.1]:" + std::to_string(server_->port());
  const std::vector<Case> cases = {
      {"no file", "", "host key of " + endpoint + " is not in ~/.ssh/known_hosts"},
      {"a plain name does not match a port other than 22",
       std::regex_replace(*scanned, std::regex("\\[127\\.0\\.0\\.1\\]:[0-9]+"), "127.0.0.1"),
       "host key of " + endpoint + " is not in ~/.ssh/known_hosts"},
      {"another key", bracketed + " " + other_key + "\n", "host key of " + endpoint + " has changed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.known_hosts.empty()) {
      fs::remove(known_hosts);
    } else {
      write_file(known_hosts, c.known_hosts);
    }
    const std::size_t auth_before = auth_requests(server_->log());
    const std::string error = connect_error(config());
    EXPECT_TRUE(error.starts_with(c.error_start)) << error;
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(auth_requests(server_->log()), auth_before) << "the user's name and key never reached the server";
  }
  // A plain (unhashed) entry in the bracketed form matches.
  write_file(known_hosts, *scanned);
  EXPECT_EQ(connect_error(config()), "connected");
}

TEST_F(RemoteSyncTest, ServerWithoutSftpFailsAtSftpInit) {
  test::SshServer plain(dir_.path() / "plain", {.sftp = false});
  ASSERT_TRUE(plain.ok()) << plain.error();
  SyncConfig c = config();
  c.port = plain.port();
  RemoteSyncOptions options = options_;
  options.home = plain.home();
  auto session = ssh_connect(c, options);
  ASSERT_FALSE(session);
  EXPECT_TRUE(session.error().message.starts_with("SFTP init failed: ")) << session.error().message;
}

// A data folder: the database, media in folders, and what the copy leaves out.
void seed(const fs::path& root) {
  write_file(root / "data" / "monitor_1_2025-01-01_10-00-00.mp4", std::string(300'000, 'v'));
  write_file(root / "data" / "sub" / "deep" / "chunk.mp4", std::string(70'000, 'c'));
  write_file(root / "data" / "empty.bin", "");
  write_file(root / "DIST" / "kept.txt", "kept: names are compared exactly");
  write_file(root / "app.LOG", "kept");
  fs::create_directories(root / "empty-folder");
  for (const char* skipped : {"x.tmp", "app.log", "x.lock", ".log", "node_modules/a.js", ".git/HEAD", "build/out.o",
                              "data/.cache/c"}) {
    write_file(root / skipped, "never sent");
  }
  fs::create_symlink(root / "app.LOG", root / "link-to-file");
  fs::create_symlink(root / "data", root / "link-to-folder");
}

struct Database {
  sqlite3* db = nullptr;
  explicit Database(const fs::path& path) {
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db, "PRAGMA journal_mode=WAL; CREATE TABLE IF NOT EXISTS frames(id INTEGER PRIMARY KEY, text TEXT);",
                 nullptr, nullptr, nullptr);
  }
  ~Database() { sqlite3_close(db); }
  void insert(int rows) {
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (int i = 0; i < rows; ++i) {
      sqlite3_exec(db, "INSERT INTO frames(text) VALUES (hex(randomblob(200)))", nullptr, nullptr, nullptr);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
};

TEST_F(RemoteSyncTest, CopiesTheDataFolderWhileTheDatabaseIsWritten) {
  seed(local());
  Database database(local() / "db.sqlite");
  database.insert(5000);
  // The recorder keeps writing during the run.
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    Database busy(local() / "db.sqlite");
    while (!stop) busy.insert(50);
  });
  test::LogCapture log("glimmerbox_connect::remote_sync");
  auto first = run_remote_sync(config(), local(), options_);
  stop = true;
  writer.join();
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(first->ok);
  // db.sqlite, the two media files, the empty one, DIST/kept.txt and app.LOG.
  EXPECT_EQ(first->files_transferred, 6u);
  EXPECT_EQ(log.texts("info").front(), "sync starting \u2192 " + server_->user() + "@127.0.0.1:" +
                                           std::to_string(server_->port()));

  auto check = test::run_sqlite3_script(remote() / "db.sqlite", "PRAGMA integrity_check;\nSELECT count(*) >= 5000 FROM frames;\n");
  EXPECT_EQ(check.out, "ok\n1\n") << check.err;
  base::ProcessOptions diff;
  diff.program = "diff";
  diff.args = {"-r", "-x", "db.sqlite*", "-x", "*.tmp", "-x", "*.log", "-x", ".log", "-x", "*.lock", "-x", "node_modules", "-x", ".git",
               "-x", "build", "-x", ".cache", "-x", "link-to-*", "-x", "GLIMMERBOX.md", local().string(), remote().string()};
  auto same = base::run_process(diff, 30s);
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->status.success()) << same->out << same->err;
  for (const char* absent : {"app.log", "x.lock", "node_modules", ".git", "build", "data/.cache", "link-to-file",
                             "link-to-folder", "db.sqlite-wal", "db.sqlite.part"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(remote() / absent))) << absent;
  }
  EXPECT_TRUE(fs::is_directory(remote() / "empty-folder"));
  EXPECT_EQ(test::read_file(remote() / "GLIMMERBOX.md"), data_reference_document());

  // The second run sends the database alone, then what changed in size or time.
  auto second = run_remote_sync(config(), local(), options_);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(second->files_transferred, 1u);
  EXPECT_EQ(second->bytes_transferred, fs::file_size(remote() / "db.sqlite"));
  write_file(local() / "app.LOG", "grown since");
  struct utimbuf new_times {1'900'000'000, 1'900'000'000};
  ::utime((local() / "data" / "empty.bin").c_str(), &new_times);
  struct utimbuf old_times {1'600'000'000, 1'600'000'000};
  ::utime((local() / "data" / "sub" / "deep" / "chunk.mp4").c_str(), &old_times);
  auto third = run_remote_sync(config(), local(), options_);
  ASSERT_TRUE(third) << third.error().message;
  EXPECT_EQ(third->files_transferred, 4u);
  EXPECT_EQ(test::read_file(remote() / "app.LOG"), "grown since");
}

TEST_F(RemoteSyncTest, RemoteLinksAreNeverFollowedAndEachFailureIsLocal) {
  // A link on the target back to its own root would make a naive listing go round for ever.
  fs::create_directories(remote());
  fs::create_symlink(remote(), remote() / "loop");
  write_file(local() / "ok.txt", "fine");
  test::LogCapture log("glimmerbox_connect::remote_sync");
  auto run = run_remote_sync(config(), local(), options_);
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_EQ(run->files_transferred, 1u);
  EXPECT_EQ(test::read_file(remote() / "ok.txt"), "fine");

  // A local root that does not exist still gets the reference document.
  auto missing = run_remote_sync(config(), dir_.path() / "no-such-folder", options_);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->files_transferred, 0u);
  EXPECT_EQ(log.count_starting("warning: read dir " + (dir_.path() / "no-such-folder").string()), 1u);

  // A failed connection is the run's error and its only log line is the start line.
  SyncConfig refused = config();
  refused.port = 1;
  const std::size_t lines = log.lines().size();
  auto failed = run_remote_sync(refused, local(), options_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "SSH connection to 127.0.0.1:1 failed");
  EXPECT_EQ(log.lines().size(), lines + 1);
}

TEST(DataReferenceDocument, ItsExampleQueriesRunOnTheSchema) {
  GLIMMERBOX_REQUIRE_TOOL("sqlite3");
  test::TempDir dir("gb-reference");
  base::Runtime runtime;
  {
    // The schema, as the engine's own opening path migrates it.
    auto db = runtime.block_on(db::DatabaseManager::create((dir.path() / "db.sqlite").string()));
    ASSERT_TRUE(db) << db.error().message;
  }
  runtime.shutdown();  // the connections close on its blocking pool
  const std::string document(data_reference_document());
  std::size_t blocks = 0;
  for (std::size_t at = document.find("```sql\n"); at != std::string::npos; at = document.find("```sql\n", at)) {
    at += 7;
    const std::string query = document.substr(at, document.find("```", at) - at);
    ++blocks;
    auto output = test::run_sqlite3_script(dir.path() / "db.sqlite",
                                           ".load " + std::string(GLIMMERBOX_SQLITE_EXT_PATH) + "\n" + query);
    EXPECT_TRUE(output.status.success() && output.err.empty()) << query << output.err;
  }
  EXPECT_EQ(blocks, 7u);
}

}  // namespace
}  // namespace glimmerbox::connect
