#!/usr/bin/env python3
"""Synthetic Tibetan page fixtures for the engine's tests and benchmarks.

Renders real Tibetan text (shaped by Pillow's raqm layout, so stacks and vowel
signs come out as a reader expects) in two kinds of page:

- book pages: a portrait page of wrapped print, clean;
- pecha leaves: a long narrow landscape leaf with a double frame, a margin
  label and six lines, either clean or degraded like a worn woodblock print
  (paper tint, uneven light, ink spread, specks, a slight tilt, JPEG loss);
- worn book pages (`degraded_set`): book pages in several Tibetan faces, each
  spoilt in one way (a ruled frame around the text, paper noise with blotches
  and worn strokes, uneven light, blur, a low scan resolution, rotation) or
  all of these at once, at three strengths.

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

from PIL import Image, ImageChops, ImageDraw, ImageFilter, ImageFont

HERE = os.path.dirname(os.path.abspath(__file__))
ENGINE_DIR = os.path.dirname(HERE)

FONT_CANDIDATES = [
    os.path.join(ENGINE_DIR, "fonts", "NotoSerifTibetan-Regular.ttf"),
    "/usr/share/fonts/truetype/noto/NotoSerifTibetan-Regular.ttf",
    "/usr/share/fonts/truetype/tibetan-machine/TibetanMachineUni.ttf",
]
TIBETAN_MACHINE = "/usr/share/fonts/truetype/tibetan-machine/TibetanMachineUni.ttf"

# Uchen faces of Debian's font packages, by short name. Tuning looks only at
# the first three; the last two are held back so that the benchmark's figures
# on them say how the engine does on print it was never adjusted to.
_FONT_DIR = "/usr/share/fonts/truetype"
FACES = {
    "noto": os.path.join(_FONT_DIR, "noto", "NotoSerifTibetan-Regular.ttf"),
    "machine": TIBETAN_MACHINE,
    "monlam": os.path.join(_FONT_DIR, "tibetan", "Monlam Uni OuChan2.ttf"),
    "ddc": os.path.join(_FONT_DIR, "tibetan", "DDC_Uchen.ttf"),
    "ouchan1": os.path.join(_FONT_DIR, "tibetan", "Monlam Uni OuChan1.ttf"),
}
TUNING_FACES = ("noto", "machine", "monlam")
HELD_BACK_FACES = ("ddc", "ouchan1")
# Seeds of the two sets: tuning never looks at the held-back seed either.
TUNING_SEED = 7
HELD_BACK_SEED = 1009
DEGRADATIONS = ("frame", "noise", "light", "blur", "lowres", "rotation", "combined")
STRENGTHS = (1, 2, 3)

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


# Chinese and Latin faces of Debian's font packages (fonts-noto-cjk,
# fonts-dejavu, fonts-noto-core), each as (file, index in a collection).
_CJK_DIR = "/usr/share/fonts/opentype/noto"
HAN_FACES = {
    "serif-sc": (os.path.join(_CJK_DIR, "NotoSerifCJK-Regular.ttc"), 2),
    "sans-sc": (os.path.join(_CJK_DIR, "NotoSansCJK-Regular.ttc"), 2),
    "serif-sc-bold": (os.path.join(_CJK_DIR, "NotoSerifCJK-Bold.ttc"), 2),
    "serif-tc": (os.path.join(_CJK_DIR, "NotoSerifCJK-Regular.ttc"), 3),
    "sans-tc": (os.path.join(_CJK_DIR, "NotoSansCJK-Regular.ttc"), 3),
}
LATIN_FACES = {
    "dejavu-serif": ("/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf", 0),
    "dejavu-sans": ("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 0),
    "noto-serif": (os.path.join(_FONT_DIR, "noto", "NotoSerif-Regular.ttf"), 0),
    "noto-sans": (os.path.join(_FONT_DIR, "noto", "NotoSans-Regular.ttf"), 0),
}

# What modern Tibetan books print beside their Tibetan: a Chinese preface or
# translation, notes in traditional characters, Latin names, dates and ISBNs.
SIMPLIFIED = [
    "本书收录了藏族历史上重要的文献资料，由民族出版社整理出版。",
    "编者在校勘过程中参考了多种版本，并对原文中的错误进行了订正。",
    "藏文是一种拼音文字，由三十个辅音字母和四个元音符号组成。",
    "这部著作对于研究西藏的宗教、文化和社会生活具有重要的价值。",
]
TRADITIONAL = [
    "此經由藏文譯為漢文，譯者於每章之後附有詳細的註釋與說明。",
    "藏傳佛教典籍數量龐大，內容涉及哲學、醫學、曆算及語言等領域。",
]
LATIN = [
    "Published by the Nationalities Publishing House, Beijing 2024.",
    "ISBN 978-7-105-12345-6. First edition, printed in March 2024.",
    "Translated into English by Tenzin Dorje and Mary Wilson.",
    "The Tibetan script was created in the seventh century.",
]
# A Tibetan line carrying a Latin word and a number.
MIXED_RUNS = [("bo", "དཔེ་ཆ་འདིའི་མིང་ནི་ "), ("en", "Tibetan Studies 2024"), ("bo", " ཡིན། །")]


def _face(path_index, size):
    path, index = path_index
    return ImageFont.truetype(path, size, index=index, layout_engine=ImageFont.Layout.RAQM)


def _wrap_chars(text, font, width):
    """Chinese wrapped at any character."""
    lines, cur = [], ""
    for ch in text:
        if cur and font.getlength(cur + ch) > width:
            lines.append(cur)
            cur = ch
        else:
            cur += ch
    return lines + ([cur] if cur else [])


def _wrap_words(text, font, width):
    lines, cur = [], ""
    for word in text.split():
        trial = (cur + " " + word).strip()
        if cur and font.getlength(trial) > width:
            lines.append(cur)
            cur = word
        else:
            cur = trial
    return lines + ([cur] if cur else [])


def render_mixed_page(rng, tibetan_font, han="serif-sc", latin="dejavu-serif", han_size=38, latin_size=36,
                      tibetan_size=40, traditional=None, mixed_line=True, size=BOOK_SIZE, margin=150):
    """A modern book page of Tibetan, Chinese and Latin paragraphs: three
    Tibetan lines, a Chinese paragraph in the face `han`, a Latin one in
    `latin`, optionally a paragraph of traditional characters in the face
    `traditional` and a Tibetan line with a Latin title and a year in it,
    then Tibetan again.

    Returns (RGB image, [(script, line texts)]) in reading order, script
    "bo", "zh", "zh-tw", "en" or "mixed".
    """
    img = Image.new("RGB", size, "white")
    draw = ImageDraw.Draw(img)
    width = size[0] - 2 * margin
    bo = ImageFont.truetype(tibetan_font, tibetan_size, layout_engine=ImageFont.Layout.RAQM)
    blocks = []
    y = margin

    def paragraph(script, font, lines, pitch, language=None):
        nonlocal y
        for line in lines:
            draw.text((margin, y), line, font=font, fill="black", language=language)
            y += pitch
        y += pitch // 2
        blocks.append((script, lines))

    paragraph("bo", bo, fill_lines(rng, bo, width, 3), int(tibetan_size * 2.1), "bo")
    zh = _face(HAN_FACES[han], han_size)
    paragraph("zh", zh, _wrap_chars("".join(rng.sample(SIMPLIFIED, 2)), zh, width), int(han_size * 1.8), "zh-Hans")
    en = _face(LATIN_FACES[latin], latin_size)
    paragraph("en", en, _wrap_words(" ".join(rng.sample(LATIN, 2)), en, width), int(latin_size * 1.7), "en")
    if traditional:
        tw = _face(HAN_FACES[traditional], han_size)
        paragraph("zh-tw", tw, _wrap_chars(TRADITIONAL[rng.randrange(len(TRADITIONAL))], tw, width),
                  int(han_size * 1.8), "zh-Hant")
    if mixed_line:
        x = margin
        latin_run = _face(LATIN_FACES[latin], int(tibetan_size * 0.8))
        baseline = y + bo.getmetrics()[0]
        for script, run in MIXED_RUNS:
            font = bo if script == "bo" else latin_run
            # Both scripts on one baseline, as a typesetter sets them.
            draw.text((x, baseline), run, font=font, fill="black", language=script, anchor="ls")
            x += draw.textlength(run, font=font, language=script)
        y += int(tibetan_size * 2.1) + int(tibetan_size * 2.1) // 2
        blocks.append(("mixed", ["".join(run for _, run in MIXED_RUNS)]))
    lines = fill_lines(rng, bo, width, 2)
    for line in lines:
        draw.text((margin, y), line, font=bo, fill="black", language="bo")
        y += int(tibetan_size * 2.1)
    blocks.append(("bo", lines))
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


# How each kind of damage grows with its strength (index 0: none).
FRAME_RULES = (None, (3, 0, 90), (6, 2, 60), (9, 3, 30))  # outer width, inner width, gap to the text
NOISE = (0, 18, 30, 42)           # paper grain (sigma)
SPECKS = (0, 0.4, 0.9, 1.5)       # specks per 4000 square pixels
BLOTCHES = (0, 3, 7, 12)
WEAR = (255, 246, 238, 230)       # stroke breaks: noise above this is a gap in the ink
LIGHT = (0.0, 0.25, 0.4, 0.55)    # how much darker the dim side is
BLUR = (0.0, 1.2, 2.0, 2.8)       # Gaussian radius at the page's own size
SCALE = (1.0, 0.6, 0.45, 0.34)    # share of the page's resolution the scan keeps
ROTATION = (0.0, 0.8, 1.8, 3.0)   # degrees


def _frame_rules(draw, text_box, level):
    outer, inner, gap = FRAME_RULES[level]
    x0, y0, x1, y1 = text_box
    box = (x0 - gap, y0 - gap, x1 + gap, y1 + gap)
    draw.rectangle(box, outline=0, width=outer)
    if inner:
        inset = outer + 3 * inner
        draw.rectangle((box[0] + inset, box[1] + inset, box[2] - inset, box[3] - inset), outline=0, width=inner)


def _wear_ink(ink, rng, level):
    """Paper noise on the ink side: breaks in strokes, specks and blotches."""
    w, h = ink.size
    white = Image.new("L", (w, h), 255)
    wear = _noise(rng, (w // 2, h // 2), 120).resize((w, h), Image.NEAREST)
    ink = Image.composite(white, ink, wear.point(lambda v: 255 if v > WEAR[level] else 0))
    draw = ImageDraw.Draw(ink)
    for _ in range(int(w * h * SPECKS[level] / 4000)):
        x, y = rng.randrange(w), rng.randrange(h)
        r = rng.choice((1, 1, 2, 2, 3))
        draw.ellipse((x - r, y - r, x + r, y + r), fill=rng.choice((0, 60, 110)))
    for _ in range(BLOTCHES[level]):
        x, y = rng.randrange(w), rng.randrange(h)
        rx, ry = rng.randrange(8, 40), rng.randrange(6, 30)
        draw.ellipse((x - rx, y - ry, x + rx, y + ry), fill=rng.choice((40, 90, 140)))
    return ink


def _paper(rng, size, light, grain):
    """Tinted paper whose light falls off towards one side, with grain."""
    w, h = size
    dim = int(255 * (1 - light))
    ramp = Image.linear_gradient("L").resize((w, h))
    if rng.random() < 0.5:
        ramp = ramp.rotate(90, expand=True).resize((w, h))
    paper = ramp.point(lambda v: 235 - (235 - dim) * v // 255 if light else 235)
    if grain:
        paper = Image.blend(paper, _noise(rng, (w, h), grain), 0.35)
    return paper


def degrade_page(img, text_box, kind, strength, rng):
    """A clean page (L, ink black on white) spoilt in one way, or every way at once.

    kind is one of DEGRADATIONS; strength 1 to 3. text_box is where the text
    lies, for the frame. Returns the RGB scan as a JPEG would give it back.
    """
    level = {k: 0 for k in DEGRADATIONS}
    if kind == "combined":
        # Every kind together, each one step milder than alone: all of them at
        # full strength leave nothing a reader could make out.
        for k in DEGRADATIONS:
            level[k] = max(1, strength - 1) if k not in ("frame", "noise") else strength
    else:
        level[kind] = strength
    ink = img.copy()
    if level["frame"]:
        _frame_rules(ImageDraw.Draw(ink), text_box, level["frame"])
    if level["noise"]:
        ink = _wear_ink(ink, rng, level["noise"])
    if level["rotation"]:
        ink = ink.rotate(ROTATION[level["rotation"]] * rng.choice((-1, 1)), resample=Image.BICUBIC, fillcolor=255)
    if level["blur"]:
        ink = ink.filter(ImageFilter.GaussianBlur(BLUR[level["blur"]]))
    w, h = ink.size
    paper = _paper(rng, (w, h), LIGHT[level["light"]], NOISE[level["noise"]])
    gray = Image.composite(paper, Image.new("L", (w, h), 35), ink)
    rgb = Image.merge("RGB", (gray, gray.point(lambda v: v * 92 // 100), gray.point(lambda v: v * 78 // 100)))
    k = SCALE[level["lowres"]]
    if k < 1:
        rgb = rgb.resize((int(w * k), int(h * k)), Image.BILINEAR)
    buf = io.BytesIO()
    rgb.save(buf, "JPEG", quality=60 if k < 1 else 85)
    buf.seek(0)
    return Image.open(buf).convert("RGB")


# A worn modern page: seven lines of a modern Uchen face in a ruled frame,
# its light falling in two steps (the lighter two thirds, a greyer third, as
# under a scanner lid not quite shut), scanned again at two thirds of the
# resolution and a little turned.
WORN_MODERN_LINES = 7
WORN_MODERN_LIGHT = (225, 125)  # the paper's shade on the lighter and the greyer side
WORN_MODERN_TURN = 0.8          # degrees
WORN_MODERN_SCAN = 2 / 3.0


def render_worn_modern_page(rng, font_path, lines=None, font_size=46, width=1900):
    """A framed page of seven worn lines (see WORN_MODERN_LIGHT and the rest):
    returns (RGB image, line texts). lines: the texts to print (wrapped
    passages when None)."""
    font = ImageFont.truetype(font_path, font_size, layout_engine=ImageFont.Layout.RAQM)
    margin, gap = 130, 45
    lines = lines or fill_lines(rng, font, width - 2 * margin, WORN_MODERN_LINES)
    pitch = int(font_size * 2.0)
    height = 2 * margin + pitch * len(lines)
    ink = Image.new("L", (width, height), 255)
    draw = ImageDraw.Draw(ink)
    for n, line in enumerate(lines):
        draw.text((margin, margin + n * pitch), line, font=font, fill=0, language="bo")
    box = (margin - gap, margin - gap, width - margin + gap, height - margin + gap // 2)
    draw.rectangle(box, outline=0, width=6)
    draw.rectangle((box[0] + 14, box[1] + 14, box[2] - 14, box[3] - 14), outline=0, width=2)
    ink = ink.filter(ImageFilter.MinFilter(3))  # ink spread
    ink = _wear_ink(ink, rng, 2)  # worn strokes, specks, blots
    ink = ink.rotate(WORN_MODERN_TURN * rng.choice((-1, 1)), resample=Image.BICUBIC, fillcolor=255)
    ink = ink.filter(ImageFilter.GaussianBlur(1.2))
    gray = Image.composite(_two_lights(rng, (width, height)), Image.new("L", (width, height), 35), ink)
    rgb = Image.merge("RGB", (gray, gray.point(lambda v: v * 94 // 100), gray.point(lambda v: v * 82 // 100)))
    rgb = rgb.resize((int(width * WORN_MODERN_SCAN), int(height * WORN_MODERN_SCAN)), Image.BILINEAR)
    buf = io.BytesIO()
    rgb.save(buf, "JPEG", quality=80)
    buf.seek(0)
    return Image.open(buf).convert("RGB"), lines


def _two_lights(rng, size):
    """Grainy paper, light on two thirds of its width and greyer on the last
    third, the change a soft step some pixels wide."""
    w, h = size
    light, grey = WORN_MODERN_LIGHT
    step = int(w * 2 / 3)
    soft = 24
    ramp = [light if x < step - soft else grey if x > step + soft
            else light + (grey - light) * (x - step + soft) // (2 * soft) for x in range(w)]
    paper = Image.new("L", (w, 1))
    paper.putdata(ramp)
    paper = paper.resize((w, h), Image.NEAREST)
    grain = _noise(rng, (w, h), 24).point(lambda v: v - 128 + 255 // 2)
    return ImageChops.add(paper, grain, 1.0, -255 // 2)


def grainy_page(rng, font_path, sigma=60):
    """A book page on coarse, grainy paper: so much grain that Tesseract's
    page layout takes the whole page for a picture and finds no text in it.
    Returns (L image, line texts)."""
    clean, lines = render_book_page(rng, font_path)
    clean = clean.convert("L")
    paper = _noise(rng, clean.size, sigma)
    return Image.composite(clean, paper, clean.point(lambda v: 255 if v < 128 else 0)), lines


def degraded_set(out, faces=TUNING_FACES, seed=TUNING_SEED, kinds=DEGRADATIONS, strengths=STRENGTHS):
    """Worn book pages, one per face, kind and strength, with their texts.

    Returns manifest entries {"kind": "book", "style": "degraded", "face",
    "degradation", "strength", "image", "text", ...}. A face whose font file
    is missing is left out.
    """
    os.makedirs(out, exist_ok=True)
    entries = []
    for face in faces:
        path = FACES.get(face)
        if not path or not os.path.isfile(path):
            continue
        for kind in kinds:
            for strength in strengths:
                # One generator per page: a page never changes when others are added.
                rng = random.Random("%d/%s/%s/%d" % (seed, face, kind, strength))
                clean, lines = render_book_page(rng, path)
                text_box = clean.convert("L").point(lambda v: 255 if v < 128 else 0).getbbox()
                img = degrade_page(clean.convert("L"), text_box, kind, strength, rng)
                name = "worn-%s-%s-%d.jpg" % (face, kind, strength)
                image = os.path.join(out, name)
                img.save(image, "JPEG", quality=95)
                txt = os.path.splitext(image)[0] + ".txt"
                write_text(txt, lines)
                entries.append({"kind": "book", "style": "degraded", "face": face, "degradation": kind,
                                "strength": strength, "image": image, "text": txt,
                                "width": img.size[0], "height": img.size[1], "lines": len(lines)})
    return entries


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
    ap.add_argument("--worn", choices=("none", "tuning", "held-back", "both"), default="none",
                    help="also write worn book pages: the tuning faces and seed, the held-back ones, or both")
    args = ap.parse_args(argv)
    manifest = generate(args.out, args.seed, args.font, args.pecha_pages)
    sets = {"tuning": (TUNING_FACES, TUNING_SEED), "held-back": (HELD_BACK_FACES, HELD_BACK_SEED)}
    for name, (faces, seed) in sets.items():
        if args.worn in (name, "both"):
            for entry in degraded_set(os.path.join(args.out, name), faces, seed):
                entry["set"] = name
                manifest["pages"].append(entry)
    if args.worn != "none":
        with open(os.path.join(args.out, "manifest.json"), "w", encoding="utf-8") as f:
            json.dump(manifest, f, ensure_ascii=False, indent=2)
    json.dump(manifest, sys.stdout, ensure_ascii=False, indent=2)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
