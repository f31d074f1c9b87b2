#!/usr/bin/env python3
"""Synthetic Tibetan page fixtures for the engine's tests and benchmarks.

Renders real Tibetan text (shaped by Pillow's raqm layout, so stacks and vowel
signs come out as a reader expects) in two kinds of page:

- book pages: a portrait page of wrapped print, clean;
- pecha leaves: a long narrow landscape leaf with a double frame, a margin
  label and six lines, either clean or degraded like a worn woodblock print
  (paper tint, uneven light, ink spread, specks, a slight tilt, JPEG loss).

Every image gets its source text beside it as a .txt file (one line of text
per printed line, UTF-8, final newline), and the command line also writes a
two-page PDF of book pages and a manifest.json describing everything, so that
tests and benchmarks in any language can consume the same set:

    /usr/bin/python3 engine/tests/make_fixtures.py --out DIR [--seed N]
"""

import argparse
import io
import json
import os
import random
import sys
from statistics import NormalDist

from PIL import Image, ImageDraw, ImageFilter, ImageFont

HERE = os.path.dirname(os.path.abspath(__file__))
ENGINE_DIR = os.path.dirname(HERE)

FONT_CANDIDATES = [
    os.path.join(ENGINE_DIR, "fonts", "NotoSerifTibetan-Regular.ttf"),
    "/usr/share/fonts/truetype/noto/NotoSerifTibetan-Regular.ttf",
    "/usr/share/fonts/truetype/tibetan-machine/TibetanMachineUni.ttf",
]
TIBETAN_MACHINE = "/usr/share/fonts/truetype/tibetan-machine/TibetanMachineUni.ttf"

# Well-known prayers and a few plain prose sentences: varied stacks, vowel
# signs above and below, Sanskrit marks and Tibetan digits.
PASSAGES = [
    "སངས་རྒྱས་ཆོས་དང་ཚོགས་ཀྱི་མཆོག་རྣམས་ལ། །བྱང་ཆུབ་བར་དུ་བདག་ནི་སྐྱབས་སུ་མཆི། །",
    "བདག་གིས་སྦྱིན་སོགས་བགྱིས་པའི་བསོད་ནམས་ཀྱིས། །འགྲོ་ལ་ཕན་ཕྱིར་སངས་རྒྱས་འགྲུབ་པར་ཤོག །",
    "སེམས་ཅན་ཐམས་ཅད་བདེ་བ་དང་བདེ་བའི་རྒྱུ་དང་ལྡན་པར་གྱུར་ཅིག །",
    "སྡུག་བསྔལ་དང་སྡུག་བསྔལ་གྱི་རྒྱུ་དང་བྲལ་བར་གྱུར་ཅིག །",
    "སྡུག་བསྔལ་མེད་པའི་བདེ་བ་དམ་པ་དང་མི་འབྲལ་བར་གྱུར་ཅིག །",
    "ཉེ་རིང་ཆགས་སྡང་གཉིས་དང་བྲལ་བའི་བཏང་སྙོམས་ཚད་མེད་པ་ལ་གནས་པར་གྱུར་ཅིག །",
    "བྱང་ཆུབ་སེམས་མཆོག་རིན་པོ་ཆེ། །མ་སྐྱེས་པ་རྣམས་སྐྱེས་གྱུར་ཅིག །སྐྱེས་པ་ཉམས་པ་མེད་པ་ཡང་། །གོང་ནས་གོང་དུ་འཕེལ་བར་ཤོག །",
    "བོད་ཀྱི་ཡི་གེ་ནི་རྒྱལ་པོ་སྲོང་བཙན་སྒམ་པོའི་དུས་སུ་ཐོན་མི་སམ་བྷོ་ཊས་བཟོས་པ་ཡིན་ཞེས་གྲགས། ",
    "དཔེ་ཆ་འདི་ནི་ཤིང་པར་ནས་བསྐྲུན་པ་ཞིག་ཡིན་ལ། ཡིག་འབྲུ་རྣམས་ལེགས་པར་གསལ་བོར་མངོན། ",
    "འཕགས་པ་སྤྱན་རས་གཟིགས་དབང་ཕྱུག་ཤེས་རབ་ཀྱི་ཕ་རོལ་ཏུ་ཕྱིན་པ་ཟབ་མོའི་སྤྱོད་པ་སྤྱོད་པའི་ཚེ། ",
    "གཟུགས་སྟོང་པའོ། །སྟོང་པ་ཉིད་གཟུགས་སོ། །གཟུགས་ལས་སྟོང་པ་ཉིད་གཞན་མ་ཡིན། སྟོང་པ་ཉིད་ལས་ཀྱང་གཟུགས་གཞན་མ་ཡིན་ནོ། །",
    "ལོ་རྒྱུས་དང་རིག་གཞུང་གི་དཔེ་དེབ་མང་པོ་ཞིག་དེང་སང་གློག་ཀླད་ནང་དུ་འཇུག་བཞིན་ཡོད། ",
    "ཨོཾ་མ་ཎི་པདྨེ་ཧཱུྃ། ",
    "ལོ་༢༠༢༤ ཟླ་བ་༣ ཚེས་༡༥ ལ་དཔེ་ཆ་འདི་པར་དུ་བསྐྲུན། ",
    "རི་བོ་གངས་ཅན་གྱི་ལྗོངས་འདིར་སློབ་གྲྭ་དང་དགོན་པ་མང་པོ་ཡོད་པས་དཔེ་ཆ་ཡང་མང་ངོ་། །",
    "ཆུ་བོ་ཆེན་པོ་རྣམས་ཀྱི་འབྱུང་ཁུངས་ནི་བོད་ཀྱི་རི་བོ་མཐོ་རུ་ཡིན། ",
]

