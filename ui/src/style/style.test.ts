import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";

const dir = new URL(".", import.meta.url);
const css = ["base.css", "features.css"].map((f) => readFileSync(new URL(f, dir), "utf8")).join("\n");

describe("style sheet", () => {
  it("defines every class the views use", () => {
    const defined = new Set([...css.matchAll(/\.([A-Za-z][A-Za-z0-9_-]*)/g)].map((m) => m[1]));
    const names = readFileSync(new URL("classes.txt", dir), "utf8").split("\n").filter(Boolean);
    expect(names.filter((n) => !defined.has(n))).toEqual([]);
  });

  it("changes only tokens in the dark theme", () => {
    const dark = /:root\[data-theme="dark"\]\s*\{([^}]*)\}/.exec(css)![1];
    const props = [...dark.matchAll(/^\s*([a-z-]+)\s*:/gm)].map((m) => m[1]);
    expect(props.filter((p) => p !== "color-scheme" && !p.startsWith("--"))).toEqual([]);
    expect(css.match(/data-theme="dark"/g)).toHaveLength(1);
  });

  it("derives surfaces from the triplets so they follow the theme", () => {
    expect(css).toMatch(/--surface: rgb\(var\(--paper-rgb\) \/ 0\.86\)/);
    expect(css).toMatch(/--line: rgb\(var\(--ink-rgb\) \/ 0\.09\)/);
  });
});
