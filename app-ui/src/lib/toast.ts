// One shared toast function per window. At most one toast is shown: a new one replaces it.
import { create } from "zustand";

export interface ToastInput {
  title: string;
  description?: string;
  variant?: "default" | "destructive";
  // Milliseconds; undefined means the default of 5 s, Infinity stays until dismissed.
  duration?: number;
  // One button in the toast (such as "undo"); the toast closes when it is pressed.
  action?: { label: string; altText: string; onClick(): void };
}

export interface Toast extends ToastInput {
  id: string;
  open: boolean;
}

interface ToastState {
  toasts: Toast[];
  add(t: Toast): void;
  update(id: string, t: Partial<ToastInput>): void;
  dismiss(id: string): void;
  remove(id: string): void;
}

// A dismissed toast stays in the list (closed) this long before it is dropped.
const REMOVE_DELAY_MS = 1_000_000;

export const useToastStore = create<ToastState>((set) => ({
  toasts: [],
  add: (t) => set({ toasts: [t] }),
  update: (id, t) => set((s) => ({ toasts: s.toasts.map((x) => (x.id === id ? { ...x, ...t } : x)) })),
  dismiss: (id) => {
    set((s) => ({ toasts: s.toasts.map((x) => (x.id === id ? { ...x, open: false } : x)) }));
    setTimeout(() => useToastStore.getState().remove(id), REMOVE_DELAY_MS);
  },
  remove: (id) => set((s) => ({ toasts: s.toasts.filter((x) => x.id !== id) })),
}));

let counter = 0;

export function toast(input: ToastInput): { id: string; dismiss(): void; update(t: Partial<ToastInput>): void } {
  const id = String(++counter);
  const store = useToastStore.getState();
  store.add({ ...input, id, open: true });
  const duration = input.duration ?? 5000;
  if (Number.isFinite(duration)) setTimeout(() => useToastStore.getState().dismiss(id), duration);
  return { id, dismiss: () => useToastStore.getState().dismiss(id), update: (t) => useToastStore.getState().update(id, t) };
}
