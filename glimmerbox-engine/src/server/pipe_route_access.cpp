#include "glimmerbox/engine/server/pipe_route_access.h"

#include <array>
#include <vector>

#include "glimmerbox/core/pipes/permissions.h"

namespace glimmerbox::engine::server {

// A named namespace of its own: this file's short helper names must not meet another file's in
// a unity batch.
namespace route_access {

constexpr PipeAccess R = PipeAccess::kRead;
constexpr PipeAccess W = PipeAccess::kWrite;
constexpr PipeAccess D = PipeAccess::kDataMutation;
constexpr PipeAccess S = PipeAccess::kStateChange;
constexpr PipeAccess P = PipeAccess::kPipeManagement;

constexpr PipeItems NoItems = PipeItems::kNone;
constexpr PipeItems Narrowed = PipeItems::kNarrowed;
constexpr PipeItems Frame = PipeItems::kFrame;
constexpr PipeItems TagTarget = PipeItems::kTagTarget;
constexpr PipeItems OwnPipe = PipeItems::kOwnPipe;
constexpr PipeItems Unchecked = PipeItems::kUnchecked;

// In the route table's order. On-demand OCR of a frame and the frame-merge clip are reads of
// recorded data (they add nothing the user keeps); testing a connection changes nothing. The
// frame merge and the media check take file paths, and the live frame stream and the events
// channel send rows as they come: none can tell a run's rows from others, so a run whose data
// is limited gets none of them.
constexpr std::array<PipeRouteAccess, 106> kPipeRouteAccess{{
    {"GET", "/search", R, Narrowed},
    {"GET", "/audio/list", R, NoItems},
    {"GET", "/vision/list", R, NoItems},
    {"POST", "/tags/vision/batch", R, Narrowed},
    {"POST", "/tags/:content_type/:id", W, TagTarget},
    {"DELETE", "/tags/:content_type/:id", W, TagTarget},
    {"GET", "/frames/:frame_id", R, Frame},
    {"GET", "/frames/:frame_id/text", R, Frame},
    {"GET", "/frames/:frame_id/ocr", R, Frame},
    {"POST", "/frames/:frame_id/text", R, Frame},
    {"POST", "/frames/:frame_id/ocr", R, Frame},
    {"GET", "/frames/:frame_id/context", R, Frame},
    {"GET", "/frames/:frame_id/metadata", R, Frame},
    {"GET", "/frames/next-valid", R, Narrowed},
    {"GET", "/health", R, NoItems},
    {"POST", "/raw_sql", R, Unchecked},
    {"POST", "/add", W, Narrowed},
    {"GET", "/speakers/unnamed", R, Narrowed},
    {"POST", "/speakers/update", S, NoItems},
    {"GET", "/speakers/search", R, Narrowed},
    {"POST", "/speakers/delete", S, NoItems},
    {"POST", "/speakers/hallucination", S, NoItems},
    {"POST", "/speakers/merge", D, NoItems},
    {"GET", "/speakers/similar", R, Narrowed},
    {"POST", "/speakers/reassign", D, NoItems},
    {"POST", "/speakers/undo-reassign", S, NoItems},
    {"GET", "/meetings", R, Narrowed},
    {"POST", "/meetings/merge", S, NoItems},
    {"POST", "/meetings/bulk-delete", S, NoItems},
    {"POST", "/meetings/start", S, NoItems},
    {"POST", "/meetings/stop", S, NoItems},
    {"GET", "/meetings/:id", R, Narrowed},
    {"DELETE", "/meetings/:id", S, NoItems},
    {"PUT", "/meetings/:id", S, NoItems},
    {"POST", "/memories", W, Narrowed},
    {"GET", "/memories", R, Narrowed},
    {"GET", "/memories/:id", R, Narrowed},
    {"PUT", "/memories/:id", S, NoItems},
    {"DELETE", "/memories/:id", S, NoItems},
    {"POST", "/experimental/frames/merge", R, Unchecked},
    {"GET", "/experimental/validate/media", R, Unchecked},
    {"POST", "/audio/start", S, NoItems},
    {"POST", "/audio/stop", S, NoItems},
    {"GET", "/search/keyword", R, Narrowed},
    {"POST", "/audio/device/start", S, NoItems},
    {"POST", "/audio/device/stop", S, NoItems},
    {"GET", "/elements", R, Narrowed},
    {"GET", "/frames/:frame_id/elements", R, Frame},
    {"GET", "/activity-summary", R, Narrowed},
    {"GET", "/openapi.json", R, NoItems},
    {"GET", "/openapi.yaml", R, NoItems},
    {"GET", "/vault/status", R, NoItems},
    {"POST", "/vault/lock", S, NoItems},
    {"POST", "/vault/unlock", S, NoItems},
    {"POST", "/vault/setup", S, NoItems},
    {"POST", "/sync/init", S, NoItems},
    {"GET", "/sync/status", R, NoItems},
    {"POST", "/sync/trigger", S, NoItems},
    {"POST", "/sync/lock", S, NoItems},
    {"POST", "/sync/download", S, NoItems},
    {"POST", "/sync/pipes/push", S, NoItems},
    {"POST", "/sync/pipes/pull", S, NoItems},
    {"POST", "/archive/init", S, NoItems},
    {"POST", "/archive/configure", S, NoItems},
    {"GET", "/archive/status", R, NoItems},
    {"POST", "/archive/run", S, NoItems},
    {"GET", "/vision/status", R, NoItems},
    {"GET", "/vision/metrics", R, NoItems},
    {"GET", "/audio/metrics", R, NoItems},
    {"POST", "/data/delete-range", D, NoItems},
    {"POST", "/data/delete-device", D, NoItems},
    {"GET", "/data/device-storage", R, NoItems},
    {"POST", "/audio/retranscribe", D, NoItems},
    {"GET", "/pipes", R, NoItems},
    {"POST", "/pipes/install", P, NoItems},
    {"GET", "/pipes/:id", R, OwnPipe},
    {"DELETE", "/pipes/:id", P, NoItems},
    {"POST", "/pipes/:id/enable", P, NoItems},
    {"POST", "/pipes/:id/run", P, NoItems},
    {"GET", "/pipes/:id/logs", R, OwnPipe},
    {"POST", "/pipes/:id/config", P, NoItems},
    {"POST", "/pipes/:id/stop", P, NoItems},
    {"GET", "/pipes/:id/executions", R, OwnPipe},
    {"DELETE", "/pipes/:id/history", P, NoItems},
    {"GET", "/pipes/store", R, NoItems},
    {"POST", "/pipes/store/publish", P, NoItems},
    {"POST", "/pipes/store/install", P, NoItems},
    {"GET", "/pipes/store/:slug", R, NoItems},
    {"DELETE", "/pipes/store/:slug", P, NoItems},
    {"POST", "/pipes/store/:slug/review", P, NoItems},
    {"GET", "/connections", R, NoItems},
    {"POST", "/connections/whatsapp/pair", S, NoItems},
    {"GET", "/connections/whatsapp/status", R, NoItems},
    {"POST", "/connections/whatsapp/disconnect", S, NoItems},
    {"GET", "/connections/:id", R, NoItems},
    {"PUT", "/connections/:id", S, NoItems},
    {"DELETE", "/connections/:id", S, NoItems},
    {"POST", "/connections/:id/test", R, NoItems},
    {"GET", "/power", R, NoItems},
    {"POST", "/power", S, NoItems},
    {"GET", "/stream/frames", R, Unchecked},
    {"GET", "/ws/events", R, Unchecked},
    {"GET", "/ws/health", R, NoItems},
    {"GET", "/ws/metrics", R, NoItems},
    {"GET", "/frames/export", R, Narrowed},
    {"POST", "/frames/export", W, Narrowed},
}};

std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    const std::size_t end = path.find('/', i);
    out.push_back(path.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i));
    if (end == std::string_view::npos) break;
    i = end;
  }
  return out;
}

