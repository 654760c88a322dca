// vault_status and vault_unlock: they work on the vault files of the default data folder
// directly, whether the engine runs or not, and neither start, stop nor tell the engine.
//
// vault_unlock decrypts the database files before it answers and leaves the media folder to a
// background pass. vault.meta is read leniently here (every array element taken on its own:
// a non-negative integer as its low 8 bits, anything else as 0), so a damaged element surfaces
// as "wrong password" rather than a parse error; the engine's own reader is strict.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "glimmerbox/app/service_commands.h"
#include "glimmerbox/app/data_dir.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/vault/crypto.h"
#include "glimmerbox/vault/file_format.h"
#include "glimmerbox/vault/migration.h"
#include "glimmerbox/vault/vault_meta.h"
#include "glimmerbox/vault/vault_state.h"

namespace glimmerbox::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr std::string_view kVaultCommandsLogTarget = "brindlewood::vault";

// Only one pass over the media folder at a time: a second unlock while one runs starts none
// (the running pass converts every file still encrypted, and the journal lets a later unlock
// resume an interrupted one).
std::atomic<bool> media_pass_running{false};

std::expected<std::string, std::string> read_text(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return std::unexpected(std::string(std::strerror(error)));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// Each element on its own: a non-negative integer keeps its low 8 bits; anything else is 0.
std::vector<std::uint8_t> lenient_bytes(const Json& array) {
  std::vector<std::uint8_t> out;
  out.reserve(array.size());
  for (const Json& element : array) {
    if (element.is_number_unsigned()) {
      out.push_back(static_cast<std::uint8_t>(element.get<std::uint64_t>() & 0xFF));
    } else if (element.is_number_integer() && element.get<std::int64_t>() >= 0) {
      out.push_back(static_cast<std::uint8_t>(element.get<std::int64_t>() & 0xFF));
    } else {
      out.push_back(0);
    }
  }
  return out;
}

struct Unlocked {
  vault::SecretKey master_key;
};

// Steps up to the database: the key, then db.sqlite and (ignoring their failures) its WAL and
// SHM files, then the lock marker. Errors are the texts the page shows.
std::expected<Unlocked, std::string> unlock_database(const fs::path& dir, const std::string& password) {
  auto text = read_text(dir / vault::kVaultMetaFileName);
  if (!text) return std::unexpected(text.error());
  const Json meta = Json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (meta.is_discarded()) {
    base::Result<base::JsonDocument> strict = base::parse_json_strict(*text);
    return std::unexpected("corrupt vault.meta: " + (strict ? std::string("invalid JSON") : strict.error().message));
  }
  if (!meta.is_object() || !meta.contains("salt") || !meta["salt"].is_array()) return std::unexpected("missing salt");
  const std::vector<std::uint8_t> salt = lenient_bytes(meta["salt"]);
  if (salt.size() != vault::kSaltSize) return std::unexpected("invalid salt length");
  if (!meta.contains("encrypted_master_key") || !meta["encrypted_master_key"].is_array()) {
    return std::unexpected("missing encrypted_master_key");
  }
  const std::vector<std::uint8_t> wrapped = lenient_bytes(meta["encrypted_master_key"]);

  auto wrapping = vault::derive_vault_key(password, std::span<const std::uint8_t, vault::kSaltSize>(salt.data(), vault::kSaltSize));
  if (!wrapping) return std::unexpected(wrapping.error().message());
  auto plain = vault::decrypt_blob(wrapped, *wrapping);
  wrapping->wipe();
  if (!plain) return std::unexpected("wrong password");
  if (plain->size() != vault::SecretKey::kSize) {
    vault::secure_wipe(plain->data(), plain->size());
    return std::unexpected("invalid master key");
  }
  Unlocked out{vault::SecretKey(std::span<const std::uint8_t, vault::SecretKey::kSize>(plain->data(), vault::SecretKey::kSize))};
  vault::secure_wipe(plain->data(), plain->size());

  const fs::path db = dir / vault::kDatabaseFileName;
  std::error_code ec;
  if (fs::exists(db, ec)) {
    if (auto decrypted = vault::decrypt_file_in_place(db, out.master_key); !decrypted) {
      return std::unexpected("decrypt db: " + decrypted.error().message());
    }
    for (const char* extension : {".sqlite-wal", ".sqlite-shm"}) {
      fs::path side = db;
      side.replace_extension(extension);
      if (fs::exists(side, ec)) (void)vault::decrypt_file_in_place(side, out.master_key);
    }
  }
  fs::remove(dir / vault::kLockedMarkerFileName, ec);
  return out;
}

base::Task<void> decrypt_media(fs::path dir, vault::SecretKey key) {
  const fs::path media = dir / vault::kMediaFolderName;
  std::error_code ec;
  if (fs::exists(media, ec)) {
    vault::ProgressSender progress{vault::MigrationProgress{}};  // nobody reads it
    auto pass = vault::decrypt_data_dir(dir, media, key, progress);
    auto report = co_await std::move(pass);
    if (report) {
      base::logger(kVaultCommandsLogTarget)->info("background data decryption complete");
    } else {
      base::logger(kVaultCommandsLogTarget)->error("background data decrypt failed: {}", report.error().message());
    }
  }
  key.wipe();
  media_pass_running = false;
}

base::Task<CommandResult> vault_unlock(base::Runtime& runtime, std::function<fs::path()> data_dir,
                                       CommandContext context) {
  auto password = context.arg<std::string>("password");
  if (!password) co_return std::unexpected(password.error());
  const fs::path dir = data_dir();
  auto work = base::spawn_blocking([dir, pw = std::move(*password)]() mutable {
    auto unlocked = unlock_database(dir, pw);
    vault::secure_wipe(pw.data(), pw.size());
    return unlocked;
  });
  auto unlocked = co_await std::move(work);
  if (!unlocked) co_return std::unexpected(unlocked.error());
  if (!media_pass_running.exchange(true)) {
    runtime.spawn(decrypt_media(dir, std::move(unlocked->master_key)), "vault media decryption");
  } else {
    unlocked->master_key.wipe();
  }
  co_return Json();
}

}  // namespace

void add_vault_commands(CommandDispatcher& dispatcher, base::Runtime& runtime, std::function<fs::path()> data_dir) {
  if (!data_dir) data_dir = [] { return default_data_dir(); };
  dispatcher.add(blocking_command("vault_status", [data_dir](const CommandContext&) -> CommandResult {
    return Json(std::string(vault::detect_vault_state(data_dir()).name()));
  }));
  dispatcher.add(Command{.name = "vault_unlock", .sync = {}, .async = [&runtime, data_dir](CommandContext context) {
                           return vault_unlock(runtime, data_dir, std::move(context));
                         }});
}

}  // namespace glimmerbox::app
