// The JSON forms, body readers and query readers of the engine's records, compiled here once
// instead of in every route and test unit that uses them (the headers declare them `extern
// template`).

#include "glimmerbox/base/json.h"
#include "glimmerbox/engine/api/content_types.h"
#include "glimmerbox/engine/api/control_types.h"
#include "glimmerbox/engine/api/data_types.h"
#include "glimmerbox/engine/api/frame_types.h"
#include "glimmerbox/engine/api/json_body.h"
#include "glimmerbox/engine/api/keyword_types.h"
#include "glimmerbox/engine/api/meeting_memory_types.h"
#include "glimmerbox/engine/api/pipe_types.h"
#include "glimmerbox/engine/api/query_records.h"
#include "glimmerbox/engine/api/search_types.h"
#include "glimmerbox/engine/api/speaker_types.h"
#include "glimmerbox/engine/api/tag_types.h"
#include "glimmerbox/engine/routes/export_routes.h"
#include "glimmerbox/engine/routes/frame_stream_items.h"
#include "glimmerbox/engine/server/pipeline_metrics.h"
#include "glimmerbox/engine/server/power.h"

template struct glimmerbox::engine::api::BodyRecordReader<glimmerbox::engine::api::content::OCRResult>;
template struct glimmerbox::engine::api::BodyRecordReader<glimmerbox::engine::api::content::FrameContent>;
template struct glimmerbox::engine::api::BodyRecordReader<glimmerbox::engine::api::content::AudioTranscription>;
template struct glimmerbox::engine::api::BodyRecordReader<glimmerbox::engine::api::content::AddContentData>;
template struct glimmerbox::engine::api::BodyRecordReader<glimmerbox::engine::api::content::AddContentRequest>;
template struct glimmerbox::base::JsonRecordCodec<glimmerbox::engine::api::content::AddContentResponse>;
template struct glimmerbox::engine::api::BodyRecordReader<glimmerbox::engine::api::SyncInitRequest>;
template struct glimmerbox::engine::api::BodyRecordReader<glimmerbox::engine::api::SyncDownloadRequest>;
template struct glimmerbox::engine::api::BodyRecordReader<glimmerbox::engine::api::ArchiveInitRequest>;
template struct glimmerbox::engine::api::BodyRecordReader<glimmerbox::engine::api::ArchiveConfigureRequest>;
template struct glimmerbox::engine::api::BodyRecordReader<glimmerbox::engine::api::SetupRequest>;
template struct glimmerbox::engine::api::BodyRecordReader<glimmerbox::engine::api::UnlockRequest>;
template struct glimmerbox::engine::api::BodyRecordReader<glimmerbox::engine::api::TestRequest>;
template struct glimmerbox::engine::api::BodyRecordReader<glimmerbox::engine::api::ConnectRequest>;
template struct glimmerbox::engine::api::BodyRecordReader<glimmerbox::engine::api::WhatsAppPairRequest>;
template struct glimmerbox::engine::api::BodyRecordReader<glimmerbox::engine::api::VocabularyEntry>;
template struct glimmerbox::engine::api::BodyRecordReader<glimmerbox::engine::api::RetranscribeRequest>;
template struct glimmerbox::engine::api::BodyRecordReader<glimmerbox::engine::api::VideoExportPostRequest>;
template struct glimmerbox::engine::api::BodyRecordReader<glimmerbox::engine::api::DeleteTimeRangeRequest>;
template struct glimmerbox::engine::api::BodyRecordReader<glimmerbox::engine::api::DeleteDeviceDataRequest>;
template struct glimmerbox::base::JsonRecordCodec<glimmerbox::engine::api::DeleteDataResponse>;
template struct glimmerbox::engine::api::BodyRecordReader<glimmerbox::engine::api::AudioDeviceControlRequest>;
template struct glimmerbox::base::JsonRecordCodec<glimmerbox::engine::api::AudioDeviceControlResponse>;
template struct glimmerbox::engine::api::BodyRecordReader<glimmerbox::engine::api::MergeVideosRequest>;
template glimmerbox::base::Result<glimmerbox::engine::api::ElementsQuery> glimmerbox::engine::api::decode_query<glimmerbox::engine::api::ElementsQuery>(std::string_view);
template glimmerbox::base::Result<glimmerbox::engine::api::FrameElementsQuery> glimmerbox::engine::api::decode_query<glimmerbox::engine::api::FrameElementsQuery>(std::string_view);
template glimmerbox::base::Result<glimmerbox::engine::api::NextValidFrameQuery> glimmerbox::engine::api::decode_query<glimmerbox::engine::api::NextValidFrameQuery>(std::string_view);
template glimmerbox::base::Result<glimmerbox::engine::api::GetFrameQuery> glimmerbox::engine::api::decode_query<glimmerbox::engine::api::GetFrameQuery>(std::string_view);
template glimmerbox::base::Result<glimmerbox::engine::api::VideoExportQuery> glimmerbox::engine::api::decode_query<glimmerbox::engine::api::VideoExportQuery>(std::string_view);
template glimmerbox::base::Result<glimmerbox::engine::api::ActivitySummaryQuery> glimmerbox::engine::api::decode_query<glimmerbox::engine::api::ActivitySummaryQuery>(std::string_view);
// Written only: its text positions (and accessibility nodes) have writers alone.
template nlohmann::ordered_json glimmerbox::base::JsonRecordCodec<glimmerbox::engine::api::FrameTextResponse>::write(
    const glimmerbox::engine::api::FrameTextResponse&);
