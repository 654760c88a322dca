import { resolve } from "node:path";
import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

// Every page's HTML sits at the root of the export ("/home" is served from "/home.html"), as
// the shell's asset table looks pages up by path + ".html". Relative asset paths keep the
// export servable from any origin (app:// in the shell, a loopback server in tests).
const pages = ["index", "home", "settings", "404", "onboarding", "notification-panel", "permission-recovery", "shortcut-reminder"];

export default defineConfig({
  base: "./",
  plugins: [react()],
  build: {
    outDir: process.env.GLIMMERBOX_UI_OUT ?? "out",
    emptyOutDir: true,
    rollupOptions: {
      input: Object.fromEntries(pages.map((p) => [p, resolve(import.meta.dirname, `${p}.html`)])),
    },
  },
  test: {
    environment: "node",
    include: ["src/**/*.test.ts"],
  },
});
