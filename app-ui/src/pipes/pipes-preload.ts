// The pipes section's code and its list, fetched side by side as soon as the home window knows
// it opens on that section, so that neither waits for the other or for the rest of the window.
import { engine, engineData } from "../lib/engine";
import type { PipeListAnswer } from "./pipe-model";

// The list with each pipe's last runs.
export const fetchPipesList = () => engineData(engine.GET("/pipes", { params: { query: { include_executions: true } } }));
export type ListAnswer = PipeListAnswer;

// A list fetched ahead is used once, and only while fresh: later loads ask the engine again.
const FRESH_MS = 5_000;
let early: { at: number; answer: Promise<ListAnswer> } | null = null;

export function preloadPipesList() {
  if (early && Date.now() - early.at < FRESH_MS) return;
  const answer = fetchPipesList();
  answer.catch(() => undefined);
  early = { at: Date.now(), answer };
}

export function takePreloadedList(): Promise<ListAnswer> | null {
  const taken = early && Date.now() - early.at < FRESH_MS ? early.answer : null;
  early = null;
  return taken;
}

export const loadPipesSection = () => import("./pipes-section");