template nlohmann::ordered_json glimmerbox::base::JsonRecordCodec<glimmerbox::engine::api::FrameContextResponse>::write(
    const glimmerbox::engine::api::FrameContextResponse&);
template struct glimmerbox::base::JsonRecordCodec<glimmerbox::engine::api::ElementsListResponse>;
template struct glimmerbox::base::JsonRecordCodec<glimmerbox::engine::api::AppUsage>;
template struct glimmerbox::base::JsonRecordCodec<glimmerbox::engine::api::RecentText>;
template struct glimmerbox::base::JsonRecordCodec<glimmerbox::engine::api::SpeakerSummary>;
template struct glimmerbox::base::JsonRecordCodec<glimmerbox::engine::api::AudioSummary>;
template struct glimmerbox::base::JsonRecordCodec<glimmerbox::engine::api::TimeRange>;
template struct glimmerbox::base::JsonRecordCodec<glimmerbox::engine::api::ActivitySummaryResponse>;
template glimmerbox::base::Result<glimmerbox::engine::api::KeywordSearchRequest> glimmerbox::engine::api::decode_query<glimmerbox::engine::api::KeywordSearchRequest>(std::string_view);
template struct glimmerbox::engine::api::BodyRecordReader<glimmerbox::engine::api::StartMeetingRequest>;
template struct glimmerbox::engine::api::BodyRecordReader<glimmerbox::engine::api::UpdateMeetingRequest>;
template struct glimmerbox::engine::api::BodyRecordReader<glimmerbox::engine::api::MergeMeetingsRequest>;
template struct glimmerbox::engine::api::BodyRecordReader<glimmerbox::engine::api::BulkDeleteMeetingsRequest>;
template struct glimmerbox::engine::api::BodyRecordReader<glimmerbox::engine::api::CreateMemoryRequest>;
template struct glimmerbox::engine::api::BodyRecordReader<glimmerbox::engine::api::UpdateMemoryRequest>;
template glimmerbox::base::Result<glimmerbox::engine::api::ListMemoriesQuery> glimmerbox::engine::api::decode_query<glimmerbox::engine::api::ListMemoriesQuery>(std::string_view);
template struct glimmerbox::base::JsonRecordCodec<glimmerbox::engine::api::MemoryResponse>;
template glimmerbox::base::Result<glimmerbox::engine::api::ListPipesQuery> glimmerbox::engine::api::decode_query<glimmerbox::engine::api::ListPipesQuery>(std::string_view);
template glimmerbox::base::Result<glimmerbox::engine::api::StoreSearchQuery> glimmerbox::engine::api::decode_query<glimmerbox::engine::api::StoreSearchQuery>(std::string_view);
template glimmerbox::base::Result<glimmerbox::engine::api::ExecutionsQuery> glimmerbox::engine::api::decode_query<glimmerbox::engine::api::ExecutionsQuery>(std::string_view);
template struct glimmerbox::engine::api::BodyRecordReader<glimmerbox::engine::api::EnableRequest>;
template struct glimmerbox::engine::api::BodyRecordReader<glimmerbox::engine::api::InstallRequest>;
template struct glimmerbox::engine::api::BodyRecordReader<glimmerbox::engine::api::StoreInstallRequest>;
template struct glimmerbox::engine::api::BodyRecordReader<glimmerbox::engine::api::StorePublishRequest>;
template struct glimmerbox::engine::api::BodyRecordReader<glimmerbox::engine::api::StoreReviewRequest>;
template glimmerbox::base::Result<glimmerbox::engine::api::EventsQuery> glimmerbox::engine::api::decode_query<glimmerbox::engine::api::EventsQuery>(std::string_view);
template glimmerbox::base::Result<glimmerbox::engine::api::ValidateMediaParams> glimmerbox::engine::api::decode_query<glimmerbox::engine::api::ValidateMediaParams>(std::string_view);
template glimmerbox::base::Result<glimmerbox::engine::api::ListMeetingsRequest> glimmerbox::engine::api::decode_query<glimmerbox::engine::api::ListMeetingsRequest>(std::string_view);
template glimmerbox::base::Result<glimmerbox::engine::api::SearchSpeakersRequest> glimmerbox::engine::api::decode_query<glimmerbox::engine::api::SearchSpeakersRequest>(std::string_view);
template glimmerbox::base::Result<glimmerbox::engine::api::AppIconQuery> glimmerbox::engine::api::decode_query<glimmerbox::engine::api::AppIconQuery>(std::string_view);
template glimmerbox::base::Result<glimmerbox::engine::api::SearchQuery> glimmerbox::engine::api::decode_query<glimmerbox::engine::api::SearchQuery>(std::string_view);
template struct glimmerbox::base::JsonRecordCodec<glimmerbox::engine::api::PaginationInfo>;
template glimmerbox::base::Result<glimmerbox::engine::api::GetSimilarSpeakersRequest> glimmerbox::engine::api::decode_query<glimmerbox::engine::api::GetSimilarSpeakersRequest>(std::string_view);
template glimmerbox::base::Result<glimmerbox::engine::api::GetUnnamedSpeakersRequest> glimmerbox::engine::api::decode_query<glimmerbox::engine::api::GetUnnamedSpeakersRequest>(std::string_view);
template struct glimmerbox::engine::api::BodyRecordReader<glimmerbox::engine::api::UpdateSpeakerRequest>;
template struct glimmerbox::engine::api::BodyRecordReader<glimmerbox::engine::api::DeleteSpeakerRequest>;
template struct glimmerbox::engine::api::BodyRecordReader<glimmerbox::engine::api::MarkAsHallucinationRequest>;
template struct glimmerbox::engine::api::BodyRecordReader<glimmerbox::engine::api::MergeSpeakersRequest>;
template struct glimmerbox::engine::api::BodyRecordReader<glimmerbox::engine::api::ReassignSpeakerRequest>;
template struct glimmerbox::engine::api::BodyRecordReader<glimmerbox::engine::api::UndoSpeakerReassignRequest>;
template struct glimmerbox::engine::api::BodyRecordReader<glimmerbox::engine::api::AddTagsRequest>;
template struct glimmerbox::engine::api::BodyRecordReader<glimmerbox::engine::api::RemoveTagsRequest>;
template struct glimmerbox::engine::api::BodyRecordReader<glimmerbox::engine::api::GetTagsBatchRequest>;
template struct glimmerbox::engine::api::BodyRecordReader<glimmerbox::engine::api::RawSqlQuery>;
template struct glimmerbox::base::JsonRecordCodec<glimmerbox::engine::routes::VideoExportResponse>;
template struct glimmerbox::engine::api::BodyRecordReader<glimmerbox::engine::routes::VideoExportMessage>;
template struct glimmerbox::engine::api::BodyRecordReader<glimmerbox::engine::routes::StreamFramesRequest>;
template struct glimmerbox::base::JsonRecordCodec<glimmerbox::engine::server::AudioMetricsSnapshot>;
template struct glimmerbox::base::JsonRecordCodec<glimmerbox::engine::server::MonitorInfo>;
template struct glimmerbox::engine::api::BodyRecordReader<glimmerbox::engine::server::SetPowerModeRequest>;
