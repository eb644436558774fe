"use strict";
// Lint rules for the page modules and the tests: ESLint's recommended set, with the globals each
// kind of file runs among. scripts/check-code runs "npx eslint page tests bench tools".

const js = require("@eslint/js");
const globals = require("globals");

module.exports = [
  { ignores: ["build*/**", "node_modules/**", "tests/e2e/artifacts/**", "bench/results/**"] },

  js.configs.recommended,

  // The page: ES modules that index.html loads from main.mjs. A helper nothing imports or calls is
  // reported, since it is usually dead code.
  {
    files: ["page/**/*.mjs"],
    languageOptions: {
      sourceType: "module",
      globals: { ...globals.browser },
    },
    rules: {
      // `const { offlineToken, ...rest } = record` is how a member is left out of a copy.
      "no-unused-vars": ["error", { vars: "all", ignoreRestSiblings: true }],
    },
  },

  // Page tests, the end-to-end stories and their support code run in Node as CommonJS modules.
  {
    files: ["tests/**/*.js", "bench/**/*.js"],
    languageOptions: {
      sourceType: "commonjs",
      globals: { ...globals.node },
    },
  },

  // The stories also hand functions to the WebDriver session, which runs them inside the page; there
  // they reach the page only through its one surface, `brightloom` (window.brightloom).
  {
    files: ["tests/e2e/**/*.js", "bench/**/*.js"],
    languageOptions: { globals: { ...globals.node, ...globals.browser, brightloom: "readonly" } },
  },

  // The looking aid's helpers are injected into the page and run in the browser.
  {
    files: ["tools/visual/**/*.js"],
    languageOptions: {
      sourceType: "script",
      globals: { ...globals.browser },
    },
  },

  {
    files: ["eslint.config.js"],
    languageOptions: { sourceType: "commonjs", globals: { ...globals.node } },
  },
];
