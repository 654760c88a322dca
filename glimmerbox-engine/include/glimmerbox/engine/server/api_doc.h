#pragma once
// The engine's self-description: operations of the documented handlers, their registry, and
// the builder that assembles the OpenAPI 3.0.3 document while the router is built.
//
// Every documented handler has an operation builder registered under its qualified name
// ("glimmerbox_engine::routes::frames::get_frame_data"); the router builder adds each
// documented route to an ApiDocBuilder just before the route reaches the router, and after
// the last one freezes the document into its JSON and YAML texts, which the two document
// routes answer unchanged.
//
// Registration happens once, in register_api_documentation() (audio, database, engine, in
// that order; static initialisers in static libraries would be dropped by the linker). After
// it the registries are only read. An ApiDocBuilder belongs to one router build; the frozen
// ApiDocument is immutable and shared.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "glimmerbox/base/api_schema.h"
#include "glimmerbox/base/error.h"

namespace glimmerbox::engine::server {

struct ApiParameter {
  std::string name;  // path parameters are built as "path" and named when the route is added
  std::string in;    // "query" or "path"
  base::ApiSchema schema;
  friend bool operator==(const ApiParameter&, const ApiParameter&) = default;
};

struct ApiOperation {
  std::string operation_id;
  std::string description;  // the handler's doc comment, lines joined with "\n"; may be empty
  std::vector<ApiParameter> parameters;
  std::optional<base::ApiSchema> request_body;  // a JSON body: a reference to its record
  base::ApiSchema response;                     // of the one "200" answer
  friend bool operator==(const ApiOperation&, const ApiOperation&) = default;
};

// An operation for `qualified` with its id (the name without its first segment, the rest
// joined with "_") and description.
ApiOperation api_operation(std::string_view qualified, std::string_view description = {});

// Appends a path parameter with `schema`.
void add_path_parameter(ApiOperation& operation, base::ApiSchema schema);

// Appends one query parameter per property of the query record Q, carrying the property's
// schema unchanged; the record's description and required list stay behind.
template <class Q>
void add_query_parameters(ApiOperation& operation) {
  for (base::ApiProperty& property : base::api_record_schema<Q>().properties) {
    operation.parameters.push_back({std::move(property.name), "query", std::move(property.schema)});
  }
}

using ApiOperationBuilderFn = ApiOperation (*)();

// Process-wide (qualified handler name, builder) list.
class ApiOperationRegistry {
 public:
  static void add(std::string_view qualified, ApiOperationBuilderFn build);
  static std::optional<ApiOperationBuilderFn> find(std::string_view qualified);
  static std::size_t size();
};

// Fills both registries once; later calls do nothing. Thread-safe.
void register_api_documentation();

// A frozen document as a tree: the paths in document order, each with its operations in
// method order, and the components in byte order of their names. Operation ids are final
// (an alias path's ids carry their suffix).
struct ApiPathItem {
  std::string path;  // "/frames/{frame_id}"
  std::vector<std::pair<std::string_view, ApiOperation>> operations;  // ("get", ...), static method names
};
struct ApiDocumentTree {
  std::vector<ApiPathItem> paths;
  std::vector<std::pair<std::string, base::ApiSchema>> schemas;
};

// The two written forms of a frozen document.
struct ApiDocument {
  std::string json;  // compact
  std::string yaml;
};

// Writes `tree` as compact JSON and as block YAML in one walk. Both forms carry the same
// values in the same order. Fails on text that is not UTF-8.
[[nodiscard]] base::Result<ApiDocument> write_api_document(const ApiDocumentTree& tree);

// The document of one router build.
class ApiDocBuilder {
 public:
  // Holds every registered schema (the earliest registration of a name wins), no paths.
  ApiDocBuilder();
  ~ApiDocBuilder();
  ApiDocBuilder(const ApiDocBuilder&) = delete;
  ApiDocBuilder& operator=(const ApiDocBuilder&) = delete;

  // Adds the operation of `qualified` under method and route path (":name" segments written
  // "{name}"). `order` places the path among the others (the route's row in the route
  // table), so areas may register in any order. Fails with "Operation {} not found in OpenAPI
  // spec." or "Unsupported method: {}".
  [[nodiscard]] base::Result<void> add_route(int order, std::string_view method, std::string_view route_path,
                                             std::string_view qualified);

  // The paths of the routes that serve the document itself (not described in it).
  void set_document_routes(std::string_view json_path, std::string_view yaml_path);
  const std::vector<std::string>& document_routes() const;

  // Ends the build: the document as a tree, paths in their order and alias ids given.
  [[nodiscard]] ApiDocumentTree take_tree();

  // Ends the build: the tree written as compact JSON and as YAML (only the texts are kept).
  [[nodiscard]] base::Result<std::shared_ptr<const ApiDocument>> freeze();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The qualified name a route table row's handler is registered under:
// "frames::get_frame_data" -> "glimmerbox_engine::routes::frames::get_frame_data".
std::string api_route_target(std::string_view handler);

// The document of an engine that serves every documented row of the route table, built
// without a server: what the build hands the pages (an engine whose areas are all set up
// serves the same bytes as /openapi.json).
[[nodiscard]] base::Result<std::shared_ptr<const ApiDocument>> route_table_api_document();

// The document path of a route path: "/tags/:content_type/:id" -> "/tags/{content_type}/{id}".
std::string api_document_path(std::string_view route_path);

}  // namespace glimmerbox::engine::server