BOOK_SIZE = (1654, 2339)     # A4 at 200 dpi
PECHA_SIZE = (3300, 720)     # a long narrow leaf


def find_font(path=None):
    for candidate in ([path] if path else []) + FONT_CANDIDATES:
        if candidate and os.path.isfile(candidate):
            return candidate
    raise SystemExit("no Tibetan font found (looked for %s)" % ", ".join(FONT_CANDIDATES))


def passage(rng, min_chars):
    """Sentences in a seeded order, until at least min_chars code points."""
    out = []
    pool = []
    while sum(len(s) for s in out) < min_chars:
        if not pool:
            pool = PASSAGES[:]
            rng.shuffle(pool)
        out.append(pool.pop())
    return "".join(out)


def tokens(text):
    """Breakable units: a syllable with its tsheg, or a shad group with its spaces."""
    units = []
    cur = ""
    for ch in text:
        cur += ch
        if ch in "་ ":
            units.append(cur)
            cur = ""
    if cur:
        units.append(cur)
    return units


def wrap(text, font, width):
    lines = []
    cur = ""
    for unit in tokens(text):
        if cur and font.getlength(cur + unit.rstrip(" ")) > width:
            lines.append(cur.strip(" "))
            cur = unit.lstrip(" ")
        else:
            cur += unit
    if cur.strip(" "):
        lines.append(cur.strip(" "))
    return lines


def fill_lines(rng, font, width, count):
    lines = wrap(passage(rng, 220 * count), font, width)
    while len(lines) < count:
        lines += wrap(passage(rng, 220 * count), font, width)
    return lines[:count]


def render_book_page(rng, font_path, size=BOOK_SIZE, font_size=40, margin=150):
    """A clean printed book page: returns (RGB image, list of line texts)."""
    img = Image.new("RGB", size, "white")
    draw = ImageDraw.Draw(img)
    font = ImageFont.truetype(font_path, font_size, layout_engine=ImageFont.Layout.RAQM)
    pitch = int(font_size * 2.1)
    count = (size[1] - 2 * margin) // pitch
    count = min(count, 14)
    lines = fill_lines(rng, font, size[0] - 2 * margin, count)
    y = margin
    for line in lines:
        draw.text((margin, y), line, font=font, fill="black", language="bo")
        y += pitch
    return img, lines


