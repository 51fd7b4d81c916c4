import { useEffect } from "react";
import { bridge } from "../bridge/client";
import { initLocale, t } from "../i18n/locale";
import { mount } from "./mount";

initLocale();

function AppShell() {
  useEffect(() => {
    // From here on the static boot splash is hidden by the style sheet.
    document.body.classList.add("tavlinor-app-hydrated");
    // The first legacy call of the main window also starts answering the pet's chats.
    void bridge().loadAgentState();
  }, []);
  return (
    <div className="workspace">
      <div className="workspace-shell">
        <aside className="sidebar">
          <nav className="nav-shell">
            <div className="nav-brand">
              <img className="nav-brand-logo" src="/tavlinor-logo.png" alt={t("Tavlinor logo")} width={32} height={32} />
              <div className="nav-brand-copy">Tavlinor</div>
            </div>
          </nav>
        </aside>
        <main className="main-panel" />
      </div>
    </div>
  );
}

mount(<AppShell />);
