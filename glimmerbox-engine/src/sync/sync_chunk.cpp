#include "glimmerbox/engine/sync/sync_chunk.h"

#include <array>

#include "glimmerbox/base/json.h"

namespace glimmerbox::base {

// A UI event may also come as the array of its 26 values in declaration order.
template <>
struct JsonCodec<engine::sync::UiEventSyncRecord> {
  using Record = engine::sync::UiEventSyncRecord;
  static nlohmann::ordered_json write(const Record& value) { return JsonRecordCodec<Record>::write(value); }
  static Result<Record> read(const nlohmann::ordered_json& json, detail::JsonReadContext& context) {
    if (!json.is_array()) return JsonRecordCodec<Record>::read(json, context);
    const std::vector<std::string_view> names = json_field_names<Record>();
    if (json.size() != names.size()) {
      return fail(ErrorCode::kInvalidInput,
                  json_invalid_length(json.size(), "struct UiEventSyncRecord with 26 elements"));
    }
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    for (std::size_t i = 0; i < names.size(); ++i) object[std::string(names[i])] = json[i];
    return JsonRecordCodec<Record>::read(object, context);
  }
};

}  // namespace glimmerbox::base

namespace glimmerbox::engine::sync {

std::string SyncChunk::to_json() const { return base::dump_json(base::write_json(*this)); }

base::Result<SyncChunk> SyncChunk::from_json(std::string_view bytes) {
  base::Result<base::JsonDocument> document = base::parse_json_strict(bytes);
  if (!document) return base::fail(std::move(document.error()));
  const nlohmann::ordered_json& root = document->value();
  if (root.is_object()) {
    // The envelope's own four keys are required; only the arrays may be left out.
    for (std::string_view key : {"schema_version", "machine_id", "time_start", "time_end"}) {
      if (!root.contains(std::string(key))) {
        return base::fail(base::ErrorCode::kInvalidInput, base::json_missing_field(key));
      }
    }
  }
  return base::read_json<SyncChunk>(*document);
}

}  // namespace glimmerbox::engine::sync
