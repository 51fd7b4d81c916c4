// Interface language of the page: English texts are their own keys; the table
// gives the other five languages. Back-end messages arrive in English and are
// translated on display, by exact text first and then by the keys that hold
// placeholders, so that the values inside them survive.
import { TABLE_ROWS } from "./table";

export const LOCALES = ["en", "ko", "ja", "fr", "de", "ru"] as const;
export type Locale = (typeof LOCALES)[number];

export const LOCALE_NAMES: Record<Locale, string> = {
  en: "English",
  ko: "한국어",
  ja: "日本語",
  fr: "Français",
  de: "Deutsch",
  ru: "Русский",
};

/** Region tag used to format dates and times in each language. */
export const LOCALE_REGIONS: Record<Locale, string> = {
  en: "en-US",
  ko: "ko-KR",
  ja: "ja-JP",
  fr: "fr-FR",
  de: "de-DE",
  ru: "ru-RU",
};

export const LOCALE_STORAGE_KEY = "tavlinor.locale";

const COLUMN: Record<string, number> = { ko: 0, ja: 1, fr: 2, de: 3, ru: 4 };

let current: string = "en";
let table: Map<string, readonly string[]> | null = null;
let patterns: { re: RegExp; key: string; holders: string[] }[] | null = null;

function rows(): Map<string, readonly string[]> {
  if (!table) {
    table = new Map();
    for (const [en, ...rest] of TABLE_ROWS) table.set(en, rest);
  }
  return table;
}

function isLocale(v: unknown): v is Locale {
  return typeof v === "string" && (LOCALES as readonly string[]).includes(v);
}

export function getLocale(): string {
  return current;
}

function storage(): Storage | undefined {
  return (globalThis as { localStorage?: Storage }).localStorage;
}

function readStored(): string | null {
  try {
    return storage()?.getItem(LOCALE_STORAGE_KEY) ?? null;
  } catch {
    return null;
  }
}

function writeStored(code: string): void {
  try {
    storage()?.setItem(LOCALE_STORAGE_KEY, code);
  } catch {
    // Without storage the language still applies to this page for its lifetime.
  }
}

function markDocument(code: string): void {
  const doc = (globalThis as { document?: Document }).document;
  if (doc?.documentElement) doc.documentElement.lang = code;
}

function systemLanguages(): string[] {
  const nav = (globalThis as { navigator?: Navigator }).navigator;
  if (!nav) return [];
  if (Array.isArray(nav.languages) && nav.languages.length) return [...nav.languages];
  return typeof nav.language === "string" ? [nav.language] : [];
}

/** Tells the back end which language its own texts should use. Never awaited, never fails. */
function report(code: string): void {
  const api = (globalThis as { __TAVLINOR__?: { invoke?: (c: string, a: unknown) => Promise<unknown> } }).__TAVLINOR__;
  if (!api || typeof api.invoke !== "function") return;
  try {
    Promise.resolve(api.invoke("native_set_locale", { request: { locale: code } })).catch(() => {});
  } catch {
    // A refused report changes nothing on the page.
  }
}

export function initLocale(): string {
  const stored = readStored();
  let code: string = "en";
  if (isLocale(stored)) {
    code = stored;
  } else {
    for (const entry of systemLanguages()) {
      const head = String(entry).toLowerCase().split(/[-_]/)[0];
      if (isLocale(head)) {
        code = head;
        break;
      }
    }
  }
  writeStored(code);
  current = code;
  markDocument(code);
  report(code);
  return code;
}

export function setLocale(code: string, reload = true): void {
  current = code;
  writeStored(code);
  markDocument(code);
  report(code);
  if (reload) (globalThis as { location?: Location }).location?.reload();
}

function fill(text: string, params?: Record<string, unknown>): string {
  if (!params) return text;
  let out = text;
  for (const [name, value] of Object.entries(params)) out = out.split(`{${name}}`).join(String(value));
  return out;
}

function lookup(key: string): string {
  const row = rows().get(key);
  const entry = row?.[COLUMN[current]];
  return entry ? entry : key;
}

export function t(key: string, params?: Record<string, unknown>): string {
  return fill(current === "en" ? key : lookup(key), params);
}

const PLACEHOLDER = /\{[^}]*\}/g;

function escapeRe(s: string): string {
  return s.replace(/[.*+?^${}()|[\]\\\/-]/g, "\\$&");
}

function buildPatterns() {
  const out: { re: RegExp; key: string; holders: string[] }[] = [];
  for (const [key] of TABLE_ROWS) {
    const holders = key.match(PLACEHOLDER);
    if (!holders) continue;
    const pieces = key.split(PLACEHOLDER).map(escapeRe);
    out.push({ re: new RegExp(`^${pieces.join("(.+?)")}$`, "s"), key, holders });
  }
  return out;
}

function translateMessage(message: string): string {
  if (current === "en") return message;
  if (rows().has(message)) return t(message);
  patterns ??= buildPatterns();
  for (const { re, key, holders } of patterns) {
    const m = re.exec(message);
    if (!m) continue;
    let out = lookup(key);
    holders.forEach((holder, i) => {
      const value = translateMessage(m[i + 1]);
      if (holder === "{}") {
        const at = out.indexOf("{}");
        if (at >= 0) out = out.slice(0, at) + value + out.slice(at + 2);
      } else {
        out = out.split(holder).join(value);
      }
    });
    return out;
  }
  return message;
}

/** The message of an error-like value: an Error's or an object's `message`, else its string form. */
function messageOf(value: unknown): string {
  if (value instanceof Error) return value.message;
  if (value && typeof value === "object" && typeof (value as { message?: unknown }).message === "string") {
    return (value as { message: string }).message;
  }
  return String(value);
}

export function tError(value: unknown): string {
  const message = messageOf(value).trim();
  return translateMessage(message);
}

/** Test hook: whether the placeholder patterns were built. */
export function patternsBuilt(): boolean {
  return patterns !== null;
}
