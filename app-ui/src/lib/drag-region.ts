// The parts of a page that stand in for a title bar (marked `data-drag-region`, or the home
// window's top strip) move the window: a press of the main button there hands the window to
// the shell to follow the pointer. Controls inside such a part, and anything marked
// `data-no-drag`, keep their own presses.
import { invoke } from "./bridge";

const DRAG_REGION = "[data-drag-region], .drag-strip";
const KEEPS_PRESS = "button, a, input, textarea, select, label, [role='button'], [contenteditable], [data-no-drag]";

// Whether a press on `target` starts a window drag.
export function startsWindowDrag(target: EventTarget | null, button: number): boolean {
  if (button !== 0 || !(target instanceof Element)) return false;
  const region = target.closest(DRAG_REGION);
  if (!region) return false;
  const keeper = target.closest(KEEPS_PRESS);
  return !keeper || !region.contains(keeper);
}

let installed = false;

export function installDragRegions(doc: Document = document): void {
  if (installed) return;
  installed = true;
  doc.addEventListener("mousedown", (e) => {
    if (!startsWindowDrag(e.target, e.button) || e.detail > 1) return;
    e.preventDefault();
    invoke("plugin:window|start_dragging").catch((err) => console.debug("window drag not started:", err));
  });
}
