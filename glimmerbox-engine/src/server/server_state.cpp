#include "glimmerbox/engine/server/server_state.h"

#include "glimmerbox/engine/server/forget_deleted.h"
#include "glimmerbox/engine/server/vault_routes.h"
#include "glimmerbox/engine/export/frames_to_video.h"
#include "glimmerbox/engine/routes/cloud_search.h"
#include "glimmerbox/engine/routes/search_cache.h"
#include "glimmerbox/engine/routes/search_frame_cache.h"
#include "glimmerbox/engine/archive/cloud_archive.h"
#include "glimmerbox/engine/sync/engine_sync_state.h"

namespace glimmerbox::engine::server {

std::shared_ptr<ServerState> make_server_state(const EngineServer& server, base::Timestamp now) {
  auto state = std::make_shared<ServerState>();
  state->db = server.db;
  state->audio_manager = server.audio_manager ? server.audio_manager : idle_audio_capture();
  state->data_dir = server.data_dir;
  state->frame_cache = server.frame_cache;
  state->config_text = server.config_text;
  state->pipe_manager = server.pipe_manager;
  state->vision_metrics = server.vision_metrics ? server.vision_metrics : idle_vision_metrics();
  state->audio_metrics = server.audio_metrics ? server.audio_metrics : idle_audio_metrics();
  state->audio_control = server.audio_control;
  state->audio_backend = server.audio_backend;
  state->pipe_token_registry =
      server.pipe_token_registry ? server.pipe_token_registry : std::make_shared<PipeTokenRegistry>();
  if (server.vault) {
    state->vault = server.vault;
  } else if (server.vault_manager) {
    state->vault = std::make_shared<VaultManagerStateSource>(server.vault_manager);
  } else {
    state->vault = std::make_shared<VaultStateCell>(detect_vault_state(server.data_dir));
  }
  state->vault_manager = server.vault_manager;
  state->active_meeting_id = server.active_meeting_id ? server.active_meeting_id : std::make_shared<ActiveMeetingCell>();
  state->start_time = now;
  state->vision_disabled = server.vision_disabled;
  state->audio_disabled = server.audio_disabled;
  state->use_pii_removal = server.use_pii_removal;
  state->screen = server.screen ? server.screen : no_screen();
  state->event_bus = server.event_bus;
  state->search_cache = std::make_shared<routes::SearchCache>();
  state->search_frames = std::make_shared<routes::SearchFrameCache>();
  state->sync_state = std::make_shared<sync::EngineSyncSlot>();
  state->archive_state = std::make_shared<archive::ArchiveSlot>();
  state->cloud_search = std::make_shared<routes::CloudSearchClient>();
  state->frames_to_video = std::make_shared<exports::FramesToVideoWriter>(server.data_dir);
  state->hot_frame_cache = server.hot_frame_cache;
  state->disk_space = server.disk_space;
  state->recording_writes = server.recording_writes;
  state->retranscribe = server.retranscribe;
  state->credentials = server.credentials;
  state->video_quality = server.video_quality;
  state->frame_lane = server.frame_lane;
  state->pipe_registry_timeout = server.pipe_registry_timeout;
  state->sync_download_delay = server.sync_download_delay;
  state->deletions = listen_for_deletes(state);
  return state;
}

}  // namespace glimmerbox::engine::server
