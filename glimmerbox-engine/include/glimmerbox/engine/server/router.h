#pragma once
// The engine's router: method and path pattern to handler, plus the request layers that wrap
// every route.
//
// Patterns are segments separated by '/'; a segment ":name" matches exactly one non-empty
// segment and hands it to the handler as params["name"] (percent-decoded). At each position a
// literal segment is tried before a parameter, so "/frames/next-valid" never reaches
// "/frames/:frame_id"; when the literal branch leads nowhere the parameter branch is tried.
// No wildcards. A path that matches no pattern is answered 404 with an empty body; a path that
// matches but lacks the method, 405 with an empty body. Both answers are produced where a
// handler would run, so every layer still acts on them.
//
// Built by one task before serving, read-only afterwards: handle() and match() may run on any
// number of threads at once; add(), nest() and layer() must not run concurrently with them.
// Copies share one table.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "glimmerbox/base/error.h"
#include "glimmerbox/base/task.h"
#include "glimmerbox/engine/server/http_message.h"

namespace glimmerbox::engine::server {

using Handler = std::function<base::Task<HttpResponse>(HttpRequest&)>;
// A request layer: either answers itself (a refusal) or awaits `next`, the rest of the stack,
// and may change what it returns.
using Layer = std::function<base::Task<HttpResponse>(HttpRequest&, const Handler& next)>;

// An answer already known, as a Task (for handlers and layers that do not need to wait).
base::Task<HttpResponse> ready(HttpResponse response);

class Router {
 public:
  Router();

  // Registers `handler` for (method, pattern). Fails with kAlreadyExists when the pair is
  // registered already and kInvalidInput for a malformed pattern (not starting with '/',
  // an empty segment, a parameter without a name, or a parameter name that differs from the
  // one registered at the same position).
  [[nodiscard]] base::Result<void> add(std::string_view method, std::string_view pattern, Handler handler);

  // Registers every route of `sub` under `prefix` ("/power"); sub's "/" answers the bare
  // prefix. Layers of `sub` are not carried over.
  [[nodiscard]] base::Result<void> nest(std::string_view prefix, const Router& sub);

  // Wraps every route (and the 404/405 answers) in `layer`; a layer added later is outside the
  // earlier ones.
  void layer(Layer layer);

  // Runs the request through the layers and its route.
  base::Task<HttpResponse> handle(HttpRequest& request) const;

  struct Match {
    enum class Kind { kFound, kNotFound, kMethodNotAllowed };
    Kind kind = Kind::kNotFound;
    std::string pattern;  // the matched pattern, when found or method not allowed
    std::map<std::string, std::string, std::less<>> params;
    const Handler* handler = nullptr;  // only when found
  };
  [[nodiscard]] Match match(std::string_view method, std::string_view path) const;

  // (method, pattern) pairs in registration order.
  [[nodiscard]] std::vector<std::pair<std::string, std::string>> routes() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace glimmerbox::engine::server
