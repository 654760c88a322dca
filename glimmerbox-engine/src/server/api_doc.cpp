// Assembly and writing of the OpenAPI document.
//
// Paths are kept with the route-table row of their first route and put in that order when the
// document is frozen, so the document follows the table whatever order the areas register in.
// Methods stand in a path item in the fixed order get, put, post, delete, options, head,
// patch, trace. Components are sorted by name in byte order.
//
// The frozen tree is written in both forms by api_doc_writer.cpp.

#include "glimmerbox/engine/server/api_doc.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "glimmerbox/audio/api_schemas.h"
#include "glimmerbox/db/api_schemas.h"
#include "glimmerbox/base/text.h"
#include "glimmerbox/engine/server/route_table.h"
#include "server/api_registrations.h"

namespace glimmerbox::engine::server {

namespace {

constexpr std::array<std::string_view, 8> kMethods = {"get", "put", "post", "delete", "options", "head", "patch", "trace"};

// Looked up once per documented route at every router build, hence a map.
struct OperationRegistry {
  std::mutex mutex;
  std::map<std::string, ApiOperationBuilderFn, std::less<>> entries;
};
OperationRegistry& operation_registry() {
  static OperationRegistry r;
  return r;
}

}  // namespace

ApiOperation api_operation(std::string_view qualified, std::string_view description) {
  ApiOperation op;
  std::string_view rest = qualified;
  if (const auto cut = rest.find("::"); cut != std::string_view::npos) rest.remove_prefix(cut + 2);
  std::string id;
  while (true) {
    const auto cut = rest.find("::");
    if (!id.empty()) id += '_';
    id += rest.substr(0, cut);
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 2);
  }
  op.operation_id = std::move(id);
  op.description = std::string(description);
  op.response = base::ApiSchema{};
  return op;
}

void add_path_parameter(ApiOperation& operation, base::ApiSchema schema) {
  operation.parameters.push_back({"path", "path", std::move(schema)});
}

void ApiOperationRegistry::add(std::string_view qualified, ApiOperationBuilderFn build) {
  OperationRegistry& r = operation_registry();
  std::lock_guard lock(r.mutex);
  r.entries.try_emplace(std::string(qualified), build);  // a second registration of a name is ignored
}

std::optional<ApiOperationBuilderFn> ApiOperationRegistry::find(std::string_view qualified) {
  OperationRegistry& r = operation_registry();
  std::lock_guard lock(r.mutex);
  const auto found = r.entries.find(qualified);
  if (found == r.entries.end()) return std::nullopt;
  return found->second;
}

std::size_t ApiOperationRegistry::size() {
  OperationRegistry& r = operation_registry();
  std::lock_guard lock(r.mutex);
  return r.entries.size();
}

void register_api_documentation() {
  static std::once_flag once;
  std::call_once(once, [] {
    audio::register_api_schemas();
    db::register_api_schemas();
    register_engine_api_schemas();
    register_control_api_schemas();
    register_engine_api_operations();
    register_control_api_operations();
  });
}

std::string api_route_target(std::string_view handler) { return "glimmerbox_engine::routes::" + std::string(handler); }

base::Result<std::shared_ptr<const ApiDocument>> route_table_api_document() {
  ApiDocBuilder doc;
  for (const RouteSpec& spec : route_table()) {
    if (!spec.documented) continue;
    if (auto r = doc.add_route(spec.number, spec.method, spec.path, api_route_target(spec.handler)); !r) {
      return std::unexpected(std::move(r.error()));
    }
  }
  return doc.freeze();
}

std::string api_document_path(std::string_view route_path) {
  std::string out;
  std::size_t i = 0;
  while (i < route_path.size()) {
    const bool segment_start = i == 0 || route_path[i - 1] == '/';
    if (segment_start && route_path[i] == ':') {
      std::size_t j = i + 1;
      while (j < route_path.size() &&
             (std::isalnum(static_cast<unsigned char>(route_path[j])) || route_path[j] == '_')) {
        ++j;
      }
      out += '{';
      out += route_path.substr(i + 1, j - i - 1);
      out += '}';
      i = j;
    } else {
      out += route_path[i++];
    }
  }
  return out;
}

