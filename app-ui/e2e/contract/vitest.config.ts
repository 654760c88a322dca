// The contract suite of the pages and the engine (engine-contract.test.ts), apart from the
// pages' unit tables: it starts the engine harness, so it runs as a test of its own.
import { defineConfig } from "vitest/config";

export default defineConfig({
  test: {
    environment: "node",
    include: ["e2e/contract/*.test.ts"],
    testTimeout: 30_000,
    hookTimeout: 120_000,
  },
});
