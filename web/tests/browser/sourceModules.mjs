// Loads the page's TypeScript modules in node through vite, as the page's
// build would, for the checks and benchmarks that call them directly. Not a
// check itself (run-all.mjs runs only *.browser.mjs).

import { dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { createServer } from "vite";

const web = resolve(dirname(fileURLToPath(import.meta.url)), "../..");

// The modules at the given paths below web/ (as "/src/…"), in that order.
export async function loadSourceModules(...paths) {
  const vite = await createServer({
    root: web,
    configFile: false,
    logLevel: "error",
    server: { middlewareMode: true, hmr: false, watch: null },
    appType: "custom",
  });
  try {
    const modules = [];
    for (const path of paths) modules.push(await vite.ssrLoadModule(path));
    return modules;
  } finally {
    await vite.close();
  }
}
