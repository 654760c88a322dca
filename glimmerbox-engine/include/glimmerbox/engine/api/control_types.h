#pragma once
// Sync, archive, vault and connection request bodies. `token`, `password` and the values of
// `credentials` are secrets: the records hold them for the one request and nothing here logs
// or stores them.
//
// Plain values; safe to copy between threads.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>

#include "glimmerbox/base/json.h"
#include "glimmerbox/engine/api/body_fields.h"

namespace glimmerbox::engine::api {

// POST /sync/init.
struct SyncInitRequest {
  std::string token;
  std::string password;
  std::optional<std::string> machine_id;  // absent: the machine id kept in the data folder
  std::optional<std::uint64_t> sync_interval_secs;  // absent: 300

  static constexpr std::string_view body_name = "SyncInitRequest";
  static constexpr auto body_fields = std::make_tuple(
      body_field("token", &SyncInitRequest::token), body_field("password", &SyncInitRequest::password),
      body_field("machine_id", &SyncInitRequest::machine_id),
      body_field("sync_interval_secs", &SyncInitRequest::sync_interval_secs));
};

// POST /sync/download.
struct SyncDownloadRequest {
  std::uint32_t hours = 24;

  static constexpr std::string_view body_name = "SyncDownloadRequest";
  static constexpr auto body_fields = std::make_tuple(body_field("hours", &SyncDownloadRequest::hours, kBodyDefault));
};

// POST /archive/init. `password` is the sync password: it unlocks the account's keys when
// engine sync is not running (else the archive takes that manager and ignores it).
struct ArchiveInitRequest {
  std::string token;
  std::optional<std::uint32_t> retention_days;  // absent: 7
  std::optional<std::string> password;

  static constexpr std::string_view body_name = "ArchiveInitRequest";
  static constexpr auto body_fields = std::make_tuple(body_field("token", &ArchiveInitRequest::token),
                                                      body_field("retention_days", &ArchiveInitRequest::retention_days),
                                                      body_field("password", &ArchiveInitRequest::password));
};

// POST /archive/configure; absent fields leave the setting unchanged.
struct ArchiveConfigureRequest {
  std::optional<bool> enabled;
  std::optional<std::uint32_t> retention_days;

  static constexpr std::string_view body_name = "ArchiveConfigureRequest";
  static constexpr auto body_fields =
      std::make_tuple(body_field("enabled", &ArchiveConfigureRequest::enabled),
                      body_field("retention_days", &ArchiveConfigureRequest::retention_days));
};

// POST /vault/setup.
struct SetupRequest {
  std::string password;

  static constexpr std::string_view body_name = "SetupRequest";
  static constexpr auto body_fields = std::make_tuple(body_field("password", &SetupRequest::password));
};

// POST /vault/unlock.
struct UnlockRequest {
  std::string password;

  static constexpr std::string_view body_name = "UnlockRequest";
  static constexpr auto body_fields = std::make_tuple(body_field("password", &UnlockRequest::password));
};

// Member name to value, for an integration named by the path.
using Credentials = std::map<std::string, nlohmann::ordered_json>;

// POST /connections/:id/test.
struct TestRequest {
  Credentials credentials;

  static constexpr std::string_view body_name = "TestRequest";
  static constexpr auto body_fields = std::make_tuple(body_field("credentials", &TestRequest::credentials));
};

// PUT /connections/:id.
struct ConnectRequest {
  Credentials credentials;

  static constexpr std::string_view body_name = "ConnectRequest";
  static constexpr auto body_fields = std::make_tuple(body_field("credentials", &ConnectRequest::credentials));
};

// POST /connections/whatsapp/pair.
struct WhatsAppPairRequest {
  std::string bun_path;

  static constexpr std::string_view body_name = "WhatsAppPairRequest";
  static constexpr auto body_fields = std::make_tuple(body_field("bun_path", &WhatsAppPairRequest::bun_path));
};

}  // namespace glimmerbox::engine::api

// Compiled once, in src/api/record_json.cpp.
extern template struct glimmerbox::engine::api::BodyRecordReader<glimmerbox::engine::api::SyncInitRequest>;
extern template struct glimmerbox::engine::api::BodyRecordReader<glimmerbox::engine::api::SyncDownloadRequest>;
extern template struct glimmerbox::engine::api::BodyRecordReader<glimmerbox::engine::api::ArchiveInitRequest>;
extern template struct glimmerbox::engine::api::BodyRecordReader<glimmerbox::engine::api::ArchiveConfigureRequest>;
extern template struct glimmerbox::engine::api::BodyRecordReader<glimmerbox::engine::api::SetupRequest>;
extern template struct glimmerbox::engine::api::BodyRecordReader<glimmerbox::engine::api::UnlockRequest>;
extern template struct glimmerbox::engine::api::BodyRecordReader<glimmerbox::engine::api::TestRequest>;
extern template struct glimmerbox::engine::api::BodyRecordReader<glimmerbox::engine::api::ConnectRequest>;
extern template struct glimmerbox::engine::api::BodyRecordReader<glimmerbox::engine::api::WhatsAppPairRequest>;
