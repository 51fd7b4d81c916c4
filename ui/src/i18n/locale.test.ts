import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeShell } from "../shell/testing/fakeShell";
import { TABLE_ROWS } from "./table";

class MemoryStorage {
  data = new Map<string, string>();
  getItem(k: string) {
    return this.data.get(k) ?? null;
  }
  setItem(k: string, v: string) {
    this.data.set(k, v);
  }
}

let storage: MemoryStorage;
let doc: { documentElement: { lang: string } };
let reloads: number;

async function freshLocale(languages: string[] | null, stored?: string) {
  vi.resetModules();
  storage = new MemoryStorage();
  if (stored !== undefined) storage.setItem("tavlinor.locale", stored);
  doc = { documentElement: { lang: "" } };
  reloads = 0;
  vi.stubGlobal("localStorage", storage);
  vi.stubGlobal("document", doc);
  vi.stubGlobal("location", { reload: () => reloads++ });
  vi.stubGlobal("navigator", languages === null ? undefined : { languages, language: languages[0] });
  return import("./locale");
}

beforeEach(() => {
  vi.unstubAllGlobals();
});
afterEach(() => {
  vi.unstubAllGlobals();
  delete (globalThis as { __TAVLINOR__?: unknown }).__TAVLINOR__;
});

describe("choosing the language", () => {
  it.each([
    [["fr-CA", "en-US"], undefined, "fr"],
    [["pt-BR", "de-DE"], undefined, "de"],
    [["EN_us"], undefined, "en"],
    [["zh-CN"], undefined, "en"],
    [["zh-Hans"], "es", "en"],
    [["ko-KR"], "ja", "ja"],
    [null, undefined, "en"],
  ])("languages %j with stored %s gives %s", async (languages, stored, want) => {
    const l = await freshLocale(languages, stored);
    expect(l.initLocale()).toBe(want);
    expect(l.getLocale()).toBe(want);
    expect(storage.getItem("tavlinor.locale")).toBe(want);
    expect(doc.documentElement.lang).toBe(want);
  });

  it("keeps working when storage throws", async () => {
    const l = await freshLocale(["ru"]);
    vi.stubGlobal("localStorage", {
      getItem() {
        throw new Error("denied");
      },
      setItem() {
        throw new Error("denied");
      },
    });
    expect(l.initLocale()).toBe("ru");
    expect(l.t("Language")).toBe("Язык");
  });

  it("reports the language to the back end and reloads on a change", async () => {
    const l = await freshLocale(["fr-CA"]);
    const win = new FakeShell().window("main").install();
    win.on("native_set_locale", null);
    l.initLocale();
    l.setLocale("de");
    expect(win.callsOf("native_set_locale").map((c) => c.args)).toEqual([{ request: { locale: "fr" } }, { request: { locale: "de" } }]);
    expect(storage.getItem("tavlinor.locale")).toBe("de");
    expect(reloads).toBe(1);
    expect(l.LOCALE_NAMES[l.getLocale() as "de"]).toBe("Deutsch");
  });

  it("ignores a refused report", async () => {
    const l = await freshLocale(["ko"]);
    new FakeShell().window("main").install().fail("native_set_locale", "Unsupported locale");
    expect(() => l.setLocale("xx", false)).not.toThrow();
  });
});

describe("t", () => {
  it("fills placeholders in every language and leaves unnamed ones", async () => {
    const l = await freshLocale(["en"]);
    l.initLocale();
    expect(l.t("Approve: {tool}", { tool: "write" })).toBe("Approve: write");
    l.setLocale("ko", false);
    expect(l.t("Approve: {tool}", { tool: "write" })).toBe("실행 승인: write");
    expect(l.t("Request {id} · expires {time}", { id: "7" })).toBe("요청 7 · 만료 {time}");
    l.setLocale("ja", false);
    expect(l.t("A text with no row")).toBe("A text with no row");
    l.setLocale("fr", false);
    expect(l.t("{name} is here. Your next message goes to {name} as a task.", { name: "Léa" })).toBe(
      "Léa est là. Votre prochain message lui sera confié comme tâche.",
    );
  });
});

describe("tError", () => {
  it("returns the trimmed message in English without building patterns", async () => {
    const l = await freshLocale(["en"]);
    l.initLocale();
    expect(l.tError(new Error("  The access code is wrong.\n"))).toBe("The access code is wrong.");
    expect(l.patternsBuilt()).toBe(false);
  });

  it.each([
    ["de", new Error(" Could not open the browser. \n"), "Der Browser konnte nicht geöffnet werden."],
    ["de", "Allow Tavlinor's Accessibility permission in System Settings › Privacy & Security, then start again.", "Erlauben Sie Tavlinors Berechtigung Bedienungshilfen unter Systemeinstellungen › Datenschutz & Sicherheit und starten Sie erneut."],
    ["ko", "Could not run the MCP server command: No such file", "MCP 서버 명령을 실행하지 못했습니다: No such file"],
    ["fr", "There is no skill 'Tidy'. Learned skills: Mail, Notes", "Il n’y a pas de compétence « Tidy ». Compétences apprises : Mail, Notes"],
    ["ru", "Update check failed: unknown error", "Не удалось проверить обновления: неизвестная ошибка"],
    ["ja", "Some message the table does not know", "Some message the table does not know"],
    ["de", "Downloading version 2.0… 50%", "Version 2.0 wird geladen… 50 %"],
    ["de", 42, "42"],
  ])("%s: %j", async (code, message, want) => {
    const l = await freshLocale(["en"]);
    l.setLocale(code, false);
    expect(l.tError(message)).toBe(want);
  });

  it("lets the earlier key win when two patterns match", async () => {
    const l = await freshLocale(["en"]);
    l.setLocale("de", false);
    // Both "Did not get a token: {}" and the later "{label} failed" match; the capture is translated in turn.
    expect(l.tError("Did not get a token: refresh failed")).toBe("Kein Token erhalten: refresh fehlgeschlagen");
  });
});

describe("the table", () => {
  const PLACEHOLDER = /\{[^}]*\}/g;
  const holders = (s: string) => [...new Set(s.match(PLACEHOLDER) ?? [])].sort();

  it("has unique keys and five non-empty translations per row", () => {
    const keys = TABLE_ROWS.map((r) => r[0]);
    expect(new Set(keys).size).toBe(keys.length);
    for (const row of TABLE_ROWS) {
      expect(row).toHaveLength(6);
      for (const entry of row.slice(1)) expect(entry.trim(), row[0]).not.toBe("");
    }
  });

  it("keeps every placeholder of the key in each translation", () => {
    const wrong = TABLE_ROWS.flatMap((row) =>
      row.slice(1).flatMap((entry, col) =>
        JSON.stringify(holders(entry)) !== JSON.stringify(holders(row[0])) || (entry.match(/\{\}/g) ?? []).length !== (row[0].match(/\{\}/g) ?? []).length
          ? [`${col}: ${row[0]}`]
          : [],
      ),
    );
    expect(wrong).toEqual([]);
  });

  it("copies English only into the Korean, Japanese and Russian columns for terms those languages keep", () => {
    // Latin-script languages often share a word with English; the others must not carry English sentences.
    const copied = TABLE_ROWS.filter((row) => [row[1], row[2], row[5]].some((e) => e === row[0])).map((r) => r[0]);
    expect(copied).toEqual(["PIN"]);
  });

  it("has no key made only of a placeholder, so translating a capture always ends", () => {
    expect(TABLE_ROWS.filter((r) => /^\{[^}]*\}$/.test(r[0]))).toEqual([]);
  });
});
