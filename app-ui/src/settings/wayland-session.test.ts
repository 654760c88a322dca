import { describe, expect, it } from "vitest";
import { displaySession } from "./wayland-session";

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
