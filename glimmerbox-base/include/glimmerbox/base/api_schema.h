#pragma once
// Schemas of the API description, derived from the tables that already read and write the
// wire format (`json_fields`, or `query_fields`/`body_fields` for query and body records), so the description cannot
// drift from what the interface sends and accepts.
//
// A type becomes a named component when it says so: a record by
//   static constexpr std::string_view api_schema_name = "OCRResult";
// beside its field table, an enumeration by specialising ApiTypeName (enum_text.h does it for
// every enumeration written as text). A named type inside another record is written as a bare
// reference; everything else is written in place by this type table:
//   text -> string; Timestamp -> string + date-time; integers -> integer; floats -> number;
//   bool -> boolean; vector<T> -> array of T; map<string,T> -> object whose additional
//   properties are T; free JSON (ordered_json) -> object; optional<T> -> T + nullable, except a
//   reference, which stays bare.
// A record's own description, and the names of fields the JSON leaves out when they have no
// value (which are then not required), are data beside its table:
//   static constexpr std::string_view api_description = "...";
//   static constexpr std::array<std::string_view, N> api_not_required = {"bounds"};
// and, where the wire form says more than the member type (a time kept as text, a record
// shown under another component name), notes on single fields:
//   static constexpr std::array<base::ApiFieldNote, N> api_field_notes = {{
//       {.field = "last_frame_timestamp", .format = "date-time"}}};
//
// Plain values. The registry is filled by explicit registration functions before the first
// document is built (static initialisers in static libraries would be dropped by the linker)
// and only read afterwards; add() takes a lock so a late registration cannot corrupt it.

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "glimmerbox/base/error.h"

namespace glimmerbox::base {

struct ApiProperty;

// One schema. A reference writes only "$ref"; otherwise the keys are written in the order of
// the members below, each only when set. Neither reference nor type nor oneOf is {}.
struct ApiSchema {
  std::string ref;  // component name when this is a reference
  bool nullable = false;
  std::string description;
  std::string type;  // "string", "integer", "number", "boolean", "object", "array"; "" for {} or oneOf
  std::string format;
  std::vector<std::string> enum_values;
  std::vector<ApiProperty> properties;  // objects only
  std::vector<std::string> required;    // objects only
  std::vector<ApiSchema> items;         // arrays: exactly one
  std::vector<ApiSchema> additional_properties;  // objects used as maps: exactly one
  std::vector<ApiSchema> one_of;

  static ApiSchema reference(std::string_view name);
  static ApiSchema of_type(std::string_view type);
  static ApiSchema array_of(ApiSchema item);
  static ApiSchema string_enum(std::span<const std::string_view> values);

  bool is_reference() const { return !ref.empty(); }

  // Adds the properties and required names of `part`, in its order. Fails with "Schema is not
  // an object" when this is not an object, "Cannot flatten a reference" when part is one.
  [[nodiscard]] Result<void> flatten(const ApiSchema& part);

