#include "glimmerbox/app/store_sections.h"

#include <sodium.h>

#include <utility>

#include "glimmerbox/app/kv_store.h"
#include "glimmerbox/app/settings.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/base/utf8.h"

namespace glimmerbox::app {
namespace {

using Json = nlohmann::ordered_json;

std::expected<std::shared_ptr<KvStore>, std::string> store() {
  auto handle = get_store();
  if (!handle) return std::unexpected(handle.error().message);
  return *handle;
}

template <class T>
std::expected<std::optional<T>, std::string> read_section(std::string_view key, bool silent) {
  auto handle = store();
  if (!handle) return std::unexpected(handle.error());
  const std::optional<Json> value = (*handle)->get(key);
  if (!value || value->is_null()) return std::optional<T>();
  base::Result<T> record = base::read_json<T>(*value);
  if (!record) {
    if (silent) return std::optional<T>();
    return std::unexpected(record.error().message);
  }
  return std::optional<T>(std::move(*record));
}

template <class T>
std::expected<void, std::string> save_section(std::string key, const T& record) {
  auto handle = store();
  if (!handle) return std::unexpected(handle.error());
  (*handle)->set(std::move(key), base::write_json(record));
  if (auto saved = (*handle)->save(); !saved) return std::unexpected(saved.error().message);
  return {};
}

std::optional<std::string> decode_base64(const std::string& text) {
  std::string out(text.size(), '\0');
  std::size_t length = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.c_str(), text.size(), nullptr,
                        &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

}  // namespace

std::expected<void, std::string> save_cloud_sync(bool enabled, const std::string& password,
                                                 CredentialStore& credentials) {
  auto handle = store();
  if (!handle) return std::unexpected(handle.error());
  const base::Result<void> kept = password.empty()
                                      ? credentials.remove(kSyncCredentialService, kSyncCredentialAccount)
                                      : credentials.store(kSyncCredentialService, kSyncCredentialAccount, password);
  if (!kept) return std::unexpected(kept.error().message);
  return save_section("cloud_sync", CloudSyncSettingsStore{enabled, ""});
}

std::expected<std::optional<CloudSyncSettingsStore>, std::string> read_cloud_sync() {
  auto handle = store();
  if (!handle) return std::unexpected(handle.error());
  std::optional<Json> value = (*handle)->get("cloud_sync");
  if (!value || value->is_null()) return std::optional<CloudSyncSettingsStore>();
  if (value->is_object() && !value->contains("encrypted_password")) (*value)["encrypted_password"] = "";
  base::Result<CloudSyncSettingsStore> record = base::read_json<CloudSyncSettingsStore>(*value);
  if (!record) return std::unexpected(record.error().message);
  return std::optional<CloudSyncSettingsStore>(std::move(*record));
}

std::expected<std::optional<std::string>, std::string> sync_password(CredentialStore* credentials) {
  if (credentials != nullptr) {
    base::Result<std::optional<std::string>> stored = credentials->load(kSyncCredentialService, kSyncCredentialAccount);
    if (!stored) {
      base::logger("brindlewood::sync")->warn("cloud sync: the credential store could not be read: {}", stored.error().message);
    } else if (*stored && !(*stored)->empty()) {
      if (!base::is_valid_utf8(**stored)) return std::unexpected(std::string("saved password is not valid UTF-8"));
      return *stored;
    }
  }
  // A plain copy under its own key, from older pages: moved like the base64 one below.
  if (auto handle = store()) {
    const std::optional<Json> plain = (*handle)->get("sync_password");
    if (plain && plain->is_string() && !plain->get_ref<const std::string&>().empty()) {
      std::string password = plain->get<std::string>();
      if (!base::is_valid_utf8(password)) return std::unexpected(std::string("saved password is not valid UTF-8"));
      if (credentials != nullptr) {
        if (auto kept = credentials->store(kSyncCredentialService, kSyncCredentialAccount, password); !kept) {
          base::logger("brindlewood::sync")->warn("could not move the sync password into the credential store: {}", kept.error().message);
        } else {
          (*handle)->remove("sync_password");
          if (auto saved = (*handle)->save(); !saved) {
            base::logger("brindlewood::sync")->warn("could not remove the old sync password from the settings file: {}", saved.error().message);
          }
        }
      }
      return password;
    }
  }
  auto section = read_cloud_sync();
  if (!section) return std::unexpected(section.error());
  if (!*section || (*section)->encrypted_password.empty()) return std::optional<std::string>();
  std::optional<std::string> password = decode_base64((*section)->encrypted_password);
  if (!password) return std::unexpected(std::string("saved password is not valid base64"));
  if (!base::is_valid_utf8(*password)) return std::unexpected(std::string("saved password is not valid UTF-8"));
  // The file's copy is only base64: move it into the credential store and blank it.
  if (credentials != nullptr) {
    if (auto moved = save_cloud_sync((*section)->enabled, *password, *credentials); !moved) {
      base::logger("brindlewood::sync")->warn("could not move the sync password into the credential store: {}", moved.error());
    }
  }
  return password;
}

std::expected<std::optional<IcsCalendarSettingsStore>, std::string> read_ics_calendars() {
  return read_section<IcsCalendarSettingsStore>("ics_calendars", true);
}

std::expected<void, std::string> save_ics_calendars(const IcsCalendarSettingsStore& record) {
  return save_section("ics_calendars", record);
}

std::expected<std::optional<PipeSuggestionsSettingsStore>, std::string> read_pipe_suggestions() {
  auto handle = store();
  if (!handle) return std::unexpected(handle.error());
  // `enabled` is required even though the other members have defaults.
  const std::optional<Json> value = (*handle)->get("pipe_suggestions");
  if (value && value->is_object() && !value->contains("enabled")) return std::optional<PipeSuggestionsSettingsStore>();
  return read_section<PipeSuggestionsSettingsStore>("pipe_suggestions", true);
}

std::expected<void, std::string> save_pipe_suggestions(const PipeSuggestionsSettingsStore& record) {
  return save_section("pipe_suggestions", record);
}

}  // namespace glimmerbox::app
