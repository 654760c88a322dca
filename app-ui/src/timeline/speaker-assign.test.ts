import { afterEach, describe, expect, it, vi } from "vitest";
import type { ToastInput } from "../lib/toast";
import { engineFetch, reply } from "../../scripts/engine-contract.mjs";
import { assignSpeaker, markAsNoise } from "./speaker-assign";

const t = (key: string, values?: Record<string, string | number>) => (values ? `${key} ${JSON.stringify(values)}` : key);

// The engine's speaker routes as the engine answers them (each answer checked against its
// document, and the shapes as a real engine gives them, e2e/contract): the first reassignment
// moves the chunk's transcript (id 50, speaker 3 before) and its sample; the spread to similar
// voices absorbs `similar` other speakers of one sample and one transcript each, and lists the
// chunk's transcript again (it names the new speaker by then) with theirs; an undo restores
// every transcript it is given.
function engine(similar: number, failFirst = false) {
  const posts: [string, unknown][] = [];
  vi.stubGlobal("fetch", vi.fn(engineFetch(async (_method: string, path: string, body: Record<string, unknown>) => {
    posts.push([path, body]);
    if (path === "/speakers/reassign") {
      if (failFirst) return reply(500, { error: "database is locked" });
      const spread = body.propagate_similar === true;
      const others = spread ? Array.from({ length: similar }, (_, i) => ({ transcription_id: 51 + i, old_speaker_id: 20 + i })) : [];
      return { new_speaker_id: 12, new_speaker_name: body.new_speaker_name, transcriptions_updated: 1,
        embeddings_moved: spread ? similar : 1, similar_embeddings_moved: spread ? similar : 0,
        old_assignments: [{ transcription_id: 50, old_speaker_id: spread ? 12 : 3 }, ...others] };
    }
    if (path === "/speakers/undo-reassign") return { restored: (body.old_assignments as unknown[]).length };
    return { success: true };
  })));
  return posts;
}

const settle = () => new Promise((r) => setTimeout(r, 0));

describe("assigning a speaker", () => {
  afterEach(() => vi.unstubAllGlobals());

  it("with similar voices moved, the toast offers an undo that restores them", async () => {
    const posts = engine(4);
    const toasts: ToastInput[] = [];
    const done = await assignSpeaker(5, "  Ann ", t, (x) => toasts.push(x));
    expect(done).toEqual({ new_speaker_id: 12, new_speaker_name: "Ann" });
    await settle();
    expect(posts.slice(0, 2)).toEqual([
      ["/speakers/reassign", { audio_chunk_id: 5, new_speaker_name: "Ann", propagate_similar: false }],
      ["/speakers/reassign", { audio_chunk_id: 5, new_speaker_name: "Ann", propagate_similar: true }],
    ]);
    expect(toasts.map((x) => [x.title, x.description])).toEqual([
      ['timeline.speaker.assignedTo {"name":"Ann"}', "timeline.speaker.propagating"],
      ['timeline.speaker.foundSimilar {"count":4}', "timeline.speaker.clickUndo"],
    ]);
    toasts[1].action!.onClick();
    await settle();
    // The undo hands back what the spread listed, and says how many transcripts came back.
    expect(posts[2]).toEqual(["/speakers/undo-reassign", { old_assignments: [{ transcription_id: 50, old_speaker_id: 12 },
      { transcription_id: 51, old_speaker_id: 20 }, { transcription_id: 52, old_speaker_id: 21 },
      { transcription_id: 53, old_speaker_id: 22 }, { transcription_id: 54, old_speaker_id: 23 }] }]);
    expect(toasts[2]).toEqual({ title: "timeline.speaker.undone", description: 'timeline.speaker.restored {"count":5}' });
  });

  it("with none moved, the second toast has no undo", async () => {
    engine(0);
    const toasts: ToastInput[] = [];
    await assignSpeaker(5, "Ann", t, (x) => toasts.push(x));
    await settle();
    expect(toasts[1]).toEqual({ title: 'timeline.speaker.assignedTo {"name":"Ann"}', description: "timeline.speaker.noSimilar" });
  });

  it("a failed first request reports once and spreads nothing; a blank name sends nothing", async () => {
    const posts = engine(4, true);
    const toasts: ToastInput[] = [];
    expect(await assignSpeaker(5, "Ann", t, (x) => toasts.push(x))).toBeNull();
    expect(await assignSpeaker(5, "   ", t, (x) => toasts.push(x))).toBeNull();
    await settle();
    expect(posts).toHaveLength(1);
    expect(toasts).toEqual([{ title: "common.errorOccurred", description: "timeline.speaker.assignFailed", variant: "destructive" }]);
  });

  it("marking noise posts the speaker id", async () => {
    const posts = engine(0);
    const toasts: ToastInput[] = [];
    expect(await markAsNoise(3, t, (x) => toasts.push(x))).toBe(true);
    expect(posts).toEqual([["/speakers/hallucination", { speaker_id: 3 }]]);
    expect(toasts[0].title).toBe("timeline.speaker.markedNoise");
  });
});
