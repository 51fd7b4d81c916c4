// The language choice of the settings view. Choosing a language stores it,
// reports it to the back end and reloads the page so every view renders again.
import { getLocale, LOCALE_NAMES, LOCALE_REGIONS, LOCALES, setLocale, t, type Locale } from "./locale";

export function LanguageMenu({ onChoose = (code: string) => setLocale(code) }: { onChoose?: (code: string) => void }) {
  return (
    <label className="settings-group">
      <span className="settings-group-title">{t("Language")}</span>
      <select className="text-input" value={getLocale()} onChange={(e) => onChoose(e.target.value)}>
        {LOCALES.map((code) => (
          <option key={code} value={code}>
            {LOCALE_NAMES[code]}
          </option>
        ))}
      </select>
      <span className="settings-inline-note">{t("The app uses this language. It was set from your device language the first time Tavlinor opened.")}</span>
    </label>
  );
}

/** The region tag that message times are formatted with in the current language. */
export function localeRegion(): string {
  return LOCALE_REGIONS[getLocale() as Locale] ?? LOCALE_REGIONS.en;
}
