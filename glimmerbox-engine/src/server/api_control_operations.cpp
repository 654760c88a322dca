// The operations of the engine's control routes that the application's pages call: pipes,
// connections, data administration, cloud sync and archive status, power. Their handlers
// write their answers field by field, so their schemas are written here as JSON Schema text
// (the subset the document writer knows: type, format, nullable, description, enum,
// properties, required, items, additionalProperties, oneOf, and "$ref" naming a component);
// the pages' contract test checks every answer the pages read against them on a running
// engine. Request bodies that are records of their own take the record's field table.

#include <array>
#include <cstddef>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "glimmerbox/base/api_schema.h"
#include "glimmerbox/db/deletion.h"
#include "glimmerbox/engine/api/control_types.h"
#include "glimmerbox/engine/api/data_types.h"
#include "glimmerbox/engine/api/pipe_types.h"
#include "glimmerbox/engine/server/api_doc.h"
#include "server/api_registrations.h"

namespace glimmerbox::engine::server {

namespace {

using base::ApiSchema;

// The schema of JSON Schema text. The texts are this file's own constants: a malformed one
// is a programming error, caught by the document tests, and reads as {}.
ApiSchema schema_of(const nlohmann::ordered_json& j) {
  ApiSchema s;
  if (!j.is_object()) return s;
  if (auto it = j.find("$ref"); it != j.end()) return ApiSchema::reference(it->get<std::string>());
  if (auto it = j.find("oneOf"); it != j.end()) {
    for (const auto& alternative : *it) s.one_of.push_back(schema_of(alternative));
    return s;
  }
  s.nullable = j.value("nullable", false);
  s.description = j.value("description", "");
  s.type = j.value("type", "");
  s.format = j.value("format", "");
  if (auto it = j.find("enum"); it != j.end()) {
    for (const auto& value : *it) s.enum_values.push_back(value.get<std::string>());
  }
  if (auto it = j.find("properties"); it != j.end()) {
    for (const auto& [name, property] : it->items()) s.properties.push_back({name, schema_of(property)});
  }
  if (auto it = j.find("required"); it != j.end()) {
    for (const auto& name : *it) s.required.push_back(name.get<std::string>());
  }
  if (auto it = j.find("items"); it != j.end()) s.items.push_back(schema_of(*it));
  if (auto it = j.find("additionalProperties"); it != j.end()) s.additional_properties.push_back(schema_of(*it));
  return s;
}

ApiSchema schema_text(std::string_view text) {
  // ordered: properties keep the order they are written in
  return schema_of(nlohmann::ordered_json::parse(text, nullptr, false));
}

struct NamedSchema {
  std::string_view name;
  std::string_view text;
};

// The components of the control routes' answers.
constexpr std::array<NamedSchema, 22> kSchemas{{
    {"PipeConfig", R"j({"type":"object","description":"A pipe's front matter as the engine read it: its settings, then every other key of the front matter with its value (template pipes carry template, title, description, icon and featured there).",
      "properties":{"name":{"type":"string"},"schedule":{"type":"string"},"enabled":{"type":"boolean"},
        "agent":{"type":"string"},"model":{"type":"string"},"provider":{"type":"string"},
        "preset":{"type":"array","items":{"type":"string"}},
        "allow_apps":{"type":"array","items":{"type":"string"}},"deny_apps":{"type":"array","items":{"type":"string"}},
        "allow_windows":{"type":"array","items":{"type":"string"}},"deny_windows":{"type":"array","items":{"type":"string"}},
        "allow_content_types":{"type":"array","items":{"type":"string"}},"deny_content_types":{"type":"array","items":{"type":"string"}},
        "time_range":{"type":"string"},"days":{"type":"string"},"allow_raw_sql":{"type":"boolean"},"allow_frames":{"type":"boolean"},
        "connections":{"type":"array","items":{"type":"string"}},
        "template":{"description":"true for a template pipe (any value from the front matter)"},
        "title":{},"description":{},"icon":{},"featured":{}},
      "required":["schedule","enabled"],"additionalProperties":{}})j"},
    {"PipeExecution", R"j({"type":"object","properties":{"duration_ms":{"type":"integer","nullable":true},
        "error_message":{"type":"string","nullable":true},"error_type":{"type":"string","nullable":true},
        "exit_code":{"type":"integer","nullable":true},"finished_at":{"type":"string","nullable":true},"id":{"type":"integer"},
        "model":{"type":"string","nullable":true},"pid":{"type":"integer","nullable":true},"pipe_name":{"type":"string"},
        "provider":{"type":"string","nullable":true},"started_at":{"type":"string","nullable":true},"status":{"type":"string"},
        "stderr":{"type":"string"},"stdout":{"type":"string"},"trigger_type":{"type":"string"}},
      "required":["duration_ms","error_message","error_type","exit_code","finished_at","id","model","pid","pipe_name",
        "provider","started_at","status","stderr","stdout","trigger_type"]})j"},
    {"PipeStatus", R"j({"type":"object","properties":{"config":{"$ref":"PipeConfig"},"consecutive_failures":{"type":"integer"},
        "current_execution_id":{"type":"integer","nullable":true},"is_running":{"type":"boolean"},
        "last_error":{"type":"string","nullable":true},"last_run":{"type":"string","nullable":true},
        "last_success":{"type":"boolean","nullable":true},
        "load_error":{"type":"string","nullable":true,"description":"why the pipe's pipe.md cannot be read; such a pipe is listed switched off and never runs"},
        "prompt_body":{"type":"string"},"raw_content":{"type":"string"},
        "recent_executions":{"type":"array","description":"with include_executions=true: the pipe's last five runs, newest first","items":{"$ref":"PipeExecution"}}},
      "required":["config","consecutive_failures","current_execution_id","is_running","last_error","last_run","last_success","load_error","prompt_body","raw_content"]})j"},
    {"AgentStatus", R"j({"type":"object","description":"The coding agent that runs pipes, when it cannot run them.",
      "properties":{"error":{"type":"string","nullable":true},"package":{"type":"string"},"reason":{"type":"string"},
        "state":{"type":"string"}},"required":["error","package","reason","state"]})j"},
    {"PipeListResponse", R"j({"type":"object","properties":{"data":{"type":"array","items":{"$ref":"PipeStatus"}},
        "agent":{"$ref":"AgentStatus"}},"required":["data"]})j"},
    {"PipeRunLog", R"j({"type":"object","properties":{"pipe_name":{"type":"string"},"started_at":{"type":"string"},
        "finished_at":{"type":"string"},"success":{"type":"boolean"},"stdout":{"type":"string"},"stderr":{"type":"string"}},
      "required":["pipe_name","started_at","finished_at","success","stdout","stderr"]})j"},
    {"PipeRunLogList", R"j({"type":"object","properties":{"data":{"type":"array","items":{"$ref":"PipeRunLog"}}},"required":["data"]})j"},
    {"PipeExecutionList", R"j({"type":"object","properties":{"data":{"type":"array","items":{"$ref":"PipeExecution"}},
        "error":{"type":"string"}}})j"},
    {"ActionResponse", R"j({"type":"object","description":"success, or the error that stopped the action",
      "properties":{"success":{"type":"boolean"},"error":{"type":"string"}}})j"},
    {"PipeInstallResponse", R"j({"type":"object","properties":{"name":{"type":"string"},"slug":{"type":"string"},
        "success":{"type":"boolean"},"error":{"type":"string"}}})j"},
    {"RegistryAnswer", R"j({"type":"object","description":"the pipe registry's answer as it came, or why it could not be reached",
      "properties":{"error":{"type":"string"}},"additionalProperties":{}})j"},
    {"IntegrationField", R"j({"type":"object","properties":{"key":{"type":"string"},"label":{"type":"string"},
        "secret":{"type":"boolean"},"placeholder":{"type":"string"},"help_url":{"type":"string"}},
      "required":["key","label","secret","placeholder","help_url"]})j"},
    {"IntegrationEntry", R"j({"type":"object","properties":{"id":{"type":"string"},"name":{"type":"string"},
        "icon":{"type":"string"},"category":{"type":"string"},"description":{"type":"string"},
        "fields":{"type":"array","items":{"$ref":"IntegrationField"}},"connected":{"type":"boolean"},
        "has_session":{"type":"boolean","description":"WhatsApp only: a paired session is kept"}},
      "required":["id","name","icon","category","description","fields","connected"]})j"},
    {"ConnectionList", R"j({"type":"object","properties":{"data":{"type":"array","items":{"$ref":"IntegrationEntry"}}},"required":["data"]})j"},
    {"ConnectionDetail", R"j({"type":"object","description":"A saved connection (for whatsapp, the running gateway's bearer token). The values of its secret fields (tokens, keys, webhook addresses) are given to programs on this machine that send no Origin header, and to a pipe run (a request with its own token) only when its pipe names the connection in its connections list; a request that carries an Origin header (a web page, the application's own pages included), one a browser marks Sec-Fetch-Site: cross-site, and a pipe run whose pipe does not name the connection get their names in secrets_set instead.",
      "properties":{"credentials":{"type":"object","additionalProperties":{}},
        "secrets_set":{"type":"array","description":"secret fields that are saved but not in credentials","items":{"type":"string"}}},
      "required":["credentials","secrets_set"]})j"},
    {"CredentialsRequest", R"j({"type":"object","properties":{"credentials":{"type":"object","additionalProperties":{}}},
      "required":["credentials"]})j"},
    {"ConnectionTestResponse", R"j({"type":"object","properties":{"message":{"type":"string"},"success":{"type":"boolean"}},
      "required":["message","success"]})j"},
    {"WhatsAppStatusResponse", R"j({"type":"object","properties":{"status":{"oneOf":[
        {"type":"string","enum":["disconnected","waiting_for_qr"]},
        {"type":"object","properties":{"qr_ready":{"type":"object","properties":{"qr":{"type":"string"}},"required":["qr"]}},"required":["qr_ready"]},
        {"type":"object","properties":{"connected":{"type":"object","properties":{"name":{"type":"string"},"phone":{"type":"string"}},"required":["name","phone"]}},"required":["connected"]},
        {"type":"object","properties":{"error":{"type":"object","properties":{"message":{"type":"string"}},"required":["message"]}},"required":["error"]}]}},
      "required":["status"]})j"},
    {"SyncStatusResponse", R"j({"type":"object","properties":{"enabled":{"type":"boolean"},"is_syncing":{"type":"boolean"},
        "last_sync":{"type":"string","nullable":true},"last_error":{"type":"string","nullable":true},
        "machine_id":{"type":"string","nullable":true},"last_download_at":{"type":"string","nullable":true}},
      "required":["enabled","is_syncing","last_sync","last_error","machine_id","last_download_at"]})j"},
    {"ArchiveStatusResponse", R"j({"type":"object","properties":{"enabled":{"type":"boolean"},"retention_days":{"type":"integer"},
        "watermark":{"type":"string","nullable":true},"last_cleanup":{"type":"string","nullable":true},
        "last_error":{"type":"string","nullable":true},"storage_used":{"type":"integer"},"storage_limit":{"type":"integer"},
        "pending_count":{"type":"integer"},"is_uploading":{"type":"boolean"},"chunks_uploaded":{"type":"integer"},
        "media_files_uploaded":{"type":"integer"},"media_files_pending":{"type":"integer"}},
      "required":["enabled","retention_days","watermark","last_cleanup","last_error","storage_used","storage_limit",
        "pending_count","is_uploading","chunks_uploaded","media_files_uploaded","media_files_pending"]})j"},
    {"ArchiveChangeResponse", R"j({"type":"object","properties":{"success":{"type":"boolean"},"machine_id":{"type":"string"},
        "enabled":{"type":"boolean"},"retention_days":{"type":"integer"},"error":{"type":"string"}}})j"},
    {"PowerStatusResponse", R"j({"type":"object","properties":{"state":{"type":"object","properties":{
          "battery_pct":{"type":"number","nullable":true},"on_ac":{"type":"boolean"},"thermal_state":{"type":"string"},
          "os_low_power":{"type":"boolean"}},"required":["battery_pct","on_ac","thermal_state","os_low_power"]},
        "active_profile":{"type":"string","enum":["performance","balanced","saver"]},
        "user_pref":{"type":"string","enum":["auto","performance","battery_saver"]}},
      "required":["state","active_profile","user_pref"]})j"},
}};

