import { describe, expect, it } from "vitest";
import { displaySession, recordingWriteProblems } from "./recording-health";

describe("the display block of /health", () => {
  it("reads a Wayland session with input capture off and a refusal", () => {
    const health = {
      display: {
        layer: "wayland",
        screen_access: "refused",
        screen_access_message: "screen sharing was refused in the desktop's dialog",
        input_capture: "off",
        input_capture_reason: "a Wayland session does not give ordinary programs the keyboard",
      },
    };
    expect(displaySession(health)).toEqual({
      layer: "wayland",
      screenAccess: "refused",
      screenMessage: "screen sharing was refused in the desktop's dialog",
      inputOffReason: "a Wayland session does not give ordinary programs the keyboard",
    });
  });

  it("says nothing of input on X11, and nothing at all without the block", () => {
    const x11 = displaySession({ display: { layer: "x11", screen_access: "not_asked", screen_access_message: null,
      input_capture: "on", input_capture_reason: null } });
    expect(x11?.inputOffReason).toBeNull();
    expect(displaySession({})).toBeNull();
    expect(displaySession(null)).toBeNull();
  });
});

describe("why recordings cannot be saved, from /health", () => {
  const link = "Recordings cannot be saved: the recordings folder /d/data is a link to /x, ...";
  const io = "Recordings cannot be saved: writing in /d/data fails (Input/output error); ...";
  it.each([
    ["screen and audio alike, said once", { pipeline: { write_problem: link }, audio_pipeline: { write_problem: link } }, [link]],
    ["audio alone", { pipeline: {}, audio_pipeline: { write_problem: io } }, [io]],
    ["each its own", { pipeline: { write_problem: link }, audio_pipeline: { write_problem: io } }, [link, io]],
    ["nothing while they are saved", { pipeline: { write_problem: null } }, []],
  ])("%s", (_, health, said) => {
    expect(recordingWriteProblems(health as Parameters<typeof recordingWriteProblems>[0])).toEqual(said);
  });
  it("says nothing without an answer", () => expect(recordingWriteProblems(null)).toEqual([]));
});