def render_structured_page(rng, font_path, size=BOOK_SIZE, font_size=40, margin=150):
    """A book page with a centred heading over three paragraphs: one ending in a
    short line, one with an indented first line, one after a blank line.

    Returns (RGB image, [(tag, line texts)]) in reading order.
    """
    img = Image.new("RGB", size, "white")
    draw = ImageDraw.Draw(img)
    body = ImageFont.truetype(font_path, font_size, layout_engine=ImageFont.Layout.RAQM)
    big = ImageFont.truetype(font_path, int(font_size * 1.6), layout_engine=ImageFont.Layout.RAQM)
    pitch = int(font_size * 2.1)
    width = size[0] - 2 * margin
    indent = font_size * 2
    heading = "བོད་ཀྱི་ལོ་རྒྱུས།"
    hw = draw.textlength(heading, font=big, language="bo")
    draw.text(((size[0] - hw) // 2, margin), heading, font=big, fill="black", language="bo")
    blocks = [("heading", [heading])]
    y = margin + pitch * 3
    plans = ((4, False, True, 0), (3, True, True, 0), (3, False, False, pitch))
    for count, indented, short_end, space_before in plans:
        y += space_before
        first = fill_lines(rng, body, width - indent, 1) if indented else []
        lines = first + fill_lines(rng, body, width, count - len(first))
        if short_end:
            cut = lines[-1].find("\u0f0b", len(lines[-1]) // 3)
            lines[-1] = lines[-1][: cut + 1] if cut > 0 else lines[-1][: len(lines[-1]) // 3]
        for i, line in enumerate(lines):
            x = margin + (indent if indented and i == 0 else 0)
            draw.text((x, y), line, font=body, fill="black", language="bo")
            y += pitch
        blocks.append(("paragraph", lines))
    return img, blocks


def _frame(draw, box, width):
    x0, y0, x1, y1 = box
    draw.rectangle((x0, y0, x1, y1), outline="black", width=width)
    inset = width * 3
    draw.rectangle((x0 + inset, y0 + inset, x1 - inset, y1 - inset), outline="black", width=max(1, width // 2))


def render_pecha(rng, font_path, size=PECHA_SIZE, font_size=52, lines_count=6):
    """A clean pecha leaf, ink black on white: returns (L image, line texts)."""
    img = Image.new("L", size, 255)
    draw = ImageDraw.Draw(img)
    w, h = size
    frame = (int(w * 0.045), int(h * 0.07), int(w * 0.975), int(h * 0.93))
    _frame(draw, frame, 5)
    # The folio label in the left margin, as leaves carry it.
    label_font = ImageFont.truetype(font_path, int(font_size * 0.8), layout_engine=ImageFont.Layout.RAQM)
    draw.text((int(w * 0.008), h // 2 - font_size), "ཀ།", font=label_font, fill=0, language="bo")
    font = ImageFont.truetype(font_path, font_size, layout_engine=ImageFont.Layout.RAQM)
    inner_left = frame[0] + 40
    inner_right = frame[2] - 40
    top = frame[1] + 30
    bottom = frame[3] - 30
    pitch = (bottom - top) / lines_count
    lines = fill_lines(rng, font, inner_right - inner_left, lines_count)
    for i, line in enumerate(lines):
        # draw.text anchors at the ascender; centre the headline in its band.
        y = top + pitch * i + pitch * 0.5 - font_size * 0.95
        draw.text((inner_left, y), line, font=font, fill=0, language="bo")
    return img, lines


def _noise(rng, size, sigma):
    """Gaussian noise around 128 drawn from rng, so that a seed gives the same page every time."""
    inv = NormalDist().inv_cdf
    lut = [max(0, min(255, int(round(128 + sigma * inv((i + 0.5) / 256.0))))) for i in range(256)]
    return Image.frombytes("L", size, rng.randbytes(size[0] * size[1])).point(lut)


def degrade(img, rng, tilt=1.1):
    """Worn woodblock look: ink spread and loss, tinted uneven paper, specks, tilt, blur, a coarse scan."""
    w, h = img.size
    ink = img
    # Ink that spread on the block, then patchy loss where it did not take.
    ink = ink.filter(ImageFilter.MinFilter(3))
    loss = _noise(rng, (w // 6, h // 6), 110).resize((w, h), Image.BICUBIC)
    loss = loss.point(lambda v: 255 if v > 200 else 0).filter(ImageFilter.GaussianBlur(2))
    ink = Image.composite(Image.new("L", (w, h), 255), ink, loss.point(lambda v: v * 2 // 3))
    # Fine breaks in the strokes where the wood was worn.
    wear = _noise(rng, (w // 2, h // 2), 120).resize((w, h), Image.NEAREST)
    ink = Image.composite(Image.new("L", (w, h), 255), ink, wear.point(lambda v: 255 if v > 232 else 0))
    draw = ImageDraw.Draw(ink)
    for _ in range(int(w * h / 5000)):
        x, y = rng.randrange(w), rng.randrange(h)
        r = rng.choice((1, 1, 2, 2, 3, 4, 5))
        draw.ellipse((x - r, y - r * rng.choice((1, 2)), x + r, y + r), fill=rng.choice((0, 40, 90)))
    # Wood grain: faint streaks along the block.
    for _ in range(12):
        y = rng.randrange(h)
        draw.line((0, y, w, y + rng.randrange(-20, 20)), fill=rng.choice((150, 180)), width=rng.choice((1, 2)))
    ink = ink.rotate(tilt, resample=Image.BICUBIC, fillcolor=255)
    ink = ink.filter(ImageFilter.GaussianBlur(1.4))
    # Paper: a warm tint with light falling off to one side, blotches and grain.
    light = Image.linear_gradient("L").rotate(90).resize((w, h)).point(lambda v: 125 + v * 100 // 255)
    blotch = _noise(rng, (w // 40 + 1, h // 40 + 1), 60).resize((w, h), Image.BICUBIC)
    grain = _noise(rng, (w, h), 30)
    paper = Image.blend(Image.blend(light, blotch, 0.3), grain, 0.3)
    gray = Image.composite(paper, Image.new("L", (w, h), 45), ink)
    tint = Image.merge("RGB", (gray, gray.point(lambda v: v * 90 // 100), gray.point(lambda v: v * 70 // 100)))
    # A coarse scan of it.
    tint = tint.resize((w * 3 // 4, h * 3 // 4), Image.BILINEAR)
    buf = io.BytesIO()
    tint.save(buf, "JPEG", quality=45)
    buf.seek(0)
    return Image.open(buf).convert("RGB")


def write_text(path, lines):
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")


def make_pdf(path, images):
    """A PDF whose pages are the given images, as a scanner would make it."""
    import fitz
    doc = fitz.open()
    for img in images:
        buf = io.BytesIO()
        img.convert("RGB").save(buf, "JPEG", quality=92)
        # 200 dpi: page size in points from the pixel size.
        wpt, hpt = img.size[0] * 72 / 200, img.size[1] * 72 / 200
        page = doc.new_page(width=wpt, height=hpt)
        page.insert_image(page.rect, stream=buf.getvalue())
    doc.save(path)
    doc.close()


def generate(out, seed=7, font=None, pecha_pages=2):
    """Writes the whole fixture set into out; returns the manifest dict."""
    os.makedirs(out, exist_ok=True)
    font_path = find_font(font)
    rng = random.Random(seed)
    manifest = {"font": font_path, "seed": seed, "pdf": None, "pages": []}

    def record(kind, style, name, img, lines):
        path = os.path.join(out, name)
        if name.endswith(".jpg"):
            img.convert("RGB").save(path, "JPEG", quality=92)
        else:
            img.save(path)
        txt = os.path.splitext(path)[0] + ".txt"
        write_text(txt, lines)
        manifest["pages"].append({
            "kind": kind, "style": style, "image": path, "text": txt,
            "width": img.size[0], "height": img.size[1], "lines": len(lines),
        })

    book_images = []
    book_lines = []
    for i in (1, 2):
        img, lines = render_book_page(rng, font_path)
        book_images.append(img)
        book_lines.append(lines)
        record("book", "clean", "book-%03d.png" % i, img, lines)
    pdf = os.path.join(out, "book.pdf")
    make_pdf(pdf, book_images)
    write_text(os.path.splitext(pdf)[0] + ".txt", [l for page in book_lines for l in page])
    manifest["pdf"] = {"path": pdf, "pages": 2, "text": os.path.splitext(pdf)[0] + ".txt"}

    for i in range(1, pecha_pages + 1):
        img, lines = render_pecha(rng, font_path)
        record("pecha", "clean", "pecha-clean-%03d.png" % i, img, lines)
        record("pecha", "degraded", "pecha-degraded-%03d.jpg" % i, degrade(img, rng), lines)

    with open(os.path.join(out, "manifest.json"), "w", encoding="utf-8") as f:
        json.dump(manifest, f, ensure_ascii=False, indent=2)
    return manifest


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--out", required=True, help="folder to write the fixtures into")
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--font", help="a Tibetan TTF to use instead of the default")
    ap.add_argument("--pecha-pages", type=int, default=2, help="leaves per pecha style")
    args = ap.parse_args(argv)
    manifest = generate(args.out, args.seed, args.font, args.pecha_pages)
    json.dump(manifest, sys.stdout, ensure_ascii=False, indent=2)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
