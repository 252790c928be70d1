// The libraries the learners' page renders answers with, bundled into one
// browser module by scripts/install-web: some of them import others by bare
// name, which a browser cannot resolve, and the page's policy allows no
// inline import map. The page imports /vendor/libs.js and nothing else.
export { Marked } from "marked";
export { markedHighlight } from "marked-highlight";
export { default as DOMPurify } from "dompurify";
export { default as hljs } from "@highlightjs/cdn-assets/es/highlight.min.js";
export { default as katex } from "katex";
