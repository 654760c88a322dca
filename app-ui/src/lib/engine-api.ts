// Generated from the engine's OpenAPI document (src/lib/engine-openapi.json) by
// scripts/engine-contract.mjs with openapi-typescript: do not edit.
export interface paths {
    "/search": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get: operations["routes_search_search"];
        put?: never;
        post?: never;
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/audio/list": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get: operations["routes_audio_api_list_audio_devices"];
        put?: never;
        post?: never;
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/vision/list": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get: operations["routes_health_api_list_monitors"];
        put?: never;
        post?: never;
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/tags/vision/batch": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        /**
         * @description Batch fetch tags for multiple vision frame IDs.
         *     POST /tags/vision/batch  { "frame_ids": [1, 2, 3] }
         */
        post: operations["routes_content_get_tags_batch"];
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/tags/{content_type}/{id}": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        post: operations["routes_content_add_tags"];
        delete: operations["routes_content_remove_tags"];
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/frames/{frame_id}": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get: operations["routes_frames_get_frame_data"];
        put?: never;
        post?: never;
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/frames/{frame_id}/text": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        /**
         * @description Get OCR text positions with bounding boxes for a specific frame.
         *     Falls back to accessibility tree node bounds when no OCR data exists.
         *     Both OCR and accessibility bounds are normalized to 0-1 relative to the
         *     monitor (full-screen capture), so they align correctly with the screenshot.
         */
        get: operations["routes_frames_get_frame_text_data"];
        put?: never;
        /**
         * @description Run on-demand OCR on a frame that has no stored bounding boxes.
         *     Loads the snapshot JPEG, runs Apple Vision OCR, stores the result,
         *     and returns the text positions. Subsequent GET requests will hit the
         *     cached DB row. If OCR data already exists, returns it without re-running.
         */
        post: operations["routes_frames_run_frame_ocr"];
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/frames/{frame_id}/ocr": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        /**
         * @description Get OCR text positions with bounding boxes for a specific frame.
         *     Falls back to accessibility tree node bounds when no OCR data exists.
         *     Both OCR and accessibility bounds are normalized to 0-1 relative to the
         *     monitor (full-screen capture), so they align correctly with the screenshot.
         */
        get: operations["routes_frames_get_frame_text_data_ocr"];
        put?: never;
        /**
         * @description Run on-demand OCR on a frame that has no stored bounding boxes.
         *     Loads the snapshot JPEG, runs Apple Vision OCR, stores the result,
         *     and returns the text positions. Subsequent GET requests will hit the
         *     cached DB row. If OCR data already exists, returns it without re-running.
         */
        post: operations["routes_frames_run_frame_ocr_ocr"];
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/frames/{frame_id}/context": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        /**
         * @description Get frame context: accessibility text, tree nodes, and extracted URLs.
         *     Falls back to OCR data for legacy frames without accessibility data.
         */
        get: operations["routes_frames_get_frame_context"];
        put?: never;
        post?: never;
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/frames/{frame_id}/metadata": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        /** @description Get frame metadata (timestamp) for deep link navigation. glimmerbox://frame/123 → resolve to timestamp. */
        get: operations["routes_frames_get_frame_metadata"];
        put?: never;
        post?: never;
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/frames/next-valid": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        /**
         * @description Find the next frame that has a valid video file on disk.
         *     This allows the frontend to skip directly to a valid frame instead of
         *     trying each frame one-by-one when frames fail to load.
         */
        get: operations["routes_frames_get_next_valid_frame"];
        put?: never;
        post?: never;
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/health": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get: operations["routes_health_health_check"];
        put?: never;
        post?: never;
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/raw_sql": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        post: operations["routes_content_execute_raw_sql"];
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/add": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        post: operations["routes_content_add_to_database"];
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/speakers/unnamed": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get: operations["routes_speakers_get_unnamed_speakers_handler"];
        put?: never;
        post?: never;
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/speakers/update": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        post: operations["routes_speakers_update_speaker_handler"];
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/speakers/search": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get: operations["routes_speakers_search_speakers_handler"];
        put?: never;
        post?: never;
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/speakers/delete": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        post: operations["routes_speakers_delete_speaker_handler"];
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/speakers/hallucination": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        post: operations["routes_speakers_mark_as_hallucination_handler"];
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/speakers/merge": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        post: operations["routes_speakers_merge_speakers_handler"];
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/speakers/similar": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get: operations["routes_speakers_get_similar_speakers_handler"];
        put?: never;
        post?: never;
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/speakers/reassign": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        post: operations["routes_speakers_reassign_speaker_handler"];
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/speakers/undo-reassign": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        post: operations["routes_speakers_undo_speaker_reassign_handler"];
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/meetings": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get: operations["routes_meetings_list_meetings_handler"];
        put?: never;
        post?: never;
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/meetings/merge": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        post: operations["routes_meetings_merge_meetings_handler"];
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/meetings/bulk-delete": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        post: operations["routes_meetings_bulk_delete_meetings_handler"];
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/meetings/start": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        post: operations["routes_meetings_start_meeting_handler"];
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/meetings/stop": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        post: operations["routes_meetings_stop_meeting_handler"];
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/meetings/{id}": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get: operations["routes_meetings_get_meeting_handler"];
        put: operations["routes_meetings_update_meeting_handler"];
        post?: never;
        delete: operations["routes_meetings_delete_meeting_handler"];
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/memories": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get: operations["routes_memories_list_memories_handler"];
        put?: never;
        post: operations["routes_memories_create_memory_handler"];
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/memories/{id}": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get: operations["routes_memories_get_memory_handler"];
        put: operations["routes_memories_update_memory_handler"];
        post?: never;
        delete: operations["routes_memories_delete_memory_handler"];
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/experimental/frames/merge": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        post: operations["routes_content_merge_frames_handler"];
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/experimental/validate/media": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get: operations["routes_content_validate_media_handler"];
        put?: never;
        post?: never;
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/audio/start": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        post: operations["routes_audio_start_audio"];
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/audio/stop": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        post: operations["routes_audio_stop_audio"];
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/search/keyword": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get: operations["routes_search_keyword_search_handler"];
        put?: never;
        post?: never;
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/audio/device/start": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        post: operations["routes_audio_start_audio_device"];
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/audio/device/stop": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        post: operations["routes_audio_stop_audio_device"];
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/elements": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        /** @description Search elements across all frames with optional FTS, time, and app filters. */
        get: operations["routes_elements_search_elements"];
        put?: never;
        post?: never;
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/frames/{frame_id}/elements": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        /** @description Get all elements for a specific frame (full element tree). */
        get: operations["routes_elements_get_frame_elements"];
        put?: never;
        post?: never;
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/activity-summary": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        /**
         * @description Lightweight compressed activity overview for a time range.
         *     Returns app usage, recent accessibility texts, and audio summary (~200-500 tokens).
         */
        get: operations["routes_activity_summary_get_activity_summary"];
        put?: never;
        post?: never;
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/sync/status": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get: operations["routes_sync_status_handler"];
        put?: never;
        post?: never;
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/archive/init": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        post: operations["routes_archive_init_handler"];
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/archive/configure": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        post: operations["routes_archive_configure_handler"];
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/archive/status": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get: operations["routes_archive_status_handler"];
        put?: never;
        post?: never;
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/archive/run": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        post: operations["routes_archive_run_handler"];
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/data/delete-range": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        /** @description Deletes everything recorded between start and end, with the media files of the rows deleted. */
        post: operations["routes_delete_range_handler"];
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/data/device-storage": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get: operations["routes_device_storage_handler"];
        put?: never;
        post?: never;
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/pipes": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get: operations["routes_list_pipes_handler"];
        put?: never;
        post?: never;
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/pipes/install": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        post: operations["routes_install_pipe_handler"];
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/pipes/{id}": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get: operations["routes_get_pipe_handler"];
        put?: never;
        post?: never;
        delete: operations["routes_delete_pipe_handler"];
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/pipes/{id}/enable": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        post: operations["routes_enable_pipe_handler"];
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/pipes/{id}/run": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        post: operations["routes_run_pipe_handler"];
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/pipes/{id}/logs": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get: operations["routes_pipe_logs_handler"];
        put?: never;
        post?: never;
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/pipes/{id}/config": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        post: operations["routes_update_pipe_config_handler"];
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/pipes/{id}/stop": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        post: operations["routes_stop_pipe_handler"];
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/pipes/{id}/executions": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get: operations["routes_pipe_executions_handler"];
        put?: never;
        post?: never;
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/pipes/{id}/history": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        post?: never;
        delete: operations["routes_clear_pipe_history_handler"];
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/pipes/store": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get: operations["routes_store_search_handler"];
        put?: never;
        post?: never;
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/pipes/store/publish": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        post: operations["routes_store_publish_handler"];
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/pipes/store/install": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        post: operations["routes_store_install_handler"];
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/pipes/store/{slug}": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get: operations["routes_store_get_handler"];
        put?: never;
        post?: never;
        delete: operations["routes_store_delete_handler"];
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/pipes/store/{slug}/review": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        post: operations["routes_store_review_handler"];
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/connections": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get: operations["routes_list_connections_handler"];
        put?: never;
        post?: never;
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/connections/whatsapp/pair": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        post: operations["routes_whatsapp_pair_handler"];
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/connections/whatsapp/status": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get: operations["routes_whatsapp_status_handler"];
        put?: never;
        post?: never;
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/connections/whatsapp/disconnect": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        post: operations["routes_whatsapp_disconnect_handler"];
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/connections/{id}": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get: operations["routes_get_connection_handler"];
        put: operations["routes_update_connection_handler"];
        post?: never;
        delete: operations["routes_delete_connection_handler"];
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/connections/{id}/test": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get?: never;
        put?: never;
        post: operations["routes_test_connection_handler"];
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
    "/power": {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        get: operations["routes_get_power_status_handler"];
        put?: never;
        post: operations["routes_set_power_mode_handler"];
        delete?: never;
        options?: never;
        head?: never;
        patch?: never;
        trace?: never;
    };
}
export type webhooks = Record<string, never>;
export interface components {
    schemas: {
        /** @description A node from the accessibility tree */
        AccessibilityNode: {
            role: string;
            text: string;
            depth: number;
            bounds?: components["schemas"]["AccessibilityNodeBounds"];
            properties?: Record<string, never> | null;
        };
        /** @description Bounding box for an accessibility node (0-1 normalized to monitor) */
        AccessibilityNodeBounds: {
            left: number;
            top: number;
            width: number;
            height: number;
        };
        /** @description success, or the error that stopped the action */
        ActionResponse: {
            success?: boolean;
            error?: string;
        };
        ActivitySummaryQuery: {
            /** Format: date-time */
            start_time: string;
            /** Format: date-time */
            end_time: string;
            app_name: string | null;
        };
        ActivitySummaryResponse: {
            apps: components["schemas"]["AppUsage"][];
            recent_texts: components["schemas"]["RecentText"][];
            audio_summary: components["schemas"]["AudioSummary"];
            total_frames: number;
            time_range: components["schemas"]["TimeRange"];
        };
        AddContentData: {
            content_type: string;
            data: components["schemas"]["ContentData"];
        };
        AddContentRequest: {
            device_name: string;
            content: components["schemas"]["AddContentData"];
        };
        AddContentResponse: {
            success: boolean;
            message: string | null;
        };
        AddTagsRequest: {
            tags: string[];
        };
        AddTagsResponse: {
            success: boolean;
        };
        /** @description The coding agent that runs pipes, when it cannot run them. */
        AgentStatus: {
            error: string | null;
            package: string;
            reason: string;
            state: string;
        };
        AppUsage: {
            name: string;
            frame_count: number;
            minutes: number;
            first_seen: string;
            last_seen: string;
        };
        ArchiveChangeResponse: {
            success?: boolean;
            machine_id?: string;
            enabled?: boolean;
            retention_days?: number;
            error?: string;
        };
        ArchiveConfigureRequest: {
            enabled?: boolean | null;
            retention_days?: number | null;
        };
        ArchiveInitRequest: {
            token: string;
            retention_days?: number | null;
            password?: string | null;
        };
        ArchiveStatusResponse: {
            enabled: boolean;
            retention_days: number;
            watermark: string | null;
            last_cleanup: string | null;
            last_error: string | null;
            storage_used: number;
            storage_limit: number;
            pending_count: number;
            is_uploading: boolean;
            chunks_uploaded: number;
            media_files_uploaded: number;
            media_files_pending: number;
        };
        AudioChunk: {
            id: number;
            file_path: string;
            /** Format: date-time */
            timestamp: string;
        };
        AudioChunksResponse: {
            audio_chunk_id: number;
            start_time: number | null;
            end_time: number | null;
            file_path: string;
            /** Format: date-time */
            timestamp: string;
        };
        AudioContent: {
            chunk_id: number;
            transcription: string;
            /** Format: date-time */
            timestamp: string;
            file_path: string;
            offset_index: number;
            tags: string[];
            device_name: string;
            device_type: components["schemas"]["DeviceType"];
            speaker: components["schemas"]["Speaker"];
            start_time: number | null;
            end_time: number | null;
        };
        AudioDevice: {
            name: string;
            device_type: components["schemas"]["DeviceType"];
        };
        AudioDeviceControlRequest: {
            device_name: string;
        };
        AudioDeviceControlResponse: {
            success: boolean;
            message: string;
        };
        AudioEntry: {
            transcription: string;
            device_name: string;
            is_input: boolean;
            audio_file_path: string;
            duration_secs: number;
            audio_chunk_id: number;
            speaker_id: number | null;
            speaker_name: string | null;
            start_time: number | null;
            end_time: number | null;
        };
        AudioPipelineHealthInfo: {
            uptime_secs: number;
            chunks_sent: number;
            chunks_channel_full: number;
            stream_timeouts: number;
            vad_passed: number;
            vad_rejected: number;
            vad_passthrough_rate: number;
            avg_speech_ratio: number;
            transcriptions_completed: number;
            transcriptions_empty: number;
            transcription_errors: number;
            db_inserted: number;
            total_words: number;
            words_per_minute: number;
            chunks_received?: number | null;
            process_errors?: number | null;
            audio_level_rms?: number | null;
            audio_devices?: string[] | null;
            transcription_mode?: string | null;
            transcription_paused?: boolean | null;
            segments_deferred?: number | null;
            segments_batch_processed?: number | null;
            batch_paused_reason?: string | null;
            meeting_detected?: boolean | null;
            meeting_app?: string | null;
            speech_models_missing?: string | null;
            transcription_engine_status?: string | null;
            chunks_dropped_disk_full?: number | null;
            realtime_stream_failures?: number | null;
            realtime_stream_status?: string | null;
            write_problem?: string | null;
        };
        AudioResult: {
            audio_chunk_id: number;
            transcription: string;
            /** Format: date-time */
            timestamp: string;
            file_path: string;
            offset_index: number;
            transcription_engine: string;
            tags: string[];
            device_name: string;
            device_type: components["schemas"]["DeviceType"];
            speaker: components["schemas"]["Speaker"];
            start_time: number | null;
            end_time: number | null;
        };
        AudioSummary: {
            segment_count: number;
            speakers: components["schemas"]["SpeakerSummary"][];
        };
        AudioTranscription: {
            transcription: string;
            transcription_engine: string;
        };
        BoundsResponse: {
            left: number;
            top: number;
            width: number;
            height: number;
        };
        BulkDeleteMeetingsRequest: {
            ids: number[];
        };
        /** @description Metadata about cloud search to include in responses. */
        CloudSearchMetadata: {
            cloudSearchAvailable: boolean;
            cloudHasRelevantData: boolean;
            cloudQueryHint: string | null;
            status: components["schemas"]["CloudStatus"];
        };
        /** @enum {string} */
        CloudStatus: "available" | "disabled" | "not_initialized" | "error";
        /** @description Install state of the coding agent that runs pipes and the chat. */
        CodingAgentHealthInfo: {
            state: string;
            package: string;
            error: string | null;
            reason: string;
        };
        /** @description A saved connection (for whatsapp, the running gateway's bearer token). The values of its secret fields (tokens, keys, webhook addresses) are given to programs on this machine that send no Origin header, and to a pipe run (a request with its own token) only when its pipe names the connection in its connections list; a request that carries an Origin header (a web page, the application's own pages included), one a browser marks Sec-Fetch-Site: cross-site, and a pipe run whose pipe does not name the connection get their names in secrets_set instead. */
        ConnectionDetail: {
            credentials: {
                [key: string]: unknown;
            };
            /** @description secret fields that are saved but not in credentials */
            secrets_set: string[];
        };
        ConnectionList: {
            data: components["schemas"]["IntegrationEntry"][];
        };
        ConnectionTestResponse: {
            message: string;
            success: boolean;
        };
        ContentData: {
            file_path: string;
            /** Format: date-time */
            timestamp: string | null;
            app_name: string | null;
            window_name: string | null;
            ocr_results: components["schemas"]["OCRResult"][] | null;
            tags: string[] | null;
        }[] | {
            transcription: string;
            transcription_engine: string;
        };
        ContentItem: {
            /** @enum {string} */
            type: "OCR";
            content: {
                frame_id: number;
                text: string;
                /** Format: date-time */
                timestamp: string;
                file_path: string;
                offset_index: number;
                app_name: string;
                window_name: string;
                tags: string[];
                frame: string | null;
                frame_name: string | null;
                browser_url: string | null;
                focused: boolean | null;
                device_name: string;
            };
        } | {
            /** @enum {string} */
            type: "Audio";
            content: {
                chunk_id: number;
                transcription: string;
                /** Format: date-time */
                timestamp: string;
                file_path: string;
                offset_index: number;
                tags: string[];
                device_name: string;
                device_type: components["schemas"]["DeviceType"];
                speaker: components["schemas"]["Speaker"];
                start_time: number | null;
                end_time: number | null;
            };
        } | {
            /** @enum {string} */
            type: "UI";
            content: {
                id: number;
                text: string;
                /** Format: date-time */
                timestamp: string;
                app_name: string;
                window_name: string;
                /** Format: date-time */
                initial_traversal_at: string | null;
                file_path: string;
                offset_index: number;
                frame_name: string | null;
                browser_url: string | null;
            };
        } | {
            /** @enum {string} */
            type: "Input";
            /** @description User input event content (clicks, keystrokes, clipboard, etc.) */
            content: {
                id: number;
                /** Format: date-time */
                timestamp: string;
                event_type: string;
                app_name: string | null;
                window_title: string | null;
                browser_url: string | null;
                text_content: string | null;
                x: number | null;
                y: number | null;
                key_code: number | null;
                modifiers: number | null;
                element_role: string | null;
                element_name: string | null;
            };
        } | {
            /** @enum {string} */
            type: "Memory";
            content: {
                id: number;
                content: string;
                source: string;
                source_context: Record<string, never> | null;
                tags: string[];
                importance: number;
                created_at: string;
                updated_at: string;
            };
        };
        /** @enum {string} */
        ContentSource: "Screen" | "Audio";
        /** @enum {string} */
        ContentType: "all" | "ocr" | "audio" | "input" | "accessibility" | "memory";
        CreateMemoryRequest: {
            content: string;
            source: string;
            source_context: Record<string, never> | null;
            tags: string[];
            importance: number;
            frame_id: number | null;
        };
        CredentialsRequest: {
            credentials: {
                [key: string]: unknown;
            };
        };
        CustomOcrConfig: {
            api_url: string;
            api_key: string;
            timeout_ms: number;
        };
        DeleteDataResponse: {
            frames_deleted: number;
            ocr_deleted: number;
            audio_transcriptions_deleted: number;
            audio_chunks_deleted: number;
            video_chunks_deleted: number;
            accessibility_deleted: number;
            ui_events_deleted: number;
            video_files_deleted: number;
            audio_files_deleted: number;
        };
        DeleteSpeakerRequest: {
            id: number;
        };
        DeleteTimeRangeRequest: {
            /** Format: date-time */
            start: string;
            /** Format: date-time */
            end: string;
        };
        DeviceControl: {
            is_running: boolean;
            is_paused: boolean;
        };
        DeviceStorageEntry: {
            machine_id: string;
            frames: number;
            audio_chunks: number;
        };
        /** @enum {string} */
        DeviceType: "Input" | "Output";
        /** @description Free space of the disk that holds the data folder; below the threshold recording pauses. */
        DiskSpaceHealthInfo: {
            status: string;
            free_bytes: number | null;
            threshold_bytes: number;
        };
        /** @description The window system recorded (X11, or a Wayland session through the screen-cast portal), the screen-sharing permission and whether keyboard and mouse input can be recorded there. */
        DisplayHealthInfo: {
            layer: string;
            screen_access: string;
            screen_access_message: string | null;
            input_capture: string;
            input_capture_reason: string | null;
        };
        /** @description A single screen content element (OCR word/block or accessibility node) */
        Element: {
            id: number;
            frame_id: number;
            source: components["schemas"]["ElementSource"];
            role: string;
            text: string | null;
            parent_id: number | null;
            depth: number;
            bounds: components["schemas"]["ElementBounds"];
            confidence: number | null;
            sort_order: number;
        };
        /** @description Normalized bounding box (0-1 relative to window/page) */
        ElementBounds: {
            left: number;
            top: number;
            width: number;
            height: number;
        };
        ElementResponse: {
            id: number;
            frame_id: number;
            source: string;
            role: string;
            text: string | null;
            parent_id: number | null;
            depth: number;
            bounds: components["schemas"]["BoundsResponse"];
            confidence: number | null;
            sort_order: number;
        };
        /** @enum {string} */
        ElementSource: "ocr" | "accessibility";
        ElementsListResponse: {
            data: components["schemas"]["ElementResponse"][];
            pagination: components["schemas"]["PaginationResponse"];
        };
        ElementsQuery: {
            q: string | null;
            frame_id: number | null;
            source: string | null;
            role: string | null;
            /** Format: date-time */
            start_time: string | null;
            /** Format: date-time */
            end_time: string | null;
            app_name: string | null;
            limit: number;
            offset: number;
        };
        EnableRequest: {
            enabled: boolean;
        };
        EventsQuery: {
            images: boolean | null;
        };
        FrameContent: {
            file_path: string;
            /** Format: date-time */
            timestamp: string | null;
            app_name: string | null;
            window_name: string | null;
            ocr_results: components["schemas"]["OCRResult"][] | null;
            tags: string[] | null;
        };
        /** @description Response type for frame context endpoint (accessibility-first, OCR fallback) */
        FrameContextResponse: {
            frame_id: number;
            text: string | null;
            nodes: components["schemas"]["AccessibilityNode"][];
            urls: string[];
            text_source: string;
        };
        FrameData: {
            frame_id: number;
            /** Format: date-time */
            timestamp: string;
            offset_index: number;
            fps: number;
            machine_id: string | null;
            ocr_entries: components["schemas"]["OCREntry"][];
            audio_entries: components["schemas"]["AudioEntry"][];
        };
        FrameElementsQuery: {
            source: string | null;
        };
        /** @description Response type for frame metadata (used by deep link navigation) */
        FrameMetadataResponse: {
            frame_id: number;
            /** Format: date-time */
            timestamp: string;
        };
        /** @description Optional query parameter for filtering text positions by search term. */
        FrameTextQuery: {
            query: string | null;
        };
        /** @description Response type for frame OCR data endpoint */
        FrameTextResponse: {
            frame_id: number;
            text_positions: components["schemas"]["TextPosition"][];
        };
        /** @description Query parameters for frame retrieval */
        GetFrameQuery: {
            redact_pii: boolean;
        };
        GetSimilarSpeakersRequest: {
            speaker_id: number;
            limit: number;
        };
        GetTagsBatchRequest: {
            frame_ids: number[];
        };
        GetTagsBatchResponse: {
            tags: {
                [key: string]: string[];
            };
        };
        GetUnnamedSpeakersRequest: {
            limit: number;
            offset: number;
            speaker_ids: number[] | null;
        };
        HealthCheckResponse: {
            status: string;
            status_code: number;
            /** Format: date-time */
            last_frame_timestamp: string | null;
            /** Format: date-time */
            last_audio_timestamp: string | null;
            frame_status: string;
            audio_status: string;
            message: string;
            verbose_instructions: string | null;
            device_status_details: string | null;
            monitors?: string[] | null;
            pipeline?: components["schemas"]["PipelineHealthInfo"];
            audio_pipeline?: components["schemas"]["AudioPipelineHealthInfo"];
            accessibility?: components["schemas"]["TreeWalkerSnapshot"];
            pool_stats?: components["schemas"]["PoolHealthInfo"];
            coding_agent?: components["schemas"]["CodingAgentHealthInfo"];
            disk?: components["schemas"]["DiskSpaceHealthInfo"];
            display?: components["schemas"]["DisplayHealthInfo"];
            vision_db_write_stalled: boolean;
            audio_db_write_stalled: boolean;
            database_status: string;
        };
        /** @description User input event content (clicks, keystrokes, clipboard, etc.) */
        InputContent: {
            id: number;
            /** Format: date-time */
            timestamp: string;
            event_type: string;
            app_name: string | null;
            window_title: string | null;
            browser_url: string | null;
            text_content: string | null;
            x: number | null;
            y: number | null;
            key_code: number | null;
            modifiers: number | null;
            element_role: string | null;
            element_name: string | null;
        };
        InstallRequest: {
            source: string;
        };
        IntegrationEntry: {
            id: string;
            name: string;
            icon: string;
            category: string;
            description: string;
            fields: components["schemas"]["IntegrationField"][];
            connected: boolean;
            /** @description WhatsApp only: a paired session is kept */
            has_session?: boolean;
        };
        IntegrationField: {
            key: string;
            label: string;
            secret: boolean;
            placeholder: string;
            help_url: string;
        };
        KeywordSearchRequest: {
            query: string;
            limit: number;
            offset: number;
            /** Format: date-time */
            start_time: string | null;
            /** Format: date-time */
            end_time: string | null;
            fuzzy_match: boolean;
            order: components["schemas"]["Order"];
            app_names: string[] | null;
            group: boolean;
        };
        ListDeviceResponse: {
            name: string;
            is_default: boolean;
        };
        ListMeetingsRequest: {
            start_time: string | null;
            end_time: string | null;
            limit: number;
            offset: number;
        };
        ListMemoriesQuery: {
            q: string | null;
            source: string | null;
            tags: string | null;
            min_importance: number | null;
            start_time: string | null;
            end_time: string | null;
            limit: number;
            offset: number;
        };
        MarkAsHallucinationRequest: {
            speaker_id: number;
        };
        MeetingRecord: {
            id: number;
            meeting_start: string;
            meeting_end: string | null;
            meeting_app: string;
            title: string | null;
            attendees: string | null;
            detection_source: string;
            created_at: string;
        };
        MemoryContent: {
            id: number;
            content: string;
            source: string;
            source_context: Record<string, never> | null;
            tags: string[];
            importance: number;
            created_at: string;
            updated_at: string;
        };
        MemoryListResponse: {
            data: components["schemas"]["MemoryResponse"][];
            pagination: components["schemas"]["PaginationInfo"];
        };
        /** @description A persistent memory: fact, preference, decision, or insight. */
        MemoryRecord: {
            id: number;
            content: string;
            source: string;
            source_context: string | null;
            tags: string | null;
            importance: number;
            frame_id: number | null;
            created_at: string;
            updated_at: string;
        };
        MemoryResponse: {
            id: number;
            content: string;
            source: string;
            source_context: Record<string, never> | null;
            tags: string[];
            importance: number;
            frame_id: number | null;
            created_at: string;
            updated_at: string;
        };
        MergeMeetingsRequest: {
            ids: number[];
        };
        MergeSpeakersRequest: {
            speaker_to_keep_id: number;
            speaker_to_merge_id: number;
        };
        MergeVideosRequest: {
            video_paths: string[];
        };
        MergeVideosResponse: {
            video_path: string;
        };
        MonitorInfo: {
            id: number;
            stable_id: string;
            name: string;
            width: number;
            height: number;
            is_default: boolean;
        };
        NextValidFrameQuery: {
            frame_id: number;
            direction: string;
            limit: number;
        };
        /** @description Response for next valid frame endpoint */
        NextValidFrameResponse: {
            frame_id: number;
            /** Format: date-time */
            timestamp: string;
            skipped_count: number;
        };
        OCRContent: {
            frame_id: number;
            text: string;
            /** Format: date-time */
            timestamp: string;
            file_path: string;
            offset_index: number;
            app_name: string;
            window_name: string;
            tags: string[];
            frame: string | null;
            frame_name: string | null;
            browser_url: string | null;
            focused: boolean | null;
            device_name: string;
        };
        OCREntry: {
            text: string;
            app_name: string;
            window_name: string;
            device_name: string;
            video_file_path: string;
            browser_url: string | null;
        };
        OCRResult: {
            frame_id: number;
            frame_name: string;
            ocr_text: string;
            text_json: string;
            /** Format: date-time */
            timestamp: string;
            file_path: string;
            offset_index: number;
            app_name: string;
            ocr_engine: string;
            window_name: string;
            tags: string[];
            browser_url: string | null;
            focused: boolean | null;
            device_name: string;
        };
        OcrEngine: {
            Custom: {
                api_url: string;
                api_key: string;
                timeout_ms: number;
            };
        } | ("Unstructured" | "Tesseract" | "WindowsNative" | "AppleNative");
        /** @enum {string} */
        Order: "ascending" | "descending";
        PaginationInfo: {
            limit: number;
            offset: number;
            total: number;
        };
        PaginationQuery: {
            limit: number;
            offset: number;
        };
        PaginationResponse: {
            limit: number;
            offset: number;
            total: number;
        };
        /** @description A pipe's front matter as the engine read it: its settings, then every other key of the front matter with its value (template pipes carry template, title, description, icon and featured there). */
        PipeConfig: {
            name?: string;
            schedule: string;
            enabled: boolean;
            agent?: string;
            model?: string;
            provider?: string;
            preset?: string[];
            allow_apps?: string[];
            deny_apps?: string[];
            allow_windows?: string[];
            deny_windows?: string[];
            allow_content_types?: string[];
            deny_content_types?: string[];
            time_range?: string;
            days?: string;
            allow_raw_sql?: boolean;
            allow_frames?: boolean;
            connections?: string[];
            /** @description true for a template pipe (any value from the front matter) */
            template?: unknown;
            title?: unknown;
            description?: unknown;
            icon?: unknown;
            featured?: unknown;
        } & {
            [key: string]: unknown;
        };
        PipeExecution: {
            duration_ms: number | null;
            error_message: string | null;
            error_type: string | null;
            exit_code: number | null;
            finished_at: string | null;
            id: number;
            model: string | null;
            pid: number | null;
            pipe_name: string;
            provider: string | null;
            started_at: string | null;
            status: string;
            stderr: string;
            stdout: string;
            trigger_type: string;
        };
        PipeExecutionList: {
            data?: components["schemas"]["PipeExecution"][];
            error?: string;
        };
        PipeInstallResponse: {
            name?: string;
            slug?: string;
            success?: boolean;
            error?: string;
        };
        PipeListResponse: {
            data: components["schemas"]["PipeStatus"][];
            agent?: components["schemas"]["AgentStatus"];
        };
        PipeRunLog: {
            pipe_name: string;
            started_at: string;
            finished_at: string;
            success: boolean;
            stdout: string;
            stderr: string;
        };
        PipeRunLogList: {
            data: components["schemas"]["PipeRunLog"][];
        };
        PipeStatus: {
            config: components["schemas"]["PipeConfig"];
            consecutive_failures: number;
            current_execution_id: number | null;
            is_running: boolean;
            last_error: string | null;
            last_run: string | null;
            last_success: boolean | null;
            /** @description why the pipe's pipe.md cannot be read; such a pipe is listed switched off and never runs */
            load_error: string | null;
            prompt_body: string;
            raw_content: string;
            /** @description with include_executions=true: the pipe's last five runs, newest first */
            recent_executions?: components["schemas"]["PipeExecution"][];
        };
        PipelineHealthInfo: {
            uptime_secs: number;
            frames_captured: number;
            frames_db_written: number;
            frames_dropped: number;
            frame_drop_rate: number;
            capture_fps_actual: number;
            avg_ocr_latency_ms: number;
            avg_db_latency_ms: number;
            ocr_queue_depth: number;
            video_queue_depth: number;
            time_to_first_frame_ms: number | null;
            pipeline_stall_count: number;
            ocr_cache_hit_rate: number;
            write_problem?: string | null;
        };
        PoolHealthInfo: {
            read_pool_size: number;
            read_pool_idle: number;
            write_pool_size: number;
            write_pool_idle: number;
        };
        PowerStatusResponse: {
            state: {
                battery_pct: number | null;
                on_ac: boolean;
                thermal_state: string;
                os_low_power: boolean;
            };
            /** @enum {string} */
            active_profile: "performance" | "balanced" | "saver";
            /** @enum {string} */
            user_pref: "auto" | "performance" | "battery_saver";
        };
        RawSqlQuery: {
            query: string;
        };
        ReassignSpeakerRequest: {
            audio_chunk_id: number;
            new_speaker_name: string;
            propagate_similar: boolean | null;
        };
        ReassignSpeakerResponse: {
            new_speaker_id: number;
            new_speaker_name: string;
            transcriptions_updated: number;
            embeddings_moved: number;
            similar_embeddings_moved: number;
            old_assignments: components["schemas"]["SpeakerOldAssignment"][];
        };
        RecentText: {
            text: string;
            app_name: string;
            timestamp: string;
        };
        /** @description the pipe registry's answer as it came, or why it could not be reached */
        RegistryAnswer: {
            error?: string;
        } & {
            [key: string]: unknown;
        };
        RemoveTagsRequest: {
            tags: string[];
        };
        RemoveTagsResponse: {
            success: boolean;
        };
        SearchMatch: {
            frame_id: number;
            /** Format: date-time */
            timestamp: string;
            text_positions: components["schemas"]["TextPosition"][];
            app_name: string;
            window_name: string;
            confidence: number;
            text: string;
            url: string;
        };
        SearchMatchGroup: {
            representative: components["schemas"]["SearchMatch"];
            group_size: number;
            start_time: string;
            end_time: string;
            frame_ids: number[];
        };
        SearchQuery: {
            q: string | null;
            limit: number;
            offset: number;
            content_type: components["schemas"]["ContentType"];
            /** Format: date-time */
            start_time: string | null;
            /** Format: date-time */
            end_time: string | null;
            app_name: string | null;
            window_name: string | null;
            frame_name: string | null;
            include_frames: boolean;
            min_length: number | null;
            max_length: number | null;
            speaker_ids: number[] | null;
            focused: boolean | null;
            browser_url: string | null;
            speaker_name: string | null;
            include_cloud: boolean;
            max_content_length: number | null;
            device_name: string | null;
            machine_id: string | null;
        };
        SearchResponse: {
            data: components["schemas"]["ContentItem"][];
            pagination: components["schemas"]["PaginationInfo"];
            cloud?: components["schemas"]["CloudSearchMetadata"];
        };
        SearchResult: {
            OCR: {
                frame_id: number;
                frame_name: string;
                ocr_text: string;
                text_json: string;
                /** Format: date-time */
                timestamp: string;
                file_path: string;
                offset_index: number;
                app_name: string;
                ocr_engine: string;
                window_name: string;
                tags: string[];
                browser_url: string | null;
                focused: boolean | null;
                device_name: string;
            };
        } | {
            Audio: {
                audio_chunk_id: number;
                transcription: string;
                /** Format: date-time */
                timestamp: string;
                file_path: string;
                offset_index: number;
                transcription_engine: string;
                tags: string[];
                device_name: string;
                device_type: components["schemas"]["DeviceType"];
                speaker: components["schemas"]["Speaker"];
                start_time: number | null;
                end_time: number | null;
            };
        } | {
            UI: {
                id: number;
                text: string;
                /** Format: date-time */
                timestamp: string;
                app_name: string;
                window_name: string;
                /** Format: date-time */
                initial_traversal_at: string | null;
                file_path: string;
                offset_index: number;
                frame_name: string | null;
                browser_url: string | null;
            };
        } | {
            /** @description A UI input event stored in the database */
            Input: {
                id: number;
                /** Format: date-time */
                timestamp: string;
                session_id: string | null;
                relative_ms: number;
                event_type: components["schemas"]["UiEventType"];
                x: number | null;
                y: number | null;
                delta_x: number | null;
                delta_y: number | null;
                button: number | null;
                click_count: number | null;
                key_code: number | null;
                modifiers: number | null;
                text_content: string | null;
                text_length: number | null;
                app_name: string | null;
                app_pid: number | null;
                window_title: string | null;
                browser_url: string | null;
                element: components["schemas"]["UiElementContext"];
                frame_id: number | null;
            };
        } | {
            /** @description A persistent memory: fact, preference, decision, or insight. */
            Memory: {
                id: number;
                content: string;
                source: string;
                source_context: string | null;
                tags: string | null;
                importance: number;
                frame_id: number | null;
                created_at: string;
                updated_at: string;
            };
        };
        SearchSpeakersRequest: {
            name: string | null;
        };
        Speaker: {
            id: number;
            name: string;
            metadata: string;
        };
        SpeakerOldAssignment: {
            transcription_id: number;
            old_speaker_id: number | null;
        };
        SpeakerSummary: {
            name: string;
            segment_count: number;
        };
        StartMeetingRequest: {
            app: string;
            title: string | null;
            attendees: string | null;
        };
        StoreInstallRequest: {
            slug: string;
        };
        StorePublishRequest: {
            source_md: string;
            title: string;
            description: string;
            icon?: string | null;
            category?: string | null;
            readme_md?: string | null;
        };
        StoreReviewRequest: {
            rating: number;
            comment?: string | null;
        };
        SyncStatusResponse: {
            enabled: boolean;
            is_syncing: boolean;
            last_sync: string | null;
            last_error: string | null;
            machine_id: string | null;
            last_download_at: string | null;
        };
        /** @enum {string} */
        TagContentType: "vision" | "audio";
        TextBounds: {
            left: number;
            top: number;
            width: number;
            height: number;
        };
        TextPosition: {
            text: string;
            confidence: number;
            bounds: components["schemas"]["TextBounds"];
        };
        TimeRange: {
            start: string;
            end: string;
        };
        TimeSeriesChunk: {
            frames: components["schemas"]["FrameData"][];
            /** Format: date-time */
            start_time: string;
            /** Format: date-time */
            end_time: string;
        };
        /** @description Point-in-time snapshot of tree walker health metrics (no private data). */
        TreeWalkerSnapshot: {
            walks_total: number;
            walks_stored: number;
            walks_deduped: number;
            walks_empty: number;
            walks_error: number;
            walks_truncated: number;
            walks_truncated_timeout: number;
            walks_truncated_max_nodes: number;
            truncation_rate: number;
            avg_walk_duration_ms: number;
            max_walk_duration_ms: number;
            avg_nodes_per_walk: number;
            max_depth_reached: number;
            total_text_chars: number;
        };
        UiContent: {
            id: number;
            text: string;
            /** Format: date-time */
            timestamp: string;
            app_name: string;
            window_name: string;
            /** Format: date-time */
            initial_traversal_at: string | null;
            file_path: string;
            offset_index: number;
            frame_name: string | null;
            browser_url: string | null;
        };
        /** @description Element context from accessibility APIs */
        UiElementContext: {
            role: string | null;
            name: string | null;
            value: string | null;
            description: string | null;
            automation_id: string | null;
            bounds: string | null;
        };
        /** @description A UI input event stored in the database */
        UiEventRecord: {
            id: number;
            /** Format: date-time */
            timestamp: string;
            session_id: string | null;
            relative_ms: number;
            event_type: components["schemas"]["UiEventType"];
            x: number | null;
            y: number | null;
            delta_x: number | null;
            delta_y: number | null;
            button: number | null;
            click_count: number | null;
            key_code: number | null;
            modifiers: number | null;
            text_content: string | null;
            text_length: number | null;
            app_name: string | null;
            app_pid: number | null;
            window_title: string | null;
            browser_url: string | null;
            element: components["schemas"]["UiElementContext"];
            frame_id: number | null;
        };
        /** @enum {string} */
        UiEventType: "click" | "move" | "scroll" | "key" | "text" | "app_switch" | "window_focus" | "clipboard";
        UndoSpeakerReassignRequest: {
            old_assignments: components["schemas"]["SpeakerOldAssignment"][];
        };
        UndoSpeakerReassignResponse: {
            restored: number;
        };
        UpdateMeetingRequest: {
            meeting_start: string | null;
            meeting_end: string | null;
            title: string | null;
            attendees: string | null;
            meeting_app: string | null;
        };
        UpdateMemoryRequest: {
            content: string | null;
            tags: string[] | null;
            importance: number | null;
            source_context: Record<string, never> | null;
        };
        UpdateSpeakerRequest: {
            id: number;
            name: string | null;
            metadata: string | null;
        };
        ValidateMediaParams: {
            file_path: string;
        };
        VideoMetadata: {
            /** Format: date-time */
            creation_time: string;
            fps: number;
            duration: number;
            device_name: string | null;
            name: string | null;
        };
        WhatsAppStatusResponse: {
            status: ("disconnected" | "waiting_for_qr") | {
                qr_ready: {
                    qr: string;
                };
            } | {
                connected: {
                    name: string;
                    phone: string;
                };
            } | {
                error: {
                    message: string;
                };
            };
        };
    };
    responses: never;
    parameters: never;
    requestBodies: never;
    headers: never;
    pathItems: never;
}
export type $defs = Record<string, never>;
export interface operations {
    routes_search_search: {
        parameters: {
            query?: {
                q?: string | null;
                limit?: number;
                offset?: number;
                content_type?: components["schemas"]["ContentType"];
                start_time?: string | null;
                end_time?: string | null;
                app_name?: string | null;
                window_name?: string | null;
                frame_name?: string | null;
                include_frames?: boolean;
                min_length?: number | null;
                max_length?: number | null;
                speaker_ids?: number[] | null;
                focused?: boolean | null;
                browser_url?: string | null;
                speaker_name?: string | null;
                include_cloud?: boolean;
                max_content_length?: number | null;
                device_name?: string | null;
                machine_id?: string | null;
            };
            header?: never;
            path?: never;
            cookie?: never;
        };
        requestBody?: never;
        responses: {
            /** @description OK */
            200: {
                headers: {
                    [name: string]: unknown;
                };
                content: {
                    "application/json": components["schemas"]["SearchResponse"];
                };
            };
        };
    };
    routes_audio_api_list_audio_devices: {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        requestBody?: never;
        responses: {
            /** @description OK */
            200: {
                headers: {
                    [name: string]: unknown;
                };
                content: {
                    "application/json": components["schemas"]["ListDeviceResponse"][];
                };
            };
        };
    };
    routes_health_api_list_monitors: {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        requestBody?: never;
        responses: {
            /** @description OK */
            200: {
                headers: {
                    [name: string]: unknown;
                };
                content: {
                    "application/json": components["schemas"]["MonitorInfo"][];
                };
            };
        };
    };
    routes_content_get_tags_batch: {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        requestBody: {
            content: {
                "application/json": components["schemas"]["GetTagsBatchRequest"];
            };
        };
        responses: {
            /** @description OK */
            200: {
                headers: {
                    [name: string]: unknown;
                };
                content: {
                    "application/json": components["schemas"]["GetTagsBatchResponse"];
                };
            };
        };
    };
    routes_content_add_tags: {
        parameters: {
            query?: never;
            header?: never;
            path: {
                content_type: string;
                id: number;
            };
            cookie?: never;
        };
        requestBody: {
            content: {
                "application/json": components["schemas"]["AddTagsRequest"];
            };
        };
        responses: {
            /** @description OK */
            200: {
                headers: {
                    [name: string]: unknown;
                };
                content: {
                    "application/json": components["schemas"]["AddTagsResponse"];
                };
            };
        };
    };
    routes_content_remove_tags: {
        parameters: {
            query?: never;
            header?: never;
            path: {
                content_type: string;
                id: number;
            };
            cookie?: never;
        };
        requestBody: {
            content: {
                "application/json": components["schemas"]["RemoveTagsRequest"];
            };
        };
        responses: {
            /** @description OK */
            200: {
                headers: {
                    [name: string]: unknown;
                };
                content: {
                    "application/json": components["schemas"]["RemoveTagsResponse"];
                };
            };
        };
    };
    routes_frames_get_frame_data: {
        parameters: {
            query?: {
                redact_pii?: boolean;
            };
            header?: never;
            path: {
                frame_id: number;
            };
            cookie?: never;
        };
        requestBody?: never;
        responses: {
            /** @description OK */
            200: {
                headers: {
                    [name: string]: unknown;
                };
                content: {
                    "application/json": unknown;
                };
            };
        };
    };
    routes_frames_get_frame_text_data: {
        parameters: {
            query?: {
                query?: string | null;
            };
            header?: never;
            path: {
                frame_id: number;
            };
            cookie?: never;
        };
        requestBody?: never;
        responses: {
            /** @description OK */
            200: {
                headers: {
                    [name: string]: unknown;
                };
                content: {
                    "application/json": components["schemas"]["FrameTextResponse"];
                };
            };
        };
    };
    routes_frames_run_frame_ocr: {
        parameters: {
            query?: never;
            header?: never;
            path: {
                frame_id: number;
            };
            cookie?: never;
        };
        requestBody?: never;
        responses: {
            /** @description OK */
            200: {
                headers: {
                    [name: string]: unknown;
                };
                content: {
                    "application/json": components["schemas"]["FrameTextResponse"];
                };
            };
        };
    };
    routes_frames_get_frame_text_data_ocr: {
        parameters: {
            query?: {
                query?: string | null;
            };
            header?: never;
            path: {
                frame_id: number;
            };
            cookie?: never;
        };
        requestBody?: never;
        responses: {
            /** @description OK */
            200: {
                headers: {
                    [name: string]: unknown;
                };
                content: {
                    "application/json": components["schemas"]["FrameTextResponse"];
                };
            };
        };
    };
    routes_frames_run_frame_ocr_ocr: {
        parameters: {
            query?: never;
            header?: never;
            path: {
                frame_id: number;
            };
            cookie?: never;
        };
        requestBody?: never;
        responses: {
            /** @description OK */
            200: {
                headers: {
                    [name: string]: unknown;
                };
                content: {
                    "application/json": components["schemas"]["FrameTextResponse"];
                };
            };
        };
    };
    routes_frames_get_frame_context: {
        parameters: {
            query?: never;
            header?: never;
            path: {
                frame_id: number;
            };
            cookie?: never;
        };
        requestBody?: never;
        responses: {
            /** @description OK */
            200: {
                headers: {
                    [name: string]: unknown;
                };
                content: {
                    "application/json": components["schemas"]["FrameContextResponse"];
                };
            };
        };
    };
    routes_frames_get_frame_metadata: {
        parameters: {
            query?: never;
            header?: never;
            path: {
                frame_id: number;
            };
            cookie?: never;
        };
        requestBody?: never;
        responses: {
            /** @description OK */
            200: {
                headers: {
                    [name: string]: unknown;
                };
                content: {
                    "application/json": components["schemas"]["FrameMetadataResponse"];
                };
            };
        };
    };
    routes_frames_get_next_valid_frame: {
        parameters: {
            query?: {
                frame_id?: number;
                direction?: string;
                limit?: number;
            };
            header?: never;
            path?: never;
            cookie?: never;
        };
        requestBody?: never;
        responses: {
            /** @description OK */
            200: {
                headers: {
                    [name: string]: unknown;
                };
                content: {
                    "application/json": components["schemas"]["NextValidFrameResponse"];
                };
            };
        };
    };
    routes_health_health_check: {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        requestBody?: never;
        responses: {
            /** @description OK */
            200: {
                headers: {
                    [name: string]: unknown;
                };
                content: {
                    "application/json": components["schemas"]["HealthCheckResponse"];
                };
            };
        };
    };
    routes_content_execute_raw_sql: {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        requestBody: {
            content: {
                "application/json": components["schemas"]["RawSqlQuery"];
            };
        };
        responses: {
            /** @description OK */
            200: {
                headers: {
                    [name: string]: unknown;
                };
                content: {
                    "application/json": {
                        [key: string]: unknown;
                    }[];
                };
            };
        };
    };
    routes_content_add_to_database: {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        requestBody: {
            content: {
                "application/json": components["schemas"]["AddContentRequest"];
            };
        };
        responses: {
            /** @description OK */
            200: {
                headers: {
                    [name: string]: unknown;
                };
                content: {
                    "application/json": components["schemas"]["AddContentResponse"];
                };
            };
        };
    };
    routes_speakers_get_unnamed_speakers_handler: {
        parameters: {
            query?: {
                limit?: number;
                offset?: number;
                speaker_ids?: number[] | null;
            };
            header?: never;
            path?: never;
            cookie?: never;
        };
        requestBody?: never;
        responses: {
            /** @description OK */
            200: {
                headers: {
                    [name: string]: unknown;
                };
                content: {
                    "application/json": components["schemas"]["Speaker"][];
                };
            };
        };
    };
    routes_speakers_update_speaker_handler: {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        requestBody: {
            content: {
                "application/json": components["schemas"]["UpdateSpeakerRequest"];
            };
        };
        responses: {
            /** @description OK */
            200: {
                headers: {
                    [name: string]: unknown;
                };
                content: {
                    "application/json": components["schemas"]["Speaker"];
                };
            };
        };
    };
    routes_speakers_search_speakers_handler: {
        parameters: {
            query?: {
                name?: string | null;
            };
            header?: never;
            path?: never;
            cookie?: never;
        };
        requestBody?: never;
        responses: {
            /** @description OK */
            200: {
                headers: {
                    [name: string]: unknown;
                };
                content: {
                    "application/json": components["schemas"]["Speaker"][];
                };
            };
        };
    };
    routes_speakers_delete_speaker_handler: {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        requestBody: {
            content: {
                "application/json": components["schemas"]["DeleteSpeakerRequest"];
            };
        };
        responses: {
            /** @description OK */
            200: {
                headers: {
                    [name: string]: unknown;
                };
                content: {
                    "application/json": Record<string, never>;
                };
            };
        };
    };
    routes_speakers_mark_as_hallucination_handler: {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        requestBody: {
            content: {
                "application/json": components["schemas"]["MarkAsHallucinationRequest"];
            };
        };
        responses: {
            /** @description OK */
            200: {
                headers: {
                    [name: string]: unknown;
                };
                content: {
                    "application/json": Record<string, never>;
                };
            };
        };
    };
    routes_speakers_merge_speakers_handler: {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        requestBody: {
            content: {
                "application/json": components["schemas"]["MergeSpeakersRequest"];
            };
        };
        responses: {
            /** @description OK */
            200: {
                headers: {
                    [name: string]: unknown;
                };
                content: {
                    "application/json": Record<string, never>;
                };
            };
        };
    };
    routes_speakers_get_similar_speakers_handler: {
        parameters: {
            query?: {
                speaker_id?: number;
                limit?: number;
            };
            header?: never;
            path?: never;
            cookie?: never;
        };
        requestBody?: never;
        responses: {
            /** @description OK */
            200: {
                headers: {
                    [name: string]: unknown;
                };
                content: {
                    "application/json": components["schemas"]["Speaker"][];
                };
            };
        };
    };
    routes_speakers_reassign_speaker_handler: {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        requestBody: {
            content: {
                "application/json": components["schemas"]["ReassignSpeakerRequest"];
            };
        };
        responses: {
            /** @description OK */
            200: {
                headers: {
                    [name: string]: unknown;
                };
                content: {
                    "application/json": components["schemas"]["ReassignSpeakerResponse"];
                };
            };
        };
    };
    routes_speakers_undo_speaker_reassign_handler: {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        requestBody: {
            content: {
                "application/json": components["schemas"]["UndoSpeakerReassignRequest"];
            };
        };
        responses: {
            /** @description OK */
            200: {
                headers: {
                    [name: string]: unknown;
                };
                content: {
                    "application/json": components["schemas"]["UndoSpeakerReassignResponse"];
                };
            };
        };
    };
    routes_meetings_list_meetings_handler: {
        parameters: {
            query?: {
                start_time?: string | null;
                end_time?: string | null;
                limit?: number;
                offset?: number;
            };
            header?: never;
            path?: never;
            cookie?: never;
        };
        requestBody?: never;
        responses: {
            /** @description OK */
            200: {
                headers: {
                    [name: string]: unknown;
                };
                content: {
                    "application/json": components["schemas"]["MeetingRecord"][];
                };
            };
        };
    };
    routes_meetings_merge_meetings_handler: {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        requestBody: {
            content: {
                "application/json": components["schemas"]["MergeMeetingsRequest"];
            };
        };
        responses: {
            /** @description OK */
            200: {
                headers: {
                    [name: string]: unknown;
                };
                content: {
                    "application/json": components["schemas"]["MeetingRecord"];
                };
            };
        };
    };
    routes_meetings_bulk_delete_meetings_handler: {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        requestBody: {
            content: {
                "application/json": components["schemas"]["BulkDeleteMeetingsRequest"];
            };
        };
        responses: {
            /** @description OK */
            200: {
                headers: {
                    [name: string]: unknown;
                };
                content: {
                    "application/json": Record<string, never>;
                };
            };
        };
    };
    routes_meetings_start_meeting_handler: {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        requestBody: {
            content: {
                "application/json": components["schemas"]["StartMeetingRequest"];
            };
        };
        responses: {
            /** @description OK */
            200: {
                headers: {
                    [name: string]: unknown;
                };
                content: {
                    "application/json": components["schemas"]["MeetingRecord"];
                };
            };
        };
    };
    routes_meetings_stop_meeting_handler: {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        requestBody?: never;
        responses: {
            /** @description OK */
            200: {
                headers: {
                    [name: string]: unknown;
                };
                content: {
                    "application/json": components["schemas"]["MeetingRecord"];
                };
            };
        };
    };
    routes_meetings_get_meeting_handler: {
        parameters: {
            query?: never;
            header?: never;
            path: {
                id: number;
            };
            cookie?: never;
        };
        requestBody?: never;
        responses: {
            /** @description OK */
            200: {
                headers: {
                    [name: string]: unknown;
                };
                content: {
                    "application/json": components["schemas"]["MeetingRecord"];
                };
            };
        };
    };
    routes_meetings_update_meeting_handler: {
        parameters: {
            query?: never;
            header?: never;
            path: {
                id: number;
            };
            cookie?: never;
        };
        requestBody: {
            content: {
                "application/json": components["schemas"]["UpdateMeetingRequest"];
            };
        };
        responses: {
            /** @description OK */
            200: {
                headers: {
                    [name: string]: unknown;
                };
                content: {
                    "application/json": components["schemas"]["MeetingRecord"];
                };
            };
        };
    };
    routes_meetings_delete_meeting_handler: {
        parameters: {
            query?: never;
            header?: never;
            path: {
                id: number;
            };
            cookie?: never;
        };
        requestBody?: never;
        responses: {
            /** @description OK */
            200: {
                headers: {
                    [name: string]: unknown;
                };
                content: {
                    "application/json": Record<string, never>;
                };
            };
        };
    };
    routes_memories_list_memories_handler: {
        parameters: {
            query?: {
                q?: string | null;
                source?: string | null;
                tags?: string | null;
                min_importance?: number | null;
                start_time?: string | null;
                end_time?: string | null;
                limit?: number;
                offset?: number;
            };
            header?: never;
            path?: never;
            cookie?: never;
        };
        requestBody?: never;
        responses: {
            /** @description OK */
            200: {
                headers: {
                    [name: string]: unknown;
                };
                content: {
                    "application/json": components["schemas"]["MemoryListResponse"];
                };
            };
        };
    };
    routes_memories_create_memory_handler: {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        requestBody: {
            content: {
                "application/json": components["schemas"]["CreateMemoryRequest"];
            };
        };
        responses: {
            /** @description OK */
            200: {
                headers: {
                    [name: string]: unknown;
                };
                content: {
                    "application/json": components["schemas"]["MemoryResponse"];
                };
            };
        };
    };
    routes_memories_get_memory_handler: {
        parameters: {
            query?: never;
            header?: never;
            path: {
                id: number;
            };
            cookie?: never;
        };
        requestBody?: never;
        responses: {
            /** @description OK */
            200: {
                headers: {
                    [name: string]: unknown;
                };
                content: {
                    "application/json": components["schemas"]["MemoryResponse"];
                };
            };
        };
    };
    routes_memories_update_memory_handler: {
        parameters: {
            query?: never;
            header?: never;
            path: {
                id: number;
            };
            cookie?: never;
        };
        requestBody: {
            content: {
                "application/json": components["schemas"]["UpdateMemoryRequest"];
            };
        };
        responses: {
            /** @description OK */
            200: {
                headers: {
                    [name: string]: unknown;
                };
                content: {
                    "application/json": components["schemas"]["MemoryResponse"];
                };
            };
        };
    };
    routes_memories_delete_memory_handler: {
        parameters: {
            query?: never;
            header?: never;
            path: {
                id: number;
            };
            cookie?: never;
        };
        requestBody?: never;
        responses: {
            /** @description OK */
            200: {
                headers: {
                    [name: string]: unknown;
                };
                content: {
                    "application/json": Record<string, never>;
                };
            };
        };
    };
    routes_content_merge_frames_handler: {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        requestBody: {
            content: {
                "application/json": components["schemas"]["MergeVideosRequest"];
            };
        };
        responses: {
            /** @description OK */
            200: {
                headers: {
                    [name: string]: unknown;
                };
                content: {
                    "application/json": components["schemas"]["MergeVideosResponse"];
                };
            };
        };
    };
    routes_content_validate_media_handler: {
        parameters: {
            query?: {
                file_path?: string;
            };
            header?: never;
            path?: never;
            cookie?: never;
        };
        requestBody?: never;
        responses: {
            /** @description OK */
            200: {
                headers: {
                    [name: string]: unknown;
                };
                content: {
                    "application/json": Record<string, never>;
                };
            };
        };
    };
    routes_audio_start_audio: {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        requestBody?: never;
        responses: {
            /** @description OK */
            200: {
                headers: {
                    [name: string]: unknown;
                };
                content: {
                    "application/json": unknown;
                };
            };
        };
    };
    routes_audio_stop_audio: {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        requestBody?: never;
        responses: {
            /** @description OK */
            200: {
                headers: {
                    [name: string]: unknown;
                };
                content: {
                    "application/json": unknown;
                };
            };
        };
    };
    routes_search_keyword_search_handler: {
        parameters: {
            query?: {
                query?: string;
                limit?: number;
                offset?: number;
                start_time?: string | null;
                end_time?: string | null;
                fuzzy_match?: boolean;
                order?: components["schemas"]["Order"];
                app_names?: string[] | null;
                group?: boolean;
            };
            header?: never;
            path?: never;
            cookie?: never;
        };
        requestBody?: never;
        responses: {
            /** @description OK */
            200: {
                headers: {
                    [name: string]: unknown;
                };
                content: {
                    "application/json": (components["schemas"]["SearchMatch"] | components["schemas"]["SearchMatchGroup"])[];
                };
            };
        };
    };
    routes_audio_start_audio_device: {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        requestBody: {
            content: {
                "application/json": components["schemas"]["AudioDeviceControlRequest"];
            };
        };
        responses: {
            /** @description OK */
            200: {
                headers: {
                    [name: string]: unknown;
                };
                content: {
                    "application/json": components["schemas"]["AudioDeviceControlResponse"];
                };
            };
        };
    };
    routes_audio_stop_audio_device: {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        requestBody: {
            content: {
                "application/json": components["schemas"]["AudioDeviceControlRequest"];
            };
        };
        responses: {
            /** @description OK */
            200: {
                headers: {
                    [name: string]: unknown;
                };
                content: {
                    "application/json": components["schemas"]["AudioDeviceControlResponse"];
                };
            };
        };
    };
    routes_elements_search_elements: {
        parameters: {
            query?: {
                q?: string | null;
                frame_id?: number | null;
                source?: string | null;
                role?: string | null;
                start_time?: string | null;
                end_time?: string | null;
                app_name?: string | null;
                limit?: number;
                offset?: number;
            };
            header?: never;
            path?: never;
            cookie?: never;
        };
        requestBody?: never;
        responses: {
            /** @description OK */
            200: {
                headers: {
                    [name: string]: unknown;
                };
                content: {
                    "application/json": components["schemas"]["ElementsListResponse"];
                };
            };
        };
    };
    routes_elements_get_frame_elements: {
        parameters: {
            query?: {
                source?: string | null;
            };
            header?: never;
            path: {
                frame_id: number;
            };
            cookie?: never;
        };
        requestBody?: never;
        responses: {
            /** @description OK */
            200: {
                headers: {
                    [name: string]: unknown;
                };
                content: {
                    "application/json": components["schemas"]["ElementsListResponse"];
                };
            };
        };
    };
    routes_activity_summary_get_activity_summary: {
        parameters: {
            query?: {
                start_time?: string;
                end_time?: string;
                app_name?: string | null;
            };
            header?: never;
            path?: never;
            cookie?: never;
        };
        requestBody?: never;
        responses: {
            /** @description OK */
            200: {
                headers: {
                    [name: string]: unknown;
                };
                content: {
                    "application/json": components["schemas"]["ActivitySummaryResponse"];
                };
            };
        };
    };
    routes_sync_status_handler: {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        requestBody?: never;
        responses: {
            /** @description OK */
            200: {
                headers: {
                    [name: string]: unknown;
                };
                content: {
                    "application/json": components["schemas"]["SyncStatusResponse"];
                };
            };
        };
    };
    routes_archive_init_handler: {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        requestBody: {
            content: {
                "application/json": components["schemas"]["ArchiveInitRequest"];
            };
        };
        responses: {
            /** @description OK */
            200: {
                headers: {
                    [name: string]: unknown;
                };
                content: {
                    "application/json": components["schemas"]["ArchiveChangeResponse"];
                };
            };
        };
    };
    routes_archive_configure_handler: {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        requestBody: {
            content: {
                "application/json": components["schemas"]["ArchiveConfigureRequest"];
            };
        };
        responses: {
            /** @description OK */
            200: {
                headers: {
                    [name: string]: unknown;
                };
                content: {
                    "application/json": components["schemas"]["ArchiveChangeResponse"];
                };
            };
        };
    };
    routes_archive_status_handler: {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        requestBody?: never;
        responses: {
            /** @description OK */
            200: {
                headers: {
                    [name: string]: unknown;
                };
                content: {
                    "application/json": components["schemas"]["ArchiveStatusResponse"];
                };
            };
        };
    };
    routes_archive_run_handler: {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        requestBody?: never;
        responses: {
            /** @description OK */
            200: {
                headers: {
                    [name: string]: unknown;
                };
                content: {
                    "application/json": components["schemas"]["ArchiveChangeResponse"];
                };
            };
        };
    };
    routes_delete_range_handler: {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        requestBody: {
            content: {
                "application/json": components["schemas"]["DeleteTimeRangeRequest"];
            };
        };
        responses: {
            /** @description OK */
            200: {
                headers: {
                    [name: string]: unknown;
                };
                content: {
                    "application/json": components["schemas"]["DeleteDataResponse"];
                };
            };
        };
    };
    routes_device_storage_handler: {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        requestBody?: never;
        responses: {
            /** @description OK */
            200: {
                headers: {
                    [name: string]: unknown;
                };
                content: {
                    "application/json": components["schemas"]["DeviceStorageEntry"][];
                };
            };
        };
    };
    routes_list_pipes_handler: {
        parameters: {
            query?: {
                include_executions?: boolean;
            };
            header?: never;
            path?: never;
            cookie?: never;
        };
        requestBody?: never;
        responses: {
            /** @description OK */
            200: {
                headers: {
                    [name: string]: unknown;
                };
                content: {
                    "application/json": components["schemas"]["PipeListResponse"];
                };
            };
        };
    };
    routes_install_pipe_handler: {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        requestBody: {
            content: {
                "application/json": components["schemas"]["InstallRequest"];
            };
        };
        responses: {
            /** @description OK */
            200: {
                headers: {
                    [name: string]: unknown;
                };
                content: {
                    "application/json": components["schemas"]["PipeInstallResponse"];
                };
            };
        };
    };
    routes_get_pipe_handler: {
        parameters: {
            query?: never;
            header?: never;
            path: {
                id: string;
            };
            cookie?: never;
        };
        requestBody?: never;
        responses: {
            /** @description OK */
            200: {
                headers: {
                    [name: string]: unknown;
                };
                content: {
                    "application/json": {
                        data?: components["schemas"]["PipeStatus"];
                        error?: string;
                    };
                };
            };
        };
    };
    routes_delete_pipe_handler: {
        parameters: {
            query?: never;
            header?: never;
            path: {
                id: string;
            };
            cookie?: never;
        };
        requestBody?: never;
        responses: {
            /** @description OK */
            200: {
                headers: {
                    [name: string]: unknown;
                };
                content: {
                    "application/json": components["schemas"]["ActionResponse"];
                };
            };
        };
    };
    routes_enable_pipe_handler: {
        parameters: {
            query?: never;
            header?: never;
            path: {
                id: string;
            };
            cookie?: never;
        };
        requestBody: {
            content: {
                "application/json": components["schemas"]["EnableRequest"];
            };
        };
        responses: {
            /** @description OK */
            200: {
                headers: {
                    [name: string]: unknown;
                };
                content: {
                    "application/json": components["schemas"]["ActionResponse"];
                };
            };
        };
    };
    routes_run_pipe_handler: {
        parameters: {
            query?: never;
            header?: never;
            path: {
                id: string;
            };
            cookie?: never;
        };
        requestBody?: never;
        responses: {
            /** @description OK */
            200: {
                headers: {
                    [name: string]: unknown;
                };
                content: {
                    "application/json": components["schemas"]["ActionResponse"];
                };
            };
        };
    };
    routes_pipe_logs_handler: {
        parameters: {
            query?: never;
            header?: never;
            path: {
                id: string;
            };
            cookie?: never;
        };
        requestBody?: never;
        responses: {
            /** @description OK */
            200: {
                headers: {
                    [name: string]: unknown;
                };
                content: {
                    "application/json": components["schemas"]["PipeRunLogList"];
                };
            };
        };
    };
    routes_update_pipe_config_handler: {
        parameters: {
            query?: never;
            header?: never;
            path: {
                id: string;
            };
            cookie?: never;
        };
        requestBody: {
            content: {
                "application/json": {
                    [key: string]: unknown;
                };
            };
        };
        responses: {
            /** @description OK */
            200: {
                headers: {
                    [name: string]: unknown;
                };
                content: {
                    "application/json": components["schemas"]["ActionResponse"];
                };
            };
        };
    };
    routes_stop_pipe_handler: {
        parameters: {
            query?: never;
            header?: never;
            path: {
                id: string;
            };
            cookie?: never;
        };
        requestBody?: never;
        responses: {
            /** @description OK */
            200: {
                headers: {
                    [name: string]: unknown;
                };
                content: {
                    "application/json": components["schemas"]["ActionResponse"];
                };
            };
        };
    };
    routes_pipe_executions_handler: {
        parameters: {
            query?: {
                limit?: number;
            };
            header?: never;
            path: {
                id: string;
            };
            cookie?: never;
        };
        requestBody?: never;
        responses: {
            /** @description OK */
            200: {
                headers: {
                    [name: string]: unknown;
                };
                content: {
                    "application/json": components["schemas"]["PipeExecutionList"];
                };
            };
        };
    };
    routes_clear_pipe_history_handler: {
        parameters: {
            query?: never;
            header?: never;
            path: {
                id: string;
            };
            cookie?: never;
        };
        requestBody?: never;
        responses: {
            /** @description OK */
            200: {
                headers: {
                    [name: string]: unknown;
                };
                content: {
                    "application/json": components["schemas"]["ActionResponse"];
                };
            };
        };
    };
    routes_store_search_handler: {
        parameters: {
            query?: {
                q?: string;
                category?: string;
                sort?: string;
                limit?: number;
                offset?: number;
            };
            header?: never;
            path?: never;
            cookie?: never;
        };
        requestBody?: never;
        responses: {
            /** @description OK */
            200: {
                headers: {
                    [name: string]: unknown;
                };
                content: {
                    "application/json": components["schemas"]["RegistryAnswer"];
                };
            };
        };
    };
    routes_store_publish_handler: {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        requestBody: {
            content: {
                "application/json": components["schemas"]["StorePublishRequest"];
            };
        };
        responses: {
            /** @description OK */
            200: {
                headers: {
                    [name: string]: unknown;
                };
                content: {
                    "application/json": components["schemas"]["RegistryAnswer"];
                };
            };
        };
    };
    routes_store_install_handler: {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        requestBody: {
            content: {
                "application/json": components["schemas"]["StoreInstallRequest"];
            };
        };
        responses: {
            /** @description OK */
            200: {
                headers: {
                    [name: string]: unknown;
                };
                content: {
                    "application/json": components["schemas"]["PipeInstallResponse"];
                };
            };
        };
    };
    routes_store_get_handler: {
        parameters: {
            query?: never;
            header?: never;
            path: {
                slug: string;
            };
            cookie?: never;
        };
        requestBody?: never;
        responses: {
            /** @description OK */
            200: {
                headers: {
                    [name: string]: unknown;
                };
                content: {
                    "application/json": components["schemas"]["RegistryAnswer"];
                };
            };
        };
    };
    routes_store_delete_handler: {
        parameters: {
            query?: never;
            header?: never;
            path: {
                slug: string;
            };
            cookie?: never;
        };
        requestBody?: never;
        responses: {
            /** @description OK */
            200: {
                headers: {
                    [name: string]: unknown;
                };
                content: {
                    "application/json": components["schemas"]["RegistryAnswer"];
                };
            };
        };
    };
    routes_store_review_handler: {
        parameters: {
            query?: never;
            header?: never;
            path: {
                slug: string;
            };
            cookie?: never;
        };
        requestBody: {
            content: {
                "application/json": components["schemas"]["StoreReviewRequest"];
            };
        };
        responses: {
            /** @description OK */
            200: {
                headers: {
                    [name: string]: unknown;
                };
                content: {
                    "application/json": components["schemas"]["RegistryAnswer"];
                };
            };
        };
    };
    routes_list_connections_handler: {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        requestBody?: never;
        responses: {
            /** @description OK */
            200: {
                headers: {
                    [name: string]: unknown;
                };
                content: {
                    "application/json": components["schemas"]["ConnectionList"];
                };
            };
        };
    };
    routes_whatsapp_pair_handler: {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        requestBody: {
            content: {
                "application/json": {
                    bun_path: string;
                };
            };
        };
        responses: {
            /** @description OK */
            200: {
                headers: {
                    [name: string]: unknown;
                };
                content: {
                    "application/json": components["schemas"]["ActionResponse"];
                };
            };
        };
    };
    routes_whatsapp_status_handler: {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        requestBody?: never;
        responses: {
            /** @description OK */
            200: {
                headers: {
                    [name: string]: unknown;
                };
                content: {
                    "application/json": components["schemas"]["WhatsAppStatusResponse"];
                };
            };
        };
    };
    routes_whatsapp_disconnect_handler: {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        requestBody?: never;
        responses: {
            /** @description OK */
            200: {
                headers: {
                    [name: string]: unknown;
                };
                content: {
                    "application/json": components["schemas"]["ActionResponse"];
                };
            };
        };
    };
    routes_get_connection_handler: {
        parameters: {
            query?: never;
            header?: never;
            path: {
                id: string;
            };
            cookie?: never;
        };
        requestBody?: never;
        responses: {
            /** @description OK */
            200: {
                headers: {
                    [name: string]: unknown;
                };
                content: {
                    "application/json": components["schemas"]["ConnectionDetail"];
                };
            };
        };
    };
    routes_update_connection_handler: {
        parameters: {
            query?: never;
            header?: never;
            path: {
                id: string;
            };
            cookie?: never;
        };
        requestBody: {
            content: {
                "application/json": components["schemas"]["CredentialsRequest"];
            };
        };
        responses: {
            /** @description OK */
            200: {
                headers: {
                    [name: string]: unknown;
                };
                content: {
                    "application/json": components["schemas"]["ActionResponse"];
                };
            };
        };
    };
    routes_delete_connection_handler: {
        parameters: {
            query?: never;
            header?: never;
            path: {
                id: string;
            };
            cookie?: never;
        };
        requestBody?: never;
        responses: {
            /** @description OK */
            200: {
                headers: {
                    [name: string]: unknown;
                };
                content: {
                    "application/json": components["schemas"]["ActionResponse"];
                };
            };
        };
    };
    routes_test_connection_handler: {
        parameters: {
            query?: never;
            header?: never;
            path: {
                id: string;
            };
            cookie?: never;
        };
        requestBody: {
            content: {
                "application/json": components["schemas"]["CredentialsRequest"];
            };
        };
        responses: {
            /** @description OK */
            200: {
                headers: {
                    [name: string]: unknown;
                };
                content: {
                    "application/json": components["schemas"]["ConnectionTestResponse"];
                };
            };
        };
    };
    routes_get_power_status_handler: {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        requestBody?: never;
        responses: {
            /** @description OK */
            200: {
                headers: {
                    [name: string]: unknown;
                };
                content: {
                    "application/json": components["schemas"]["PowerStatusResponse"];
                };
            };
        };
    };
    routes_set_power_mode_handler: {
        parameters: {
            query?: never;
            header?: never;
            path?: never;
            cookie?: never;
        };
        requestBody: {
            content: {
                "application/json": {
                    /** @enum {string} */
                    mode: "auto" | "performance" | "battery_saver";
                };
            };
        };
        responses: {
            /** @description OK */
            200: {
                headers: {
                    [name: string]: unknown;
                };
                content: {
                    "application/json": components["schemas"]["PowerStatusResponse"];
                };
            };
        };
    };
}
