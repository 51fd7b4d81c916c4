import { describe, expect, it, vi } from "vitest";
import { isValidElement, type ReactElement, type ReactNode } from "react";
import { renderToStaticMarkup } from "react-dom/server";
import { parseBlocks, renderInline, RichMessage } from "./RichMessage";

const html = (text: string) => renderToStaticMarkup(<RichMessage text={text} keyPrefix="m" />);

describe("blocks", () => {
  it.each([
    ["colon then two dash items on one line", "Do this: - first - second", [{ type: "paragraph", lines: ["Do this:"] }, { type: "list", ordered: false, start: 1, items: ["first - second"] }]],
    ["a full stop splits the second item", "Do this: - first. - second", [{ type: "paragraph", lines: ["Do this:"] }, { type: "list", ordered: false, start: 1, items: ["first.", "second"] }]],
    ["numbered list keeps its start", "3. c\n4. d", [{ type: "list", ordered: true, start: 3, items: ["c", "d"] }]],
    ["a blank line makes two lists", "- a\n\n- b", [{ type: "list", ordered: false, start: 1, items: ["a"] }, { type: "list", ordered: false, start: 1, items: ["b"] }]],
    ["unclosed fence runs to the end", "x\n```js\nlet a = 1;\n\n# not a heading", [{ type: "paragraph", lines: ["x"] }, { type: "code", text: "let a = 1;\n\n# not a heading" }]],
    ["closing fence needs as many characters", "~~~~\na\n~~~\nb\n~~~~ \nc", [{ type: "code", text: "a\n~~~\nb" }, { type: "paragraph", lines: ["c"] }]],
    ["heading with closing hashes", "## Title ##", [{ type: "heading", level: 2, text: "Title" }]],
    ["seven hashes is a paragraph", "####### x", [{ type: "paragraph", lines: ["####### x"] }]],
  ])("%s", (_n, text, blocks) => {
    expect(parseBlocks(text)).toEqual(blocks);
  });

  it("never interprets HTML", () => {
    const out = html('<img src=x onerror="alert(1)"> **<b>bold</b>**\n\n```\n<script>x</script>\n```');
    expect(out).not.toContain("<img");
    expect(out).not.toContain("<script>");
    expect(out).toContain("&lt;img src=x");
    expect(out).toContain('<strong class="message-rich-strong">&lt;b&gt;bold&lt;/b&gt;</strong>');
  });

  it("renders nothing for blank text and lists with their classes", () => {
    expect(html("  \n ")).toBe("");
    expect(html("2. a\n3. b")).toBe('<div class="message-rich-content"><ol class="message-rich-list ordered" start="2"><li>a</li><li>b</li></ol></div>');
  });
});

function find(nodes: ReactNode[], kind: string): ReactElement<{ onClick: (e: unknown) => void; href: string; children: ReactNode }> {
  const el = nodes.find((n) => isValidElement(n) && String(n.key).endsWith(kind));
  if (!el || !isValidElement(el)) throw new Error(`no ${kind}`);
  return el as ReactElement<{ onClick: (e: unknown) => void; href: string; children: ReactNode }>;
}

describe("inline", () => {
  it("a local path link calls the open action and never navigates", () => {
    const open = vi.fn();
    const nodes = renderInline("See [Report.xlsx](</Users/me/Report (final).xlsx>) now", "k", open);
    const link = find(nodes, "angle");
    expect(link.props.href).toBe("#");
    const preventDefault = vi.fn();
    link.props.onClick({ preventDefault });
    expect(preventDefault).toHaveBeenCalled();
    expect(open).toHaveBeenCalledWith("/Users/me/Report (final).xlsx");
  });

  it("keeps the full stop after a bare URL outside the link", () => {
    const markup = renderToStaticMarkup(<>{renderInline("Go to https://a.example/x.", "k", undefined)}</>);
    expect(markup).toBe('Go to <a class="message-rich-link" href="https://a.example/x" target="_blank" rel="noreferrer">https://a.example/x</a>.');
  });

  it("renders inline math with symbols", () => {
    expect(renderToStaticMarkup(<>{renderInline("so $a \\leq b$ and $\\{x\\}$", "k", undefined)}</>)).toBe(
      'so <span class="message-rich-math">a ≤ b</span> and <span class="message-rich-math">\\x\\</span>',
    );
  });

  it("leaves only the label of a link when links are not allowed, also inside bold", () => {
    expect(renderToStaticMarkup(<>{renderInline("**[x](https://e.example)**", "k", undefined, { allowLinks: false })}</>)).toBe(
      '<strong class="message-rich-strong"><span>x</span></strong>',
    );
  });

  it("accepts drive paths and refuses links of other schemes", () => {
    const open = vi.fn();
    find(renderInline("[d](C:\\Temp\\a.txt)", "k", open), "link").props.onClick({ preventDefault() {} });
    expect(open).toHaveBeenCalledWith("C:\\Temp\\a.txt");
    expect(renderToStaticMarkup(<>{renderInline("[x](javascript:alert(1))", "k", open)}</>)).toBe("[x](javascript:alert(1))");
  });
});
