// Throughput of locking and unlocking a data folder with the vault, against baselines in the
// same run.
//
// The folder looks like a real data folder: db.sqlite (a fifth of the bytes) with a 4 MiB WAL,
// and under data/ dated folders of ~100 KiB JPEG snapshots and ~10 MiB mp4 chunks, 1 GiB in
// all by default. Measured:
//   lock      VaultManager::lock() until the conversion has ended (key already in memory);
//   unlock    VaultManager::unlock() until the conversion has ended, Argon2id included (its
//             time is also printed alone);
//   baselines ChaCha20-Poly1305 (libsodium) over the same number of bytes in memory, in 64 KiB
//             chunks; and the vault's file pattern without the cipher: each file copied to a
//             sibling and renamed over itself, (a) with one sync of the file system at the
//             end, the disk's durable write speed and so the floor for any conversion that
//             keeps data safe, and (b) with fdatasync of every file before its rename.
// Figures are MB/s (10^6 bytes per second) over the plaintext bytes. Every phase starts with
// the file system synced (not timed) and the files in the page cache, so what is measured is
// the cipher and the writes.
//
// Usage: bench_vault_bench [--mb N] [--dir PATH] [--keep]. --benchmark_* arguments are ignored.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sodium.h>

#include "glimmerbox/base/log.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/vault/crypto.h"
#include "glimmerbox/vault/manager.h"

namespace fs = std::filesystem;
namespace gb = glimmerbox;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kJpegSize = 100 * 1024;
constexpr std::size_t kChunkSize = 10 * 1024 * 1024;
constexpr std::size_t kBlock = 65536;

// Fast incompressible filler (xorshift64*); the cipher does not care what the bytes are.
void fill(std::vector<char>& buffer, std::uint64_t& state) {
  for (std::size_t i = 0; i + 8 <= buffer.size(); i += 8) {
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    const std::uint64_t v = state * 0x2545F4914F6CDD1DULL;
    std::memcpy(buffer.data() + i, &v, 8);
  }
}

void write_random(const fs::path& path, std::size_t size, std::uint64_t& state) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<char> buffer(kBlock);
  for (std::size_t written = 0; written < size; written += buffer.size()) {
    fill(buffer, state);
    out.write(buffer.data(), static_cast<std::streamsize>(std::min(buffer.size(), size - written)));
  }
}

struct Folder {
  std::uint64_t bytes = 0;
  std::uint64_t files = 0;
  std::uint64_t jpegs = 0;
  std::uint64_t chunks = 0;
};

Folder make_folder(const fs::path& dir, std::uint64_t total) {
  Folder f;
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  const std::uint64_t db = total / 5;
  write_random(dir / "db.sqlite", db, state);
  write_random(dir / "db.sqlite-wal", 4 << 20, state);
  f.bytes = db + (4 << 20);
  f.files = 2;
  const std::uint64_t media = total > f.bytes ? total - f.bytes : 0;
  for (std::uint64_t done = 0, i = 0; done < media / 2; done += kJpegSize, ++i) {
    write_random(dir / "data" / ("2024-05-" + std::to_string(10 + i / 500)) / ("snapshot_" + std::to_string(i) + ".jpg"),
                 kJpegSize, state);
    f.bytes += kJpegSize;
    ++f.jpegs;
  }
  for (std::uint64_t done = 0, i = 0; done < media / 2; done += kChunkSize, ++i) {
    write_random(dir / "data" / ("2024-05-" + std::to_string(10 + i / 20)) / ("compact_" + std::to_string(i) + ".mp4"),
                 kChunkSize, state);
    f.bytes += kChunkSize;
    ++f.chunks;
  }
  f.files += f.jpegs + f.chunks;
  return f;
}

double mb_per_s(std::uint64_t bytes, Clock::duration d) {
  return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(d).count();
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::vector<fs::path> all_files(const fs::path& dir) {
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) files.push_back(e.path());
  }
  return files;
}

void sync_all(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || ::syncfs(fd) != 0) std::abort();
  ::close(fd);
}

// The vault's pattern without the cipher: read in 64 KiB blocks, write a sibling, fdatasync it
// (per_file) or sync everything once at the end, rename over the source.
Clock::duration copy_rename(const fs::path& dir, const std::vector<fs::path>& files, bool per_file) {
  std::vector<char> buffer(kBlock);
  const auto start = Clock::now();
  for (const fs::path& path : files) {
    fs::path tmp = path;
    tmp.replace_extension(".bench_tmp");
    const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (in < 0 || out < 0) std::abort();
    for (;;) {
      const ssize_t n = ::read(in, buffer.data(), buffer.size());
      if (n <= 0) break;
      if (::write(out, buffer.data(), static_cast<std::size_t>(n)) != n) std::abort();
    }
    if (per_file) ::fdatasync(out);
    ::close(in);
    ::close(out);
    fs::rename(tmp, path);
  }
  if (!per_file) sync_all(dir);
  return Clock::now() - start;
}