template <std::size_t I>
ApiSchema named_schema() {
  return schema_text(kSchemas[I].text);
}

// A body record's schema: its optional fields may be left out.
template <class T>
ApiSchema body_schema() {
  ApiSchema s = base::api_record_schema<T>();
  std::erase_if(s.required, [&](const std::string& name) {
    for (const base::ApiProperty& p : s.properties) {
      if (p.name == name) return p.schema.nullable;
    }
    return false;
  });
  return s;
}

template <class T>
ApiSchema answer_schema() {
  return base::api_record_schema<T>();
}

// One operation: the route's handler (as the route table names it), its answer and body as
// JSON Schema text ("" for none), its query parameters as an object of schemas, and how many
// path parameters it takes.
struct ControlOperation {
  std::string_view handler;
  std::string_view response;
  std::string_view body = {};
  std::string_view query = {};
  int path_parameters = 0;
  std::string_view description = {};
};

constexpr std::string_view kAction = R"j({"$ref":"ActionResponse"})j";

constexpr std::array<ControlOperation, 34> kOperations{{
    // Data administration and status.
    {"delete_range_handler", R"j({"$ref":"DeleteDataResponse"})j", R"j({"$ref":"DeleteTimeRangeRequest"})j", {}, 0,
     "Deletes everything recorded between start and end, with the media files of the rows deleted."},
    {"device_storage_handler", R"j({"type":"array","items":{"$ref":"DeviceStorageEntry"}})j"},
    {"sync_status_handler", R"j({"$ref":"SyncStatusResponse"})j"},
    {"archive_init_handler", R"j({"$ref":"ArchiveChangeResponse"})j", R"j({"$ref":"ArchiveInitRequest"})j"},
    {"archive_configure_handler", R"j({"$ref":"ArchiveChangeResponse"})j", R"j({"$ref":"ArchiveConfigureRequest"})j"},
    {"archive_status_handler", R"j({"$ref":"ArchiveStatusResponse"})j"},
    {"archive_run_handler", R"j({"$ref":"ArchiveChangeResponse"})j"},
    // Pipes.
    {"list_pipes_handler", R"j({"$ref":"PipeListResponse"})j", {}, R"j({"include_executions":{"type":"boolean"}})j"},
    {"install_pipe_handler", R"j({"$ref":"PipeInstallResponse"})j", R"j({"$ref":"InstallRequest"})j"},
    {"get_pipe_handler", R"j({"type":"object","properties":{"data":{"$ref":"PipeStatus"},"error":{"type":"string"}}})j", {}, {}, 1},
    {"delete_pipe_handler", kAction, {}, {}, 1},
    {"enable_pipe_handler", kAction, R"j({"$ref":"EnableRequest"})j", {}, 1},
    {"run_pipe_handler", kAction, {}, {}, 1},
    {"pipe_logs_handler", R"j({"$ref":"PipeRunLogList"})j", {}, {}, 1},
    {"update_pipe_config_handler", kAction, R"j({"type":"object","description":"front-matter keys and their new values","additionalProperties":{}})j", {}, 1},
    {"stop_pipe_handler", kAction, {}, {}, 1},
    {"pipe_executions_handler", R"j({"$ref":"PipeExecutionList"})j", {}, R"j({"limit":{"type":"integer"}})j", 1},
    {"store_search_handler", R"j({"$ref":"RegistryAnswer"})j", {},
     R"j({"q":{"type":"string"},"category":{"type":"string"},"sort":{"type":"string"},"limit":{"type":"integer"},"offset":{"type":"integer"}})j"},
    {"store_publish_handler", R"j({"$ref":"RegistryAnswer"})j", R"j({"$ref":"StorePublishRequest"})j"},
    {"store_install_handler", R"j({"$ref":"PipeInstallResponse"})j", R"j({"$ref":"StoreInstallRequest"})j"},
    {"store_get_handler", R"j({"$ref":"RegistryAnswer"})j", {}, {}, 1},
    {"store_delete_handler", R"j({"$ref":"RegistryAnswer"})j", {}, {}, 1},
    {"store_review_handler", R"j({"$ref":"RegistryAnswer"})j", R"j({"$ref":"StoreReviewRequest"})j", {}, 1},
    // Connections.
    {"list_connections_handler", R"j({"$ref":"ConnectionList"})j"},
    {"whatsapp_pair_handler", kAction, R"j({"type":"object","properties":{"bun_path":{"type":"string"}},"required":["bun_path"]})j"},
    {"whatsapp_status_handler", R"j({"$ref":"WhatsAppStatusResponse"})j"},
    {"whatsapp_disconnect_handler", kAction},
    {"get_connection_handler", R"j({"$ref":"ConnectionDetail"})j", {}, {}, 1},
    {"update_connection_handler", kAction, R"j({"$ref":"CredentialsRequest"})j", {}, 1},
    {"delete_connection_handler", kAction, {}, {}, 1},
    {"test_connection_handler", R"j({"$ref":"ConnectionTestResponse"})j", R"j({"$ref":"CredentialsRequest"})j", {}, 1},
    // Power.
    {"get_power_status_handler", R"j({"$ref":"PowerStatusResponse"})j"},
    {"set_power_mode_handler", R"j({"$ref":"PowerStatusResponse"})j",
     R"j({"type":"object","properties":{"mode":{"type":"string","enum":["auto","performance","battery_saver"]}},"required":["mode"]})j"},
    {"clear_pipe_history_handler", kAction, {}, {}, 1},
}};

