// Lint for the front end: the recommended JavaScript and TypeScript rules and
// the two rules of hooks. React's compiler-oriented hook rules are left out:
// the screens were written for plain React, and those rules would ask for a
// rewrite rather than catch faults.
import js from "@eslint/js";
import reactHooks from "eslint-plugin-react-hooks";
import globals from "globals";
import tseslint from "typescript-eslint";

export default tseslint.config(
  // audit.js is one bare function expression that the browser checks evaluate
  // in the page, not a module.
  { ignores: ["dist/", "test-results/", "tests/browser/audit.js"] },
  js.configs.recommended,
  ...tseslint.configs.recommended,
  {
    files: ["src/**/*.{ts,tsx}"],
    languageOptions: { globals: globals.browser },
    plugins: { "react-hooks": reactHooks },
    rules: {
      "react-hooks/rules-of-hooks": "error",
      "react-hooks/exhaustive-deps": "error",
    },
  },
  {
    files: ["tests/**/*.{js,mjs}", "bench/**/*.mjs", "*.config.{js,ts}"],
    languageOptions: { globals: { ...globals.node, ...globals.browser } },
  },
);
