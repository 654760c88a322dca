// The OpenAPI document the router builder writes: its shape, its agreement with the router and
// with the YAML form, and the refusals of a broken registration.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "glimmerbox/base/runtime.h"
#include "glimmerbox/engine/server/api_doc.h"
#include "glimmerbox/engine/server/api_router.h"
#include "glimmerbox/engine/server/route_table.h"
#include "glimmerbox/engine/server/router.h"
#include "glimmerbox/test/require_tool.h"
#include "glimmerbox/test/temp_dir.h"

namespace glimmerbox::engine::server {
namespace {

using Json = nlohmann::ordered_json;

// One router build per test binary: the document is the same for every build.
class ApiDocument_ : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    base::Runtime runtime(base::RuntimeOptions{.worker_threads = 1});
    EngineServer server;
    server.data_dir = "/nonexistent-data-dir";
    auto built = runtime.block_on(build_api_router(server));
    ASSERT_TRUE(built) << built.error().message;
    api_ = new ApiRouter(std::move(*built));
    doc_ = new Json(Json::parse(api_->document->json));
  }
  static void TearDownTestSuite() {
    delete doc_;
    delete api_;
  }
  static const Json& doc() { return *doc_; }
  static const Json& schema(const std::string& name) { return doc_->at("components").at("schemas").at(name); }
  static const Json& operation(const std::string& path, const std::string& method) {
    return doc_->at("paths").at(path).at(method);
  }
  static inline ApiRouter* api_ = nullptr;
  static inline Json* doc_ = nullptr;
};

// The document as the project's JSON library writes the same tree (the form the document had
// before it was written directly): the reference for the written texts.
Json reference_tree(const ApiDocumentTree& tree) {
  const auto content = [](const base::ApiSchema& schema) {
    Json out = Json::object();
    out["application/json"]["schema"] = base::api_schema_json(schema);
    return out;
  };
  Json doc = Json::object();
  doc["openapi"] = "3.0.3";
  doc["info"]["title"] = "";
  doc["info"]["version"] = "";
  Json paths = Json::object();
  for (const ApiPathItem& item : tree.paths) {
    Json methods = Json::object();
    for (const auto& [method, op] : item.operations) {
      Json out = Json::object();
      if (!op.description.empty()) out["description"] = op.description;
      out["operationId"] = op.operation_id;
      if (!op.parameters.empty()) {
        Json parameters = Json::array();
        for (const ApiParameter& p : op.parameters) {
          Json parameter = Json::object();
          parameter["name"] = p.name;
          if (p.in == "path") parameter["required"] = true;
          parameter["schema"] = base::api_schema_json(p.schema);
          parameter["in"] = p.in;
          parameter["style"] = p.in == "path" ? "simple" : "form";
          parameters.push_back(std::move(parameter));
        }
        out["parameters"] = std::move(parameters);
      }
      if (op.request_body) {
        out["requestBody"]["content"] = content(*op.request_body);
        out["requestBody"]["required"] = true;
      }
      out["responses"]["200"]["description"] = "OK";
      out["responses"]["200"]["content"] = content(op.response);
      methods[std::string(method)] = std::move(out);
    }
    paths[item.path] = std::move(methods);
  }
  doc["paths"] = std::move(paths);
  Json schemas = Json::object();
  for (const auto& [name, schema] : tree.schemas) schemas[name] = base::api_schema_json(schema);
  doc["components"]["schemas"] = std::move(schemas);
  return doc;
}

// YAML read by yaml-cpp as a JSON tree, keys in the order written. A plain scalar is resolved
// as YAML resolves it (true/false booleans, ~/null null); a quoted one is always a string.
Json yaml_tree(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Map: {
      Json out = Json::object();
      for (const auto& entry : node) out[entry.first.as<std::string>()] = yaml_tree(entry.second);
      return out;
    }
    case YAML::NodeType::Sequence: {
      Json out = Json::array();
      for (const auto& entry : node) out.push_back(yaml_tree(entry));
      return out;
    }
    case YAML::NodeType::Scalar:
      if (node.Tag() == "?") {
        if (node.Scalar() == "true") return true;
        if (node.Scalar() == "false") return false;
        if (node.Scalar() == "null" || node.Scalar() == "~") return nullptr;
      }
      return node.Scalar();
    default:
      return nullptr;
  }
}

