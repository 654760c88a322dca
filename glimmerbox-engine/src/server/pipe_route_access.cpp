#include "glimmerbox/engine/server/pipe_route_access.h"

#include <array>
#include <vector>

namespace glimmerbox::engine::server {

// A named namespace of its own: this file's short helper names must not meet another file's in
// a unity batch.
namespace route_access {

constexpr PipeAccess R = PipeAccess::kRead;
constexpr PipeAccess W = PipeAccess::kWrite;
constexpr PipeAccess D = PipeAccess::kDataMutation;
constexpr PipeAccess S = PipeAccess::kStateChange;
constexpr PipeAccess P = PipeAccess::kPipeManagement;

// In the route table's order. On-demand OCR of a frame and the frame-merge clip are reads of
// recorded data (they add nothing the user keeps); testing a connection changes nothing.
constexpr std::array<PipeRouteAccess, 106> kPipeRouteAccess{{
    {"GET", "/search", R},
    {"GET", "/audio/list", R},
    {"GET", "/vision/list", R},
    {"POST", "/tags/vision/batch", R},
    {"POST", "/tags/:content_type/:id", W},
    {"DELETE", "/tags/:content_type/:id", W},
    {"GET", "/frames/:frame_id", R},
    {"GET", "/frames/:frame_id/text", R},
    {"GET", "/frames/:frame_id/ocr", R},
    {"POST", "/frames/:frame_id/text", R},
    {"POST", "/frames/:frame_id/ocr", R},
    {"GET", "/frames/:frame_id/context", R},
    {"GET", "/frames/:frame_id/metadata", R},
    {"GET", "/frames/next-valid", R},
    {"GET", "/health", R},
    {"POST", "/raw_sql", R},
    {"POST", "/add", W},
    {"GET", "/speakers/unnamed", R},
    {"POST", "/speakers/update", S},
    {"GET", "/speakers/search", R},
    {"POST", "/speakers/delete", S},
    {"POST", "/speakers/hallucination", S},
    {"POST", "/speakers/merge", D},
    {"GET", "/speakers/similar", R},
    {"POST", "/speakers/reassign", D},
    {"POST", "/speakers/undo-reassign", S},
    {"GET", "/meetings", R},
    {"POST", "/meetings/merge", S},
    {"POST", "/meetings/bulk-delete", S},
    {"POST", "/meetings/start", S},
    {"POST", "/meetings/stop", S},
    {"GET", "/meetings/:id", R},
    {"DELETE", "/meetings/:id", S},
    {"PUT", "/meetings/:id", S},
    {"POST", "/memories", W},
    {"GET", "/memories", R},
    {"GET", "/memories/:id", R},
    {"PUT", "/memories/:id", S},
    {"DELETE", "/memories/:id", S},
    {"POST", "/experimental/frames/merge", R},
    {"GET", "/experimental/validate/media", R},
    {"POST", "/audio/start", S},
    {"POST", "/audio/stop", S},
    {"GET", "/search/keyword", R},
    {"POST", "/audio/device/start", S},
    {"POST", "/audio/device/stop", S},
    {"GET", "/elements", R},
    {"GET", "/frames/:frame_id/elements", R},
    {"GET", "/activity-summary", R},
    {"GET", "/openapi.json", R},
    {"GET", "/openapi.yaml", R},
    {"GET", "/vault/status", R},
    {"POST", "/vault/lock", S},
    {"POST", "/vault/unlock", S},
    {"POST", "/vault/setup", S},
    {"POST", "/sync/init", S},
    {"GET", "/sync/status", R},
    {"POST", "/sync/trigger", S},
    {"POST", "/sync/lock", S},
    {"POST", "/sync/download", S},
    {"POST", "/sync/pipes/push", S},
    {"POST", "/sync/pipes/pull", S},
    {"POST", "/archive/init", S},
    {"POST", "/archive/configure", S},
    {"GET", "/archive/status", R},
    {"POST", "/archive/run", S},
    {"GET", "/vision/status", R},
    {"GET", "/vision/metrics", R},
    {"GET", "/audio/metrics", R},
    {"POST", "/data/delete-range", D},
    {"POST", "/data/delete-device", D},
    {"GET", "/data/device-storage", R},
    {"POST", "/audio/retranscribe", D},
    {"GET", "/pipes", R},
    {"POST", "/pipes/install", P},
    {"GET", "/pipes/:id", R},
    {"DELETE", "/pipes/:id", P},
    {"POST", "/pipes/:id/enable", P},
    {"POST", "/pipes/:id/run", P},
    {"GET", "/pipes/:id/logs", R},
    {"POST", "/pipes/:id/config", P},
    {"POST", "/pipes/:id/stop", P},
    {"GET", "/pipes/:id/executions", R},
    {"DELETE", "/pipes/:id/history", P},
    {"GET", "/pipes/store", R},
    {"POST", "/pipes/store/publish", P},
    {"POST", "/pipes/store/install", P},
    {"GET", "/pipes/store/:slug", R},
    {"DELETE", "/pipes/store/:slug", P},
    {"POST", "/pipes/store/:slug/review", P},
    {"GET", "/connections", R},
    {"POST", "/connections/whatsapp/pair", S},
    {"GET", "/connections/whatsapp/status", R},
    {"POST", "/connections/whatsapp/disconnect", S},
    {"GET", "/connections/:id", R},
    {"PUT", "/connections/:id", S},
    {"DELETE", "/connections/:id", S},
    {"POST", "/connections/:id/test", R},
    {"GET", "/power", R},
    {"POST", "/power", S},
    {"GET", "/stream/frames", R},
    {"GET", "/ws/events", R},
    {"GET", "/ws/health", R},
    {"GET", "/ws/metrics", R},
    {"GET", "/frames/export", R},
    {"POST", "/frames/export", W},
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

}  // namespace glimmerbox::engine::server
