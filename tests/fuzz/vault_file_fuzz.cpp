// Fuzz harness for the vault's file readers: the GBVAULT1 record reader (decryption in place)
// and vault.meta.
//
// The first byte picks what the rest of the input is:
//   0  a file as found on disk, decrypted in place. Whatever happens, a failure or a file
//      without the magic leaves the file as it was and no temporary file behind.
//   1  a damage spec (4 bytes) and a plaintext. The plaintext (repeated so that records of
//      several chunks occur) is encrypted, the file is cut short or has one byte flipped, and
//      is decrypted again. Unharmed, it must come back exactly; damaged, the reader must
//      refuse it, except for the cases the format cannot tell: a cut between two records
//      (a prefix of the plaintext comes back) and a flipped magic (the file is left alone).
//      Random bytes could never pass the authentication, so this is how the fuzzer reaches
//      the reader's paths past it.
//   2  the text of vault.meta; what is read must be written back to the same record.

#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "fuzz_support.h"
#include "glimmerbox/vault/file_format.h"
#include "glimmerbox/vault/secret_key.h"
#include "glimmerbox/vault/vault_meta.h"

namespace {

namespace fs = std::filesystem;
using glimmerbox::fuzz::require;
namespace vault = glimmerbox::vault;

// One private folder per process, on a memory file system when there is one: the reader
// flushes each converted file to disk.
const fs::path& work_dir() {
  static const fs::path dir = [] {
    std::string pattern = (fs::exists("/dev/shm") ? "/dev/shm" : "/tmp") + std::string("/gb-fuzz-vault-XXXXXX");
    require(::mkdtemp(pattern.data()) != nullptr, "mkdtemp");
    static std::string for_exit = pattern;
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(for_exit, ignored);
    });
    return fs::path(pattern);
  }();
  return dir;
}

std::vector<std::uint8_t> read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_all(const fs::path& path, const std::uint8_t* data, std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  require(out.good(), "writing the input file");
}

const vault::SecretKey& key() {
  static const vault::SecretKey k = [] {
    std::array<std::uint8_t, vault::SecretKey::kSize> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return vault::SecretKey(bytes);
  }();
  return k;
}

bool no_temporary_left(const fs::path& file) { return !fs::exists(vault::vault_tmp_path(file)); }

void decrypt_as_found(const std::uint8_t* data, std::size_t size) {
  const fs::path file = work_dir() / "found.jpg";
  write_all(file, data, size);
  const vault::VaultResult<bool> r = vault::decrypt_file_in_place(file, key());
  if (!r || !*r) require(read_all(file) == std::vector<std::uint8_t>(data, data + size), "refused file was changed");
  require(no_temporary_left(file), "temporary file left behind");
}

void round_trip(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return;
  // Damage spec: kind (even: cut, odd: flip), position (16 bits, taken modulo the file size),
  // and how many times the plaintext is repeated (0: the file stays unharmed).
  const bool cut = (data[0] & 1) == 0;
  const bool harm = (data[0] & 2) != 0;
  const std::size_t position = static_cast<std::size_t>(data[1]) << 8 | data[2];
  const std::size_t repeat = 1 + data[3];
  std::vector<std::uint8_t> plain;
  plain.reserve((size - 4) * repeat);
  for (std::size_t i = 0; i < repeat; ++i) plain.insert(plain.end(), data + 4, data + size);

  const fs::path file = work_dir() / "trip.bin";
  write_all(file, plain.data(), plain.size());
  const vault::VaultResult<bool> encrypted = vault::encrypt_file_in_place(file, key());
  // The magic is the format's only mark: a plaintext that begins with it reads as encrypted
  // already and is left alone.
  if (plain.size() >= vault::kVaultMagic.size() &&
      std::memcmp(plain.data(), vault::kVaultMagic.data(), vault::kVaultMagic.size()) == 0) {
    require(encrypted && !*encrypted && read_all(file) == plain, "a file carrying the magic was encrypted again");
    return;
  }
  require(encrypted && *encrypted, "encrypting a plain file failed");
  std::vector<std::uint8_t> sealed = read_all(file);
  require(sealed.size() >= vault::kVaultHeaderSize, "encrypted file shorter than its header");

  bool magic_hit = false;
  if (harm) {
    const std::size_t at = position % sealed.size();
    if (cut) {
      sealed.resize(at);
    } else {
      sealed[at] ^= 0x01;
    }
    magic_hit = at < vault::kVaultMagic.size();
    write_all(file, sealed.data(), sealed.size());
  }
  const vault::VaultResult<bool> r = vault::decrypt_file_in_place(file, key());
  require(no_temporary_left(file), "temporary file left behind");
  if (!harm) {
    require(r && *r, "an unharmed file did not decrypt");
    require(read_all(file) == plain, "decryption did not give back the plaintext");
    return;
  }
  if (magic_hit) {
    require(!r || !*r, "a file without the magic was decrypted");
    require(read_all(file) == sealed, "a file without the magic was changed");
    return;
  }
  if (!r) {
    require(read_all(file) == sealed, "refused file was changed");
    return;
  }
  const std::vector<std::uint8_t> out = read_all(file);
  if (cut) {
    require(out.size() <= plain.size() && std::equal(out.begin(), out.end(), plain.begin()),
            "a cut file decrypted to something other than a prefix of the plaintext");
  } else {
    // A flipped byte passes only where nothing reads it: the nonce of a file with no record.
    require(out == plain && plain.empty(), "a damaged record was accepted");
  }
}

void meta(const std::uint8_t* data, std::size_t size) {
  const vault::VaultResult<vault::VaultMeta> parsed = vault::parse_vault_meta(glimmerbox::fuzz::as_text(data, size));
  if (!parsed) {
    require(!parsed.error().detail.empty(), "a refusal without a message");
    return;
  }
  const vault::VaultResult<vault::VaultMeta> again = vault::parse_vault_meta(vault::serialize_vault_meta(*parsed));
  require(again && *again == *parsed, "vault.meta did not survive writing and reading back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  switch (data[0] % 3) {
    case 0: decrypt_as_found(data + 1, size - 1); break;
    case 1: round_trip(data + 1, size - 1); break;
    default: meta(data + 1, size - 1); break;
  }
  return 0;
}
