import fs from "node:fs";
import path from "node:path";
import { describe, expect, it } from "vitest";

// Relative imports of every source file, resolved to files.
function importGraph(root: string): Map<string, string[]> {
  const files: string[] = [];
  const walk = (dir: string) => {
    for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
      const p = path.join(dir, entry.name);
      if (entry.isDirectory()) walk(p);
      else if (/\.tsx?$/.test(entry.name) && !/\.test\.tsx?$/.test(entry.name)) files.push(p);
    }
  };
  walk(root);
  const importFrom = /^\s*(?:import|export)[^"';]*?from\s+["'](\.[^"']+)["']/gm;
  const graph = new Map<string, string[]>();
  for (const file of files) {
    const deps: string[] = [];
    for (const m of fs.readFileSync(file, "utf8").matchAll(importFrom)) {
      const base = path.resolve(path.dirname(file), m[1]);
      const found = ["", ".ts", ".tsx", "/index.ts", "/index.tsx"]
        .map((ext) => base + ext)
        .find((p) => fs.existsSync(p) && fs.statSync(p).isFile());
      if (found) deps.push(found);
    }
    graph.set(file, deps);
  }
  return graph;
}

describe("the page's modules", () => {
  it("import each other without a cycle", () => {
    const root = path.resolve(__dirname, "..");
    const graph = importGraph(root);
    expect(graph.size).toBeGreaterThan(20);
    const state = new Map<string, "open" | "done">();
    const stack: string[] = [];
    const cycles: string[] = [];
    const visit = (file: string) => {
      state.set(file, "open");
      stack.push(file);
      for (const dep of graph.get(file) ?? []) {
        if (state.get(dep) === "open")
          cycles.push([...stack.slice(stack.indexOf(dep)), dep].map((p) => path.relative(root, p)).join(" -> "));
        else if (!state.has(dep)) visit(dep);
      }
      stack.pop();
      state.set(file, "done");
    };
    for (const file of graph.keys()) if (!state.has(file)) visit(file);
    expect(cycles).toEqual([]);
  });
});
