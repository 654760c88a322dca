// The installed pipes that pages offer as one-click actions: template pipes (the `template`
// key of their front matter, which the engine's answer carries beside the pipe's settings in
// `config`) and enabled pipes that carry a prompt.
import { useEffect, useState } from "react";
import { engine, engineData, type EngineSchemas } from "./engine";

export type PipeStatus = EngineSchemas["PipeStatus"];

export interface TemplatePipe {
  name: string;
  title: string;
  description: string;
  icon: string;
  featured: boolean;
  prompt: string;
}

const text = (v: unknown) => (typeof v === "string" ? v : "");

const asTemplate = (p: PipeStatus): TemplatePipe => {
  const c = p.config;
  const name = c.name ?? "";
  return { name, title: text(c.title) || name, description: text(c.description), icon: text(c.icon) || "\u{1F4C4}",
    featured: c.featured === true, prompt: p.prompt_body ?? "" };
};

export function pipeLists(data: PipeStatus[]): { templatePipes: TemplatePipe[]; promptPipes: TemplatePipe[] } {
  const named = data.filter((p) => typeof p?.config?.name === "string" && p.config.name !== "");
  return {
    templatePipes: named.filter((p) => p.config.template === true).map(asTemplate),
    promptPipes: named.filter((p) => p.config.enabled === true && !!p.prompt_body?.trim()).map(asTemplate),
  };
}

// Read once, when `wanted` first holds (it may drop and hold again, as selections come and go);
// a failure leaves both lists empty.
export function usePipeLists(wanted = true) {
  const [lists, setLists] = useState<ReturnType<typeof pipeLists>>({ templatePipes: [], promptPipes: [] });
  const [asked, setAsked] = useState(wanted);
  if (wanted && !asked) setAsked(true);
  useEffect(() => {
    if (!asked) return;
    let gone = false;
    engineData(engine.GET("/pipes"))
      .then((r) => !gone && setLists(pipeLists(r.data)))
      .catch((e: unknown) => console.warn("failed to fetch pipes:", e));
    return () => {
      gone = true;
    };
  }, [asked]);
  return lists;
}