template <std::size_t I>
ApiOperation control_operation() {
  const ControlOperation& spec = kOperations[I];
  ApiOperation o = api_operation(api_route_target(spec.handler), spec.description);
  for (int i = 0; i < spec.path_parameters; ++i) add_path_parameter(o, ApiSchema::of_type("string"));
  if (!spec.query.empty()) {
    const nlohmann::ordered_json query = nlohmann::ordered_json::parse(spec.query, nullptr, false);
    for (const auto& [name, schema] : query.items()) {
      o.parameters.push_back({name, "query", schema_of(schema)});
    }
  }
  if (!spec.body.empty()) o.request_body = schema_text(spec.body);
  o.response = schema_text(spec.response);
  return o;
}

}  // namespace

void register_control_api_schemas() {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (base::ApiSchemaRegistry::add(kSchemas[I].name, &named_schema<I>), ...);
  }(std::make_index_sequence<kSchemas.size()>());
  base::ApiSchemaRegistry::add("DeleteTimeRangeRequest", &body_schema<api::DeleteTimeRangeRequest>);
  base::ApiSchemaRegistry::add("DeleteDataResponse", &answer_schema<api::DeleteDataResponse>);
  base::ApiSchemaRegistry::add("DeviceStorageEntry", &answer_schema<db::DeviceStorageEntry>);
  base::ApiSchemaRegistry::add("ArchiveInitRequest", &body_schema<api::ArchiveInitRequest>);
  base::ApiSchemaRegistry::add("ArchiveConfigureRequest", &body_schema<api::ArchiveConfigureRequest>);
  base::ApiSchemaRegistry::add("InstallRequest", &body_schema<api::InstallRequest>);
  base::ApiSchemaRegistry::add("EnableRequest", &body_schema<api::EnableRequest>);
  base::ApiSchemaRegistry::add("StorePublishRequest", &body_schema<api::StorePublishRequest>);
  base::ApiSchemaRegistry::add("StoreInstallRequest", &body_schema<api::StoreInstallRequest>);
  base::ApiSchemaRegistry::add("StoreReviewRequest", &body_schema<api::StoreReviewRequest>);
}

void register_control_api_operations() {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (ApiOperationRegistry::add(api_route_target(kOperations[I].handler), &control_operation<I>), ...);
  }(std::make_index_sequence<kOperations.size()>());
}

}  // namespace glimmerbox::engine::server
