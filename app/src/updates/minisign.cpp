#include "glimmerbox/app/minisign.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "glimmerbox/app/service_commands.h"
#include "glimmerbox/base/text.h"

namespace glimmerbox::app {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

base::Error signature_error(std::string_view why) {
  return base::Error(base::ErrorCode::kPermissionDenied, "signature verification failed: " + std::string(why));
}

// The lines of a text, without their line ends ("\r\n" too); empty lines dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.empty()) lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// BLAKE2b-512 of the file, read in pieces so that a large release never sits in memory whole.
base::Result<std::array<unsigned char, crypto_generichash_BYTES_MAX>> hash_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return base::fail(base::ErrorCode::kIo, "cannot read " + path.string() + ": " + base::errno_text(errno));
  }
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  std::vector<unsigned char> buffer(1 << 16);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      return base::fail(base::ErrorCode::kIo, "cannot read " + path.string() + ": " + base::errno_text(error));
    }
    if (n == 0) break;
    crypto_generichash_update(&state, buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
  crypto_generichash_final(&state, digest.data(), digest.size());
  return digest;
}

base::Result<std::string> read_whole(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return base::fail(base::ErrorCode::kIo, "cannot read " + path.string() + ": " + base::errno_text(errno));
  }
  std::string data;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace

base::Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text) {
  if (sodium_init() < 0) return base::fail(base::ErrorCode::kInternal, "invalid public key: libsodium failed to start");
  std::string_view line;
  for (std::string_view candidate : lines_of(text)) {
    if (!candidate.starts_with(kUntrusted)) {
      line = base::trim(candidate);
      break;
    }
  }
  if (line.empty()) return base::fail(base::ErrorCode::kInvalidInput, "invalid public key: empty");
  std::expected<std::string, std::string> raw = decode_base64_strict(line);
  if (!raw) return base::fail(base::ErrorCode::kInvalidInput, "invalid public key: " + raw.error());
  if (raw->size() != 2 + 8 + 32 || raw->compare(0, 2, "Ed") != 0) {
    return base::fail(base::ErrorCode::kInvalidInput, "invalid public key: not an Ed25519 minisign key");
  }
  MinisignPublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

base::Result<void> verify_minisign_file(const MinisignPublicKey& key, std::string_view signature_file,
                                        const std::filesystem::path& path) {
  if (sodium_init() < 0) return std::unexpected(signature_error("libsodium failed to start"));
  const std::vector<std::string_view> lines = lines_of(signature_file);
  if (lines.size() < 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return std::unexpected(signature_error("not a minisign signature"));
  }
  std::expected<std::string, std::string> signature = decode_base64_strict(base::trim(lines[1]));
  if (!signature || signature->size() != 2 + 8 + crypto_sign_BYTES) {
    return std::unexpected(signature_error("malformed signature line"));
  }
  const bool prehashed = signature->compare(0, 2, "ED") == 0;
  if (!prehashed && signature->compare(0, 2, "Ed") != 0) {
    return std::unexpected(signature_error("unknown signature algorithm"));
  }
  if (std::memcmp(signature->data() + 2, key.key_id.data(), 8) != 0) {
    return std::unexpected(signature_error("signed with another key"));
  }
  const auto* signature_bytes = reinterpret_cast<const unsigned char*>(signature->data() + 10);

  int checked = -1;
  if (prehashed) {
    auto digest = hash_file(path);
    if (!digest) return std::unexpected(digest.error());
    checked = crypto_sign_verify_detached(signature_bytes, digest->data(), digest->size(), key.key.data());
  } else {
    auto data = read_whole(path);
    if (!data) return std::unexpected(data.error());
    checked = crypto_sign_verify_detached(signature_bytes, reinterpret_cast<const unsigned char*>(data->data()),
                                          data->size(), key.key.data());
  }
  if (checked != 0) return std::unexpected(signature_error("the file does not match its signature"));

  // The trusted comment is signed together with the signature, so it cannot be swapped.
  std::expected<std::string, std::string> global = decode_base64_strict(base::trim(lines[3]));
  if (!global || global->size() != crypto_sign_BYTES) {
    return std::unexpected(signature_error("malformed trusted-comment signature"));
  }
  std::string signed_text(signature->data() + 10, crypto_sign_BYTES);
  signed_text += lines[2].substr(kTrusted.size());
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(signed_text.data()), signed_text.size(),
                                  key.key.data()) != 0) {
    return std::unexpected(signature_error("the trusted comment does not match its signature"));
  }
  return {};
}

}  // namespace glimmerbox::app
