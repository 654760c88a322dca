// Generated from app/contract/command_answers.json by scripts/command-contract.mjs: do not edit.
// The answer of each shell command, as the shell gives it and the pages read it.
export type CalendarEvent = {
  "id": string;
  "title": string;
  "start": string;
  "end": string;
  "startDisplay": string;
  "endDisplay": string;
  "attendees": string[];
  "location"?: string | null;
  "calendarName": string;
  "isAllDay": boolean;
  "source"?: string;
};

export type SuggestionsResult = {
  "suggestions": string[];
  "generatedAt": string;
  "mode": string;
  "aiGenerated": boolean;
  "tags": string[];
};

export type AgentInfo = {
  "running": boolean;
  "projectDir": string | null;
  "pid": number | null;
  "sessionId": string | null;
};

export interface CommandAnswers {
  "calendar_authorize": string;
  "calendar_get_current_meeting": CalendarEvent | null;
  "calendar_get_events": CalendarEvent[];
  "calendar_status": {
    "available": boolean;
    "authorized": boolean;
    "authorizationStatus": string;
    "calendarCount": number;
  };
  "chat_export_markdown": string;
  "chat_history_delete": null;
  "chat_history_list": Record<string, unknown>[];
  "chat_history_read": Record<string, unknown>;
  "chat_history_write": null;
  "chatgpt_oauth_get_token": string;
  "chatgpt_oauth_login": boolean;
  "chatgpt_oauth_logout": boolean;
  "chatgpt_oauth_models": string[];
  "chatgpt_oauth_status": {
    "logged_in": boolean;
    "configured": boolean;
    "setup_hint": string | null;
  };
  "check_accessibility_permission_cmd": "granted" | "notNeeded" | "denied" | "empty";
  "check_arc_automation_permission": boolean;
  "check_arc_installed": boolean;
  "check_browsers_automation_permission": unknown;
  "check_microphone_permission": "granted" | "notNeeded" | "denied" | "empty";
  "check_screen_recording_permission": "granted" | "notNeeded" | "denied" | "empty";
  "close_window": null;
  "complete_onboarding": null;
  "copy_deeplink_to_clipboard": null;
  "copy_frame_to_clipboard": unknown;
  "copy_text_to_clipboard": null;
  "delete_cloud_data": null;
  "delete_device_local_data": unknown;
  "do_permissions_check": {
    "screenRecording": "granted" | "notNeeded" | "denied" | "empty";
    "microphone": "granted" | "notNeeded" | "denied" | "empty";
    "accessibility": "granted" | "notNeeded" | "denied" | "empty";
  };
  "ensure_webview_focus": null;
  "force_regenerate_suggestions": SuggestionsResult;
  "get_audio_devices": {
    "name": string;
    "isDefault": boolean;
  }[];
  "get_cached_suggestions": SuggestionsResult;
  "get_data_dir": string;
  "get_disk_usage": {
    "available_space": string;
    "available_space_bytes": number;
    "media": {
      "audios_size": string;
      "monitors": Record<string, unknown>[];
      "total_media_size": string;
      "videos_size": string;
    };
    "other": {
      "database_size": string;
      "logs_size": string;
    };
    "recording_since": string | null;
    "total_cache_size": string;
    "total_data_bytes": number;
    "total_data_size": string;
  };
  "get_env": string;
  "get_global_shortcuts": {
    "showGlimmerboxShortcut"?: string;
    "startRecordingShortcut"?: string;
    "stopRecordingShortcut"?: string;
    "startAudioShortcut"?: string;
    "stopAudioShortcut"?: string;
    "showChatShortcut"?: string;
    "searchShortcut"?: string;
  };
  "get_hardware_capability": {
    "hasGpu": boolean;
    "cpuCores": number;
    "totalMemoryGb": number;
    "isWeakForLargeModel": boolean;
    "recommendedEngine": string;
    "reason": string;
  };
  "get_installed_browsers": unknown;
  "get_log_files": {
    "name": string;
    "path": string;
    "modified_at": number;
  }[];
  "get_media_file": {
    "data": string;
    "mimeType": string;
  };
  "get_monitors": {
    "id": number;
    "stableId": string;
    "name": string;
    "width": number;
    "height": number;
    "isDefault": boolean;
  }[];
  "get_onboarding_status": {
    "isCompleted": boolean;
    "completedAt": string | null;
    "currentStep": string | null;
  };
  "get_sync_config": {
    "enabled": boolean;
    "syncIntervalMinutes": number;
    "syncTranscripts": boolean;
    "syncOcr": boolean;
    "syncAudio": boolean;
    "syncFrames": boolean;
  };
  "get_sync_devices": Record<string, unknown>[];
  "get_sync_password": string | null;
  "get_sync_status": {
    "enabled": boolean;
    "isSyncing": boolean;
    "lastSync": string | null;
    "lastError": string | null;
    "storageUsed": number | null;
    "deviceCount": number | null;
    "machineId": string | null;
  };
  "hide_notification_panel": null;
  "hide_shortcut_reminder": null;
  "hide_window": null;
  "ics_calendar_get_entries": {
    "name": string;
    "url": string;
    "enabled": boolean;
  }[];
  "ics_calendar_get_upcoming": CalendarEvent[];
  "ics_calendar_save_entries": null;
  "ics_calendar_test_url": number;
  "init_sync": unknown;
  "lock_sync": null;
  "mcp_package_check": {
    "name": string;
    "version": string;
    "package": string;
    "state": "available" | "missing" | "unreachable";
    "reason": string;
    "error": string | null;
  };
  "minimize_window": null;
  "open_google_calendar_auth_window": unknown;
  "open_login_window": unknown;
  "open_permission_settings": null;
  "open_pipe_window": null;
  "open_search_window": null;
  "os_platform": string;
  "os_version": string;
  "pi_abort": unknown;
  "pi_check": {
    "available": boolean;
    "path"?: string | null;
    "state": string;
    "reason": string | null;
    "error"?: string | null;
    "package": string;
    "name": string;
    "version": string;
  };
  "pi_info": AgentInfo;
  "pi_install": unknown;
  "pi_new_session": unknown;
  "pi_prompt": unknown;
  "pi_start": AgentInfo;
  "pi_stop": AgentInfo;
  "pi_update_config": null;
  "pipe_suggestions_get_settings": {
    "enabled": boolean;
    "frequencyHours": number;
  };
  "pipe_suggestions_update_settings": null;
  "plugin:app|version": string;
  "plugin:fs|read_text_file": string;
  "plugin:fs|write_text_file": null;
  "plugin:notification|is_permission_granted": boolean;
  "plugin:notification|notify": null;
  "plugin:notification|request_permission": "granted" | "denied";
  "plugin:opener|open_url": unknown;
  "plugin:opener|reveal_item_in_dir": unknown;
  "plugin:process|restart": null;
  "plugin:window|current_monitor": {
    "name": string | null;
    "position": {
      "x": number;
      "y": number;
    };
    "size": {
      "width": number;
      "height": number;
    };
    "scaleFactor": number;
  } | null;
  "plugin:window|cursor_position": {
    "x": number;
    "y": number;
  };
  "plugin:window|start_dragging": unknown;
  "register_window_shortcuts": null;
  "remote_sync_discover_hosts": Record<string, unknown>[];
  "remote_sync_now": Record<string, unknown>;
  "remote_sync_test": null;
  "remove_sync_device": null;
  "request_arc_automation_permission": boolean;
  "request_browsers_automation_permission": unknown;
  "request_permission": null;
  "reset_and_request_permission": null;
  "reset_main_window": null;
  "reset_onboarding": null;
  "resize_search_window": null;
  "resume_global_shortcuts": null;
  "rollback_to_version": unknown;
  "save_text_to_downloads": string;
  "search_navigate_to_timeline": null;
  "set_onboarding_step": null;
  "set_sync_enabled": null;
  "set_tray_health_icon": null;
  "set_tray_unhealth_icon": null;
  "set_window_size": null;
  "show_notification_panel": null;
  "show_onboarding_window": null;
  "show_shortcut_reminder": null;
  "show_window": null;
  "spawn_glimmerbox": null;
  "start_welcome_visit": {
    "visit": string;
  };
  "stop_glimmerbox": null;
  "store_get": unknown;
  "store_keys": string[];
  "store_save": null;
  "store_set": null;
  "suspend_global_shortcuts": null;
  "train_voice": unknown;
  "trigger_sync": unknown;
  "unregister_window_shortcuts": null;
  "update_global_shortcuts": null;
  "update_show_glimmerbox_shortcut": null;
  "update_sync_config": null;
  "update_tray_translations": null;
  "upload_file_to_s3": boolean;
  "validate_data_dir": null;
  "vault_status": string;
  "vault_unlock": unknown;
  "write_browser_log": null;
  "write_browser_logs": null;
}

export type CommandName = keyof CommandAnswers;
export type AnswerOf<C extends CommandName> = CommandAnswers[C];
