#pragma once
// SyncManager: what the rest of the system holds to use the cloud sync: the sync client and the
// key slot. initialize() registers this device and unlocks (or, for a new account, creates)
// the account's keys with the sync password; upload_blob() and download_blobs() work under a
// read hold on the slot for their whole run; lock() wipes the keys once every running upload
// and download has let go.
//
// Failures are SyncError values. A failed initialize() leaves the slot as it was; both /init
// calls and the Argon2id derivation run before the slot is taken, so a slow service never
// blocks uploads in flight. The password is used for the derivation only: it is not kept or
// logged.
//
// Shared by std::shared_ptr between tasks; every member is safe from any task.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "glimmerbox/base/rw_lock.h"
#include "glimmerbox/base/task.h"
#include "glimmerbox/core/sync/sync_client.h"
#include "glimmerbox/core/sync/sync_crypto.h"
#include "glimmerbox/core/sync/upload_ledger.h"

namespace glimmerbox::core::sync {

// Where upload_blob keeps an upload from the moment the service names its blob until the caller
// settles it (see upload_ledger.h): the entry `key` with `note` and the blob's id. The entry is
// left for the caller to erase once it has recorded the blob, and whenever the outcome is
// unknown (the service may hold the blob); it is erased by upload_blob only when the service
// said no (a refused transfer or confirmation), when nothing of it can have been stored.
struct UploadRecord {
  std::shared_ptr<UploadLedger> ledger;
  std::string key;
  std::string note;
};

// Whether a failed upload or confirmation was the service saying no (it does not hold the
// blob), rather than an answer that never came or could not be read.
[[nodiscard]] bool refused_by_service(const SyncError& error);

// One downloaded, opened and checked blob, with what the listing said of it.
struct DownloadedBlob {
  std::string blob_id;
  BlobType blob_type = BlobType::kFrames;
  std::string time_start;
  std::string time_end;
  std::string plaintext;
};

// A listed blob that could not be fetched, opened or checked.
struct BlobFailure {
  std::string blob_id;
  SyncError error;
};

// One missing or corrupt blob does not cost the others: they are returned, in listing order,
// and each failure is reported beside them.
struct DownloadResult {
  std::vector<DownloadedBlob> blobs;
  std::vector<BlobFailure> failures;
};

class SyncManager {
 public:
  // Read access to the unlocked keys; the slot cannot be emptied or refilled while it lives.
  class KeysAccess {
   public:
    KeysAccess(base::RwLock::ReadGuard guard, const SyncKeys* keys) : guard_(std::move(guard)), keys_(keys) {}
    const SyncKeys& operator*() const { return *keys_; }
    const SyncKeys* operator->() const { return keys_; }

   private:
    base::RwLock::ReadGuard guard_;
    const SyncKeys* keys_;
  };

  // Builds the client (SyncClient::create's errors); the slot starts empty. No network call.
  [[nodiscard]] static SyncResult<std::shared_ptr<SyncManager>> create(SyncClientConfig config);

  [[nodiscard]] SyncClient& client() { return *client_; }
  [[nodiscard]] const SyncClientConfig& config() const { return client_->config(); }

  // Registers the device (POST /init). A new account (is_new_user): a new master key wrapped
  // under the password is stored with a second /init, and true is returned. An existing one:
  // "missing salt", "missing encrypted_master_key", "missing master_key_nonce" (kKey) in that
  // order, then the unwrap (a wrong password is kCrypto), and false. success false in either
  // answer is kServer with its error, else "init failed". On success the new keys replace (and
  // wipe) those in the slot.
  [[nodiscard]] base::Task<SyncResult<bool>> initialize(std::string password);

  // kKey "sync not initialized" when the slot is empty.
  [[nodiscard]] base::Task<SyncResult<KeysAccess>> keys();
  [[nodiscard]] base::Task<bool> is_unlocked();

  // Wipes and removes the keys, after every running upload and download has let go.
  base::Task<void> lock();

  // Seals `plaintext`, registers it (POST /upload), PUTs it to the presigned URL and confirms it
  // (POST /upload/complete); the blob id with the storage figures. The first failing step ends it.
  // With `record`, the blob is in its ledger from its registration on (see UploadRecord).
  [[nodiscard]] base::Task<SyncResult<UploadedBlob>> upload_blob(std::string plaintext, BlobType type,
                                                                std::string time_start, std::string time_end,
                                                                std::optional<std::string> search_text,
                                                                std::optional<UploadRecord> record = std::nullopt);

  // Confirms again a blob a ledger holds (POST /upload/complete with its id): a blob the service
  // has is confirmed as it was, once; one it never received is refused (refused_by_service).
  [[nodiscard]] base::Task<SyncResult<UploadedBlob>> confirm_upload(std::string blob_id);

  // Lists the blobs of the window (POST /download; the time_range object always sent), then
  // fetches, opens and checks each in listing order. A listing failure fails the call; a blob's
  // failure goes into `failures`.
  [[nodiscard]] base::Task<SyncResult<DownloadResult>> download_blobs(std::optional<std::string> time_start,
                                                                      std::optional<std::string> time_end,
                                                                      std::optional<std::vector<BlobType>> blob_types,
                                                                      std::optional<std::uint32_t> limit);

  // Fetches, opens and checks one listed blob under the caller's keys.
  [[nodiscard]] base::Task<SyncResult<DownloadedBlob>> download_blob(const KeysAccess& keys, DownloadBlob blob);

 private:
  explicit SyncManager(std::shared_ptr<SyncClient> client) : client_(std::move(client)) {}

  std::shared_ptr<SyncClient> client_;
  base::RwLock slot_lock_;
  std::optional<SyncKeys> slot_;  // guarded by slot_lock_
};

}  // namespace glimmerbox::core::sync