// Whether a YAML 1.1 reader (Debian's python3-yaml, which takes an unquoted yes, off or 1e3
// for something else) reads `yaml` as the same tree as `json`, paths in the same order.
void expect_python_reads_yaml_as_json(const std::string& yaml, const std::string& json) {
  GLIMMERBOX_REQUIRE_TOOL("python3");
  GLIMMERBOX_REQUIRE_PRESENT(std::system("python3 -c 'import yaml' 2>/dev/null") == 0, "python3-yaml");
  test::TempDir dir("api-doc");
  std::ofstream(dir.path() / "doc.yaml", std::ios::binary) << yaml;
  std::ofstream(dir.path() / "doc.json", std::ios::binary) << json;
  const std::string script =
      "import json,sys,yaml\n"
      "y=yaml.safe_load(open(sys.argv[1],encoding='utf-8'))\n"
      "j=json.load(open(sys.argv[2],encoding='utf-8'))\n"
      "sys.exit(0 if y==j and list(y['paths'])==list(j['paths']) else 3)\n";
  std::ofstream(dir.path() / "check.py") << script;
  const std::string command = "python3 " + (dir.path() / "check.py").string() + " " + (dir.path() / "doc.yaml").string() +
                              " " + (dir.path() / "doc.json").string();
  EXPECT_EQ(std::system(command.c_str()), 0) << "the YAML text differs from the JSON tree";
}

std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [key, value] : object.items()) out.push_back(key);
  return out;
}

TEST_F(ApiDocument_, HeadAndComponentsFollowTheDocumentModel) {
  EXPECT_TRUE(api_->document->json.starts_with(R"({"openapi":"3.0.3","info":{"title":"","version":""},"paths":)"));
  EXPECT_EQ(keys(doc()), (std::vector<std::string>{"openapi", "info", "paths", "components"}));
  EXPECT_EQ(keys(doc().at("components")), std::vector<std::string>{"schemas"});

  const std::vector<std::string> names = keys(doc().at("components").at("schemas"));
  EXPECT_EQ(names.size(), 150u);
  EXPECT_EQ(names.front(), "AccessibilityNode");
  EXPECT_EQ(names.back(), "WhatsAppStatusResponse");
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end())) << "byte order of names";
  const auto at = [&](std::string_view n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
  EXPECT_LT(at("OCREntry"), at("OcrEngine"));
  EXPECT_LT(at("OCRResult"), at("OcrEngine"));

  // Every reference resolves to a component.
  const std::string text = api_->document->json;
  for (std::size_t pos = text.find("#/components/schemas/"); pos != std::string::npos;
       pos = text.find("#/components/schemas/", pos + 1)) {
    const std::size_t start = pos + 21;
    const std::string name = text.substr(start, text.find('"', start) - start);
    EXPECT_TRUE(doc().at("components").at("schemas").contains(name)) << name;
  }
}

