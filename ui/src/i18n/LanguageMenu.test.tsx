import { afterEach, describe, expect, it, vi } from "vitest";
import { isValidElement, type ReactElement } from "react";
import { renderToStaticMarkup } from "react-dom/server";
import { setLocale } from "./locale";
import { LanguageMenu, localeRegion } from "./LanguageMenu";

afterEach(() => setLocale("en", false));

describe("language menu", () => {
  it("lists the six languages in order under their own names, with the current one chosen", () => {
    setLocale("fr", false);
    const html = renderToStaticMarkup(<LanguageMenu />);
    expect([...html.matchAll(/<option value="(\w+)"[^>]*>([^<]+)</g)].map((m) => `${m[1]}:${m[2]}`)).toEqual([
      "en:English",
      "ko:한국어",
      "ja:日本語",
      "fr:Français",
      "de:Deutsch",
      "ru:Русский",
    ]);
    expect(html).toContain('<option value="fr" selected="">');
    expect(html).toContain("Langue");
    expect(localeRegion()).toBe("fr-FR");
  });

  it("hands the chosen code on", () => {
    const onChoose = vi.fn();
    const tree = LanguageMenu({ onChoose }) as ReactElement<{ children: ReactElement[] }>;
    const select = tree.props.children.find((c) => isValidElement(c) && c.type === "select") as ReactElement<{ onChange: (e: unknown) => void }>;
    select.props.onChange({ target: { value: "ja" } });
    expect(onChoose).toHaveBeenCalledWith("ja");
  });
});
