"""Books mode on pages that carry Chinese and Latin beside their Tibetan:
each line read by the reader of its script, in its place on the page."""

import os
import random
import shutil
import tempfile
import unittest

import numpy as np
from PIL import Image, ImageDraw

from tests import make_fixtures
from tests.test_worker import Worker, cer
from kelsa_engine.writing_scripts import HAN, LATIN, TIBETAN, han_text, script_of_text, settle_scripts


class ScriptOfTextTest(unittest.TestCase):
    def test_the_script_a_reading_is_written_in(self):
        for text, script in (
            ("བོད་ཀྱི་ཡི་གེ།", TIBETAN),
            ("ལོ་༢༠༢༤ ཟླ་བ་༣", TIBETAN),
            ("这部著作对于研究西藏的宗教", HAN),
            ("此經由藏文譯為漢文，", HAN),
            ("ISBN 978-7-105-12345-6.", LATIN),
            ("by the Nationalities Publishing House", LATIN),
            # A Tibetan line with a Latin title in it is a Tibetan line.
            ("དཔེ་ཆ་འདིའི་མིང་ནི་ Tibetan Studies 2024 ཡིན། །", TIBETAN),
            ("2024", None),
            ("", None),
        ):
            with self.subTest(text=text):
                self.assertEqual(script_of_text(text), script)


class HanTextTest(unittest.TestCase):
    def test_a_chinese_reading_as_chinese_is_printed(self):
        for read, printed in (
            ("此經由藏文譯為漢文, 譯者", "此經由藏文譯為漢文，譯者"),
            ("本书 收录了", "本书收录了"),
            ("ISBN 978-7-105, 2024", "ISBN 978-7-105, 2024"),
            # A worn line read from a stray comma at its very edge.
            (",藏文", "\uff0c藏文"),
            ("藏文,", "藏文\uff0c"),
            (",", ","),
        ):
            with self.subTest(read=read):
                self.assertEqual(han_text(read), printed)


class MixedPageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="kelsa-scripts-test-")
        cls.worker = Worker()

    @classmethod
    def tearDownClass(cls):
        cls.worker.close()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def read(self, name, **options):
        img, blocks = make_fixtures.render_mixed_page(random.Random(3), make_fixtures.find_font(), **options)
        path = os.path.join(self.tmp, name)
        img.save(path)
        return self.worker.ok("ocr.document", {"image": path, "pageIndex": 1}), blocks

    def test_each_paragraph_is_read_in_its_script_and_keeps_its_place(self):
        result, blocks = self.read("mixed.png", traditional="serif-tc")
        read = result["lines"]
        # One block per paragraph, in the order the page prints them.
        self.assertEqual([b.get("script") for b in read], ["bo", "zh", "en", "zh", "bo", "bo"])
        self.assertEqual(len(read), len(blocks))
        for (script, lines), block in zip(blocks, read):
            with self.subTest(script=script):
                limit = {"bo": 0.05, "mixed": 0.05}.get(script, 0.02)
                self.assertLess(cer("".join(lines), block["text"]), limit, block["text"])
        self.assertEqual(result["text"], "\n\n".join(b["text"] for b in read))

    def test_a_latin_title_in_a_tibetan_line_is_read_as_latin(self):
        result, _ = self.read("mixed-line.png", han="sans-sc", latin="noto-sans")
        line = [b["text"] for b in result["lines"] if "2024" in b["text"] and b["script"] == "bo"]
        self.assertEqual(len(line), 1, result["text"])
        self.assertIn("Tibetan Studies 2024", line[0])
        self.assertTrue(line[0].startswith("དཔེ་ཆ་འདིའི་མིང་ནི"), line[0])



def _only_in(variant, ch):
    """Whether a character is written so only in simplified ("zh") or only in
    traditional ("zh-tw") Chinese: in one of GB 2312 and Big5 and not the other."""
    def has(codec):
        try:
            ch.encode(codec)
            return True
        except UnicodeEncodeError:
            return False
    simplified, traditional = has("gb2312"), has("big5")
    return (simplified and not traditional) if variant == "zh" else (traditional and not simplified)


