// Turns the model's Markdown into safe DOM. The model's output is untrusted:
// raw HTML in it is shown as text (the renderer escapes marked's html
// tokens), and DOMPurify cleans whatever marked made as a second line.
// Code is highlighted, and maths between $ signs is set as MathML, which
// needs no inline styles and so fits the page's policy.
import { DOMPurify, Marked, hljs, katex, markedHighlight } from "/vendor/libs.js";

function escapeHtml(text) {
  return text.replace(/[&<>"']/g, (c) =>
    ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" })[c]);
}

// KaTeX keeps the TeX source in an <annotation>; the sanitizer drops the
// element but keeps its text, which would show the source beside the
// formula. KaTeX escapes what it writes, so the pattern cannot be fooled.
function mathml(tex, displayMode) {
  const html = katex.renderToString(tex, { output: "mathml", displayMode, throwOnError: false });
  return html.replace(/<annotation\b[^>]*>[\s\S]*?<\/annotation>/g, "");
}

// A tutor for programmers sees `$HOME`, `$1` and "$5 or $10" far more than
// formulas, so a $ opens maths only when text follows it at once, closes
// it only after text and when no digit follows, and `\$` is a dollar sign.
// Code spans and blocks are tokenized as code first and never reach here.
const INLINE_MATH = /^\$(?!\s)((?:\\[\s\S]|[^\\$\n])+?)(?<!\s)\$(?!\d)/;
const INLINE_DISPLAY_MATH = /^\$\$(?!\s)((?:\\[\s\S]|[^\\$])+?)(?<!\s)\$\$(?!\d)/;
const BLOCK_MATH = /^ {0,3}\$\$([\s\S]+?)\$\$[ \t]*(?:\n+|$)/;

const mathExtensions = [
  {
    name: "blockMath",
    level: "block",
    start: (src) => src.match(/^ {0,3}\$\$/m)?.index,
    tokenizer(src) {
      const m = BLOCK_MATH.exec(src);
      if (m && m[1].trim()) return { type: "blockMath", raw: m[0], text: m[1].trim() };
      return undefined;
    },
    renderer: (token) => `<div class="math-display">${mathml(token.text, true)}</div>\n`,
  },
  {
    name: "inlineMath",
    level: "inline",
    start(src) {
      const i = src.indexOf("$");
      return i < 0 ? undefined : i;
    },
    tokenizer(src) {
      const display = INLINE_DISPLAY_MATH.exec(src);
      if (display) return { type: "inlineMath", raw: display[0], text: display[1], display: true };
      const m = INLINE_MATH.exec(src);
      if (m) return { type: "inlineMath", raw: m[0], text: m[1], display: false };
      return undefined;
    },
    renderer: (token) => mathml(token.text, token.display),
  },
];

const marked = new Marked(
  markedHighlight({
    emptyLangClass: "hljs",
    langPrefix: "hljs language-",
    highlight(code, lang) {
      if (lang && hljs.getLanguage(lang)) return hljs.highlight(code, { language: lang }).value;
      return hljs.highlightAuto(code).value;
    },
  }),
  {
    gfm: true,
    renderer: {
      html({ text }) {
        return escapeHtml(text);
      },
    },
    extensions: mathExtensions,
  },
);

// Links leave the page in a new tab and tell the other site nothing.
DOMPurify.addHook("afterSanitizeAttributes", (node) => {
  if (node.tagName === "A" && node.hasAttribute("href")) {
    node.setAttribute("target", "_blank");
    node.setAttribute("rel", "noopener noreferrer");
  }
});

const PURIFY = {
  // Images would fetch from wherever the model says; style could restyle
  // the page; forms could post somewhere.
  FORBID_TAGS: ["img", "style", "form", "button", "textarea", "select"],
  FORBID_ATTR: ["style"],
  RETURN_DOM_FRAGMENT: true,
};

// The page's own controls go in after sanitizing, which would drop them:
// a copy button on every code block, and a name for task-list boxes,
// which marked writes without a label.
function decorate(fragment) {
  for (const pre of fragment.querySelectorAll("pre")) {
    const block = document.createElement("div");
    block.className = "code-block";
    pre.replaceWith(block);
    const copy = document.createElement("button");
    copy.type = "button";
    copy.className = "copy";
    copy.textContent = "Copy";
    copy.title = "Copy this code";
    block.append(pre, copy);
  }
  for (const box of fragment.querySelectorAll('input[type="checkbox"]')) {
    const item = box.closest("li");
    const what = item ? item.textContent.trim() : "";
    box.setAttribute("aria-label", `${box.checked ? "Done" : "To do"}${what ? `: ${what}` : ""}`);
  }
  return fragment;
}

// A fragment to put into the page in place of the element's content.
export function renderMarkdown(text) {
  return decorate(DOMPurify.sanitize(marked.parse(text), PURIFY));
}

// Some local model servers begin an answer with the model's reasoning in
// <think>…</think>. It is shown folded, apart from the answer; the stored
// text keeps it as it came.
const THINKING = /^\s*<think>([\s\S]*?)(<\/think>\s*|$)/;

export function renderAnswer(text) {
  const m = THINKING.exec(text);
  if (!m) return renderMarkdown(text);
  const details = document.createElement("details");
  details.className = "reasoning";
  const summary = document.createElement("summary");
  summary.textContent = m[2] ? "Reasoning" : "Reasoning…";
  const body = document.createElement("div");
  body.className = "markdown";
  body.append(renderMarkdown(m[1]));
  details.append(summary, body);
  const fragment = document.createDocumentFragment();
  fragment.append(details, renderMarkdown(text.slice(m[0].length)));
  return fragment;
}

// Lets the keyboard reach blocks that scroll sideways: each one that
// overflows now takes focus, and one that no longer does stops taking it.
export function markScrollable(root) {
  for (const el of root.querySelectorAll(".markdown pre, .markdown table, .math-display, .message .code")) {
    if (el.scrollWidth > el.clientWidth + 1) el.tabIndex = 0;
    else el.removeAttribute("tabindex");
  }
}
