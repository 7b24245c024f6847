import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";

// Builds the test-only screen harness (e2e/harness) into dist-harness.
export default defineConfig({
  root: "e2e/harness",
  base: "./",
  plugins: [react(), tailwindcss()],
  logLevel: "warn",
  build: { outDir: "../../dist-harness", emptyOutDir: true, chunkSizeWarningLimit: 2048 },
});
