// What a person would see wrong on the screen shown, found from the page
// itself: content sticking out of its container sideways, Chinese drawn as
// boxes (a missing glyph) or not marked as Chinese, Tibetan interface text drawn smaller than Noto
// Serif Tibetan at the same size, and text too faint on its background.
// One function expression, evaluated in the page by the Chromium checks and
// by the real-window tests alike:
//
//   (<this file>)({ fullWidthPunctuation, tibetanRatio, sideways })
//
// answers a list of problems, each one line naming the element. Options:
// - fullWidthPunctuation: also hold "。、，：（）" to a full em (an engine
//   that trims paired punctuation, as Chromium does, draws some at half);
// - tibetanRatio: the least ink height of Tibetan interface text against
//   Noto Serif Tibetan at the same size;
// - sideways: selectors of the containers meant to scroll sideways.
(function audit(options) {
  const { fullWidthPunctuation = false, tibetanRatio = 0.9, sideways = [] } = options ?? {};
  const problems = [];

  const name = (el) => {
    const classes = typeof el.className === "string" && el.className.trim() ? "." + el.className.trim().split(/\s+/).join(".") : "";
    return el.tagName.toLowerCase() + (el.id ? "#" + el.id : "") + classes;
  };
  const where = (el) => {
    const parts = [];
    for (let e = el; e && e !== document.body && parts.length < 3; e = e.parentElement) parts.unshift(name(e));
    return parts.join(" > ");
  };
  const shown = (el) => {
    const box = el.getBoundingClientRect();
    return box.width > 0 && box.height > 0 && getComputedStyle(el).visibility !== "hidden";
  };
  const inSvg = (el) => el.closest("svg") !== null;
  const elements = [...document.querySelectorAll("body *")].filter((el) => !inSvg(el) && shown(el));

  // Sideways overflow. A container that scrolls sideways must be one meant
  // to; any other element whose content is wider than its box (spilling out,
  // or cut off by a hidden overflow without an ellipsis) is a fault.
  const scrolls = (style) => style.overflowX === "auto" || style.overflowX === "scroll";
  const formControl = (el) => /^(INPUT|TEXTAREA|SELECT)$/.test(el.tagName);
  for (const el of elements) {
    if (formControl(el) || el.classList.contains("sr-only")) continue;
    const style = getComputedStyle(el);
    if (style.display === "inline" || style.display === "contents") continue;
    const over = el.scrollWidth - el.clientWidth;
    if (over <= 1) continue;
    if (scrolls(style)) {
      if (!sideways.some((selector) => el.matches(selector))) problems.push(`scrolls sideways by ${over}px: ${where(el)}`);
    } else if (!(style.textOverflow === "ellipsis" && style.overflowX !== "visible")) {
      problems.push(`content ${over}px wider than its box: ${where(el)}`);
    }
  }

  // Text nodes with their element, only those a person can see.
  const texts = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const el = node.parentElement;
    if (!el || inSvg(el) || !node.data.trim() || el.closest(".sr-only, option, script, style")) continue;
    if (!shown(el)) continue;
    texts.push([node, el]);
  }

  // Chinese marked as Chinese: under another language the engine picks its
  // fallback for that language, which may draw "。" as a raised dot.
  const CJK = /[\u3000-\u303f\u3400-\u4dbf\u4e00-\u9fff\uff00-\uffef]/;
  for (const [node, el] of texts) {
    if (!CJK.test(node.data)) continue;
    const lang = el.closest("[lang]")?.getAttribute("lang") ?? "";
    if (!/^zh\b/.test(lang)) problems.push(`Chinese "${node.data.trim().slice(0, 24)}" under lang="${lang}": ${where(el)}`);
  }

  // Missing glyphs. Every CJK face draws ideographs a full em wide; the box
  // drawn for a missing glyph is narrower (0.6 em in Noto Sans, 0.64 em in
  // the Tibetan faces). WebKit draws the full-width punctuation full width
  // too, where a Yi or Mongolian fallback draws it as a small raised dot.
  const HAN = /[\u3400-\u4dbf\u4e00-\u9fff\uf900-\ufaff]/;
  const PUNCTUATION = /[\u3001\u3002\uff08\uff09\uff0c\uff1a]/;
  const range = document.createRange();
  for (const [node, el] of texts) {
    const style = getComputedStyle(el);
    const em = parseFloat(style.fontSize);
    const spacing = parseFloat(style.letterSpacing) || 0;
    let checked = 0;
    for (let i = 0; i < node.data.length && checked < 24; i += 1) {
      const ch = node.data[i];
      if (!HAN.test(ch) && !(fullWidthPunctuation && PUNCTUATION.test(ch))) continue;
      checked += 1;
      range.setStart(node, i);
      range.setEnd(node, i + 1);
      const rects = range.getClientRects();
      if (rects.length !== 1) continue;
      const advance = rects[0].width - spacing;
      if (advance < 0.9 * em) {
        problems.push(`"${ch}" drawn ${(advance / em).toFixed(2)} em wide (a missing glyph) in "${node.data.trim().slice(0, 24)}": ${where(el)}`);
        break;
      }
    }
  }

  // Tibetan interface text: its ink as tall as Noto Serif Tibetan's at the
  // same size, measured on a canvas in the element's own font.
  const TIBETAN = /[\u0f40-\u0fbc]/;
  const canvas = document.createElement("canvas").getContext("2d");
  const ink = (font, text) => {
    canvas.font = font;
    const m = canvas.measureText(text);
    return m.actualBoundingBoxAscent + m.actualBoundingBoxDescent;
  };
  const measured = new Set();
  for (const [node, el] of texts) {
    const text = node.data.trim();
    if (!TIBETAN.test(text)) continue;
    const style = getComputedStyle(el);
    const key = `${style.fontSize}|${style.fontFamily}|${text}`;
    if (measured.has(key)) continue;
    measured.add(key);
    const tibetanOnly = [...text].filter((ch) => /[\u0f00-\u0fff]/.test(ch)).join("");
    const own = ink(`${style.fontSize} ${style.fontFamily}`, tibetanOnly);
    const reference = ink(`${style.fontSize} "Noto Sans Tibetan"`, tibetanOnly);
    if (reference > 0 && own < tibetanRatio * reference) {
      problems.push(`Tibetan drawn ${(own / reference).toFixed(2)} as tall as Noto Serif Tibetan at ${style.fontSize} in "${text.slice(0, 24)}": ${where(el)}`);
    }
  }

  // Contrast of text against what lies under it (WCAG AA: 4.5:1, 3:1 for
  // large text). Disabled controls and their faded content are exempt.
  const rgba = (text) => {
    const m = text.match(/rgba?\(([^)]+)\)/);
    if (!m) return null;
    const [r, g, b, a = 1] = m[1].split(/[,\s/]+/).filter(Boolean).map(Number);
    return [r, g, b, a];
  };
  const over = (top, bottom) => [0, 1, 2].map((i) => top[i] * top[3] + bottom[i] * (1 - top[3])).concat(1);
  const background = (el) => {
    const layers = [];
    for (let e = el; e; e = e.parentElement) {
      const style = getComputedStyle(e);
      if (style.backgroundImage !== "none") return null;
      const colour = rgba(style.backgroundColor);
      if (colour && colour[3] > 0) layers.push(colour);
      if (colour && colour[3] >= 1) break;
    }
    let result = [255, 255, 255, 1];
    for (const layer of layers.reverse()) result = over(layer, result);
    return result;
  };
  const luminance = ([r, g, b]) => {
    const lin = (v) => ((v /= 255) <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
    return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
  };
  const faded = (el) => {
    for (let e = el; e; e = e.parentElement) if (parseFloat(getComputedStyle(e).opacity) < 1) return true;
    return false;
  };
  const seen = new Set();
  for (const [, el] of texts) {
    if (seen.has(el)) continue;
    seen.add(el);
    if (el.closest(":disabled, [aria-disabled='true']") || faded(el)) continue;
    const style = getComputedStyle(el);
    const base = background(el);
    const colour = rgba(style.color);
    if (!base || !colour) continue;
    const fg = over(colour, base);
    const [hi, lo] = [luminance(fg), luminance(base)].sort((a, b) => b - a);
    const ratio = (hi + 0.05) / (lo + 0.05);
    const size = parseFloat(style.fontSize);
    const large = size >= 24 || (size >= 18.66 && Number(style.fontWeight) >= 700);
    if (ratio < (large ? 3 : 4.5)) {
      problems.push(`contrast ${ratio.toFixed(2)}:1 (${style.color} on rgb(${base.slice(0, 3).map(Math.round).join(", ")})): ${where(el)}`);
    }
  }
  return problems;
})
