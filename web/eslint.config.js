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
  // The scripts the window injects into its page (web/injected/): plain
  // scripts of the browser, not modules.
  {
    files: ["injected/*.js"],
    languageOptions: { sourceType: "script", globals: globals.browser },
  },
  // A function is at most 60 lines, its first line to its last, comments and
  // blank lines included, as in the program's C++ and Python: about a screen,
  // which is what one reads as one step; past it, the parts want names. A
  // test is one scenario read from top to bottom and is left out.
  {
    files: ["src/**/*.{js,jsx,ts,tsx}", "injected/*.js"],
    ignores: ["src/**/*.test.{js,jsx,ts,tsx}"],
    rules: {
      "max-lines-per-function": ["error", { max: 60, skipBlankLines: false, skipComments: false, IIFEs: true }],
    },
  },
  {
    files: ["tests/**/*.{js,mjs}", "bench/**/*.mjs", "*.config.{js,ts}"],
    languageOptions: { globals: { ...globals.node, ...globals.browser } },
  },
);