bool is_param(std::string_view segment) { return !segment.empty() && segment.front() == ':'; }

bool matches(const std::vector<std::string_view>& pattern, const std::vector<std::string_view>& path) {
  if (pattern.size() != path.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (!is_param(pattern[i]) && pattern[i] != path[i]) return false;
  }
  return true;
}

// Of two patterns matching the same path, the router takes the one with a literal segment
// where they first differ in kind.
bool preferred(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (is_param(a[i]) != is_param(b[i])) return !is_param(a[i]);
  }
  return false;
}

}  // namespace route_access

using route_access::kPipeRouteAccess;

std::span<const PipeRouteAccess> pipe_route_access_table() { return kPipeRouteAccess; }

PipeAccess pipe_access_of(std::string_view method, std::string_view path) {
  if (method == "HEAD") method = "GET";
  using route_access::matches;
  using route_access::preferred;
  using route_access::segments;
  const std::vector<std::string_view> wanted = segments(path);
  const PipeRouteAccess* best = nullptr;
  std::vector<std::string_view> best_pattern;
  for (const PipeRouteAccess& entry : kPipeRouteAccess) {
    if (entry.method != method) continue;
    std::vector<std::string_view> pattern = segments(entry.path);
    if (!matches(pattern, wanted)) continue;
    if (!best || preferred(pattern, best_pattern)) {
      best = &entry;
      best_pattern = std::move(pattern);
    }
  }
  if (best) return best->access;
  return method == "GET" || method == "OPTIONS" ? PipeAccess::kRead : PipeAccess::kStateChange;
}

std::optional<PipeRouteAccess> pipe_route_access_of(std::string_view method, std::string_view pattern) {
  for (const PipeRouteAccess& entry : kPipeRouteAccess) {
    if (entry.method == method && entry.path == pattern) return entry;
  }
  return std::nullopt;
}

std::string_view pipe_refusal_text(PipeAccess access) {
  switch (access) {
    case PipeAccess::kDataMutation: return "data mutation is not permitted for pipes";
    case PipeAccess::kStateChange: return "this change is not permitted for pipes";
    case PipeAccess::kPipeManagement: return "pipe management is not permitted for pipes";
    case PipeAccess::kRead:
    case PipeAccess::kWrite: break;
  }
  return {};
}

std::string_view pipe_permission_refusal(const core::pipes::PipePermissions& p, std::string_view method,
                                         std::string_view path) {
  if (const std::string_view refusal = pipe_refusal_text(pipe_access_of(method, path)); !refusal.empty()) {
    return refusal;
  }
  // The router strips one leading '/', so "frames/2" is a frame route too.
  if (path.starts_with('/')) path.remove_prefix(1);
  if (path == "raw_sql" && !p.raw_sql_allowed()) return "raw SQL access is not permitted for this pipe";
  if (path.starts_with("frames") && !p.allow_frames) return "frame/screenshot access is not permitted for this pipe";
  if (path.starts_with("speakers") &&
      (p.deny_content_types.contains("audio") ||
       (!p.allow_content_types.empty() && !p.allow_content_types.contains("audio")))) {
    return "audio/speaker access is not permitted for this pipe";
  }
  return {};
}

}  // namespace glimmerbox::engine::server
