/// <reference types="vitest/config" />
import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

// The two Tibetan fonts come from Debian's font packages (fonts-noto-core,
// fonts-ddc-uchen) rather than from the repository: the stylesheet names
// them through this alias and the build copies them into assets/.
const systemFonts = process.env.KELSA_FONTS_DIR ?? "/usr/share/fonts/truetype";

export default defineConfig({
  plugins: [react()],
  // Relative asset paths: the program serves the page from its own scheme.
  base: "./",
  resolve: {
    alias: { "@system-fonts": systemFonts },
  },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    // The logo and fonts stay files under assets/, never data URLs.
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    chunkSizeWarningLimit: 2000,
  },
  test: {
    environment: "jsdom",
    globals: true,
    setupFiles: ["./src/test/setup.ts"],
    include: ["src/**/*.test.{ts,tsx}"],
    css: false,
    // A screen test renders and clicks through a whole screen in jsdom: on a
    // machine busy with a parallel C++ build that can take several seconds.
    testTimeout: 30000,
    // The files share a worker's page and modules instead of each setting up
    // jsdom and importing React anew, which was two thirds of the suites'
    // processor time. What a test changes beyond its own render is put back
    // after each test (src/test/setup.ts), and stubbed globals here.
    isolate: false,
    unstubGlobals: true,
  },
});
