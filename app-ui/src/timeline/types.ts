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

// The most of a frame's screen text the page reads (the selection's samples): the engine sends a
// past day's frames with their whole text, which held for thousands of frames is most of the
// page's memory.
export const TEXT_SAMPLE_CHARS = 200;

// A frame as the timeline holds it: its screen text cut to the sample the page reads.
export function heldForm(f: StreamedFrame): StreamedFrame {
  if (!f.devices?.some((d) => (d.metadata?.ocr_text?.length ?? 0) > TEXT_SAMPLE_CHARS)) return f;
  return { ...f, devices: f.devices.map((d) => {
    const text = d.metadata?.ocr_text;
    // A slice may share the whole text's storage and keep it alive: the sample is a copy.
    return text && text.length > TEXT_SAMPLE_CHARS
      ? { ...d, metadata: { ...d.metadata, ocr_text: Array.from(text.slice(0, TEXT_SAMPLE_CHARS)).join("") } } : d;
  }) };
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
