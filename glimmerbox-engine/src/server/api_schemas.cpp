// The engine's components of the API description: the records of its queries, bodies and
// answers. Records are described by their own field tables; the few components below that
// are not one record each say why.

#include <array>
#include <string_view>
#include <utility>
#include <variant>

#include "glimmerbox/base/api_schema.h"
#include "glimmerbox/db/speakers.h"
#include "glimmerbox/engine/api/content_types.h"
#include "glimmerbox/engine/api/data_types.h"
#include "glimmerbox/engine/api/documented_answers.h"
#include "glimmerbox/engine/api/frame_types.h"
#include "glimmerbox/engine/api/keyword_types.h"
#include "glimmerbox/engine/api/meeting_memory_types.h"
#include "glimmerbox/engine/api/query_records.h"
#include "glimmerbox/engine/api/search_types.h"
#include "glimmerbox/engine/api/speaker_types.h"
#include "glimmerbox/engine/api/tag_types.h"
#include "glimmerbox/engine/server/health_records.h"
#include "glimmerbox/engine/server/pipeline_metrics.h"
#include "server/api_registrations.h"

namespace glimmerbox::base {

namespace api = glimmerbox::engine::api;

// A search item: {"type": <kind>, "content": <the kind's record, in place>}.
template <>
struct ApiTypeName<api::ContentItem> {
  static constexpr std::string_view value = "ContentItem";
};
template <>
struct ApiSchemaBuilder<api::ContentItem> {
  static ApiSchema build() {
    const std::pair<std::string_view, ApiSchema> kinds[] = {
        {"OCR", api_record_schema<api::OCRContent>()},     {"Audio", api_record_schema<api::AudioContent>()},
        {"UI", api_record_schema<glimmerbox::db::UiContent>()}, {"Input", api_record_schema<api::InputContent>()},
        {"Memory", api_record_schema<api::MemoryContent>()},
    };
    ApiSchema out;
    for (const auto& [tag, content] : kinds) {
      const std::array<std::string_view, 1> one = {tag};
      ApiSchema item = ApiSchema::of_type("object");
      item.properties.push_back({"type", ApiSchema::string_enum(one)});
      item.properties.push_back({"content", content});
      item.required = {"type", "content"};
      out.one_of.push_back(std::move(item));
    }
    return out;
  }
};

// Added content: a list of frames or one transcription, told apart by shape.
template <>
struct ApiSchemaBuilder<api::content::ContentData> {
  static ApiSchema build() {
    ApiSchema out;
    out.one_of.push_back(ApiSchema::array_of(api_record_schema<api::content::FrameContent>()));
    out.one_of.push_back(api_record_schema<api::content::AudioTranscription>());
    return out;
  }
};

}  // namespace glimmerbox::base

