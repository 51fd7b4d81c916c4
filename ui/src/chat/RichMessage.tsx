// A small Markdown subset for chat replies. Everything is built as React
// elements from text, so nothing in a reply is ever interpreted as HTML.
import type { MouseEvent, ReactNode } from "react";
import { normalizeNewlines } from "./messageText";

export type OpenAction = ((target: string) => void) | undefined;

/** Applied in this order, so longer commands win over their prefixes. */
export const LATEX_SYMBOLS: readonly (readonly [string, string])[] = [
  ["\\Leftrightarrow", "⇔"],
  ["\\Rightarrow", "⇒"],
  ["\\Leftarrow", "⇐"],
  ["\\leftrightarrow", "↔"],
  ["\\rightarrow", "→"],
  ["\\leftarrow", "←"],
  ["\\subseteq", "⊆"],
  ["\\supseteq", "⊇"],
  ["\\subset", "⊂"],
  ["\\supset", "⊃"],
  ["\\approx", "≈"],
  ["\\neq", "≠"],
  ["\\geq", "≥"],
  ["\\leq", "≤"],
  ["\\times", "×"],
  ["\\cdot", "·"],
  ["\\infty", "∞"],
  ["\\alpha", "α"],
  ["\\beta", "β"],
  ["\\gamma", "γ"],
  ["\\delta", "δ"],
  ["\\theta", "θ"],
  ["\\lambda", "λ"],
  ["\\mu", "μ"],
  ["\\pi", "π"],
  ["\\sigma", "σ"],
  ["\\phi", "φ"],
  ["\\omega", "ω"],
  ["\\to", "→"],
  ["\\pm", "±"],
];

export function mathText(raw: string): string {
  let s = raw;
  for (const [cmd, sym] of LATEX_SYMBOLS) s = s.split(cmd).join(sym);
  s = s.replace(/\\([_%#$])/g, "$1").replace(/[{}]/g, "").trim();
  return s || raw;
}

type Kind = "angle" | "link" | "bold" | "math" | "url";

const TOKENS: readonly (readonly [Kind, RegExp])[] = [
  ["angle", /\[([^\]\n]*)\]\(<([^>\n]+)>\)/g],
  ["link", /\[([^\]\n]*)\]\((https?:\/\/[^\s)]+|\/[^)\n]+|[A-Za-z]:[\\/][^)\n]*)\)/g],
  ["bold", /\*\*([^*]+)\*\*/g],
  ["math", /\$([^$\n]+)\$/g],
  ["url", /https?:\/\/\S+/g],
];

function isLocal(target: string): boolean {
  return target.startsWith("/") || /^[A-Za-z]:[\\/]/.test(target);
}

function linkElement(key: string, target: string, label: ReactNode, onOpen: OpenAction): ReactNode {
  const local = isLocal(target);
  const click = (e: MouseEvent) => {
    // The page never navigates on its own; the caller decides how a target opens.
    e.preventDefault();
    onOpen?.(target);
  };
  return (
    <a key={key} className="message-rich-link" href={local ? "#" : target} target={local ? undefined : "_blank"} rel="noreferrer" onClick={click}>
      {label}
    </a>
  );
}

export function renderInline(text: string, keyPrefix: string, onOpen: OpenAction, options: { allowLinks?: boolean } = {}): ReactNode[] {
  const allowLinks = options.allowLinks ?? true;
  const out: ReactNode[] = [];
  let pos = 0;
  while (pos < text.length) {
    let best: { kind: Kind; m: RegExpExecArray } | null = null;
    for (const [kind, re] of TOKENS) {
      re.lastIndex = pos;
      const m = re.exec(text);
      if (m && (!best || m.index < best.m.index)) best = { kind, m };
    }
    if (!best) break;
    const { kind, m } = best;
    if (m.index > pos) out.push(text.slice(pos, m.index));
    const key = `${keyPrefix}-${m.index}-${kind}`;
    switch (kind) {
      case "angle":
      case "link": {
        const label = renderInline(m[1], `${key}-label`, onOpen, { allowLinks: false });
        out.push(allowLinks ? linkElement(key, m[2], label, onOpen) : <span key={key}>{label}</span>);
        break;
      }
      case "bold":
        out.push(
          <strong key={key} className="message-rich-strong">
            {renderInline(m[1], `${key}-in`, onOpen, { allowLinks })}
          </strong>,
        );
        break;
      case "math":
        out.push(
          <span key={key} className="message-rich-math">
            {mathText(m[1])}
          </span>,
        );
        break;
      case "url": {
        const trail = /[),.;:!?]+$/.exec(m[0]);
        const url = trail ? m[0].slice(0, trail.index) : m[0];
        out.push(allowLinks && url ? linkElement(key, url, url, onOpen) : url);
        if (trail) out.push(trail[0]);
        break;
      }
    }
    pos = m.index + m[0].length;
  }
  if (pos < text.length) out.push(text.slice(pos));
  return out;
}