TEST_F(ApiDocument_, SchemasFollowTheRulesOfTheirRecords) {
  struct Case {
    std::string name;
    std::string pointer;  // inside the schema
    Json expected;
  };
  const std::vector<Case> cases = {
      // The earliest registration of a name wins: the database's 14-property OCR item.
      {"OCRResult", "/required",
       Json::array({"frame_id", "frame_name", "ocr_text", "text_json", "timestamp", "file_path", "offset_index",
                    "app_name", "ocr_engine", "window_name", "tags", "browser_url", "focused", "device_name"})},
      {"OCRResult", "/properties/browser_url", Json{{"nullable", true}, {"type", "string"}}},
      {"DeviceType", "", Json{{"type", "string"}, {"enum", {"Input", "Output"}}}},
      {"ContentType", "/enum", Json::array({"all", "ocr", "audio", "input", "accessibility", "memory"})},
      // An optional reference stays a bare reference; an optional inline value is nullable.
      {"AudioResult", "/properties/speaker", Json{{"$ref", "#/components/schemas/Speaker"}}},
      {"ElementResponse", "/properties/bounds", Json{{"$ref", "#/components/schemas/BoundsResponse"}}},
      {"ElementResponse", "/properties/source", Json{{"type", "string"}}},
      {"Element", "/properties/source", Json{{"$ref", "#/components/schemas/ElementSource"}}},
      {"Element", "/description", "A single screen content element (OCR word/block or accessibility node)"},
      {"SearchQuery", "/properties/start_time", Json{{"nullable", true}, {"type", "string"}, {"format", "date-time"}}},
      {"SearchQuery", "/properties/speaker_ids",
       Json{{"nullable", true}, {"type", "array"}, {"items", {{"type", "integer"}}}}},
      {"SearchResponse", "/required", Json::array({"data", "pagination"})},
      {"AccessibilityNode", "/required", Json::array({"role", "text", "depth"})},
      {"AccessibilityNode", "/properties/properties", Json{{"nullable", true}, {"type", "object"}}},
      {"HealthCheckResponse", "/properties/last_frame_timestamp",
       Json{{"nullable", true}, {"type", "string"}, {"format", "date-time"}}},
      {"AppUsage", "/properties/first_seen", Json{{"type", "string"}}},
      {"CloudSearchMetadata", "/required",
       Json::array({"cloudSearchAvailable", "cloudHasRelevantData", "cloudQueryHint", "status"})},
      {"GetTagsBatchResponse", "/properties/tags",
       Json{{"type", "object"}, {"additionalProperties", {{"type", "array"}, {"items", {{"type", "string"}}}}}}},
      {"MemoryResponse", "/properties/source_context", Json{{"nullable", true}, {"type", "object"}}},
      {"ElementsListResponse", "/properties/pagination", Json{{"$ref", "#/components/schemas/PaginationResponse"}}},
      {"MemoryListResponse", "/properties/pagination", Json{{"$ref", "#/components/schemas/PaginationInfo"}}},
      {"FrameContent", "/properties/ocr_results/items", Json{{"$ref", "#/components/schemas/OCRResult"}}},
      {"OcrEngine", "/oneOf/1", Json{{"type", "string"}, {"enum", {"Unstructured", "Tesseract", "WindowsNative", "AppleNative"}}}},
      {"SearchResult", "/oneOf/4/required", Json::array({"Memory"})},
      {"ContentData", "/oneOf/0/items/properties/file_path", Json{{"type", "string"}}},
  };
  for (const Case& c : cases) {
    const Json& got = schema(c.name).at(Json::json_pointer(c.pointer));
    EXPECT_EQ(got.dump(), c.expected.dump()) << c.name << c.pointer;
  }
  EXPECT_EQ(schema("HealthCheckResponse").at("required").size(), 12u);
  EXPECT_EQ(schema("AudioPipelineHealthInfo").at("required").size(), 14u);
  EXPECT_EQ(schema("SearchQuery").at("required").size(), 20u);
  // The five kinds of a search item, each written in place; InputContent keeps its description.
  const Json& items = schema("ContentItem").at("oneOf");
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[3].at("properties").at("type").dump(), R"({"type":"string","enum":["Input"]})");
  EXPECT_EQ(items[3].at("properties").at("content").dump(), schema("InputContent").dump());
  EXPECT_EQ(schema("PaginationInfo").dump(), schema("PaginationResponse").dump());
}