struct ApiDocBuilder::Impl {
  struct PathItem {
    int order = 0;
    std::string path;
    std::map<std::size_t, ApiOperation> operations;  // by position in kMethods
  };
  std::map<std::string, base::ApiSchema> schemas;  // byte order of names
  std::vector<PathItem> paths;
  std::vector<std::string> document_routes;
};

ApiDocBuilder::ApiDocBuilder() : impl_(std::make_unique<Impl>()) {
  register_api_documentation();
  // The earliest registration of a name is the one kept.
  for (const base::ApiSchemaRegistry::Entry& entry : base::ApiSchemaRegistry::entries()) {
    impl_->schemas.try_emplace(entry.name, entry.build());
  }
}

ApiDocBuilder::~ApiDocBuilder() = default;

base::Result<void> ApiDocBuilder::add_route(int order, std::string_view method, std::string_view route_path,
                                            std::string_view qualified) {
  const std::string method_key = base::ascii_lower(method);
  const auto slot = std::find(kMethods.begin(), kMethods.end(), method_key);
  if (slot == kMethods.end()) {
    return base::fail(base::ErrorCode::kInvalidInput, "Unsupported method: " + std::string(method));
  }
  const std::optional<ApiOperationBuilderFn> build = ApiOperationRegistry::find(qualified);
  if (!build) {
    return base::fail(base::ErrorCode::kInvalidInput,
                      "Operation " + std::string(qualified) + " not found in OpenAPI spec.");
  }
  const std::string path = api_document_path(route_path);
  ApiOperation operation = (*build)();
  // Path parameters take the names of the path's {segments}, left to right.
  auto parameter = operation.parameters.begin();
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view segment = std::string_view(path).substr(start, end - start);
    if (segment.starts_with('{')) {
      while (parameter != operation.parameters.end() && parameter->in != "path") ++parameter;
      if (parameter != operation.parameters.end()) {
        parameter->name = std::string(segment.substr(1, segment.size() - 2));
        ++parameter;
      }
    }
    start = end + 1;
  }
  auto item = std::find_if(impl_->paths.begin(), impl_->paths.end(),
                           [&](const Impl::PathItem& p) { return p.path == path; });
  if (item == impl_->paths.end()) {
    impl_->paths.push_back({order, path, {}});
    item = std::prev(impl_->paths.end());
  }
  item->order = std::min(item->order, order);
  item->operations.insert_or_assign(static_cast<std::size_t>(slot - kMethods.begin()), std::move(operation));
  return {};
}

void ApiDocBuilder::set_document_routes(std::string_view json_path, std::string_view yaml_path) {
  impl_->document_routes = {std::string(json_path), std::string(yaml_path)};
}

const std::vector<std::string>& ApiDocBuilder::document_routes() const { return impl_->document_routes; }

ApiDocumentTree ApiDocBuilder::take_tree() {
  std::stable_sort(impl_->paths.begin(), impl_->paths.end(),
                   [](const Impl::PathItem& a, const Impl::PathItem& b) { return a.order < b.order; });
  ApiDocumentTree tree;
  tree.paths.reserve(impl_->paths.size());
  // An alias path that shares a handler with an earlier path gets operation ids of its own,
  // suffixed with its last segment, since ids must be unique in the document.
  std::set<std::string, std::less<>> ids;
  for (Impl::PathItem& item : impl_->paths) {
    ApiPathItem& written = tree.paths.emplace_back();
    written.path = std::move(item.path);
    const std::string_view last = std::string_view(written.path).substr(written.path.rfind('/') + 1);
    for (auto& [slot, operation] : item.operations) {
      if (!ids.insert(operation.operation_id).second) {
        operation.operation_id += "_";
        operation.operation_id += last;
        ids.insert(operation.operation_id);
      }
      written.operations.emplace_back(kMethods[slot], std::move(operation));
    }
  }
  impl_->paths.clear();
  tree.schemas.reserve(impl_->schemas.size());
  for (auto& [name, schema] : impl_->schemas) tree.schemas.emplace_back(name, std::move(schema));
  impl_->schemas.clear();
  return tree;
}

base::Result<std::shared_ptr<const ApiDocument>> ApiDocBuilder::freeze() {
  auto written = write_api_document(take_tree());
  if (!written) return std::unexpected(std::move(written.error()));
  return std::make_shared<const ApiDocument>(std::move(*written));
}

}  // namespace glimmerbox::engine::server
