// The operations of the documented handlers, one builder per handler under its qualified
// name. A builder states what the handler takes and answers, in the order of its arguments:
// a path value gives a path parameter, a query record one query parameter per property, a
// JSON body the request body; the answer is a reference to its record, a list of them, a free
// JSON object ({"type": "object"}) or, for an untyped answer such as an image, {}.
// Descriptions are the handlers' doc comments, lines joined with "\n".

#include <string>
#include <string_view>
#include <utility>

#include "glimmerbox/base/api_schema.h"
#include "glimmerbox/db/audio_types.h"
#include "glimmerbox/db/meeting_record.h"
#include "glimmerbox/db/search_types.h"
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
#include "glimmerbox/engine/server/api_doc.h"
#include "glimmerbox/engine/server/health_records.h"
#include "glimmerbox/engine/server/pipeline_metrics.h"
#include "server/api_registrations.h"

namespace glimmerbox::engine::server {

namespace {

using base::ApiSchema;

template <base::ApiNamed T>
ApiSchema ref() {
  return ApiSchema::reference(base::ApiTypeName<T>::value);
}

template <base::ApiNamed T>
ApiSchema list_of() {
  return ApiSchema::array_of(ref<T>());
}

ApiSchema free_object() { return ApiSchema::of_type("object"); }
ApiSchema untyped() { return ApiSchema{}; }
ApiSchema id_in_path() { return ApiSchema::of_type("integer"); }

// Handlers are named below without this common prefix of their qualified names.
constexpr std::string_view kRouteTargetPrefix = "glimmerbox_engine::routes::";

std::string qualified(std::string_view name) { return std::string(kRouteTargetPrefix) + std::string(name); }

// An operation of the handler `name` ("frames::get_frame_data") answering `response`.
ApiOperation op(std::string_view name, ApiSchema response, std::string_view description = {}) {
  ApiOperation o = api_operation(qualified(name), description);
  o.response = std::move(response);
  return o;
}

template <base::ApiNamed B>
ApiOperation with_body(ApiOperation o) {
  o.request_body = ref<B>();
  return o;
}

template <class Q>
ApiOperation with_query(ApiOperation o) {
  add_query_parameters<Q>(o);
  return o;
}

ApiOperation with_id(ApiOperation o) {
  add_path_parameter(o, id_in_path());
  return o;
}

constexpr std::string_view kFrameTextDoc =
    "Get OCR text positions with bounding boxes for a specific frame.\n"
    "Falls back to accessibility tree node bounds when no OCR data exists.\n"
    "Both OCR and accessibility bounds are normalized to 0-1 relative to the\n"
    "monitor (full-screen capture), so they align correctly with the screenshot.";
constexpr std::string_view kRunOcrDoc =
    "Run on-demand OCR on a frame that has no stored bounding boxes.\n"
    "Loads the snapshot JPEG, runs Apple Vision OCR, stores the result,\n"
    "and returns the text positions. Subsequent GET requests will hit the\n"
    "cached DB row. If OCR data already exists, returns it without re-running.";
constexpr std::string_view kFrameContextDoc =
    "Get frame context: accessibility text, tree nodes, and extracted URLs.\n"
    "Falls back to OCR data for legacy frames without accessibility data.";
constexpr std::string_view kFrameMetadataDoc =
    "Get frame metadata (timestamp) for deep link navigation. glimmerbox://frame/123 \u2192 resolve to timestamp.";
constexpr std::string_view kNextValidDoc =
    "Find the next frame that has a valid video file on disk.\n"
    "This allows the frontend to skip directly to a valid frame instead of\n"
    "trying each frame one-by-one when frames fail to load.";
constexpr std::string_view kTagsBatchDoc =
    "Batch fetch tags for multiple vision frame IDs.\n"
    "POST /tags/vision/batch  { \"frame_ids\": [1, 2, 3] }";
constexpr std::string_view kActivitySummaryDoc =
    "Lightweight compressed activity overview for a time range.\n"
    "Returns app usage, recent accessibility texts, and audio summary (~200-500 tokens).";

}  // namespace

void register_engine_api_operations() {
  namespace a = api;
  const auto add = [](std::string_view name, ApiOperationBuilderFn build) {
    ApiOperationRegistry::add(qualified(name), build);
  };
  // Search.
  add("search::search", [] {
    return with_query<a::SearchQuery>(op("search::search", ref<a::SearchResponse>()));
  });
  add("search::keyword_search_handler", [] {
    // Frames, or with group=true groups of frames of one application.
    ApiSchema item;
    item.one_of = {ref<db::SearchMatch>(), ref<db::SearchMatchGroup>()};
    return with_query<a::KeywordSearchRequest>(op("search::keyword_search_handler", ApiSchema::array_of(std::move(item))));
  });
  // Audio and activity summary.
  add("audio::api_list_audio_devices", [] {
    return op("audio::api_list_audio_devices", list_of<a::ListDeviceResponse>());
  });
  add("audio::start_audio", [] { return op("audio::start_audio", untyped()); });
  add("audio::stop_audio", [] { return op("audio::stop_audio", untyped()); });
  add("audio::start_audio_device", [] {
    return with_body<a::AudioDeviceControlRequest>(
        op("audio::start_audio_device", ref<a::AudioDeviceControlResponse>()));
  });
  add("audio::stop_audio_device", [] {
    return with_body<a::AudioDeviceControlRequest>(
        op("audio::stop_audio_device", ref<a::AudioDeviceControlResponse>()));
  });
  add("activity_summary::get_activity_summary", [] {
    return with_query<a::ActivitySummaryQuery>(op("activity_summary::get_activity_summary",
                                                  ref<a::ActivitySummaryResponse>(), kActivitySummaryDoc));
  });
  // Health and monitors.
  add("health::api_list_monitors",
      [] { return op("health::api_list_monitors", list_of<MonitorInfo>()); });
  add("health::health_check",
      [] { return op("health::health_check", ref<HealthCheckResponse>()); });
  // Frames.
  add("frames::get_frame_data", [] {
    return with_query<a::GetFrameQuery>(with_id(op("frames::get_frame_data", untyped())));
  });
  add("frames::get_frame_text_data", [] {
    return with_query<a::FrameTextQuery>(
        with_id(op("frames::get_frame_text_data", ref<a::FrameTextResponse>(), kFrameTextDoc)));
  });
  add("frames::run_frame_ocr", [] {
    return with_id(op("frames::run_frame_ocr", ref<a::FrameTextResponse>(), kRunOcrDoc));
  });
  add("frames::get_frame_context", [] {
    return with_id(
        op("frames::get_frame_context", ref<a::FrameContextResponse>(), kFrameContextDoc));
  });
  add("frames::get_frame_metadata", [] {
    return with_id(
        op("frames::get_frame_metadata", ref<a::FrameMetadataResponse>(), kFrameMetadataDoc));
  });
  add("frames::get_next_valid_frame", [] {
    return with_query<a::NextValidFrameQuery>(
        op("frames::get_next_valid_frame", ref<a::NextValidFrameResponse>(), kNextValidDoc));
  });
  // Content and tags.
  add("content::get_tags_batch", [] {
    return with_body<a::GetTagsBatchRequest>(
        op("content::get_tags_batch", ref<a::GetTagsBatchResponse>(), kTagsBatchDoc));
  });
  add("content::add_tags", [] {
    ApiOperation o = op("content::add_tags", ref<a::AddTagsResponse>());
    add_path_parameter(o, ApiSchema::of_type("string"));
    add_path_parameter(o, id_in_path());
    return with_body<a::AddTagsRequest>(std::move(o));
  });
  add("content::remove_tags", [] {
    ApiOperation o = op("content::remove_tags", ref<a::RemoveTagsResponse>());
    add_path_parameter(o, ApiSchema::of_type("string"));
    add_path_parameter(o, id_in_path());
    return with_body<a::RemoveTagsRequest>(std::move(o));
  });
  add("content::execute_raw_sql", [] {
    // The rows, each an object of its columns.
    ApiSchema row = free_object();
    row.additional_properties.push_back(untyped());
    return with_body<a::RawSqlQuery>(op("content::execute_raw_sql", ApiSchema::array_of(std::move(row))));
  });
  add("content::add_to_database", [] {
    return with_body<a::content::AddContentRequest>(
        op("content::add_to_database", ref<a::content::AddContentResponse>()));
  });
  add("content::merge_frames_handler", [] {
    return with_body<a::MergeVideosRequest>(
        op("content::merge_frames_handler", ref<a::MergeVideosResponse>()));
  });
  add("content::validate_media_handler", [] {
    return with_query<a::ValidateMediaParams>(op("content::validate_media_handler", free_object()));
  });
  // Elements.
  add("elements::search_elements", [] {
    return with_query<a::ElementsQuery>(
        op("elements::search_elements", ref<a::ElementsListResponse>(),
           "Search elements across all frames with optional FTS, time, and app filters."));
  });
  add("elements::get_frame_elements", [] {
    return with_query<a::FrameElementsQuery>(
        with_id(op("elements::get_frame_elements", ref<a::ElementsListResponse>(),
                   "Get all elements for a specific frame (full element tree).")));
  });
  // Speakers.
  add("speakers::get_unnamed_speakers_handler", [] {
    return with_query<a::GetUnnamedSpeakersRequest>(
        op("speakers::get_unnamed_speakers_handler", list_of<db::Speaker>()));
  });
  add("speakers::update_speaker_handler", [] {
    return with_body<a::UpdateSpeakerRequest>(op("speakers::update_speaker_handler", ref<db::Speaker>()));
  });
  add("speakers::search_speakers_handler", [] {
    return with_query<a::SearchSpeakersRequest>(
        op("speakers::search_speakers_handler", list_of<db::Speaker>()));
  });
  add("speakers::delete_speaker_handler", [] {
    return with_body<a::DeleteSpeakerRequest>(op("speakers::delete_speaker_handler", free_object()));
  });
  add("speakers::mark_as_hallucination_handler", [] {
    return with_body<a::MarkAsHallucinationRequest>(
        op("speakers::mark_as_hallucination_handler", free_object()));
  });
  add("speakers::merge_speakers_handler", [] {
    return with_body<a::MergeSpeakersRequest>(op("speakers::merge_speakers_handler", free_object()));
  });
  add("speakers::get_similar_speakers_handler", [] {
    return with_query<a::GetSimilarSpeakersRequest>(
        op("speakers::get_similar_speakers_handler", list_of<db::Speaker>()));
  });
  add("speakers::reassign_speaker_handler", [] {
    return with_body<a::ReassignSpeakerRequest>(
        op("speakers::reassign_speaker_handler", ref<db::ReassignSpeakerResponse>()));
  });
  add("speakers::undo_speaker_reassign_handler", [] {
    return with_body<a::UndoSpeakerReassignRequest>(
        op("speakers::undo_speaker_reassign_handler", ref<a::UndoSpeakerReassignResponse>()));
  });
  // Meetings.
  add("meetings::list_meetings_handler", [] {
    return with_query<a::ListMeetingsRequest>(
        op("meetings::list_meetings_handler", list_of<db::MeetingRecord>()));
  });
  add("meetings::merge_meetings_handler", [] {
    return with_body<a::MergeMeetingsRequest>(
        op("meetings::merge_meetings_handler", ref<db::MeetingRecord>()));
  });
  add("meetings::bulk_delete_meetings_handler", [] {
    return with_body<a::BulkDeleteMeetingsRequest>(
        op("meetings::bulk_delete_meetings_handler", free_object()));
  });
  add("meetings::start_meeting_handler", [] {
    return with_body<a::StartMeetingRequest>(
        op("meetings::start_meeting_handler", ref<db::MeetingRecord>()));
  });
  add("meetings::stop_meeting_handler",
      [] { return op("meetings::stop_meeting_handler", ref<db::MeetingRecord>()); });
  add("meetings::get_meeting_handler",
      [] { return with_id(op("meetings::get_meeting_handler", ref<db::MeetingRecord>())); });
  add("meetings::update_meeting_handler", [] {
    return with_body<a::UpdateMeetingRequest>(
        with_id(op("meetings::update_meeting_handler", ref<db::MeetingRecord>())));
  });
  add("meetings::delete_meeting_handler",
      [] { return with_id(op("meetings::delete_meeting_handler", free_object())); });
  // Memories.
  add("memories::list_memories_handler", [] {
    return with_query<a::ListMemoriesQuery>(
        op("memories::list_memories_handler", ref<a::MemoryListResponse>()));
  });
  add("memories::create_memory_handler", [] {
    return with_body<a::CreateMemoryRequest>(
        op("memories::create_memory_handler", ref<a::MemoryResponse>()));
  });
  add("memories::get_memory_handler",
      [] { return with_id(op("memories::get_memory_handler", ref<a::MemoryResponse>())); });
  add("memories::update_memory_handler", [] {
    return with_body<a::UpdateMemoryRequest>(
        with_id(op("memories::update_memory_handler", ref<a::MemoryResponse>())));
  });
  add("memories::delete_memory_handler",
      [] { return with_id(op("memories::delete_memory_handler", free_object())); });
}

}  // namespace glimmerbox::engine::server