def _grainy_lines(face, size, text, grain, seed, width=1000):
    """A paragraph set in `face` and scanned grainy, one image per line:
    (line texts, L images)."""
    if face in make_fixtures.HAN_FACES:
        font = make_fixtures._face(make_fixtures.HAN_FACES[face], size)
        lines = make_fixtures._wrap_chars(text, font, width)
    else:
        font = make_fixtures._face(make_fixtures.LATIN_FACES[face], size)
        lines = [text]
    rng = np.random.default_rng(seed)
    images = []
    for line in lines:
        img = Image.new("L", (width + size, int(size * 1.5)), 255)
        ImageDraw.Draw(img).text((size // 2, size // 4), line, font=font, fill=0)
        ink = np.asarray(img).astype(float) + rng.normal(0, grain, (img.size[1], img.size[0]))
        images.append(Image.fromarray(np.clip(ink, 0, 255).astype(np.uint8)))
    return lines, images


class ChineseVariantTest(unittest.TestCase):
    """Worn simplified print stays simplified: the traditional model reads it
    as surely as the simplified one, and on grainy lines now and then more
    surely, turning such a line into traditional characters (书 as 書).
    Traditional print stays traditional, on a page of its own or beside a
    simplified paragraph."""

    def settle(self, paragraphs):
        from kelsa_engine.tesseract import shared_engine
        engine = shared_engine()
        images, spans = [], []
        for variant, face, size, text, grain, seed in paragraphs:
            lines, imgs = _grainy_lines(face, size, text, grain, seed)
            spans.append((variant, lines, len(images), len(images) + len(imgs)))
            images.extend(imgs)
        return spans, settle_scripts(images, engine.map(engine.read_line, images))

    def test_each_paragraph_keeps_the_characters_it_is_printed_in(self):
        simplified = "".join(make_fixtures.SIMPLIFIED)
        # (page, error rate allowed, paragraphs)
        for name, limit, paragraphs in (
            ("grainy simplified serif", 0.02, [("zh", "serif-sc", 36, simplified, 25, 0)]),
            ("grainier small simplified sans", 0.02, [("zh", "sans-sc", 30, simplified, 35, 1)]),
            # Traditional print the simplified model reads too unsure to call
            # it Chinese at all; small and grainy, it is misread here and there.
            ("grainy small traditional", 0.1, [("zh-tw", "serif-tc", 24, make_fixtures.TRADITIONAL[0], 35, 0)]),
            # Both on one page, a Latin line between them: each its own.
            ("simplified, Latin and traditional", 0.02, [
                ("zh", "serif-sc", 36, simplified, 35, 0),
                ("en", "dejavu-serif", 32, make_fixtures.LATIN[0], 25, 2),
                ("zh-tw", "serif-tc", 36, make_fixtures.TRADITIONAL[1], 25, 3)]),
        ):
            spans, settled = self.settle(paragraphs)
            for variant, lines, start, end in spans:
                with self.subTest(page=name, paragraph=variant):
                    read = settled[start:end]
                    text = "".join(t for t, _, _ in read)
                    self.assertEqual({s for _, _, s in read}, {LATIN if variant == "en" else HAN}, read)
                    if variant == "en":
                        continue
                    other = "zh-tw" if variant == "zh" else "zh"
                    self.assertEqual([c for c in text if _only_in(other, c)], [], text)
                    self.assertLessEqual(cer("".join(lines), text), limit, text)


class SpeckledLineTest(unittest.TestCase):
    def test_a_line_of_specks_reads_as_no_words(self):
        # Tesseract finds "words" in speckle that hold no text at all; asking
        # for their text raises rather than answering empty.
        import numpy as np
        from PIL import Image
        from kelsa_engine.tesseract import shared_engine
        engine = shared_engine()
        engine.load()
        rng = np.random.default_rng(0)
        for density in (0.05, 0.1):
            specks = Image.fromarray(np.where(rng.random((40, 600)) < density, 0, 255).astype(np.uint8))
            _, words = engine.read_line_words(specks)
            self.assertTrue(all(text for text, _, _ in words), words)



class WornBookPageTest(unittest.TestCase):
    def test_a_blurred_page_read_again_whole_keeps_its_lines_scripts(self):
        # Heavy blur leaves the page unsure, so its lines are set against the
        # page read whole; lines the layout gave no script must not fail it.
        from kelsa_engine.document import m_ocr_document
        out = tempfile.mkdtemp(prefix="kelsa-worn-")
        self.addCleanup(shutil.rmtree, out, True)
        entry, = make_fixtures.degraded_set(out, faces=("ouchan1",), seed=make_fixtures.HELD_BACK_SEED,
                                            kinds=("blur",), strengths=(3,))
        result = m_ocr_document({"image": entry["image"], "pageIndex": 1})
        self.assertTrue(result["text"].strip())


if __name__ == "__main__":
    unittest.main()
