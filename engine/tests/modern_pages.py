"""Pages of modern Tibetan type whose every trait is a parameter: the type's
size and the gap between its lines, the number of lines, a frame or none,
the light stepped or graded anywhere across the page, and the wear of the
print and the scan. The worn modern page of make_fixtures is one such page
(46-pixel type a whole type's height apart); the benchmark of drawn cases
(bench/drawn_cases.py) draws these traits from wide ranges, and a test can
take one drawn page, or a named one, as its fixture.
"""

import io
import math
from collections import namedtuple

from PIL import Image, ImageChops, ImageDraw, ImageFilter, ImageFont

from tests.make_fixtures import _noise, _wear_ink, fill_lines

# How the paper is lit. kind: "even", "step-x" or "step-y" (the light
# changes at `at`, a share of the width or height, over `soft` pixels; the
# darker side after the step unless dark_first) or "gradient" (the light
# falls by `depth` along the direction `angle` degrees from the x axis).
Light = namedtuple("Light", "kind paper depth at angle soft dark_first")

# A page's traits. size: the type's size in pixels; gap: the paper between
# lines (the pitch is size + gap); width: the page's width before the scan;
# spread: the ink spread's filter size (1 for none); wear: make_fixtures'
# level of worn strokes, specks and blots (0 to 3); grain: the paper's noise;
# blur: its radius; scan: the share of the resolution the rescan keeps;
# turn: degrees, PIL's sense; quality: the JPEG's.
ModernLook = namedtuple("ModernLook", "size gap lines width frame light spread wear grain blur scan turn quality")

# Seven framed lines of small, tight type, the left two thirds lit and the
# right third greyer, worn, blurred, rescanned at two thirds and turned a
# little: the page whose lines reaching into the greyer third lost their
# boxes.
GREY_THIRD_TIGHT = ModernLook(size=34, gap=16, lines=7, width=1900, frame=True,
                              light=Light("step-x", 225, 100, 2 / 3.0, 0.0, 24, False),
                              spread=3, wear=2, grain=24, blur=1.2, scan=2 / 3.0, turn=0.8, quality=80)

MARGIN = 130
FRAME_GAP = 45


def render_modern_page(rng, font_path, look, lines=None):
    """The page of `look`: returns (RGB image, the line texts). lines: the
    texts to print (wrapped passages when None)."""
    font = ImageFont.truetype(font_path, look.size, layout_engine=ImageFont.Layout.RAQM)
    lines = (lines or fill_lines(rng, font, look.width - 2 * MARGIN, look.lines))[:look.lines]
    pitch = look.size + look.gap
    height = 2 * MARGIN + pitch * len(lines) + look.size
    ink = Image.new("L", (look.width, height), 255)
    draw = ImageDraw.Draw(ink)
    for n, line in enumerate(lines):
        draw.text((MARGIN, MARGIN + n * pitch), line, font=font, fill=0, language="bo")
    if look.frame:
        box = (MARGIN - FRAME_GAP, MARGIN - FRAME_GAP, look.width - MARGIN + FRAME_GAP, height - MARGIN + FRAME_GAP // 2)
        draw.rectangle(box, outline=0, width=6)
        draw.rectangle((box[0] + 14, box[1] + 14, box[2] - 14, box[3] - 14), outline=0, width=2)
    if look.spread > 1:
        ink = ink.filter(ImageFilter.MinFilter(look.spread))
    if look.wear:
        ink = _wear_ink(ink, rng, look.wear)
    ink = ink.rotate(look.turn, resample=Image.BICUBIC, fillcolor=255)
    if look.blur:
        ink = ink.filter(ImageFilter.GaussianBlur(look.blur))
    size = ink.size
    gray = Image.composite(lit_paper(rng, look, size), Image.new("L", size, 35), ink)
    return scanned(gray, look), lines


def lit_paper(rng, look, size):
    """The paper as the light falls on it, with its grain."""
    paper = light_map(look.light, size)
    if not look.grain:
        return paper
    grain = _noise(rng, size, look.grain).point(lambda v: v - 128 + 255 // 2)
    return ImageChops.add(paper, grain, 1.0, -255 // 2)


def light_map(light, size):
    """The paper's shade pixel by pixel, before its grain."""
    w, h = size
    if light.kind == "gradient":
        return _gradient(light, size)
    if light.kind == "even":
        return Image.new("L", size, light.paper)
    along = w if light.kind == "step-x" else h
    step = int(along * light.at)
    soft = max(1, light.soft)
    dark = light.paper - light.depth
    near, far = (dark, light.paper) if light.dark_first else (light.paper, dark)
    ramp = [near if t < step - soft else far if t > step + soft
            else near + (far - near) * (t - step + soft) // (2 * soft) for t in range(along)]
    strip = Image.new("L", (along, 1))
    strip.putdata(ramp)
    if light.kind == "step-x":
        return strip.resize((w, h), Image.NEAREST)
    return strip.resize((h, 1), Image.NEAREST).transpose(Image.ROTATE_270).resize((w, h), Image.NEAREST)


def _gradient(light, size):
    """Light falling off linearly by `depth` across the page along `angle`."""
    w, h = size
    dx, dy = math.cos(math.radians(light.angle)), math.sin(math.radians(light.angle))
    corners = [x * dx + y * dy for x in (0, w) for y in (0, h)]
    lo, hi = min(corners), max(corners)
    # Worked out on a small grid and enlarged: the gradient is smooth.
    small = (max(2, w // 8), max(2, h // 8))
    im = Image.new("L", small)
    im.putdata([int(round(light.paper - light.depth * ((x * 8 * dx + y * 8 * dy) - lo) / max(1e-6, hi - lo)))
                for y in range(small[1]) for x in range(small[0])])
    return im.resize(size, Image.BILINEAR)


def scanned(gray, look):
    """The printed page scanned again: tinted, at a share of its resolution, as a JPEG."""
    rgb = Image.merge("RGB", (gray, gray.point(lambda v: v * 94 // 100), gray.point(lambda v: v * 82 // 100)))
    w, h = rgb.size
    if look.scan < 1:
        rgb = rgb.resize((int(w * look.scan), int(h * look.scan)), Image.BILINEAR)
    buf = io.BytesIO()
    rgb.save(buf, "JPEG", quality=look.quality)
    buf.seek(0)
    return Image.open(buf).convert("RGB")
