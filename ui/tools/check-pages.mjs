// Fails the check when the build output lacks a page that a window or the asset
// lookup relies on, or when the two names of the not-found page differ.
import { readFileSync, existsSync } from "node:fs";

const pages = ["app.html", "pet.html", "teach.html", "index.html", "404.html", "_not-found.html", "native-document-viewer.html", "native-document-viewer.js", "native-document-viewer.css"];
const missing = pages.filter((p) => !existsSync(`dist/${p}`));
if (missing.length) {
  console.error(`build output lacks: ${missing.join(", ")}`);
  process.exit(1);
}
if (!readFileSync("dist/404.html").equals(readFileSync("dist/_not-found.html"))) {
  console.error("404.html and _not-found.html differ");
  process.exit(1);
}
