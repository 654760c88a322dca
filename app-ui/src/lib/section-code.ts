// A lazily loaded component that renders at once when its code is already at hand. React's lazy
// suspends on its first render even then (an import's promise settles only a task later), and a
// Suspense boundary that has shown its fallback holds the content back until 300 ms after it
// showed: the window's first section painted up to a third of a second late for code it had.
// Here the component answers from a thenable that resolves on the spot once the code is loaded.
import { lazy, type ComponentType } from "react";

export interface SectionCode<P> {
  Component: ComponentType<P>;
  // Starts the load (once); settles when the code is loaded or failed.
  preload(): Promise<void>;
  isLoaded(): boolean;
}

export function sectionCode<P, M>(load: () => Promise<M>, pick: (m: M) => ComponentType<P>): SectionCode<P> {
  let loaded: { default: ComponentType<P> } | null = null;
  let loading: Promise<void> | null = null;
  const preload = () => (loading ??= load().then((m) => {
    loaded = { default: pick(m) };
  }));
  const Component = lazy(() => {
    if (loaded) {
      const ready = loaded;
      // React reads a thenable that calls back within `then` as already fulfilled.
      return { then: (resolve: (m: { default: ComponentType<P> }) => void) => resolve(ready) } as unknown as Promise<{ default: ComponentType<P> }>;
    }
    return preload().then(() => loaded as { default: ComponentType<P> });
  });
  return { Component: Component as unknown as ComponentType<P>, preload, isLoaded: () => loaded !== null };
}
