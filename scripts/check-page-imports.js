#!/usr/bin/env node
"use strict";
// Checks that the page's modules import one way. Each module of page/ has a place in the list
// below; a module may import only modules placed before it, so no module reaches up and the
// imports have no cycle. The pure modules (the first group) compute from values alone: they
// import nothing but each other and name no browser global, so that tests load them without a
// DOM. A module that is not in the list, or an import of anything but "./name.mjs", is a finding.
//
//   node scripts/check-page-imports.js            # prints the findings; exits 1 when there are any
//   node scripts/check-page-imports.js --map      # prints each module with what it imports

const fs = require("node:fs");
const path = require("node:path");

const pageDir = path.join(__dirname, "..", "page");

// The order of the page: whatever a module imports comes before it.
const pure = ["values", "content", "record", "queue-rules", "list-window", "shortcuts", "search-text"];
const layers = [
  ...pure,
  "state",
  "dom",
  "storage",
  "service",
  "host",
  "workspace",
  "session",
  "sync",
  "lists",
  "render",
  "search",
  "actions",
  "main",
];

// The browser's globals a pure module must not name in its code (comments and strings may). One
// read through `globalThis.` is allowed: it is absent outside a browser and the module copes, as the
// defaults do with the engine's platform.
const browserGlobals =
  /(?<!globalThis\.)\b(window|document|navigator|location|localStorage|indexedDB|fetch|performance|matchMedia|Element|HTMLElement)\b/;

function importsOf(source) {
  return [...source.matchAll(/^\s*(?:import|export)\b[^;]*?\bfrom\s+["']([^"']+)["']|^\s*import\s+["']([^"']+)["']/gm)].map(
    (match) => match[1] ?? match[2],
  );
}

function check() {
  const findings = [];
  const map = new Map();
  const files = fs.readdirSync(pageDir).filter((name) => /\.m?js$/.test(name));
  for (const file of files) {
    const name = file.replace(/\.m?js$/, "");
    const source = fs.readFileSync(path.join(pageDir, file), "utf8");
    const place = layers.indexOf(name);
    if (!file.endsWith(".mjs")) findings.push(`${file}: the page's modules end in .mjs`);
    if (place < 0) findings.push(`${file}: not placed in scripts/check-page-imports.js's order of the page`);
    const imported = [];
    for (const specifier of importsOf(source)) {
      const target = /^\.\/([a-z-]+)\.mjs$/.exec(specifier)?.[1];
      if (target === undefined) {
        findings.push(`${file}: imports ${specifier}, not a module of page/ ("./name.mjs")`);
        continue;
      }
      imported.push(target);
      if (!files.includes(`${target}.mjs`)) findings.push(`${file}: imports ${specifier}, which page/ does not hold`);
      else if (place >= 0 && !(layers.indexOf(target) < place)) findings.push(`${file}: imports ${target}, which comes after it (imports go one way)`);
      if (pure.includes(name) && !pure.includes(target)) findings.push(`${file}: a pure module imports ${target}`);
    }
    if (pure.includes(name)) {
      source.split("\n").forEach((line, index) => {
        const code = line.replace(/\/\/.*$/, "").replace(/"(?:[^"\\]|\\.)*"|`(?:[^`\\]|\\.)*`/g, '""');
        if (!/^\s*\*/.test(line) && browserGlobals.test(code)) findings.push(`${file}:${index + 1}: a pure module names a browser global`);
      });
    }
    map.set(name, imported);
  }
  return { findings, map };
}

const { findings, map } = check();
if (process.argv.includes("--map")) {
  for (const name of layers.filter((layer) => map.has(layer))) console.log(`${name}: ${map.get(name).join(", ") || "-"}`);
}
for (const finding of findings) console.log(finding);
process.exitCode = findings.length === 0 ? 0 : 1;
