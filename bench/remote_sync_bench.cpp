// Remote sync to Debian's OpenSSH server on loopback (the tests' unprivileged sshd): a data
// folder of 2,000 files of 50 to 300 KB, 200 chunks of 1 to 20 MB and a 500 MB database.
//   first run  every file and the database, in MB/s
//   second run the database alone (nothing else changed), in MB/s
//   listing    a run with nothing to send against a target holding 10,000 files
// Baseline, in the same run: OpenSSH's `sftp -b` putting the same files (mkdir and put, its
// own pipelining) into another folder of the same server, and for the listing an `ls -l` of
// every folder. Pin it to a few cores: taskset -c 0-3 build/bench/bench_remote_sync_bench.
//
//   --scale F     multiplies the sizes (0.1 for a quick look); --keep DIR keeps the data
//   --in-flight N --write-size B   the upload pipeline (defaults of RemoteSyncOptions)

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "glimmerbox/base/log.h"
#include "glimmerbox/base/process.h"
#include "glimmerbox/connect/remote_sync.h"
#include "glimmerbox/test/temp_dir.h"
#include "sshd_fixture.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace glimmerbox;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Incompressible bytes, fast: the cipher's cost is what a real folder of media pays.
void write_random(const fs::path& path, std::size_t size, std::mt19937_64& rng) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  std::vector<std::uint64_t> block(8192);
  while (size > 0) {
    for (auto& word : block) word = rng();
    const std::size_t n = std::min(size, block.size() * sizeof(std::uint64_t));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    size -= n;
  }
}

void make_database(const fs::path& path, std::size_t bytes) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; CREATE TABLE frames(id INTEGER PRIMARY KEY, body BLOB);", nullptr, nullptr,
               nullptr);
  const std::size_t rows = bytes / 10'000;
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO frames(body) VALUES (randomblob(10000))", -1, &insert, nullptr);
  for (std::size_t i = 0; i < rows; ++i) {
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_exec(db, "COMMIT; PRAGMA wal_checkpoint(TRUNCATE);", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

std::uint64_t folder_bytes(const fs::path& root) {
  std::uint64_t total = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file() && !connect::is_excluded_name(entry.path().filename().string())) total += entry.file_size();
  }
  return total;
}

// `sftp -b` with the batch `lines`; its wall time, or a negative value when it failed.
double run_sftp(const test::SshServer& server, const fs::path& dir, const std::vector<std::string>& lines) {
  const fs::path batch = dir / "batch";
  {
    std::ofstream out(batch);
    for (const auto& line : lines) out << line << "\n";
  }
  base::ProcessOptions options;
  options.program = "sftp";
  options.args = {"-q", "-b", batch.string(), "-P", std::to_string(server.port()), "-i", server.key("id_ed25519").string(),
                  "-o", "UserKnownHostsFile=" + (server.home() / ".ssh" / "known_hosts").string(), "-o",
                  "BatchMode=yes", server.user() + "@127.0.0.1"};
  options.env_changes = {{"HOME", server.home().string()}};
  options.stdout_mode = base::OutputMode::kDiscard;
  const auto start = Clock::now();
  auto output = base::run_process(options, std::chrono::minutes(30));
  const double took = seconds_since(start);
  if (!output || !output->status.success()) {
    std::fprintf(stderr, "sftp failed: %s\n", output ? output->err.c_str() : output.error().message.c_str());
    return -1;
  }
  return took;
}

// mkdir for every folder, then put for every file, as a user would write the batch.
std::vector<std::string> put_batch(const fs::path& local, const fs::path& remote, bool database_only) {
  std::vector<std::string> lines = {"-mkdir " + remote.string()};
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(local)) {
    const std::string name = entry.path().filename().string();
    if (connect::is_excluded_name(name)) continue;
    const fs::path relative = fs::relative(entry.path(), local);
    if (entry.is_directory() && !database_only) lines.push_back("-mkdir " + (remote / relative).string());
    if (entry.is_regular_file() && (!database_only || name == "db.sqlite")) files.push_back(relative);
  }
  for (const auto& file : files) lines.push_back("put " + (local / file).string() + " " + (remote / file).string());
  return lines;
}

}  // namespace

