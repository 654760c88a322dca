// Naming the speaker of an audio chunk: the engine's speaker search, the reassignment with its
// spread to similar voices (undoable from a toast), and marking a voice as noise.
import { engine, engineData, type EngineSchemas } from "../lib/engine";
import type { ToastInput } from "../lib/toast";

export interface FoundSpeaker {
  id: number;
  name: string;
}

export const SEARCH_TIMEOUT_MS = 5000;

// Named speakers whose name starts with `text`. Aborted by `signal` (the next keystroke) or
// after 5 s.
export async function searchSpeakers(text: string, signal: AbortSignal): Promise<FoundSpeaker[]> {
  const ctl = new AbortController();
  const timer = setTimeout(() => ctl.abort(), SEARCH_TIMEOUT_MS);
  const onAbort = () => ctl.abort();
  signal.addEventListener("abort", onAbort);
  let list: EngineSchemas["Speaker"][];
  try {
    list = await engineData(engine.GET("/speakers/search", { params: { query: { name: text } }, signal: ctl.signal }));
  } finally {
    clearTimeout(timer);
    signal.removeEventListener("abort", onAbort);
  }
  return list.filter((s) => s.name !== "").map((s) => ({ id: s.id, name: s.name }));
}

type ReassignAnswer = EngineSchemas["ReassignSpeakerResponse"];

const reassign = (chunkId: number, name: string, propagate: boolean) =>
  engineData(engine.POST("/speakers/reassign", {
    body: { audio_chunk_id: chunkId, new_speaker_name: name, propagate_similar: propagate },
  }));

// Bulk moves from the selection bar: fire and forget, failures only logged.
export function reassignQuietly(chunkId: number, name: string): void {
  reassign(chunkId, name, false).catch((e: unknown) => console.warn(`failed to reassign chunk ${chunkId}:`, e));
}

export type Translate = (key: string, values?: Record<string, string | number>) => string;

// Assigns `name` (trimmed) to the chunk. Resolves to the new speaker once the engine moved the
// chunk (null when the name is empty or the request failed, after its toast); the spread to
// similar voices then runs in the background and reports through toasts of its own.
export async function assignSpeaker(chunkId: number, rawName: string, t: Translate, toast: (t: ToastInput) => unknown,
): Promise<{ new_speaker_id: number; new_speaker_name: string } | null> {
  const name = rawName.trim();
  if (!name) return null;
  let first: ReassignAnswer;
  try {
    first = await reassign(chunkId, name, false);
  } catch {
    toast({ title: t("common.errorOccurred"), description: t("timeline.speaker.assignFailed"), variant: "destructive" });
    return null;
  }
  const title = t("timeline.speaker.assignedTo", { name });
  toast({ title, description: t("timeline.speaker.propagating") });
  void spreadToSimilar(chunkId, name, title, t, toast);
  return { new_speaker_id: first.new_speaker_id, new_speaker_name: first.new_speaker_name };
}

async function spreadToSimilar(chunkId: number, name: string, title: string, t: Translate, toast: (t: ToastInput) => unknown) {
  try {
    const moved = await reassign(chunkId, name, true);
    // Only other speakers' samples count: the chunk's own sample is the new speaker's already.
    const count = moved.similar_embeddings_moved;
    if (count <= 0) {
      toast({ title, description: t("timeline.speaker.noSimilar") });
      return;
    }
    toast({
      title: t("timeline.speaker.foundSimilar", { count }), description: t("timeline.speaker.clickUndo"), duration: 10_000,
      action: { label: t("timeline.speaker.undo"), altText: t("timeline.speaker.undoAlt"), onClick: () => void undo(moved.old_assignments, t, toast) },
    });
  } catch (e) {
    console.warn("spreading the speaker to similar voices failed:", e);
  }
}

async function undo(oldAssignments: ReassignAnswer["old_assignments"], t: Translate, toast: (t: ToastInput) => unknown) {
  try {
    const r = await engineData(engine.POST("/speakers/undo-reassign", { body: { old_assignments: oldAssignments } }));
    toast({ title: t("timeline.speaker.undone"), description: t("timeline.speaker.restored", { count: r.restored }) });
  } catch {
    toast({ title: t("timeline.speaker.undoFailed"), variant: "destructive" });
  }
}

export async function markAsNoise(speakerId: number, t: Translate, toast: (t: ToastInput) => unknown): Promise<boolean> {
  try {
    await engineData(engine.POST("/speakers/hallucination", { body: { speaker_id: speakerId } }));
    toast({ title: t("timeline.speaker.markedNoise"), description: t("timeline.speaker.noiseIgnored") });
    return true;
  } catch {
    toast({ title: t("common.errorOccurred"), description: t("timeline.speaker.noiseFailed"), variant: "destructive" });
    return false;
  }
}
