// Fuzz harness for JSON request bodies: the strict JSON reader with positions and the typed
// reading of a body into the interface's request records.
//
// Invariants: a text the strict reader accepts is written back and read again to the same
// value, and every value it holds has a position; the body reader accepts every text the
// strict reader accepts; refusals are the documented 400 or 422 with their prefixes.

#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "glimmerbox/base/json.h"
#include "glimmerbox/engine/api/content_types.h"
#include "glimmerbox/engine/api/data_types.h"
#include "glimmerbox/engine/api/json_body.h"
#include "glimmerbox/engine/api/meeting_memory_types.h"
#include "glimmerbox/engine/api/tag_types.h"

namespace {

namespace api = glimmerbox::engine::api;
namespace base = glimmerbox::base;
using glimmerbox::fuzz::require;

// Every value of `value` (at JSON pointer `pointer`) has a span in `document`.
void require_positions(const base::JsonDocument& document, const nlohmann::ordered_json& value, std::string& pointer) {
  require(document.position(pointer).has_value(), "a parsed value without a position");
  const std::size_t size = pointer.size();
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      pointer += '/';
      for (const char c : it.key()) pointer += c == '~' ? std::string("~0") : c == '/' ? std::string("~1") : std::string(1, c);
      require(document.key_position(pointer).has_value(), "a parsed key without a position");
      require_positions(document, it.value(), pointer);
      pointer.resize(size);
    }
  } else if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i) {
      pointer += '/' + std::to_string(i);
      require_positions(document, value[i], pointer);
      pointer.resize(size);
    }
  }
}

template <class T>
void decode_as(std::string_view body) {
  const std::expected<T, api::Rejection> r = api::decode_json_body<T>("application/json", body);
  if (r) return;
  const api::Rejection& rejection = r.error();
  const bool parse = rejection.status == 400 && rejection.body.starts_with("Failed to parse the request body as JSON: ");
  const bool typed =
      rejection.status == 422 && rejection.body.starts_with("Failed to deserialize the JSON body into the target type: ");
  require(parse || typed, "a refusal other than the documented 400 and 422");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = glimmerbox::fuzz::as_text(data, size);
  const base::Result<base::JsonDocument> document = base::parse_json_strict(text);
  if (document) {
    std::string pointer;
    require_positions(*document, document->value(), pointer);
    const std::string written = document->value().dump();
    const base::Result<base::JsonDocument> again = base::parse_json_strict(written);
    require(again.has_value(), "the reader refused what it had read, written back");
    require(again->value() == document->value(), "a value changed when written and read back");
    require(api::parse_json_body(text).has_value(), "the body reader refused a valid JSON text");
  } else {
    require(document.error().code == base::ErrorCode::kInvalidInput, "a syntax refusal with another code");
  }

  decode_as<api::content::AddContentRequest>(text);
  decode_as<api::DeleteTimeRangeRequest>(text);
  decode_as<api::CreateMemoryRequest>(text);
  decode_as<api::UpdateMeetingRequest>(text);
  decode_as<api::VideoExportPostRequest>(text);
  decode_as<api::RetranscribeRequest>(text);
  decode_as<api::AddTagsRequest>(text);
  return 0;
}
