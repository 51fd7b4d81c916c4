import { mount } from "./mount";

mount(
  <main className="public-page">
    <div className="public-shell">
      <section className="public-hero">
        <div className="public-hero-copy">
          <h1 className="public-title">Tavlinor</h1>
          <p className="public-subtitle">A desktop agent that asks before it acts.</p>
          <div className="public-actions">
            <a className="primary-button" href="/app">
              Open the workspace
            </a>
          </div>
        </div>
      </section>
    </div>
  </main>,
);
