#include "glimmerbox/engine/server/router.h"

#include <optional>

namespace glimmerbox::engine::server {

using base::ErrorCode;
using base::fail;

base::Task<HttpResponse> ready(HttpResponse response) { co_return response; }

namespace {

// One position of the pattern tree. Literal children are looked up first; the parameter child
// (at most one per position, so its name is fixed) second.
struct Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> literals;
  std::unique_ptr<Node> param;
  std::string param_name;
  std::string pattern;                                      // set where a route ends
  std::vector<std::pair<std::string, Handler>> methods;  // in registration order
};

std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> segments;
  if (path.empty() || path == "/") return segments;
  if (path.front() == '/') path.remove_prefix(1);
  while (true) {
    const auto slash = path.find('/');
    segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segments;
}

using Params = std::map<std::string, std::string, std::less<>>;

// Depth-first, literal before parameter, so the most literal pattern wins and a dead literal
// branch falls back to the parameter one.
const Node* find(const Node& node, const std::vector<std::string_view>& segments, std::size_t i, Params& params) {
  if (i == segments.size()) return node.methods.empty() ? nullptr : &node;
  const std::string_view segment = segments[i];
  if (auto it = node.literals.find(segment); it != node.literals.end()) {
    if (const Node* found = find(*it->second, segments, i + 1, params)) return found;
  }
  if (node.param && !segment.empty()) {
    auto [slot, inserted] = params.insert_or_assign(node.param_name, percent_decode(segment));
    (void)slot;
    (void)inserted;
    if (const Node* found = find(*node.param, segments, i + 1, params)) return found;
    params.erase(node.param_name);
  }
  return nullptr;
}

}  // namespace

struct Router::Impl {
  Node root;
  std::vector<std::pair<std::string, std::string>> registered;
  Handler stack;  // layers around dispatch

  base::Task<HttpResponse> dispatch(HttpRequest& request) const {
    Params params;
    const Node* node = find(root, split_path(request.path), 0, params);
    if (node == nullptr) return ready(HttpResponse::empty(404));
    for (const auto& [method, handler] : node->methods) {
      if (method == request.method) {
        request.params = std::move(params);
        return handler(request);
      }
    }
    return ready(HttpResponse::empty(405));
  }
};

Router::Router() : impl_(std::make_shared<Impl>()) {
  impl_->stack = [impl = impl_.get()](HttpRequest& request) { return impl->dispatch(request); };
}

base::Result<void> Router::add(std::string_view method, std::string_view pattern, Handler handler) {
  if (pattern.empty() || pattern.front() != '/') {
    return fail(ErrorCode::kInvalidInput, "route pattern must start with '/': " + std::string(pattern));
  }
  Node* node = &impl_->root;
  for (std::string_view segment : split_path(pattern)) {
    if (segment.empty()) return fail(ErrorCode::kInvalidInput, "empty segment in route pattern " + std::string(pattern));
    if (segment.front() == ':') {
      const std::string name(segment.substr(1));
      if (name.empty()) return fail(ErrorCode::kInvalidInput, "unnamed parameter in route pattern " + std::string(pattern));
      if (!node->param) {
        node->param = std::make_unique<Node>();
        node->param_name = name;
      } else if (node->param_name != name) {
        return fail(ErrorCode::kInvalidInput, "parameter :" + name + " conflicts with :" + node->param_name + " in " +
                                                  std::string(pattern));
      }
      node = node->param.get();
    } else {
      auto& child = node->literals[std::string(segment)];
      if (!child) child = std::make_unique<Node>();
      node = child.get();
    }
  }
  for (const auto& entry : node->methods) {
    if (entry.first == method) {
      return fail(ErrorCode::kAlreadyExists, "route " + std::string(method) + " " + std::string(pattern) + " registered twice");
    }
  }
  node->pattern = std::string(pattern);
  node->methods.emplace_back(std::string(method), std::move(handler));
  impl_->registered.emplace_back(std::string(method), std::string(pattern));
  return {};
}

base::Result<void> Router::nest(std::string_view prefix, const Router& sub) {
  // Re-registers each sub route by walking the sub tree; handlers are shared copies.
  struct Walker {
    static base::Result<void> walk(Router& into, std::string_view prefix, const Node& node, const std::string& path) {
      for (const auto& [method, handler] : node.methods) {
        std::string full = std::string(prefix) + (path.empty() ? std::string() : path);
        auto added = into.add(method, full.empty() ? "/" : full, handler);
        if (!added) return added;
      }
      for (const auto& [name, child] : node.literals) {
        auto r = walk(into, prefix, *child, path + "/" + name);
        if (!r) return r;
      }
      if (node.param) return walk(into, prefix, *node.param, path + "/:" + node.param_name);
      return {};
    }
  };
  return Walker::walk(*this, prefix, sub.impl_->root, "");
}

void Router::layer(Layer layer) {
  impl_->stack = [layer = std::move(layer), inner = std::move(impl_->stack)](HttpRequest& request) {
    return layer(request, inner);
  };
}

base::Task<HttpResponse> Router::handle(HttpRequest& request) const { return impl_->stack(request); }

Router::Match Router::match(std::string_view method, std::string_view path) const {
  Match result;
  Params params;
  const Node* node = find(impl_->root, split_path(path), 0, params);
  if (node == nullptr) return result;
  result.pattern = node->pattern;
  result.params = std::move(params);
  for (const auto& [m, handler] : node->methods) {
    if (m == method) {
      result.kind = Match::Kind::kFound;
      result.handler = &handler;
      return result;
    }
  }
  result.kind = Match::Kind::kMethodNotAllowed;
  return result;
}

std::vector<std::pair<std::string, std::string>> Router::routes() const { return impl_->registered; }

}  // namespace glimmerbox::engine::server
