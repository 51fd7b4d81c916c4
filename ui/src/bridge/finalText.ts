// Reads the answer text out of a model reply while it streams: after any
// thinking block, either plain text or the text string of a final directive,
// decoded as far as it has arrived.

const FINAL_PREFIX = /^\{\s*"type"\s*:\s*"final"\s*,\s*"text"\s*:\s*"/;

/** Decodes a JSON string body up to its closing quote or the end of the input. */
export function decodeJsonStringPrefix(s: string): string {
  let out = "";
  for (let i = 0; i < s.length; i++) {
    const ch = s[i];
    if (ch === '"') break;
    if (ch !== "\\") {
      out += ch;
      continue;
    }
    if (i + 1 >= s.length) break;
    const esc = s[++i];
    switch (esc) {
      case "n":
        out += "\n";
        break;
      case "t":
        out += "\t";
        break;
      case "r":
        out += "\r";
        break;
      case "b":
        out += "\b";
        break;
      case "f":
        out += "\f";
        break;
      case "u": {
        const hex = s.slice(i + 1, i + 5);
        if (!/^[0-9a-fA-F]{4}$/.test(hex)) return out;
        out += String.fromCharCode(parseInt(hex, 16));
        i += 4;
        break;
      }
      default:
        // Quote, backslash, slash and any other escaped character stand for themselves.
        out += esc;
    }
  }
  return out;
}

/** The answer so far, "" when there is none yet, or undefined when the reply is not an answer. */
export function extractFinalText(raw: string): string | undefined {
  let rest = raw;
  const cut = Math.max(
    raw.lastIndexOf("</think>") >= 0 ? raw.lastIndexOf("</think>") + "</think>".length : -1,
    raw.lastIndexOf("<channel|>") >= 0 ? raw.lastIndexOf("<channel|>") + "<channel|>".length : -1,
  );
  if (cut >= 0) rest = raw.slice(cut);
  rest = rest.replace(/^\s+/, "").replace(/^\s*```(?:json)?\s*/, "");
  if (!rest.startsWith("{")) {
    const stops = [rest.indexOf("<|tool_call>"), rest.indexOf("```")].filter((i) => i >= 0);
    const text = (stops.length ? rest.slice(0, Math.min(...stops)) : rest).trim();
    return text === "" ? undefined : text;
  }
  const m = FINAL_PREFIX.exec(rest);
  if (!m) return undefined;
  return decodeJsonStringPrefix(rest.slice(m[0].length));
}