namespace glimmerbox::engine::server {

namespace {

using base::ApiSchema;
using base::register_api_schema;

// Components that share a record with another component under a name of their own.
ApiSchema accessibility_node_bounds() {
  ApiSchema s = base::api_record_schema<db::TextBounds>();
  s.description = "Bounding box for an accessibility node (0-1 normalized to monitor)";
  return s;
}

ApiSchema bounds_response() {
  ApiSchema s = base::api_record_schema<db::ElementBounds>();
  s.description.clear();
  return s;
}

// An element as the element endpoints write it: its source as plain text and its bounds
// under the answer's own bounds component.
ApiSchema element_response() {
  ApiSchema s = base::api_record_schema<db::Element>();
  s.description.clear();
  for (base::ApiProperty& p : s.properties) {
    if (p.name == "source") base::apply_api_field_note(p.schema, {.field = "source", .plain_string = true});
    if (p.name == "bounds") base::apply_api_field_note(p.schema, {.field = "bounds", .ref = "BoundsResponse"});
  }
  return s;
}

ApiSchema pagination_response() { return base::api_record_schema<api::PaginationInfo>(); }

}  // namespace

void register_engine_api_schemas() {
  // Activity summary and audio.
  register_api_schema<api::ActivitySummaryQuery>();
  register_api_schema<api::ActivitySummaryResponse>();
  register_api_schema<api::AppUsage>();
  register_api_schema<api::AudioDeviceControlRequest>();
  register_api_schema<api::AudioDeviceControlResponse>();
  register_api_schema<api::AudioSummary>();
  register_api_schema<api::ListDeviceResponse>();
  register_api_schema<api::RecentText>();
  register_api_schema<api::SpeakerSummary>();
  register_api_schema<api::TimeRange>();
  // Frames.
  register_api_schema<api::AccessibilityNode>();
  base::ApiSchemaRegistry::add("AccessibilityNodeBounds", &accessibility_node_bounds);
  register_api_schema<api::FrameContextResponse>();
  register_api_schema<api::FrameMetadataResponse>();
  register_api_schema<api::FrameTextQuery>();
  register_api_schema<api::FrameTextResponse>();
  register_api_schema<api::GetFrameQuery>();
  register_api_schema<api::NextValidFrameQuery>();
  register_api_schema<api::NextValidFrameResponse>();
  // Health and monitors.
  register_api_schema<AudioPipelineHealthInfo>();
  register_api_schema<HealthCheckResponse>();
  register_api_schema<MonitorInfo>();
  register_api_schema<PipelineHealthInfo>();
  register_api_schema<PoolHealthInfo>();
  register_api_schema<CodingAgentHealthInfo>();
  register_api_schema<DiskSpaceHealthInfo>();
  register_api_schema<DisplayHealthInfo>();
  register_api_schema<TreeWalkerSnapshot>();
  // Search. The accessibility item is the database's record; its registration came first.
  register_api_schema<api::AudioContent>();
  register_api_schema<api::CloudSearchMetadata>();
  register_api_schema<api::CloudStatus>();
  register_api_schema<api::ContentItem>();
  register_api_schema<api::InputContent>();
  register_api_schema<api::KeywordSearchRequest>();
  register_api_schema<api::MemoryContent>();
  register_api_schema<api::OCRContent>();
  register_api_schema<api::PaginationInfo>();
  register_api_schema<api::PaginationQuery>();
  register_api_schema<api::SearchQuery>();
  register_api_schema<api::SearchResponse>();
  base::ApiSchemaRegistry::add("UiContent", &base::api_type_schema<db::UiContent>);
  // Content and tags. The content module's OCRResult loses to the database's, registered
  // earlier, which is the one FrameContent's `ocr_results` refers to.
  register_api_schema<api::content::AddContentData>();
  register_api_schema<api::content::AddContentRequest>();
  register_api_schema<api::content::AddContentResponse>();
  register_api_schema<api::AddTagsRequest>();
  register_api_schema<api::AddTagsResponse>();
  register_api_schema<api::content::AudioTranscription>();
  register_api_schema<api::content::ContentData>();
  register_api_schema<api::content::FrameContent>();
  register_api_schema<api::GetTagsBatchRequest>();
  register_api_schema<api::GetTagsBatchResponse>();
  register_api_schema<api::MergeVideosRequest>();
  register_api_schema<api::MergeVideosResponse>();
  register_api_schema<api::content::OCRResult>();
  register_api_schema<api::RawSqlQuery>();
  register_api_schema<api::RemoveTagsRequest>();
  register_api_schema<api::RemoveTagsResponse>();
  register_api_schema<api::ValidateMediaParams>();
  // Elements.
  base::ApiSchemaRegistry::add("BoundsResponse", &bounds_response);
  base::ApiSchemaRegistry::add("ElementResponse", &element_response);
  register_api_schema<api::ElementsListResponse>();
  register_api_schema<api::ElementsQuery>();
  register_api_schema<api::EventsQuery>();
  register_api_schema<api::FrameElementsQuery>();
  base::ApiSchemaRegistry::add("PaginationResponse", &pagination_response);
  // Meetings.
  register_api_schema<api::BulkDeleteMeetingsRequest>();
  register_api_schema<api::ListMeetingsRequest>();
  register_api_schema<api::MergeMeetingsRequest>();
  register_api_schema<api::StartMeetingRequest>();
  register_api_schema<api::UpdateMeetingRequest>();
  // Memories.
  register_api_schema<api::CreateMemoryRequest>();
  register_api_schema<api::ListMemoriesQuery>();
  register_api_schema<api::MemoryListResponse>();
  register_api_schema<api::MemoryResponse>();
  register_api_schema<api::UpdateMemoryRequest>();
  // Speakers.
  register_api_schema<api::DeleteSpeakerRequest>();
  register_api_schema<api::GetSimilarSpeakersRequest>();
  register_api_schema<api::GetUnnamedSpeakersRequest>();
  register_api_schema<api::MarkAsHallucinationRequest>();
  register_api_schema<api::MergeSpeakersRequest>();
  register_api_schema<api::ReassignSpeakerRequest>();
  register_api_schema<db::ReassignSpeakerResponse>();
  register_api_schema<api::SearchSpeakersRequest>();
  register_api_schema<db::SpeakerOldAssignment>();
  register_api_schema<api::UndoSpeakerReassignRequest>();
  register_api_schema<api::UndoSpeakerReassignResponse>();
  register_api_schema<api::UpdateSpeakerRequest>();
}

}  // namespace glimmerbox::engine::server
