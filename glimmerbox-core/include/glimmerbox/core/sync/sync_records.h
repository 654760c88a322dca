#pragma once
// The sync service's answers as the client reads them. Members the client does not know are
// ignored; a member given twice, a missing required member or one of the wrong JSON type makes
// the whole answer unreadable. Absent and null optional members read as none.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "glimmerbox/base/json_fields.h"
#include "glimmerbox/core/sync/blob_type.h"

namespace glimmerbox::core::sync {

// The service's error body.
struct ApiError {
  bool success = false;
  std::optional<std::string> error;
  std::optional<std::string> code;
  static constexpr auto json_fields =
      std::make_tuple(base::json_field("success", &ApiError::success), base::json_field("error", &ApiError::error),
                      base::json_field("code", &ApiError::code));
};

// The answer of POST /init.
struct InitResponse {
  bool success = false;
  std::optional<std::string> error;
  std::optional<std::string> code;
  std::optional<bool> is_new_user;
  std::optional<std::string> salt;
  std::optional<std::string> encrypted_master_key;
  std::optional<std::string> master_key_nonce;
  std::optional<std::string> kdf_algorithm;     // not used: the parameters are fixed
  std::optional<std::uint32_t> kdf_iterations;  // not used
  std::optional<std::uint32_t> kdf_memory;      // not used
  std::optional<std::uint32_t> key_version;     // 1 when absent
  static constexpr auto json_fields = std::make_tuple(
      base::json_field("success", &InitResponse::success), base::json_field("error", &InitResponse::error),
      base::json_field("code", &InitResponse::code), base::json_field("is_new_user", &InitResponse::is_new_user),
      base::json_field("salt", &InitResponse::salt),
      base::json_field("encrypted_master_key", &InitResponse::encrypted_master_key),
      base::json_field("master_key_nonce", &InitResponse::master_key_nonce),
      base::json_field("kdf_algorithm", &InitResponse::kdf_algorithm),
      base::json_field("kdf_iterations", &InitResponse::kdf_iterations),
      base::json_field("kdf_memory", &InitResponse::kdf_memory),
      base::json_field("key_version", &InitResponse::key_version));
};

// The body of POST /upload.
struct UploadRequest {
  BlobType blob_type = BlobType::kFrames;
  std::string time_start;
  std::string time_end;
  std::uint64_t size_bytes = 0;  // of the ciphertext sent to the upload URL
  std::string checksum;
  std::string device_id;
  std::uint32_t key_version = 0;
  std::string encryption_nonce;            // base64, 16 characters
  // Raw, sent base64 each; the member is left out when empty.
  std::vector<std::array<std::uint8_t, 32>> search_tokens;
};

// A confirmed upload: the blob's id and the account's storage figures (bytes) as the service
// reported them with the confirmation (0 when it did not).
struct UploadedBlob {
  std::string blob_id;
  std::uint64_t storage_used = 0;
  std::uint64_t storage_limit = 0;
};

// What POST /upload gives the PUT and POST /upload/complete.
struct UploadTarget {
  std::string blob_id;
  std::string upload_url;
};

// One blob of a /download listing; all nine members are required.
struct DownloadBlob {
  std::string blob_id;
  BlobType blob_type = BlobType::kFrames;
  std::string download_url;
  std::string encryption_nonce;
  std::uint32_t key_version = 0;
  std::uint64_t size_bytes = 0;
  std::string checksum;
  std::string time_start;
  std::string time_end;
  static constexpr auto json_fields = std::make_tuple(
      base::json_field("blob_id", &DownloadBlob::blob_id), base::json_field("blob_type", &DownloadBlob::blob_type),
      base::json_field("download_url", &DownloadBlob::download_url),
      base::json_field("encryption_nonce", &DownloadBlob::encryption_nonce),
      base::json_field("key_version", &DownloadBlob::key_version),
      base::json_field("size_bytes", &DownloadBlob::size_bytes), base::json_field("checksum", &DownloadBlob::checksum),
      base::json_field("time_start", &DownloadBlob::time_start), base::json_field("time_end", &DownloadBlob::time_end));
};

// The body of POST /download; absent members are left out.
struct SyncDownloadFilter {
  std::optional<std::vector<std::string>> blob_ids;
  std::optional<std::string> time_start;  // the time_range object is always written
  std::optional<std::string> time_end;
  std::optional<std::vector<BlobType>> blob_types;
  std::optional<std::uint32_t> limit;
};

struct SyncStats {
  std::uint32_t total_blobs = 0;
  std::uint64_t total_bytes = 0;
  std::optional<std::string> last_sync_at;
  std::optional<std::string> oldest_data;
  std::optional<std::string> newest_data;
  static constexpr auto json_fields = std::make_tuple(
      base::json_field("total_blobs", &SyncStats::total_blobs), base::json_field("total_bytes", &SyncStats::total_bytes),
      base::json_field("last_sync_at", &SyncStats::last_sync_at),
      base::json_field("oldest_data", &SyncStats::oldest_data),
      base::json_field("newest_data", &SyncStats::newest_data));
};

struct StorageBreakdown {
  std::uint64_t frames_bytes = 0;
  std::uint64_t audio_bytes = 0;
  std::uint64_t transcripts_bytes = 0;
  std::uint64_t ocr_bytes = 0;
  static constexpr auto json_fields = std::make_tuple(
      base::json_field("frames_bytes", &StorageBreakdown::frames_bytes),
      base::json_field("audio_bytes", &StorageBreakdown::audio_bytes),
      base::json_field("transcripts_bytes", &StorageBreakdown::transcripts_bytes),
      base::json_field("ocr_bytes", &StorageBreakdown::ocr_bytes));
};

// The account's use of the service; members other than these two are not read.
struct SyncQuota {
  std::uint64_t storage_used = 0;  // bytes
  std::uint32_t device_count = 0;
  static constexpr auto json_fields = std::make_tuple(base::json_field("storage_used", &SyncQuota::storage_used),
                                                      base::json_field("device_count", &SyncQuota::device_count));
};

// The answer of GET /status; get_status() returns it only with both quota and stats.
struct StatusResponse {
  bool success = false;
  std::optional<SyncQuota> quota;
  std::optional<SyncStats> stats;
  std::optional<StorageBreakdown> storage_breakdown;
  std::optional<std::string> error;
  static constexpr auto json_fields = std::make_tuple(
      base::json_field("success", &StatusResponse::success), base::json_field("quota", &StatusResponse::quota),
      base::json_field("stats", &StatusResponse::stats),
      base::json_field("storage_breakdown", &StatusResponse::storage_breakdown),
      base::json_field("error", &StatusResponse::error));
};

// One device of GET /devices.
struct SyncDevice {
  std::string id;
  std::string device_id;
  std::optional<std::string> device_name;
  std::string device_os;
  std::optional<std::string> last_sync_at;
  std::string created_at;
  static constexpr auto json_fields = std::make_tuple(
      base::json_field("id", &SyncDevice::id), base::json_field("device_id", &SyncDevice::device_id),
      base::json_field("device_name", &SyncDevice::device_name), base::json_field("device_os", &SyncDevice::device_os),
      base::json_field("last_sync_at", &SyncDevice::last_sync_at),
      base::json_field("created_at", &SyncDevice::created_at));
};

}  // namespace glimmerbox::core::sync