export type Block =
  | { type: "code"; text: string }
  | { type: "heading"; level: number; text: string }
  | { type: "list"; ordered: boolean; start: number; items: string[] }
  | { type: "paragraph"; lines: string[] };

const FENCE = /^ {0,3}(`{3,}|~{3,})/;
const HEADING = /^ {0,3}(#{1,6})(?:[ \t]+(.*))?$/;
const BULLET = /^\s*[-*•][ \t]+(.*)$/;
const NUMBERED = /^\s*(\d+)[.)][ \t]+(.*)$/;
const SENTENCE_THEN_ITEM = /([:.;!?。！？])[ \t]+(?=(?:[-*•]|\d+[.)])[ \t]+\S)/g;

export function parseBlocks(text: string): Block[] {
  const lines = normalizeNewlines(text).split("\n");
  const blocks: Block[] = [];
  let paragraph: { type: "paragraph"; lines: string[] } | null = null;
  let inList = false;
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i];
    const fence = FENCE.exec(line);
    if (fence) {
      paragraph = null;
      inList = false;
      const ch = fence[1][0];
      const closing = new RegExp(`^ {0,3}\\${ch}{${fence[1].length},}\\s*$`);
      const code: string[] = [];
      for (i++; i < lines.length && !closing.test(lines[i]); i++) code.push(lines[i]);
      blocks.push({ type: "code", text: code.join("\n") });
      continue;
    }
    const heading = HEADING.exec(line);
    if (heading) {
      paragraph = null;
      inList = false;
      blocks.push({ type: "heading", level: heading[1].length, text: (heading[2] ?? "").replace(/[ \t]+#+\s*$/, "").trim() });
      continue;
    }
    for (const piece of line.replace(SENTENCE_THEN_ITEM, "$1\n").split("\n")) {
      if (piece.trim() === "") {
        paragraph = null;
        inList = false;
        continue;
      }
      const bullet = BULLET.exec(piece);
      const numbered = bullet ? null : NUMBERED.exec(piece);
      if (bullet || numbered) {
        paragraph = null;
        const ordered = !!numbered;
        const item = bullet ? bullet[1] : numbered![2];
        const last = blocks[blocks.length - 1];
        if (inList && last?.type === "list" && last.ordered === ordered) last.items.push(item);
        else blocks.push({ type: "list", ordered, start: numbered ? Number(numbered[1]) : 1, items: [item] });
        inList = true;
        continue;
      }
      inList = false;
      if (!paragraph) {
        paragraph = { type: "paragraph", lines: [] };
        blocks.push(paragraph);
      }
      paragraph.lines.push(piece.replace(/\s+$/, ""));
    }
  }
  return blocks;
}

export function RichMessage({ text, keyPrefix, onOpen }: { text: string; keyPrefix: string; onOpen?: OpenAction }) {
  if (typeof text !== "string" || text.trim() === "") return null;
  const blocks = parseBlocks(text);
  return (
    <div className="message-rich-content">
      {blocks.map((b, i) => {
        const key = `${keyPrefix}-b${i}`;
        switch (b.type) {
          case "code":
            return (
              <pre key={key} className="message-rich-code">
                <code>{b.text}</code>
              </pre>
            );
          case "heading": {
            const Tag = `h${b.level}` as "h1";
            return (
              <Tag key={key} className="message-rich-heading">
                {renderInline(b.text, key, onOpen)}
              </Tag>
            );
          }
          case "list": {
            const items = b.items.map((item, j) => <li key={`${key}-i${j}`}>{renderInline(item, `${key}-i${j}`, onOpen)}</li>);
            return b.ordered ? (
              <ol key={key} className="message-rich-list ordered" start={b.start}>
                {items}
              </ol>
            ) : (
              <ul key={key} className="message-rich-list">
                {items}
              </ul>
            );
          }
          case "paragraph":
            return (
              <p key={key} className="message-rich-paragraph">
                {b.lines.flatMap((l, j) => [...(j ? [<br key={`${key}-br${j}`} />] : []), ...renderInline(l, `${key}-l${j}`, onOpen)])}
              </p>
            );
        }
      })}
    </div>
  );
}
