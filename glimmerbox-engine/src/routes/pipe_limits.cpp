#include "glimmerbox/engine/routes/pipe_limits.h"

#include <algorithm>
#include <optional>
#include <set>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "glimmerbox/base/timestamp.h"
#include "glimmerbox/core/pipes/permissions.h"
#include "glimmerbox/db/audio_rows.h"
#include "glimmerbox/db/frame_queries.h"
#include "glimmerbox/engine/routes/route_inputs.h"
#include "glimmerbox/engine/server/server_state.h"

namespace glimmerbox::engine::routes {
namespace {

struct RowFacts {
  std::string_view app;
  std::string_view window;
  std::string_view type;
  std::optional<base::Timestamp> time;  // none when the stored time does not read
};

struct FactsOf {
  RowFacts operator()(const api::OCRContent& c) const { return {c.app_name, c.window_name, "ocr", c.timestamp}; }
  RowFacts operator()(const api::AudioContent& c) const { return {"", "", "audio", c.timestamp}; }
  RowFacts operator()(const db::UiContent& c) const {
    return {c.app_name, c.window_name, "accessibility", c.timestamp};
  }
  RowFacts operator()(const api::InputContent& c) const {
    return {c.app_name ? std::string_view(*c.app_name) : std::string_view(),
            c.window_title ? std::string_view(*c.window_title) : std::string_view(), "input", c.timestamp};
  }
  RowFacts operator()(const api::MemoryContent& c) const {
    auto created = base::parse_rfc3339(c.created_at);
    return {"", "", "memory", created ? std::optional(*created) : std::nullopt};
  }
};

// Frames looked up per statement, well under SQLite's bound-value limit.
constexpr std::size_t kOriginsPerLookup = 10'000;

server::HttpResponse limits_refusal(std::string text) { return server::HttpResponse::text(403, std::move(text)); }

bool has_data_limits(const std::shared_ptr<const server::PipePermissions>& limits) { return limits && limits->limits_data(); }

// Whether the run may see audio chunk `id`: every transcription of it (or the chunk itself when
// it has none). Audio has no application or window. A chunk that does not exist passes: its
// handler answers it as missing.
base::Task<base::Result<bool>> audio_chunk_within_limits(const server::ServerState& state,
                                                         const server::PipePermissions& limits, std::int64_t id) {
  auto reading = db::get_audio_chunks_by_ids(*state.db, {id});
  auto rows = co_await std::move(reading);
  if (!rows) co_return base::fail(rows.error());
  for (const db::AudioChunkRow& row : *rows) {
    if (!limits.allows_row("", "", "audio", row.timestamp)) co_return false;
  }
  co_return true;
}

}  // namespace

bool pipe_may_see(const server::PipePermissions& limits, const api::ContentItem& item) {
  const RowFacts facts = std::visit(FactsOf{}, item);
  if (!facts.time && (limits.time_range || limits.days)) return false;
  return limits.allows_row(facts.app, facts.window, facts.type, facts.time.value_or(base::Timestamp{}));
}

std::expected<std::int64_t, server::HttpResponse> frame_id_param(const server::HttpRequest& request) {
  return path_i64(request, "frame_id");
}

std::expected<TagTarget, server::HttpResponse> tag_target_param(const server::HttpRequest& request) {
  auto id = path_i64(request, "id");
  if (!id) return std::unexpected(std::move(id.error()));
  TagTarget target{std::nullopt, *id};
  if (const auto found = request.params.find("content_type"); found != request.params.end()) {
    if (found->second == "vision") target.kind = db::TagContentType::kVision;
    if (found->second == "audio") target.kind = db::TagContentType::kAudio;
  }
  return target;
}

std::string pipe_id_param(const server::HttpRequest& request) {
  const auto found = request.params.find("id");
  return found == request.params.end() ? std::string() : found->second;
}

namespace {

constexpr std::string_view kUncheckedFrames = "the frames could not be checked against the limits of this pipe";

base::Task<std::optional<server::HttpResponse>> one_frame_refusal(const server::ServerState& state,
                                                                  const server::PipePermissions& limits,
                                                                  std::int64_t id) {
  auto checking = frames_within_limits(state, limits, {id});
  auto inside = co_await std::move(checking);
  if (!inside) co_return limits_refusal(std::string(kUncheckedFrames));
  if (inside->empty()) co_return limits_refusal("this frame is outside the limits of this pipe");
  co_return std::nullopt;
}

}  // namespace

base::Task<base::Result<std::vector<std::int64_t>>> frames_within_limits(const server::ServerState& state,
                                                                        const server::PipePermissions& limits,
                                                                        std::vector<std::int64_t> ids) {
  if (!state.db) co_return ids;
  std::vector<std::int64_t> distinct = ids;
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  std::set<std::int64_t> outside;
  for (std::size_t at = 0; at < distinct.size(); at += kOriginsPerLookup) {
    const std::size_t end = std::min(distinct.size(), at + kOriginsPerLookup);
    auto reading = db::get_frame_origins(*state.db, std::vector<std::int64_t>(distinct.begin() + at, distinct.begin() + end));
    auto origins = co_await std::move(reading);
    if (!origins) co_return base::fail(origins.error());
    for (const auto& [id, origin] : *origins) {
      if (!limits.allows_stored_row(origin.app_name, origin.window_name, "ocr", origin.timestamp)) outside.insert(id);
    }
  }
  std::erase_if(ids, [&outside](std::int64_t id) { return outside.contains(id); });
  co_return ids;
}

base::Task<base::Result<void>> drop_neighbors_outside_limits(const server::ServerState& state,
                                                             const server::PipePermissions& limits,
                                                             std::vector<db::NeighborFrame>& frames) {
  std::vector<std::int64_t> ids;
  ids.reserve(frames.size());
  for (const db::NeighborFrame& frame : frames) ids.push_back(frame.id);
  auto limiting = frames_within_limits(state, limits, std::move(ids));
  auto inside = co_await std::move(limiting);
  if (!inside) co_return base::fail(inside.error());
  const std::set<std::int64_t> kept(inside->begin(), inside->end());
  std::erase_if(frames, [&kept](const db::NeighborFrame& frame) { return !kept.contains(frame.id); });
  co_return base::Result<void>{};
}

base::Task<std::optional<std::string>> frame_outside_limits(const server::ServerState& state,
                                                            const std::shared_ptr<const server::PipePermissions>& limits,
                                                            std::vector<std::int64_t> ids) {
  if (!has_data_limits(limits)) co_return std::nullopt;
  auto checking = frames_within_limits(state, *limits, ids);
  auto inside = co_await std::move(checking);
  // Cannot tell: refused rather than widened.
  if (!inside) co_return std::string(kUncheckedFrames);
  if (inside->size() == ids.size()) co_return std::nullopt;
  // Both lists keep the order of `ids`; the first difference is the first frame left out.
  const auto first = std::mismatch(inside->begin(), inside->end(), ids.begin()).second;
  co_return fmt::format("frame {} is outside the limits of this pipe", *first);
}

base::Task<std::optional<server::HttpResponse>> pipe_route_refusal(std::shared_ptr<server::ServerState> state,
                                                                   const server::HttpRequest& request,
                                                                   std::string_view method, std::string_view pattern,
                                                                   server::PipeItems items) {
  const std::shared_ptr<const server::PipePermissions>& limits = request.pipe_permissions;
  if (!limits) co_return std::nullopt;
  if (const std::string_view refusal = server::pipe_permission_refusal(*limits, method, pattern); !refusal.empty()) {
    co_return limits_refusal(std::string(refusal));
  }
  using server::PipeItems;
  switch (items) {
    case PipeItems::kNone:
    case PipeItems::kNarrowed:
      co_return std::nullopt;
    case PipeItems::kOwnPipe:
      if (pipe_id_param(request) == limits->pipe_name) co_return std::nullopt;
      co_return limits_refusal("the settings and runs of another pipe are not shown to a pipe");
    case PipeItems::kUnchecked:
      if (!limits->limits_data()) co_return std::nullopt;
      co_return limits_refusal("this route cannot keep to the limits of this pipe");
    case PipeItems::kFrame: {
      if (!limits->limits_data()) co_return std::nullopt;
      auto frame = frame_id_param(request);
      if (!frame) co_return std::move(frame.error());
      auto checking = one_frame_refusal(*state, *limits, *frame);
      auto refusal = co_await std::move(checking);
      co_return refusal;
    }
    case PipeItems::kTagTarget: {
      if (!limits->limits_data()) co_return std::nullopt;
      auto target = tag_target_param(request);
      if (!target) co_return std::move(target.error());
      if (!target->kind) co_return std::nullopt;  // the handler refuses the content type
      if (*target->kind == db::TagContentType::kVision) {
        auto checking = one_frame_refusal(*state, *limits, target->id);
        auto refusal = co_await std::move(checking);
        co_return refusal;
      }
      if (!state->db) co_return std::nullopt;
      auto checking = audio_chunk_within_limits(*state, *limits, target->id);
      auto inside = co_await std::move(checking);
      if (!inside) co_return limits_refusal("the audio chunk could not be checked against the limits of this pipe");
      if (!*inside) co_return limits_refusal("this audio chunk is outside the limits of this pipe");
      co_return std::nullopt;
    }
  }
  co_return limits_refusal("this route cannot keep to the limits of this pipe");
}

}  // namespace glimmerbox::engine::routes
