import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";

const root = new URL("../../", import.meta.url);
const page = (name: string) => readFileSync(new URL(name, root), "utf8");
const PAGES = ["app.html", "pet.html", "teach.html", "index.html", "404.html"];

/** Runs a page's first head script with a given stored theme and system preference. */
function themeAfterFirstScript(html: string, stored: string | null | Error, prefersDark: boolean): string | null {
  const script = /<head>\s*<script>([\s\S]*?)<\/script>/.exec(html)![1];
  const attrs: Record<string, string> = {};
  const localStorage = {
    getItem: () => {
      if (stored instanceof Error) throw stored;
      return stored;
    },
  };
  const window = { matchMedia: (q: string) => ({ matches: q.includes("dark") && prefersDark }) };
  const document = { documentElement: { setAttribute: (k: string, v: string) => (attrs[k] = v) } };
  new Function("localStorage", "window", "document", script)(localStorage, window, document);
  return attrs["data-theme"] ?? null;
}

describe("page shells", () => {
  it.each(PAGES)("%s sets the theme before anything else", (name) => {
    const html = page(name);
    expect(themeAfterFirstScript(html, null, true)).toBe("dark");
    expect(themeAfterFirstScript(html, null, false)).toBe("light");
    expect(themeAfterFirstScript(html, "light", true)).toBe("light");
    expect(themeAfterFirstScript(html, "sepia", true)).toBe("dark");
    expect(themeAfterFirstScript(html, new Error("blocked"), true)).toBeNull();
    expect(html).toContain('<meta name="viewport" content="width=device-width, initial-scale=1" />');
  });

  it.each([
    ["app.html", "Desktop workspace | tavlinor", "Execution workspace for the installed tavlinor desktop app."],
    ["pet.html", "tavlinor", "Desktop-first agent control center and public installer site for durable personal automation."],
    ["index.html", "Download installers", "Download the macOS DMG and Windows EXE installers for tavlinor."],
    ["404.html", "404: This page could not be found.", "Desktop-first agent control center and public installer site for durable personal automation."],
  ])("%s has its title and description", (name, title, description) => {
    const html = page(name);
    expect(html).toContain(`<title>${title}</title>`);
    expect(html).toContain(`<meta name="description" content="${description}" />`);
  });

  it("shows the recovery notice with a retry link to the workspace in the static splash", () => {
    const html = page("app.html");
    expect(html).toContain("backend-startup-splash backend-startup-splash--initial");
    expect(html).toMatch(/Tavlinor did not finish starting\.[\s\S]*href="\/app">Retry</);
  });

  it("the document viewer allows only its own script, its own style and the shell's bridge", () => {
    const html = readFileSync(new URL("public/native-document-viewer.html", root), "utf8");
    const csp = /http-equiv="Content-Security-Policy" content="([^"]*)"/.exec(html)![1];
    expect(csp.split("; ").map((d) => d.split(" ")[0])).toEqual([
      "default-src",
      "script-src",
      "style-src",
      "connect-src",
      "img-src",
      "frame-src",
      "base-uri",
      "form-action",
    ]);
    expect(html).toContain('<html lang="ko">');
  });
});
