import { describe, expect, it } from "vitest";
import { extractFinalText } from "./finalText";

describe("extractFinalText", () => {
  it.each([
    ["open final string after a thinking block", '<think>plan</think>{"type": "final", "text": "Hel', "Hel"],
    ["escaped newline continues the string", '<think>x</think>{"type":"final","text":"Hello\\n', "Hello\n"],
    ["fenced directive", '```json\n{"type":"final","text":"Hi \\"you\\""}\n```', 'Hi "you"'],
    ["later channel marker wins", '</think>ignored<channel|>  plain answer', "plain answer"],
    ["plain text cut before a tool call", "Let me check.  <|tool_call>call:web_search{}", "Let me check."],
    ["plain text cut before a fence", "Here it is\n```python\nx", "Here it is"],
    ["unicode escape", '{"type":"final","text":"caf\\u00e9', "café"],
    ["short unicode escape stops decoding", '{"type":"final","text":"ab\\u00', "ab"],
    ["trailing backslash stops decoding", '{"type":"final","text":"ab\\', "ab"],
    ["not yet any text", '{"type":"final","text":"', ""],
  ])("%s", (_name, raw, want) => {
    expect(extractFinalText(raw)).toBe(want);
  });

  it.each([
    ["tool directive", '{"type":"tool","name":"read","args":{}}'],
    ["directive still arriving", '{"type":"fin'],
    ["only white space", "   \n"],
    ["only a tool call", "<|tool_call>call:x{}"],
  ])("yields nothing for %s", (_name, raw) => {
    expect(extractFinalText(raw)).toBeUndefined();
  });
});
