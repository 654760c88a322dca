#pragma once
// The pipe endpoints' requests (listing, enabling, installing, the pipe store) and the answer
// of the two pipe-sync endpoints.
//
// Plain values; safe to copy between threads.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "glimmerbox/base/json.h"
#include "glimmerbox/engine/api/body_fields.h"
#include "glimmerbox/engine/api/query_string.h"
#include "glimmerbox/engine/api/response.h"

namespace glimmerbox::engine::api {

// GET /pipes.
struct ListPipesQuery {
  std::optional<bool> include_executions;

  static constexpr auto query_fields =
      std::make_tuple(query_field("include_executions", &ListPipesQuery::include_executions, &parse_flag));
};

// GET /pipes/store.
struct StoreSearchQuery {
  std::optional<std::string> q;
  std::optional<std::string> category;
  std::optional<std::string> sort;
  std::optional<std::uint32_t> limit;
  std::optional<std::uint32_t> offset;

  static constexpr auto query_fields = std::make_tuple(
      query_field("q", &StoreSearchQuery::q, &query_text), query_field("category", &StoreSearchQuery::category, &query_text),
      query_field("sort", &StoreSearchQuery::sort, &query_text),
      query_field("limit", &StoreSearchQuery::limit, &parse_decimal_u32),
      query_field("offset", &StoreSearchQuery::offset, &parse_decimal_u32));
};

// GET /pipes/:id/executions.
struct ExecutionsQuery {
  std::optional<std::int32_t> limit;

  static constexpr auto query_fields = std::make_tuple(query_field("limit", &ExecutionsQuery::limit, &parse_decimal_i32));
};

// POST /pipes/:id/enable.
struct EnableRequest {
  bool enabled = false;

  static constexpr std::string_view body_name = "EnableRequest";
  static constexpr auto body_fields = std::make_tuple(body_field("enabled", &EnableRequest::enabled));
};

// POST /pipes/install: a pipe file, a pipe folder or a URL.
struct InstallRequest {
  std::string source;

  static constexpr std::string_view body_name = "InstallRequest";
  static constexpr auto body_fields = std::make_tuple(body_field("source", &InstallRequest::source));
};

// POST /pipes/store/install.
struct StoreInstallRequest {
  std::string slug;

  static constexpr std::string_view body_name = "StoreInstallRequest";
  static constexpr auto body_fields = std::make_tuple(body_field("slug", &StoreInstallRequest::slug));
};

// POST /pipes/store/publish.
struct StorePublishRequest {
  std::string source_md;
  std::string title;
  std::string description;
  std::optional<std::string> icon;
  std::optional<std::string> category;
  std::optional<std::string> readme_md;

  static constexpr std::string_view body_name = "StorePublishRequest";
  static constexpr auto body_fields = std::make_tuple(
      body_field("source_md", &StorePublishRequest::source_md), body_field("title", &StorePublishRequest::title),
      body_field("description", &StorePublishRequest::description), body_field("icon", &StorePublishRequest::icon),
      body_field("category", &StorePublishRequest::category),
      body_field("readme_md", &StorePublishRequest::readme_md));
};

// POST /pipes/store/:slug/review.
struct StoreReviewRequest {
  std::uint8_t rating = 0;
  std::optional<std::string> comment;

  static constexpr std::string_view body_name = "StoreReviewRequest";
  static constexpr auto body_fields = std::make_tuple(body_field("rating", &StoreReviewRequest::rating),
                                                      body_field("comment", &StoreReviewRequest::comment));
};

// The answer of POST /sync/pipes/pull and /push; `errors` is left out when empty.
struct PipeSyncResponse {
  bool success = false;
  std::vector<std::string> actions;  // "imported: <name>", "updated: ...", "deleted: ...", "skipped: ..."
  std::vector<std::string> errors;
};

server::HttpResponse pipe_sync_answer(const HandlerResult<PipeSyncResponse>& result);

}  // namespace glimmerbox::engine::api

namespace glimmerbox::base {

template <>
struct JsonCodec<glimmerbox::engine::api::PipeSyncResponse> {
  static nlohmann::ordered_json write(const glimmerbox::engine::api::PipeSyncResponse& value);
};

}  // namespace glimmerbox::base

// Compiled once, in src/api/record_json.cpp.
extern template glimmerbox::base::Result<glimmerbox::engine::api::ListPipesQuery> glimmerbox::engine::api::decode_query<glimmerbox::engine::api::ListPipesQuery>(
    std::string_view);
extern template glimmerbox::base::Result<glimmerbox::engine::api::StoreSearchQuery> glimmerbox::engine::api::decode_query<glimmerbox::engine::api::StoreSearchQuery>(
    std::string_view);
extern template glimmerbox::base::Result<glimmerbox::engine::api::ExecutionsQuery> glimmerbox::engine::api::decode_query<glimmerbox::engine::api::ExecutionsQuery>(
    std::string_view);
extern template struct glimmerbox::engine::api::BodyRecordReader<glimmerbox::engine::api::EnableRequest>;
extern template struct glimmerbox::engine::api::BodyRecordReader<glimmerbox::engine::api::InstallRequest>;
extern template struct glimmerbox::engine::api::BodyRecordReader<glimmerbox::engine::api::StoreInstallRequest>;
extern template struct glimmerbox::engine::api::BodyRecordReader<glimmerbox::engine::api::StorePublishRequest>;
extern template struct glimmerbox::engine::api::BodyRecordReader<glimmerbox::engine::api::StoreReviewRequest>;
