// A long list drawn as only the rows in view: each row's height is measured once it has been
// drawn (and again only when it resizes); rows not measured yet count as the estimate. The
// scrolling element is the list's nearest scrollable ancestor.
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";

export interface RowWindow {
  start: number;  // first row drawn
  end: number;    // one past the last row drawn
  before: number; // height of the rows above `start`
  after: number;  // height of the rows from `end` on
}

// The rows that meet [top, bottom) (offsets from the list's top), with `overscan` more on each
// side, widened to multiples of `step` rows so that a scroll changes the rows drawn only every
// few rows rather than at each frame.
export function rowWindow(heights: readonly number[], top: number, bottom: number, overscan: number, step = 1): RowWindow {
  const n = heights.length;
  let start = 0;
  let y = 0;
  while (start < n - 1 && y + heights[start] <= top) y += heights[start++];
  let end = start;
  let yEnd = y;
  while (end < n && yEnd < bottom) yEnd += heights[end++];
  if (end === start && start < n) yEnd += heights[end++];
  const first = Math.floor(Math.max(0, start - overscan) / step) * step;
  const last = Math.min(n, Math.ceil((end + overscan) / step) * step);
  let before = 0;
  for (let i = 0; i < first; i++) before += heights[i];
  let after = 0;
  for (let i = last; i < n; i++) after += heights[i];
  return { start: first, end: last, before, after };
}

function scrollParent(el: HTMLElement | null): HTMLElement | null {
  for (let p = el?.parentElement ?? null; p; p = p.parentElement) {
    const { overflowY } = getComputedStyle(p);
    if (overflowY === "auto" || overflowY === "scroll") return p;
  }
  return null;
}

const sameWindow = (a: RowWindow, b: RowWindow) => a.start === b.start && a.end === b.end && a.before === b.before && a.after === b.after;

// `keys` name the rows in order; `gap` is the space the list keeps between rows. Returns the
// window to draw, a ref for the list element and `measure(key)`, the ref callback of a row.
export function useVirtualRows(keys: readonly string[], estimate: number, gap: number, overscan = 4, step = 8) {
  // The list element comes and goes with what the page shows (a skeleton while loading, an
  // empty-list message): the scroll listener follows it.
  const [listEl, setListEl] = useState<HTMLDivElement | null>(null);
  const listRef = useRef<HTMLDivElement | null>(null);
  const setList = useCallback((el: HTMLDivElement | null) => {
    listRef.current = el;
    setListEl(el);
  }, []);
  const heights = useRef(new Map<string, number>());
  const keysRef = useRef(keys);
  keysRef.current = keys;
  const [win, setWin] = useState<RowWindow>(() => rowWindow(keys.map(() => estimate + gap), 0, 1200, overscan, step));
  const frame = useRef(0);
  // The scrolling element, looked up once per list element (the lookup reads computed styles).
  const scroller = useRef<{ list: HTMLElement; el: HTMLElement | null } | null>(null);
  const scrollerOf = (list: HTMLElement) => {
    if (scroller.current?.list !== list) scroller.current = { list, el: scrollParent(list) };
    return scroller.current.el;
  };

  const update = useCallback(() => {
    frame.current = 0;
    const list = listRef.current;
    if (!list) return;
    const scroller = scrollerOf(list);
    const viewTop = scroller ? scroller.getBoundingClientRect().top : 0;
    const viewHeight = scroller ? scroller.clientHeight : window.innerHeight;
    const top = viewTop - list.getBoundingClientRect().top;
    const sizes = keysRef.current.map((k) => heights.current.get(k) ?? estimate + gap);
    const next = rowWindow(sizes, top, top + viewHeight, overscan, step);
    setWin((cur) => (sameWindow(cur, next) ? cur : next));
  }, [estimate, gap, overscan, step]);

  const schedule = useCallback(() => {
    if (!frame.current) frame.current = requestAnimationFrame(update);
  }, [update]);

  // A row's height changes only when its content does, so the observer reports each row once
  // when it is first drawn and then only on a real change.
  const observer = useRef<ResizeObserver | null>(null);
  const observed = useRef(new Map<Element, string>());
  if (!observer.current && typeof ResizeObserver !== "undefined") {
    observer.current = new ResizeObserver((entries) => {
      let changed = false;
      for (const e of entries) {
        const key = observed.current.get(e.target);
        if (key === undefined) continue;
        const h = (e.target as HTMLElement).offsetHeight + gap;
        if (heights.current.get(key) !== h) {
          heights.current.set(key, h);
          changed = true;
        }
      }
      if (changed) schedule();
    });
  }

  const refs = useRef(new Map<string, (el: HTMLElement | null) => void>());
  const measure = useCallback((key: string) => {
    let ref = refs.current.get(key);
    if (!ref) {
      let current: HTMLElement | null = null;
      ref = (el) => {
        if (current) {
          observer.current?.unobserve(current);
          observed.current.delete(current);
        }
        current = el;
        if (el) {
          observed.current.set(el, key);
          observer.current?.observe(el);
        }
      };
      refs.current.set(key, ref);
    }
    return ref;
  }, []);

  useLayoutEffect(update, [update, listEl, keys.length, keys.join("\n")]);

  useEffect(() => {
    if (!listEl) return;
    const target = scrollerOf(listEl) ?? window;
    target.addEventListener("scroll", schedule, { passive: true });
    window.addEventListener("resize", schedule);
    return () => {
      target.removeEventListener("scroll", schedule);
      window.removeEventListener("resize", schedule);
      if (frame.current) cancelAnimationFrame(frame.current);
      frame.current = 0;
    };
  }, [schedule, listEl]);

  useEffect(() => () => observer.current?.disconnect(), []);

  return { win, listRef: setList, measure };
}
