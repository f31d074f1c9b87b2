/// <reference types="node" />
// The palette read from the stylesheet, light and dark, and every pair of a
// text colour and the background it is drawn on held to WCAG AA: 4.5:1, or
// 3:1 for large text and for icons. The browser checks measure the same on
// the drawn screens; this one names each pair, so a palette change that
// breaks one says which.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";

// Read as a file: jsdom loads no stylesheets. The tests run from web/.
const css = readFileSync(join(process.cwd(), "src/theme/styles.css"), "utf8");

function variables(block: string): Record<string, string> {
  const found: Record<string, string> = {};
  for (const [, name, value] of block.matchAll(/(--[\w-]+):\s*([^;]+);/g)) found[name] = value.trim();
  return found;
}

const rootBlock = (text: string) => text.slice(text.indexOf(":root {"), text.indexOf("}", text.indexOf(":root {")));
const light = variables(rootBlock(css));
const darkMedia = css.slice(css.indexOf("@media (prefers-color-scheme: dark)"));
const dark = { ...light, ...variables(rootBlock(darkMedia)) };
const themes = { light, dark };

function colour(theme: Record<string, string>, ref: string): string {
  const value = ref.startsWith("--") ? theme[ref] : ref;
  if (!value) throw new Error(`no ${ref} in the palette`);
  if (!/^#[0-9a-f]{6}$/i.test(value)) throw new Error(`${ref} is ${value}, not a #rrggbb colour`);
  return value;
}

function luminance(hex: string): number {
  const channels = [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16) / 255);
  const [r, g, b] = channels.map((v) => (v <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4));
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}

function ratio(a: string, b: string): number {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

// [what, text colour, background, least ratio]
const TEXT = 4.5;
const LARGE_OR_ICON = 3;
const PAIRS: readonly (readonly [string, string, string, number])[] = [
  ["text on the page", "--text", "--bg", TEXT],
  ["text on panels and cards", "--text", "--paper", TEXT],
  ["text on the soft accent (update hint, tab under the pointer)", "--text", "--indigo-soft", TEXT],
  ["secondary text on the page", "--muted", "--bg", TEXT],
  ["secondary text on panels", "--muted", "--paper", TEXT],
  ["accent text on panels (button under the pointer, footer button)", "--accent-text", "--paper", TEXT],
  ["accent text on the page (chosen thumbnail)", "--accent-text", "--bg", TEXT],
  ["badge and selected tab", "--accent-text", "--indigo-soft", TEXT],
  ["primary button", "#ffffff", "--indigo", TEXT],
  ["primary button under the pointer", "#ffffff", "--indigo-hover", TEXT],
  ["failure text on panels", "--fail", "--paper", TEXT],
  ["failure text on the page", "--fail", "--bg", TEXT],
  ["failed badge", "--fail", "--fail-soft", TEXT],
  ["done badge", "--ok", "--ok-soft", TEXT],
  ["top bar and sidebar text", "#f5f5e9", "--pine", TEXT],
  ["brand caption and engine status", "#d0dacf", "--pine", TEXT],
  ["sidebar group caption", "#bac9be", "--pine", TEXT],
  ["sidebar entry", "#d3ddd5", "--pine", TEXT],
  ["active sidebar entry", "#fffef9", "--pine-soft", TEXT],
  ["local note", "#d1dcd3", "--pine", TEXT],
  ["settings side panel heading", "#f5f5e9", "--aside", TEXT],
  ["settings side panel text", "#d1dcd3", "--aside", TEXT],
  ["toast", "#ffffff", "#273142", TEXT],
  ["accent icons on panels", "--accent-text", "--paper", LARGE_OR_ICON],
  ["active sidebar marker", "--electric", "--pine-soft", LARGE_OR_ICON],
];

// [what, panel background, its border, the page under it]: a panel must
// stand apart from the page by its background or its border.
const PANELS: readonly (readonly [string, string, string | null, string])[] = [
  ["cards", "--paper", "--line", "--bg"],
  ["settings side panel", "--aside", null, "--bg"],
];

describe.each(Object.entries(themes))("%s theme", (_, theme) => {
  it.each(PAIRS)("%s reaches its ratio", (_what, fg, bg, least) => {
    const measured = ratio(colour(theme, fg), colour(theme, bg));
    expect(measured, `${fg} on ${bg}: ${measured.toFixed(2)}:1`).toBeGreaterThanOrEqual(least);
  });

  it.each(PANELS)("%s stand apart from the page", (_what, panel, border, page) => {
    const apart = Math.max(
      ratio(colour(theme, panel), colour(theme, page)),
      border ? ratio(colour(theme, border), colour(theme, page)) : 1,
    );
    expect(apart).toBeGreaterThan(1.1);
  });
});