TEST_F(ApiDocument_, OperationsFollowTheHandlers) {
  const std::vector<std::string> paths = keys(doc().at("paths"));
  EXPECT_EQ(paths.front(), "/search");
  EXPECT_EQ(paths.back(), "/connections/{id}/test");
  EXPECT_EQ(operation("/frames/{frame_id}", "get").at("parameters")[0].dump(),
            R"({"name":"frame_id","required":true,"schema":{"type":"integer"},"in":"path","style":"simple"})");
  // Query parameters carry the property schema unchanged and never "required".
  const Json& summary = operation("/activity-summary", "get");
  EXPECT_EQ(summary.at("parameters")[0].dump(),
            R"({"name":"start_time","schema":{"type":"string","format":"date-time"},"in":"query","style":"form"})");
  for (const auto& [path, item] : doc().at("paths").items()) {
    for (const auto& [method, op] : item.items()) {
      for (const Json& p : op.value("parameters", Json::array())) {
        EXPECT_EQ(p.contains("required"), p.at("in") == "path") << method << " " << path;
      }
    }
  }
  EXPECT_EQ(summary.at("description"),
            "Lightweight compressed activity overview for a time range.\nReturns app usage, recent accessibility "
            "texts, and audio summary (~200-500 tokens).");
  EXPECT_EQ(summary.at("operationId"), "routes_activity_summary_get_activity_summary");
  EXPECT_FALSE(operation("/search", "get").contains("description"));
  EXPECT_EQ(operation("/search", "get").at("parameters")[3].at("schema").dump(),
            R"({"$ref":"#/components/schemas/ContentType"})");
  // Untyped, free and listed answers.
  EXPECT_EQ(operation("/frames/{frame_id}", "get").at("responses").dump(),
            R"({"200":{"description":"OK","content":{"application/json":{"schema":{}}}}})");
  EXPECT_EQ(operation("/raw_sql", "post").at("responses").at("200").at("content").at("application/json").dump(),
            R"({"schema":{"type":"array","items":{"type":"object","additionalProperties":{}}}})");
  EXPECT_EQ(operation("/raw_sql", "post").at("requestBody").dump(),
            R"({"content":{"application/json":{"schema":{"$ref":"#/components/schemas/RawSqlQuery"}}},"required":true})");
  EXPECT_EQ(operation("/vision/list", "get").at("responses").at("200").at("content").at("application/json").dump(),
            R"({"schema":{"type":"array","items":{"$ref":"#/components/schemas/MonitorInfo"}}})");
  // Two path parameters, named after the route's segments in order.
  const Json& tags = operation("/tags/{content_type}/{id}", "delete").at("parameters");
  EXPECT_EQ(tags[0].at("name"), "content_type");
  EXPECT_EQ(tags[0].at("schema").dump(), R"({"type":"string"})");
  EXPECT_EQ(tags[1].at("name"), "id");
  // The alias path repeats the operations under ids of its own, get before post.
  const Json& text = doc().at("paths").at("/frames/{frame_id}/text");
  const Json& ocr = doc().at("paths").at("/frames/{frame_id}/ocr");
  EXPECT_EQ(keys(ocr), (std::vector<std::string>{"get", "post"}));
  for (const char* method : {"get", "post"}) {
    Json alias = ocr.at(method);
    EXPECT_EQ(alias.at("operationId"), text.at(method).at("operationId").get<std::string>() + "_ocr");
    alias["operationId"] = text.at(method).at("operationId");
    EXPECT_EQ(alias.dump(), text.at(method).dump());
  }
  EXPECT_EQ(operation("/tags/vision/batch", "post").at("description"),
            "Batch fetch tags for multiple vision frame IDs.\nPOST /tags/vision/batch  { \"frame_ids\": [1, 2, 3] }");
}

// The document describes exactly the documented routes the router serves, whichever areas
// have been built, and none of the others.
TEST_F(ApiDocument_, DescribesExactlyTheDocumentedRoutesTheRouterServes) {
  std::set<std::pair<std::string, std::string>> served;
  std::set<std::pair<std::string, std::string>> undocumented;
  for (const auto& [method, path] : api_->router.routes()) {
    const auto spec = find_route_spec(method, path);
    ASSERT_TRUE(spec) << path;
    std::string lower = method;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    (spec->documented ? served : undocumented).insert({lower, api_document_path(path)});
  }
  std::set<std::pair<std::string, std::string>> described;
  for (const auto& [path, item] : doc().at("paths").items()) {
    for (const auto& [method, op] : item.items()) described.insert({method, path});
  }
  EXPECT_EQ(described, served);
  for (const auto& pair : undocumented) EXPECT_FALSE(described.contains(pair)) << pair.first << " " << pair.second;
  EXPECT_TRUE(undocumented.contains({"get", "/openapi.json"}));
  EXPECT_TRUE(undocumented.contains({"get", "/openapi.yaml"}));
  // Every documented handler has an operation, served or not yet; three component names are
  // registered twice (DeviceType, OCRResult, UiContent) and kept once.
  EXPECT_EQ(ApiOperationRegistry::size(), 81u);
  EXPECT_EQ(base::ApiSchemaRegistry::entries().size(), 153u);
}

// The complete document, every area serving its routes.
TEST_F(ApiDocument_, CompleteDocumentHasEveryPathAndMethodOrder) {
  std::size_t operations = 0;
  for (const auto& [path, item] : doc().at("paths").items()) operations += item.size();
  EXPECT_EQ(doc().at("paths").size(), 54u);
  EXPECT_EQ(operations, 64u);
  EXPECT_EQ(keys(doc().at("paths").at("/meetings/{id}")), (std::vector<std::string>{"get", "put", "delete"}));
  EXPECT_EQ(keys(doc().at("paths").at("/memories")), (std::vector<std::string>{"get", "post"}));
}

// The document the build writes for the pages (every documented row, without a server) holds
// the router's document: the same components, and each of its operations unchanged; the rows
// this router leaves out (no pipe manager, power manager or archive here) are the only extra.
TEST_F(ApiDocument_, TheBuildsDocumentHoldsTheServedOne) {
  auto built = route_table_api_document();
  ASSERT_TRUE(built) << built.error().message;
  const Json whole = Json::parse((*built)->json);
  EXPECT_EQ(whole.at("components"), doc().at("components"));
  std::size_t operations = 0;
  for (const auto& [path, item] : whole.at("paths").items()) operations += item.size();
  EXPECT_EQ(whole.at("paths").size(), 70u);
  EXPECT_EQ(operations, 83u);
  for (const auto& [path, item] : doc().at("paths").items()) {
    ASSERT_TRUE(whole.at("paths").contains(path)) << path;
    for (const auto& [method, op] : item.items()) EXPECT_EQ(whole.at("paths").at(path).at(method), op) << method << " " << path;
  }
  // The answer of a page's connection read says who gets the secrets.
  const std::string detail = whole.at("components").at("schemas").at("ConnectionDetail").at("description");
  EXPECT_NE(detail.find("Origin header"), std::string::npos) << detail;
}

TEST_F(ApiDocument_, DocumentRoutesAnswerTheStoredBytes) {
  base::Runtime runtime(base::RuntimeOptions{.worker_threads = 1});
  struct Case {
    std::string path;
    std::string content_type;
    const std::string* body;
  };
  for (const Case& c : {Case{"/openapi.json", "application/json", &api_->document->json},
                        Case{"/openapi.yaml", "text/yaml", &api_->document->yaml}}) {
    HttpRequest request = HttpRequest::make("GET", c.path);
    request.headers.set("host", "127.0.0.1:3030");
    HttpResponse response = runtime.block_on(api_->router.handle(request));
    EXPECT_EQ(response.status, 200u) << c.path;
    EXPECT_EQ(response.headers.get("content-type").value_or(""), c.content_type) << c.path;
    EXPECT_EQ(response.body, *c.body) << c.path;
  }
}

// Both texts carry exactly the tree the document had when the project's JSON library wrote
// it: the JSON byte for byte, the YAML read back by two readers.
TEST_F(ApiDocument_, WrittenFormsEqualTheReferenceTree) {
  // The tree of the router's document: the same documented routes added in the same order.
  std::set<std::pair<std::string, std::string>> served;
  for (const auto& [method, path] : api_->router.routes()) served.insert({method, path});
  ApiDocBuilder builder;
  for (const RouteSpec& spec : route_table()) {
    const std::string qualified = "glimmerbox_engine::routes::" + std::string(spec.handler);
    if (!spec.documented || !served.contains({std::string(spec.method), std::string(spec.path)})) continue;
    ASSERT_TRUE(builder.add_route(spec.number, spec.method, spec.path, qualified)) << qualified;
  }
  const Json reference = reference_tree(builder.take_tree());
  EXPECT_EQ(api_->document->json, reference.dump());
  EXPECT_EQ(yaml_tree(YAML::Load(api_->document->yaml)), reference);
  expect_python_reads_yaml_as_json(api_->document->yaml, api_->document->json);
}

// Texts a careless YAML writer gets wrong, as component names, property names, descriptions
// and enumeration values: words and numbers a reader takes for something else, indicators,
// quotes, line breaks, control characters and characters YAML refuses in a stream.
TEST(ApiDocumentWriter, SpecialTextsReadBackUnchanged) {
  const std::vector<std::string> texts = {
      "yes", "Yes", "NO", "on", "Off", "y", "N", "true", "False", "null", "Null", "~", "", "0", "123", "-7", "1.5",
      "1e3", ".5", "0x1F", "0o17", "1_000", "12:30:00", "2001-12-14", "nan", ".inf", "-.inf", ".NaN", "-", "-x",
      "- item", "a: b", "a:b", "key:", "a #b", "#c", "'single'", "\"double\"", "it's", "back\\slash", "{brace}",
      "[x]", "a, b", "&anchor", "*alias", "!tag", "%dir", "@at", "`tick", "|", "> folded", "?", "=", "<<",
      " leading", "trailing ", "line1\nline2\n", "tab\there", "cr\rlf", "\x01\x08\x1f\x7f",
      "é ü 中文 🎉", "nel\xc2\x85x", "c1\xc2\x9fx", "ls\xe2\x80\xa8ps\xe2\x80\xa9", "\xef\xbb\xbf" "bom",
      "\xef\xbf\xbe\xef\xbf\xbf", "/frames/{frame_id}", "$ref", "200", "plain_word", "/search"};
  ApiDocumentTree tree;
  base::ApiSchema record = base::ApiSchema::of_type("object");
  record.description = "First line\nsecond: line # not a comment\n  indented";
  for (const std::string& text : texts) {
    base::ApiSchema property = base::ApiSchema::of_type("string");
    property.description = text;
    property.enum_values = {text, "x" + text};
    record.properties.push_back({text, std::move(property)});
    record.required.push_back(text);
    tree.schemas.emplace_back(text + "#", base::ApiSchema::reference(text));
  }
  tree.schemas.emplace_back("Record", record);
  ApiOperation op = api_operation("glimmerbox_engine::routes::x::yes", "no\non");
  op.response = base::ApiSchema::array_of(base::ApiSchema::reference("on"));
  tree.paths.push_back({"/on/{off}", {{"get", op}}});
  tree.paths.push_back({"/empty", {}});

  auto written = write_api_document(tree);
  ASSERT_TRUE(written) << written.error().message;
  const Json reference = reference_tree(tree);
  EXPECT_EQ(written->json, reference.dump());
  EXPECT_EQ(yaml_tree(YAML::Load(written->yaml)), reference);
  expect_python_reads_yaml_as_json(written->yaml, written->json);
}

TEST(ApiDocumentWriter, RefusesWhatNoReaderCouldTakeBack) {
  struct Case {
    std::string name;  // of the one component
    std::string message;
  };
  for (const Case& c : {Case{"Bad\xff", "writing the API document: text that is not UTF-8"},
                        Case{"Cut\xe4\xb8", "writing the API document: text that is not UTF-8"},
                        Case{std::string(1025, 'k'),
                             "writing the API document: a key longer than 1024 bytes: " + std::string(40, 'k')}}) {
    ApiDocumentTree tree;
    tree.schemas.emplace_back(c.name, base::ApiSchema::of_type("string"));
    auto written = write_api_document(tree);
    ASSERT_FALSE(written) << c.message;
    EXPECT_EQ(written.error().message, c.message);
  }
}

TEST(ApiDocBuilder, RefusesBrokenRoutes) {
  ApiDocBuilder doc;
  struct Case {
    std::string method;
    std::string qualified;
    std::string message;
  };
  for (const Case& c : {
           Case{"GET", "glimmerbox_engine::routes::frames::no_such_handler",
                "Operation glimmerbox_engine::routes::frames::no_such_handler not found in OpenAPI spec."},
           Case{"CONNECT", "glimmerbox_engine::routes::search::search", "Unsupported method: CONNECT"},
       }) {
    auto r = doc.add_route(1, c.method, "/x", c.qualified);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.message);
  }
}

TEST(ApiDocBuilder, LaterRouteOfTheSameMethodReplacesTheOperationAndPathsFollowTheirOrder) {
  ApiDocBuilder doc;
  ASSERT_TRUE(doc.add_route(5, "GET", "/b/:frame_id", "glimmerbox_engine::routes::frames::get_frame_context"));
  ASSERT_TRUE(doc.add_route(2, "POST", "/a", "glimmerbox_engine::routes::content::execute_raw_sql"));
  ASSERT_TRUE(doc.add_route(5, "GET", "/b/:frame_id", "glimmerbox_engine::routes::frames::get_frame_metadata"));
  auto frozen = doc.freeze();
  ASSERT_TRUE(frozen) << frozen.error().message;
  const Json written = Json::parse((*frozen)->json);
  EXPECT_EQ(keys(written.at("paths")), (std::vector<std::string>{"/a", "/b/{frame_id}"}));
  EXPECT_EQ(written.at("paths").at("/b/{frame_id}").at("get").at("operationId"), "routes_frames_get_frame_metadata");
}

TEST(ApiSchema, FlattenRefusesReferencesAndNonObjects) {
  base::ApiSchema object = base::ApiSchema::of_type("object");
  auto r = object.flatten(base::ApiSchema::reference("PaginationQuery"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Cannot flatten a reference");
  base::ApiSchema text = base::ApiSchema::of_type("string");
  r = text.flatten(base::ApiSchema::of_type("object"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Schema is not an object");
}

}  // namespace
}  // namespace glimmerbox::engine::server
