#include "glimmerbox/base/api_schema.h"

#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

namespace glimmerbox::base {

ApiSchema ApiSchema::reference(std::string_view name) {
  ApiSchema s;
  s.ref = std::string(name);
  return s;
}

ApiSchema ApiSchema::of_type(std::string_view type) {
  ApiSchema s;
  s.type = std::string(type);
  return s;
}

ApiSchema ApiSchema::array_of(ApiSchema item) {
  ApiSchema s = of_type("array");
  s.items.push_back(std::move(item));
  return s;
}

ApiSchema ApiSchema::string_enum(std::span<const std::string_view> values) {
  ApiSchema s = of_type("string");
  for (std::string_view v : values) s.enum_values.emplace_back(v);
  return s;
}

Result<void> ApiSchema::flatten(const ApiSchema& part) {
  if (type != "object") return fail(ErrorCode::kInvalidInput, "Schema is not an object");
  if (part.is_reference()) return fail(ErrorCode::kInvalidInput, "Cannot flatten a reference");
  for (const ApiProperty& p : part.properties) properties.push_back(p);
  for (const std::string& r : part.required) required.push_back(r);
  return {};
}

void apply_api_field_note(ApiSchema& schema, const ApiFieldNote& note) {
  ApiSchema* target = &schema;
  if (!note.ref.empty()) {
    while (!target->is_reference() && !target->items.empty()) target = &target->items.front();
    *target = ApiSchema::reference(note.ref);
  }
  if (note.plain_string) {
    const bool nullable = schema.nullable;
    schema = ApiSchema::of_type("string");
    schema.nullable = nullable;
  }
  if (!note.format.empty()) schema.format = std::string(note.format);
}

bool operator==(const ApiSchema& a, const ApiSchema& b) {
  return a.ref == b.ref && a.nullable == b.nullable && a.description == b.description && a.type == b.type &&
         a.format == b.format && a.enum_values == b.enum_values && a.properties == b.properties &&
         a.required == b.required && a.items == b.items && a.additional_properties == b.additional_properties &&
         a.one_of == b.one_of;
}

nlohmann::ordered_json api_schema_json(const ApiSchema& schema) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (schema.is_reference()) {
    out["$ref"] = "#/components/schemas/" + schema.ref;
    return out;
  }
  if (!schema.one_of.empty()) {
    nlohmann::ordered_json alternatives = nlohmann::ordered_json::array();
    for (const ApiSchema& alt : schema.one_of) alternatives.push_back(api_schema_json(alt));
    out["oneOf"] = std::move(alternatives);
    return out;
  }
  if (schema.nullable) out["nullable"] = true;
  if (!schema.description.empty()) out["description"] = schema.description;
  if (!schema.type.empty()) out["type"] = schema.type;
  if (!schema.format.empty()) out["format"] = schema.format;
  if (!schema.enum_values.empty()) out["enum"] = schema.enum_values;
  if (!schema.properties.empty()) {
    nlohmann::ordered_json props = nlohmann::ordered_json::object();
    for (const ApiProperty& p : schema.properties) props[p.name] = api_schema_json(p.schema);
    out["properties"] = std::move(props);
  }
  if (!schema.required.empty()) out["required"] = schema.required;
  if (!schema.items.empty()) out["items"] = api_schema_json(schema.items.front());
  if (!schema.additional_properties.empty()) {
    out["additionalProperties"] = api_schema_json(schema.additional_properties.front());
  }
  return out;
}

namespace {
struct Registry {
  std::mutex mutex;
  std::vector<ApiSchemaRegistry::Entry> entries;
};
Registry& registry() {
  static Registry r;
  return r;
}
}  // namespace

void ApiSchemaRegistry::add(std::string_view name, ApiSchemaBuilderFn build) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.entries.push_back({std::string(name), build});
}

std::vector<ApiSchemaRegistry::Entry> ApiSchemaRegistry::entries() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return r.entries;
}

}  // namespace glimmerbox::base
