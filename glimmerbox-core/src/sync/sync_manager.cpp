#include "glimmerbox/core/sync/sync_manager.h"

#include "glimmerbox/base/runtime.h"

namespace glimmerbox::core::sync {

SyncResult<std::shared_ptr<SyncManager>> SyncManager::create(SyncClientConfig config) {
  SyncResult<std::shared_ptr<SyncClient>> client = SyncClient::create(std::move(config));
  if (!client) return sync_fail(std::move(client.error()));
  return std::shared_ptr<SyncManager>(new SyncManager(std::move(*client)));
}

namespace {

// The password is wiped whatever path leaves initialize().
struct WipedPassword {
  std::string& text;
  ~WipedPassword() { wipe_text(text); }
};

}  // namespace

base::Task<SyncResult<bool>> SyncManager::initialize(std::string password) {
  const WipedPassword wiped{password};
  auto registering = client_->init(std::nullopt);
  SyncResult<InitResponse> first = co_await std::move(registering);
  if (!first) co_return sync_fail(std::move(first.error()));
  if (!first->success) co_return sync_fail(SyncErrorKind::kServer, first->error.value_or("init failed"));

  std::optional<SyncKeys> keys;
  bool is_new_user = first->is_new_user.value_or(false);
  if (is_new_user) {
    auto wrapping = base::spawn_blocking([&password] { return wrap_new_master_key(password); });
    SyncResult<NewAccountKeys> created = co_await std::move(wrapping);
    if (!created) co_return sync_fail(std::move(created.error()));
    auto uploading = client_->init(created->wrapped);
    SyncResult<InitResponse> second = co_await std::move(uploading);
    // A failure drops `created`, whose keys are wiped as it goes.
    if (!second) co_return sync_fail(std::move(second.error()));
    if (!second->success) co_return sync_fail(SyncErrorKind::kServer, second->error.value_or("init failed"));
    keys.emplace(std::move(created->keys));
  } else {
    if (!first->salt) co_return sync_fail(SyncErrorKind::kKey, "missing salt");
    if (!first->encrypted_master_key) co_return sync_fail(SyncErrorKind::kKey, "missing encrypted_master_key");
    if (!first->master_key_nonce) co_return sync_fail(SyncErrorKind::kKey, "missing master_key_nonce");
    WrappedMasterKey wrapped{*first->salt, *first->encrypted_master_key, *first->master_key_nonce,
                             first->key_version.value_or(1)};
    auto unwrapping = base::spawn_blocking([&wrapped, &password] { return unwrap_master_key(wrapped, password); });
    SyncResult<SyncKeys> opened = co_await std::move(unwrapping);
    if (!opened) co_return sync_fail(std::move(opened.error()));
    keys.emplace(std::move(*opened));
  }

  auto writing = slot_lock_.write();
  base::RwLock::WriteGuard guard = co_await std::move(writing);
  if (slot_) zeroize_sync_keys(*slot_);
  slot_ = std::move(*keys);
  co_return is_new_user;
}

base::Task<SyncResult<SyncManager::KeysAccess>> SyncManager::keys() {
  auto reading = slot_lock_.read();
  base::RwLock::ReadGuard guard = co_await std::move(reading);
  if (!slot_) co_return sync_fail(SyncErrorKind::kKey, "sync not initialized");
  co_return KeysAccess(std::move(guard), &*slot_);
}

base::Task<bool> SyncManager::is_unlocked() {
  auto reading = slot_lock_.read();
  base::RwLock::ReadGuard guard = co_await std::move(reading);
  co_return slot_.has_value();
}

base::Task<void> SyncManager::lock() {
  auto writing = slot_lock_.write();
  base::RwLock::WriteGuard guard = co_await std::move(writing);
  if (slot_) zeroize_sync_keys(*slot_);
  slot_.reset();
}

bool refused_by_service(const SyncError& error) { return error.kind == SyncErrorKind::kServer; }

base::Task<SyncResult<UploadedBlob>> SyncManager::confirm_upload(std::string blob_id) {
  auto completing = client_->complete_upload(std::move(blob_id));
  co_return co_await std::move(completing);
}

base::Task<SyncResult<UploadedBlob>> SyncManager::upload_blob(std::string plaintext, BlobType type,
                                                             std::string time_start, std::string time_end,
                                                             std::optional<std::string> search_text,
                                                             std::optional<UploadRecord> record) {
  auto taking = keys();
  SyncResult<KeysAccess> access = co_await std::move(taking);
  if (!access) co_return sync_fail(std::move(access.error()));
  const SyncKeys& held = **access;
  auto sealing = base::spawn_blocking([&] {
    std::optional<std::string_view> text;
    if (search_text) text = *search_text;
    return encrypt_owned_sync_blob(held, std::move(plaintext), type, text);
  });
  SyncResult<EncryptedBlob> sealed = co_await std::move(sealing);
  if (!sealed) co_return sync_fail(std::move(sealed.error()));

  UploadRequest request;
  request.blob_type = type;
  request.time_start = std::move(time_start);
  request.time_end = std::move(time_end);
  request.size_bytes = sealed->ciphertext.size();
  request.checksum = sealed->checksum;
  request.device_id = config().device_id;
  request.key_version = held.key_version;
  request.encryption_nonce =
      base64_encode(std::string_view(reinterpret_cast<const char*>(sealed->nonce.data()), sealed->nonce.size()));
  request.search_tokens = std::move(sealed->search_tokens);
  auto registering = client_->request_upload(std::move(request));
  SyncResult<UploadTarget> target = co_await std::move(registering);
  if (!target) co_return sync_fail(std::move(target.error()));
  // From here on the service may come to hold the blob without this device hearing of it.
  if (record) record->ledger->put(UploadLedger::Entry{record->key, target->blob_id, record->note});
  const auto settle_refused = [&](const SyncError& error) {
    if (record && refused_by_service(error)) record->ledger->erase(record->key);
  };
  auto putting = client_->upload_to_presigned_url(target->upload_url, std::move(sealed->ciphertext));
  SyncResult<void> put = co_await std::move(putting);
  if (!put) {
    settle_refused(put.error());
    co_return sync_fail(std::move(put.error()));
  }
  auto completing = client_->complete_upload(target->blob_id);
  SyncResult<UploadedBlob> completed = co_await std::move(completing);
  if (!completed) {
    settle_refused(completed.error());
    co_return sync_fail(std::move(completed.error()));
  }
  co_return std::move(*completed);
}

base::Task<SyncResult<DownloadedBlob>> SyncManager::download_blob(const KeysAccess& keys, DownloadBlob blob) {
  auto fetching = client_->fetch_presigned(blob.download_url);
  SyncResult<std::string> bytes = co_await std::move(fetching);
  if (!bytes) co_return sync_fail(std::move(bytes.error()));
  const SyncKeys& held = *keys;
  auto opening = base::spawn_blocking(
      [&] { return decrypt_sync_blob(held, *bytes, blob.encryption_nonce, blob.checksum, blob.blob_type); });
  SyncResult<DecryptedBlob> opened = co_await std::move(opening);
  if (!opened) co_return sync_fail(std::move(opened.error()));
  co_return DownloadedBlob{std::move(blob.blob_id), blob.blob_type, std::move(blob.time_start), std::move(blob.time_end),
                           std::move(opened->plaintext)};
}

base::Task<SyncResult<DownloadResult>> SyncManager::download_blobs(std::optional<std::string> time_start,
                                                                   std::optional<std::string> time_end,
                                                                   std::optional<std::vector<BlobType>> blob_types,
                                                                   std::optional<std::uint32_t> limit) {
  auto taking = keys();
  SyncResult<KeysAccess> access = co_await std::move(taking);
  if (!access) co_return sync_fail(std::move(access.error()));
  SyncDownloadFilter filter;
  filter.time_start = std::move(time_start);
  filter.time_end = std::move(time_end);
  filter.blob_types = std::move(blob_types);
  filter.limit = limit;
  auto listing = client_->list_blobs(std::move(filter));
  SyncResult<std::vector<DownloadBlob>> listed = co_await std::move(listing);
  if (!listed) co_return sync_fail(std::move(listed.error()));
  DownloadResult result;
  result.blobs.reserve(listed->size());
  for (DownloadBlob& blob : *listed) {
    std::string id = blob.blob_id;
    auto downloading = download_blob(*access, std::move(blob));
    SyncResult<DownloadedBlob> one = co_await std::move(downloading);
    if (one) {
      result.blobs.push_back(std::move(*one));
    } else {
      result.failures.push_back(BlobFailure{std::move(id), std::move(one.error())});
    }
  }
  co_return result;
}

}  // namespace glimmerbox::core::sync
