import { describe, expect, it } from "vitest";
import { extractAssistantReply, isBetterText, pickBetterText, replyPreview, stripToolCalls, visibleReply } from "./messageText";

describe("visible reply", () => {
  it.each([
    ["answer channel after a thinking channel", "<|channel>analysis: let me think<channel|> <|channel>final\nThe answer.", "The answer."],
    ["text before the first marker is dropped", "preamble <channel> final >> Hi", "Hi"],
    ["unknown channel word is kept", "<channel>note: keep me", "note: keep me"],
    ["only thinking", "<channel>thinking about it", ""],
    ["no markers", "  Plain  ", "Plain"],
    ["tool_code block removed", "Before\n```tool_code\nrun()\n```\nAfter", "Before\n\nAfter"],
    ["unclosed tool call removed", "Sure. <|tool_call>call:x{}", "Sure."],
    ["CRLF normalised", "a\r\nb\rc", "a\nb\nc"],
  ])("%s", (_n, raw, want) => {
    expect(visibleReply(raw)).toBe(want);
  });

  it("skips a call body whose string holds a closing brace", () => {
    expect(stripToolCalls('call:web_search{"q": "a } b", "n": {"x": 1}}  Here it is.')).toBe("Here it is.");
    expect(stripToolCalls('call:x{"unbalanced": 1')).toBe('call:x{"unbalanced": 1');
  });
});

describe("streamed reply", () => {
  it.each([
    ["opening json fence only", "```json\n", ""],
    ["brace and a mode key", '{"mode": "x"', ""],
    ["one backtick", "`", ""],
    ["fence opener with language", "```python\n", ""],
    ["fenced object with keys", '```\n{"capabilityKind": 1', ""],
    ["assistantReply begun", '{"mode":"chat","assistantReply":"Hel', "Hel"],
    ["cut unicode escape", '{"assistantReply":"caf\\u00', "caf"],
    ["escapes decoded", '{"assistantReply":"a\\nb \\"q\\" \\/ \\x"', 'a\nb "q" / x'],
    ["plain text streams", "Hello wor", "Hello wor"],
    ["tool call stripped from the tail", "Checking <|tool_call>call:web", "Checking"],
  ])("%s", (_n, raw, want) => {
    expect(extractAssistantReply(raw)).toBe(want);
  });
});

describe("choosing between versions", () => {
  it.each([
    ["blank lines between paragraphs raise the score", "One.\nTwo.", "One.\n\nTwo.", true],
    ["equal score, longer text wins", "One two", "One  two", true],
    ["continuation replaces", "The answer is", "The answer is 42.", true],
    ["a rewritten beginning never does", "The answer is 42.", "An answer is 42 and more.", false],
    ["empty candidate", "x", "  ", false],
    ["empty current", "", "x", true],
    ["an identical text is not better", "- a\n- b", "- a\n- b", false],
  ])("%s", (_n, cur, cand, want) => {
    expect(isBetterText(cur, cand)).toBe(want);
  });

  it("picks on visible replies", () => {
    expect(pickBetterText("<channel>final Hi", "")).toBe("Hi");
    expect(pickBetterText("Hi", "<channel>analysis x<channel>final Hi there")).toBe("Hi there");
  });

  it("previews at most 150 characters", () => {
    expect(replyPreview("a  b\n\nc")).toBe("a b c");
    const long = replyPreview(`${"word ".repeat(40)}`);
    expect(long.length).toBeLessThanOrEqual(150);
    expect(long.endsWith("…")).toBe(true);
  });
});