Clock::duration raw_cipher(std::uint64_t bytes) {
  std::vector<unsigned char> key(crypto_aead_chacha20poly1305_ietf_KEYBYTES, 7);
  std::vector<unsigned char> nonce(crypto_aead_chacha20poly1305_ietf_NPUBBYTES, 1);
  std::vector<unsigned char> plain(kBlock, 0x5A);
  std::vector<unsigned char> sealed(kBlock + crypto_aead_chacha20poly1305_ietf_ABYTES);
  unsigned long long sealed_len = 0;
  const auto start = Clock::now();
  for (std::uint64_t done = 0; done < bytes; done += kBlock) {
    nonce[4] = static_cast<unsigned char>(done >> 16);
    crypto_aead_chacha20poly1305_ietf_encrypt(sealed.data(), &sealed_len, plain.data(), plain.size(), nullptr, 0,
                                              nullptr, nonce.data(), key.data());
    plain[0] = sealed[0];  // keep the work observable
  }
  return Clock::now() - start;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t megabytes = 1024;
  fs::path dir;
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--mb" && i + 1 < argc) {
      megabytes = std::stoull(argv[++i]);
    } else if (arg == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    } else if (arg == "--keep") {
      keep = true;
    }
  }
  gb::base::LogConfig log_config;
  log_config.filter = std::getenv("GLIMMERBOX_BENCH_LOG") ? std::getenv("GLIMMERBOX_BENCH_LOG") : "warn";
  if (!gb::base::init_logging(log_config)) return 1;
  if (sodium_init() < 0) return 1;
  if (dir.empty()) {
    std::string pattern = (fs::temp_directory_path() / "gb-vault-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return 1;
    dir = pattern;
  }
  fs::create_directories(dir);

  const Folder folder = make_folder(dir, megabytes << 20);
  sync_all(dir);
  std::printf("vault benchmark: %.1f MB in %llu files (db.sqlite + WAL, %llu JPEGs of 100 KiB, %llu mp4 of 10 MiB), %u cores\n",
              static_cast<double>(folder.bytes) / 1e6, static_cast<unsigned long long>(folder.files),
              static_cast<unsigned long long>(folder.jpegs), static_cast<unsigned long long>(folder.chunks),
              std::thread::hardware_concurrency());

  const auto cipher = raw_cipher(folder.bytes);
  const std::vector<fs::path> files = all_files(dir);
  sync_all(dir);
  const auto copy_synced_once = copy_rename(dir, files, false);
  sync_all(dir);
  const auto copy_sync_each = copy_rename(dir, files, true);

  std::array<std::uint8_t, 32> salt{};
  const auto argon2_start = Clock::now();
  if (!gb::vault::derive_vault_key("bench password", salt)) return 1;
  const auto argon2 = Clock::now() - argon2_start;

  gb::base::Runtime runtime;
  auto manager = gb::vault::VaultManager::create(dir, runtime);
  if (!runtime.block_on(manager->setup("bench password"))) return 1;

  sync_all(dir);
  const auto lock_start = Clock::now();
  if (!runtime.block_on(manager->lock())) return 1;
  manager->wait_idle_blocking();
  const auto lock = Clock::now() - lock_start;
  if (manager->state() != gb::vault::VaultState::locked() || manager->status().migration_error) return 2;

  sync_all(dir);
  const auto unlock_start = Clock::now();
  if (!runtime.block_on(manager->unlock("bench password"))) return 1;
  manager->wait_idle_blocking();
  const auto unlock = Clock::now() - unlock_start;
  if (manager->state() != gb::vault::VaultState::unlocked() || manager->status().migration_error) return 2;

  std::printf("vault lock:                  %8.1f MB/s (%.2f s)\n", mb_per_s(folder.bytes, lock), seconds(lock));
  std::printf("vault unlock:                %8.1f MB/s (%.2f s, Argon2id included)\n", mb_per_s(folder.bytes, unlock),
              seconds(unlock));
  std::printf("Argon2id key derivation:     %8.3f s\n", seconds(argon2));
  std::printf("baseline ChaCha20-Poly1305:  %8.1f MB/s in memory (%.2f s)\n", mb_per_s(folder.bytes, cipher),
              seconds(cipher));
  std::printf("baseline copy+rename, one sync at the end: %8.1f MB/s (%.2f s)\n",
              mb_per_s(folder.bytes, copy_synced_once), seconds(copy_synced_once));
  std::printf("baseline copy+fdatasync+rename per file:   %8.1f MB/s (%.2f s)\n",
              mb_per_s(folder.bytes, copy_sync_each), seconds(copy_sync_each));
  std::printf("ratios: lock / copy with one sync %.2f, lock / copy with fdatasync per file %.2f, lock / cipher %.2f\n",
              mb_per_s(folder.bytes, lock) / mb_per_s(folder.bytes, copy_synced_once),
              mb_per_s(folder.bytes, lock) / mb_per_s(folder.bytes, copy_sync_each),
              mb_per_s(folder.bytes, lock) / mb_per_s(folder.bytes, cipher));
  if (!keep) {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  return 0;
}
