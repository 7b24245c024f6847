// Renders the application icon (400x400 RGBA PNG) from its SVG drawing.
// Run once by hand when the drawing changes: node scripts/draw-icon.mjs
import { chromium } from "playwright-core";
import { readFileSync } from "node:fs";

const svg = readFileSync(new URL("../src/assets/qirv-icon.svg", import.meta.url), "utf8");
const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args: ["--no-sandbox"] });
const page = await browser.newPage({ viewport: { width: 400, height: 400 } });
await page.setContent(
  `<html><body style="margin:0;background:transparent">${svg.replace("<svg ", '<svg width="400" height="400" ')}</body></html>`,
);
for (const out of ["src/assets/QirvIcon.png", "public/favicon.png"]) {
  await page.screenshot({ path: out, omitBackground: true });
}
await browser.close();
