// The page's module structure, read from the sources: one entry module, every page file reached
// from it through imports, no import cycle, and one module that touches localStorage.
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { UI_DIR } from "./helpers.mjs";

const ENTRY = "app.js";
const STORAGE_OWNER = "storage.js";

// The relative module names a source imports (static imports, re-exports and import() calls).
function importsOf(source) {
  const code = source.replace(/\/\/[^\n]*/g, "");
  const found = new Set();
  const forms = [
    /\bimport\s+[^"'();]*?\bfrom\s*["']([^"']+)["']/g,
    /\bexport\s+[^"'();]*?\bfrom\s*["']([^"']+)["']/g,
    /\bimport\s*["']([^"']+)["']/g,
    /\bimport\s*\(\s*["']([^"']+)["']\s*\)/g,
  ];
  for (const form of forms) {
    for (const m of code.matchAll(form)) {
      found.add(m[1]);
    }
  }
  return [...found];
}

// The import graph of the .js files in `dir` reached from `entry`: {edges, unreachable,
// missing, cycle}. `cycle` is the first cycle found as a list of names, or null.
function moduleGraph(dir, entry) {
  const files = readdirSync(dir).filter((name) => name.endsWith(".js"));
  const edges = new Map();
  const missing = [];
  const queue = [entry];
  while (queue.length > 0) {
    const name = queue.shift();
    if (edges.has(name)) {
      continue;
    }
    if (!files.includes(name)) {
      missing.push(name);
      edges.set(name, []);
      continue;
    }
    const targets = importsOf(readFileSync(join(dir, name), "utf8")).map((target) => {
      assert.match(target, /^\.\/[a-z_]+\.js$/, `${name} imports ${target}: page modules only`);
      return target.slice(2);
    });
    edges.set(name, targets);
    queue.push(...targets);
  }
  const unreachable = files.filter((name) => !edges.has(name));
  // Depth-first search with the path on a stack; a grey node met again closes a cycle.
  const colour = new Map();
  let cycle = null;
  const visit = (name, path) => {
    colour.set(name, "grey");
    for (const next of edges.get(name) || []) {
      if (cycle) {
        return;
      }
      if (colour.get(next) === "grey") {
        cycle = [...path.slice(path.indexOf(next)), next];
        return;
      }
      if (!colour.has(next)) {
        visit(next, [...path, next]);
      }
    }
    colour.set(name, "black");
  };
  visit(entry, [entry]);
  return { edges, unreachable, missing, cycle };
}

test("the page's modules form one acyclic graph from app.js", () => {
  const graph = moduleGraph(UI_DIR, ENTRY);
  assert.equal(graph.cycle, null, "import cycle: " + (graph.cycle || []).join(" -> "));
  assert.deepEqual(graph.missing, [], "imported but not in ui/");
  assert.deepEqual(graph.unreachable, [], "page files no import reaches from " + ENTRY);
});

test("the graph check catches a cycle, a stray file and a missing import", () => {
  const dir = mkdtempSync(join(tmpdir(), "vornitel-modules-"));
  try {
    const write = (name, text) => writeFileSync(join(dir, name), text);
    write("app.js", 'import { a } from "./a.js";\nimport "./gone.js";\n');
    write("a.js", 'import { b } from "./b.js";\nexport const a = 1;\n');
    write("b.js", '// import { x } from "./stray.js" in a comment does not count\n' +
      "export const b = () => import(\"./a.js\");\n");
    write("stray.js", "export const x = 1;\n");
    const graph = moduleGraph(dir, "app.js");
    assert.deepEqual(graph.cycle, ["a.js", "b.js", "a.js"]);
    assert.deepEqual(graph.unreachable, ["stray.js"]);
    assert.deepEqual(graph.missing, ["gone.js"]);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

test("index.html loads the entry module and no other script", () => {
  const html = readFileSync(join(UI_DIR, "index.html"), "utf8");
  const scripts = [...html.matchAll(/<script\b[^>]*>/g)].map((m) => m[0]);
  assert.deepEqual(scripts, ['<script type="module" src="app.js">']);
});

test("only storage.js touches localStorage", () => {
  const others = readdirSync(UI_DIR)
    .filter((name) => name.endsWith(".js") && name !== STORAGE_OWNER)
    .filter((name) => /\blocalStorage\b/.test(readFileSync(join(UI_DIR, name), "utf8")));
  assert.deepEqual(others, []);
  const owner = readFileSync(join(UI_DIR, STORAGE_OWNER), "utf8");
  assert.match(owner, /localStorage\.setItem/);
});

test("no page module defines a global but the desktop adapter's desktopApi", () => {
  const assigned = [];
  for (const name of readdirSync(UI_DIR).filter((n) => n.endsWith(".js"))) {
    const code = readFileSync(join(UI_DIR, name), "utf8").replace(/\/\/[^\n]*/g, "");
    for (const m of code.matchAll(/\b(?:window|globalThis|self)\.(\w+)\s*=(?!=)/g)) {
      assigned.push(name + ": " + m[1]);
    }
  }
  assert.deepEqual(assigned, ["desktop_api.js: desktopApi"]);
});
