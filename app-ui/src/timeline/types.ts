// A frame as the engine's /stream/frames sends it: one entry per monitor captured at that
// instant. The first device's frame id is the frame's id everywhere in the timeline.
export interface AudioEntry {
  audio_chunk_id: number;
  transcription: string;
  device_name: string;
  is_input: boolean;
  audio_file_path: string;
  duration_secs: number;
  start_offset?: number;
  speaker_id?: number | null;
  speaker_name?: string | null;
}

export interface DeviceFrame {
  device_id: string;
  frame_id: string | number;
  offset_index?: number;
  fps?: number;
  metadata: {
    file_path?: string;
    app_name?: string;
    window_name?: string;
    ocr_text?: string;
    browser_url?: string | null;
  };
  audio: AudioEntry[];
}

export interface StreamedFrame {
  timestamp: string;
  devices: DeviceFrame[];
}

export function frameId(f: StreamedFrame | null | undefined): string | null {
  const id = f?.devices?.[0]?.frame_id;
  return id === undefined || id === null ? null : String(id);
}

// App of a frame: the first device's non-empty app name.
export function frameApp(f: StreamedFrame): string {
  const name = f.devices?.[0]?.metadata?.app_name;
  return name ? name : "Unknown";
}