int main(int argc, char** argv) {
  double scale = 1.0;
  std::optional<fs::path> keep;
  connect::RemoteSyncOptions options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--scale") scale = std::atof(argv[i + 1]);
    if (flag == "--keep") keep = argv[i + 1];
    if (flag == "--in-flight") options.writes_in_flight = std::strtoul(argv[i + 1], nullptr, 10);
    if (flag == "--write-size") options.write_size = std::strtoul(argv[i + 1], nullptr, 10);
  }
  base::logger("glimmerbox_connect::remote_sync")->set_level(spdlog::level::warn);
  test::TempDir temp("gb-remote-sync-bench");
  const fs::path dir = keep.value_or(temp.path());
  test::SshServer server(dir / "ssh");
  if (!server.ok()) {
    std::fprintf(stderr, "sshd: %s\n", server.error().c_str());
    return 1;
  }
  options.home = server.home();

  const fs::path local = dir / "local";
  std::mt19937_64 rng(1);
  const auto files = static_cast<int>(2000 * scale);
  const auto chunks = static_cast<int>(200 * scale);
  const auto generated = Clock::now();
  for (int i = 0; i < files; ++i) {
    const std::size_t size = 50'000 + rng() % 250'001;
    write_random(local / "data" / ("day" + std::to_string(i % 20)) / ("frame_" + std::to_string(i) + ".jpg"), size, rng);
  }
  for (int i = 0; i < chunks; ++i) {
    const std::size_t size = 1'000'000 + rng() % 19'000'001;
    write_random(local / "data" / ("monitor_1_chunk_" + std::to_string(i) + ".mp4"), size, rng);
  }
  make_database(local / "db.sqlite", static_cast<std::size_t>(500e6 * scale));
  const double total_mb = static_cast<double>(folder_bytes(local)) / 1e6;
  const double db_mb = static_cast<double>(fs::file_size(local / "db.sqlite")) / 1e6;
  std::printf("data folder: %d files, %d chunks, %.0f MB of database, %.0f MB in all (generated in %.0f s)\n", files,
              chunks, db_mb, total_mb, seconds_since(generated));
  std::printf("upload pipeline: %zu writes of %zu bytes in flight\n", options.writes_in_flight, options.write_size);

  // Each side twice, in the order baseline, ours, ours, baseline, so that neither has the page
  // cache to itself; the figures are the means. A copy is removed once measured (but ours, which
  // the second run needs), so the disk holds three folders at most.
  connect::SyncConfig config;
  config.host = "127.0.0.1";
  config.port = server.port();
  config.user = server.user();
  config.key_path = server.key("id_ed25519").string();
  const fs::path theirs = dir / "remote-sftp";
  const auto sftp_copy = [&](bool database_only) {
    const double took = run_sftp(server, dir, put_batch(local, theirs, database_only));
    fs::remove_all(theirs);
    return took;
  };
  const auto our_copy = [&](const fs::path& remote, std::uint64_t* files) {
    config.remote_path = remote.string();
    const auto start = Clock::now();
    auto run = connect::run_remote_sync(config, local, options);
    const double took = seconds_since(start);
    if (!run) {
      std::fprintf(stderr, "remote sync: %s\n", run.error().message.c_str());
      std::exit(1);
    }
    if (files != nullptr) *files = run->files_transferred;
    return took;
  };
  std::uint64_t first_files = 0, second_files = 0;
  const double sftp_first_a = sftp_copy(false);
  const double ours_first_a = our_copy(dir / "remote", &first_files);
  const double ours_first_b = our_copy(dir / "remote-2", nullptr);
  fs::remove_all(dir / "remote-2");
  const double sftp_first_b = sftp_copy(false);
  const double ours_second_a = our_copy(dir / "remote", &second_files);
  const double sftp_second_a = sftp_copy(true);
  const double sftp_second_b = sftp_copy(true);
  const double ours_second_b = our_copy(dir / "remote", nullptr);
  const double ours_first = (ours_first_a + ours_first_b) / 2, sftp_first = (sftp_first_a + sftp_first_b) / 2;
  const double ours_second = (ours_second_a + ours_second_b) / 2, sftp_second = (sftp_second_a + sftp_second_b) / 2;

  std::printf("first run: %.1f MB/s (%.1f s and %.1f s, %llu files), sftp -b %.1f MB/s (%.1f s and %.1f s): %.2fx the "
              "baseline's time\n",
              total_mb / ours_first, ours_first_a, ours_first_b, static_cast<unsigned long long>(first_files),
              total_mb / sftp_first, sftp_first_a, sftp_first_b, ours_first / sftp_first);
  std::printf("second run (database only, snapshot included): %.1f MB/s (%.2f s and %.2f s, %llu file), sftp -b %.1f "
              "MB/s (%.2f s and %.2f s): %.2fx\n",
              db_mb / ours_second, ours_second_a, ours_second_b, static_cast<unsigned long long>(second_files),
              db_mb / sftp_second, sftp_second_a, sftp_second_b, ours_second / sftp_second);
  fs::remove_all(dir / "remote");
  {
    // What the snapshot alone costs (the same one-step backup the run takes).
    const fs::path copy = dir / "snapshot.tmp";
    const auto start = Clock::now();
    sqlite3 *from = nullptr, *to = nullptr;
    sqlite3_open_v2((local / "db.sqlite").c_str(), &from, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_open(copy.c_str(), &to);
    sqlite3_exec(to, "PRAGMA journal_mode=OFF", nullptr, nullptr, nullptr);
    sqlite3_backup* backup = sqlite3_backup_init(to, "main", from, "main");
    sqlite3_backup_step(backup, -1);
    sqlite3_backup_finish(backup);
    sqlite3_close(to);
    sqlite3_close(from);
    std::printf("of which the database snapshot: %.2f s\n", seconds_since(start));
    fs::remove(copy);
  }

  // Listing: 10,000 files in 100 folders on the target, nothing to send.
  const fs::path listed = dir / "remote-listed";
  for (int folder = 0; folder < 100; ++folder) {
    const fs::path sub = listed / ("f" + std::to_string(folder));
    fs::create_directories(sub);
    for (int i = 0; i < 100; ++i) std::ofstream(sub / ("file_" + std::to_string(i))) << "x";
  }
  const fs::path empty = dir / "empty-local";
  fs::create_directories(empty);
  config.remote_path = listed.string();
  const auto listing_start = Clock::now();
  auto listing = connect::run_remote_sync(config, empty, options);
  const double ours_listing = seconds_since(listing_start);
  std::vector<std::string> ls;
  for (int folder = 0; folder < 100; ++folder) ls.push_back("ls -l " + (listed / ("f" + std::to_string(folder))).string());
  const double sftp_listing = run_sftp(server, dir, ls);
  std::printf("listing 10,000 remote files: %.2f s (connect, list, reference file), sftp -b ls -l of each folder "
              "%.2f s: %.2fx\n",
              ours_listing, sftp_listing, ours_listing / sftp_listing);
  return listing ? 0 : 1;
}
