import { createRoot } from "react-dom/client";
import type { ReactNode } from "react";
import "../style/tavlinor.css";

export function mount(node: ReactNode): void {
  const el = document.getElementById("root");
  if (!el) return;
  createRoot(el).render(node);
}
