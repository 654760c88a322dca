// The installed pipes that pages offer as one-click actions: template pipes (the inner
// `template` flag of their front matter) and enabled pipes that carry a prompt.
import { useEffect, useState } from "react";
import { engineJson } from "./engine";

export interface PipeStatus {
  config?: { name?: string; enabled?: boolean; config?: { title?: string; description?: string; icon?: string; featured?: boolean;
    template?: boolean } };
  prompt_body?: string | null;
}

export interface TemplatePipe {
  name: string;
  title: string;
  description: string;
  icon: string;
  featured: boolean;
  prompt: string;
}

const asTemplate = (p: PipeStatus): TemplatePipe => {
  const inner = p.config?.config ?? {};
  const name = p.config?.name ?? "";
  return { name, title: inner.title || name, description: inner.description ?? "", icon: inner.icon || "\u{1F4C4}",
    featured: inner.featured ?? false, prompt: p.prompt_body ?? "" };
};

export function pipeLists(data: PipeStatus[]): { templatePipes: TemplatePipe[]; promptPipes: TemplatePipe[] } {
  const named = data.filter((p) => typeof p?.config?.name === "string" && p.config.name !== "");
  return {
    templatePipes: named.filter((p) => p.config?.config?.template === true).map(asTemplate),
    promptPipes: named.filter((p) => p.config?.enabled === true && !!p.prompt_body?.trim()).map(asTemplate),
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
    engineJson<{ data?: PipeStatus[] }>("/pipes")
      .then((r) => !gone && setLists(pipeLists(Array.isArray(r?.data) ? r.data : [])))
      .catch((e: unknown) => console.warn("failed to fetch pipes:", e));
    return () => {
      gone = true;
    };
  }, [asked]);
  return lists;
}