  friend bool operator==(const ApiSchema&, const ApiSchema&);
};

struct ApiProperty {
  std::string name;
  ApiSchema schema;
  friend bool operator==(const ApiProperty&, const ApiProperty&) = default;
};

// The schema written as JSON in the key order of the document (api_schema.cpp).
nlohmann::ordered_json api_schema_json(const ApiSchema& schema);

// What a field's schema says beyond its member type.
struct ApiFieldNote {
  std::string_view field;
  std::string_view ref;     // the component referred to (also as a list's items) instead
  std::string_view format;  // a string format
  bool plain_string = false;  // an enumeration or record written as plain text
};

// Applies a note to a field's derived schema.
void apply_api_field_note(ApiSchema& schema, const ApiFieldNote& note);

// ---- Names of component types

// Specialised (or satisfied through api_schema_name) for every named component type.
template <class T>
struct ApiTypeName {};

template <class T>
  requires requires { T::api_schema_name; }
struct ApiTypeName<T> {
  static constexpr std::string_view value = T::api_schema_name;
};

template <class T>
concept ApiNamed = requires { ApiTypeName<T>::value; };

// How a named type builds its full schema (object or enumeration); specialised beside
// enumerations and records that are not field tables (variants).
template <class T>
struct ApiSchemaBuilder;

// ---- The type table

namespace detail {
template <class T>
inline constexpr bool kIsApiVector = false;
template <class T, class A>
inline constexpr bool kIsApiVector<std::vector<T, A>> = true;
template <class T>
inline constexpr bool kIsApiOptional = false;
template <class T>
inline constexpr bool kIsApiOptional<std::optional<T>> = true;
template <class T>
inline constexpr bool kIsApiStringMap = false;
template <class T, class C, class A>
inline constexpr bool kIsApiStringMap<std::map<std::string, T, C, A>> = true;
template <class T>
inline constexpr bool kIsApiTime = false;
template <class D>
inline constexpr bool kIsApiTime<std::chrono::sys_time<D>> = true;
}  // namespace detail

// The schema of a field of type T: a reference for named types, in place otherwise.
template <class T>
ApiSchema api_field_schema() {
  if constexpr (ApiNamed<T>) {
    return ApiSchema::reference(ApiTypeName<T>::value);
  } else if constexpr (detail::kIsApiOptional<T>) {
    ApiSchema inner = api_field_schema<typename T::value_type>();
    if (!inner.is_reference()) inner.nullable = true;
    return inner;
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    return ApiSchema::of_type("string");
  } else if constexpr (std::is_same_v<T, bool>) {
    return ApiSchema::of_type("boolean");
  } else if constexpr (std::is_integral_v<T>) {
    return ApiSchema::of_type("integer");
  } else if constexpr (std::is_floating_point_v<T>) {
    return ApiSchema::of_type("number");
  } else if constexpr (detail::kIsApiTime<T>) {
    ApiSchema s = ApiSchema::of_type("string");
    s.format = "date-time";
    return s;
  } else if constexpr (detail::kIsApiVector<T>) {
    return ApiSchema::array_of(api_field_schema<typename T::value_type>());
  } else if constexpr (detail::kIsApiStringMap<T>) {
    ApiSchema s = ApiSchema::of_type("object");
    s.additional_properties.push_back(api_field_schema<typename T::mapped_type>());
    return s;
  } else if constexpr (std::is_same_v<T, nlohmann::ordered_json> || std::is_same_v<T, nlohmann::json>) {
    return ApiSchema::of_type("object");
  } else {
    static_assert(sizeof(T) == 0, "no API schema for this field type");
  }
}

// The object schema of a record, from its json_fields (or query_fields, or body_fields) table.
template <class T>
  requires requires { T::json_fields; } || requires { T::query_fields; } || requires { T::body_fields; }
ApiSchema api_record_schema() {
  ApiSchema schema = ApiSchema::of_type("object");
  if constexpr (requires { T::api_description; }) schema.description = std::string(T::api_description);
  const auto add = [&](const auto&... fields) {
    (
        [&](const auto& field) {
          using Member = typename std::remove_cvref_t<decltype(field)>::member_type;
          ApiSchema property = api_field_schema<Member>();
          if constexpr (requires { T::api_field_notes; }) {
            for (const ApiFieldNote& note : T::api_field_notes) {
              if (note.field == field.name) apply_api_field_note(property, note);
            }
          }
          schema.properties.push_back({std::string(field.name), std::move(property)});
          bool required = true;
          if constexpr (requires { T::api_not_required; }) {
            for (std::string_view name : T::api_not_required) required = required && name != field.name;
          }
          if (required) schema.required.emplace_back(field.name);
        }(fields),
        ...);
  };
  if constexpr (requires { T::json_fields; }) {
    std::apply(add, T::json_fields);
  } else if constexpr (requires { T::query_fields; }) {
    std::apply(add, T::query_fields);
  } else {
    std::apply(add, T::body_fields);
  }
  return schema;
}

// The full schema of a named type: the builder's when one is specialised, else the record's.
template <class T>
ApiSchema api_type_schema() {
  if constexpr (requires { ApiSchemaBuilder<T>::build(); }) {
    return ApiSchemaBuilder<T>::build();
  } else {
    return api_record_schema<T>();
  }
}

// ---- Registry

using ApiSchemaBuilderFn = ApiSchema (*)();

// Process-wide list of (component name, builder), in registration order; a name may be
// registered more than once, and the document keeps the earliest.
class ApiSchemaRegistry {
 public:
  struct Entry {
    std::string name;
    ApiSchemaBuilderFn build;
  };
  static void add(std::string_view name, ApiSchemaBuilderFn build);
  // A copy, in registration order.
  static std::vector<Entry> entries();
};

// Registers T's full schema under its name.
template <ApiNamed T>
void register_api_schema() {
  ApiSchemaRegistry::add(ApiTypeName<T>::value, &api_type_schema<T>);
}

}  // namespace glimmerbox::base
