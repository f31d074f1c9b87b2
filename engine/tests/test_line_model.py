"""The Tibetan line recognizer: the shipped weights load and read, the numpy
reading is the network that was trained, and the training code still runs."""

import json
import os
import shutil
import sys
import tempfile
import unittest
from unittest import mock

from PIL import Image, ImageDraw, ImageFont

ENGINE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ROOT = os.path.dirname(ENGINE)
sys.path.insert(0, os.path.join(ENGINE, "tools"))

from cer import cer  # noqa: E402
from kelsa_engine import line_model  # noqa: E402

SHIPPED = os.path.join(ROOT, "models")
DATA = os.environ.get("KELSA_OCR_DATA") or os.path.normpath(os.path.join(ROOT, "..", "shared", "ocr-data"))
NOTO = "/usr/share/fonts/truetype/noto/NotoSerifTibetan-Regular.ttf"
LINE = "བྱང་ཆུབ་སེམས་དཔའ་སེམས་དཔའ་ཆེན་པོ་རྣམས་ལ་ཕྱག་འཚལ་ལོ། །དེ་ནས་བཅོམ་ལྡན་འདས་ཀྱིས་"

try:
    import torch  # noqa: F401
    HAVE_TORCH = True
except ImportError:
    HAVE_TORCH = False


def rendered_line(text, size=44, squeeze=0.8):
    font = ImageFont.truetype(NOTO, size, layout_engine=ImageFont.Layout.RAQM)
    l, t, r, b = font.getbbox(text)
    im = Image.new("L", (r + 24, b - t + 24), 235)
    ImageDraw.Draw(im).text((12, 12 - t), text, font=font, fill=30)
    return im.resize((int(im.width * squeeze), im.height), Image.BILINEAR)


class ShippedModelTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.model = line_model.LineModel.load(SHIPPED)

    def test_reads_a_printed_line(self):
        (text, score), = self.model.read([rendered_line(LINE)])
        self.assertLess(cer(LINE, text), 0.15, text)
        self.assertGreater(score, 0.5)

    def test_reads_real_development_lines(self):
        lines_dir = os.path.join(DATA, "woodblock-lines")
        if not os.path.isdir(lines_dir):
            self.skipTest("no woodblock lines at %s (KELSA_OCR_DATA names them)" % lines_dir)
        sys.path.insert(0, ENGINE)
        from training import data
        _, dev = data.split_lines(data.real_lines(DATA))
        readings = self.model.read([l.crop() for l in dev])
        errors = sum(cer(l.text, t) * len("".join(l.text.split())) for l, (t, _) in zip(dev, readings))
        chars = sum(len("".join(l.text.split())) for l in dev)
        # The model card holds the figure the weights were chosen by; this
        # bound only catches weights that no longer read woodblock prints.
        self.assertLess(errors / chars, 0.4)

    def test_woodblock_mode_reads_a_real_development_leaf(self):
        stem = os.path.join(DATA, "woodblock-pages", "TCCG-001_0017")
        if not os.path.isfile(stem + ".png"):
            self.skipTest("no woodblock leaves at %s (KELSA_OCR_DATA names them)" % DATA)
        from kelsa_engine.page import m_layout_auto, m_ocr_page
        with mock.patch.dict(os.environ, {"KELSA_OCR_MODELS": SHIPPED}):
            layout = m_layout_auto({"image": stem + ".png"})
            result = m_ocr_page({"image": stem + ".png", "layout": layout})
        with open(stem + ".gt.txt", encoding="utf-8") as f:
            truth = f.read()
        # Eight printed lines in a worn frame, the folio label left out.
        self.assertEqual(len(result["lines"]), 8)
        self.assertLess(cer(truth, result["text"]), 0.45)

    def test_status_names_the_recognizer_beside_tesseract(self):
        from kelsa_engine.methods import m_ocr_status
        with mock.patch.dict(os.environ, {"KELSA_OCR_MODELS": SHIPPED}):
            local = m_ocr_status(None)["local"]
        self.assertTrue(local["available"])
        self.assertIn(line_model.MODEL_NAME, local["model"])
        self.assertIn("bod", local["model"])

    def test_lines_read_in_column_tiles_as_in_one_piece(self):
        import numpy as np
        rng = np.random.default_rng(5)
        # widths in one batch: within a tile, across one edge, across several, at an edge
        for widths in ([8], [60, 200], [132, 400, 44], [128, 256]):
            arrays = [(rng.random((line_model.LINE_HEIGHT, w)) ** 4).astype(np.float32) for w in widths]
            with mock.patch.object(line_model, "COLUMN_TILE", 10 ** 6):
                whole = self.model.logits(arrays)
            with mock.patch.object(line_model, "COLUMN_TILE", 64):
                tiled = self.model.logits(arrays)
            for a, b in zip(whole, tiled):
                self.assertEqual(a.shape, b.shape)
                np.testing.assert_allclose(a, b, atol=1e-4)

    def test_blank_and_tiny_images_read_as_nothing(self):
        readings = self.model.read([Image.new("L", (400, 60), 240), Image.new("L", (1, 1), 0)])
        self.assertEqual([t for t, _ in readings], ["", ""])

    def test_card_names_the_alphabet_and_the_figure(self):
        card = self.model.card
        self.assertIn("་", card["alphabet"])
        self.assertIn("dev_line_cer", card)
        size = os.path.getsize(os.path.join(SHIPPED, line_model.MODEL_NAME + ".npz"))
        self.assertLess(size, 30 * 1024 * 1024)


class LexiconTest(unittest.TestCase):
    ALPHABET = ["་", "ཀ", "ཁ", "ག"]

    @staticmethod
    def frames(*columns):
        """(T, K) logits whose softmax is each column's probabilities, blank first."""
        import numpy as np
        return np.log(np.array(columns, dtype=np.float64))

    def test_ctc_likelihood_sums_every_alignment(self):
        import itertools
        import numpy as np
        from kelsa_engine.syllables import _ctc_scores, _labels
        rng = np.random.default_rng(1)
        probs = rng.dirichlet(np.ones(3), size=5)  # 5 frames, blank and two letters

        def brute(label):
            total = 0.0
            for path in itertools.product(range(3), repeat=5):
                merged = [k for i, k in enumerate(path) if k and (i == 0 or path[i - 1] != k)]
                if merged == label:
                    total += np.prod([probs[t, k] for t, k in enumerate(path)])
            return np.log(total)

        labels = [[1], [1, 2], [1, 1], [2, 1, 2], [1, 1, 1]]  # repeats need a blank between
        got = _ctc_scores(probs, _labels({k: k for k in (1, 2)}, labels))
        np.testing.assert_allclose(got, [brute(l) for l in labels], rtol=1e-9)

    def test_spans_scored_together_score_as_each_alone(self):
        import numpy as np
        from kelsa_engine import syllables
        rng = np.random.default_rng(2)
        probs = rng.dirichlet(np.ones(4), size=12)  # 12 frames, blank and three letters
        index = {k: k for k in (1, 2, 3)}
        # spans of different lengths and words of different lengths, overlapping frames
        spans = [([[1], [1, 2]], 0, 12), ([[3, 1, 3], [2]], 2, 7), ([[1, 1]], 5, 9), ([[2], [3, 3]], 11, 12)]
        alone = [syllables._span_scores(probs[a:b], [(syllables._labels(index, w), 0, b - a)])[0]
                 for w, a, b in spans]
        for limit in (syllables.BATCH_VALUES, 40):  # in one batch, and in several
            with mock.patch.object(syllables, "BATCH_VALUES", limit):
                together = syllables._span_scores(probs, [(syllables._labels(index, w), a, b) for w, a, b in spans])
            for got, want in zip(together, alone):
                np.testing.assert_allclose(got, want, rtol=1e-9)
        np.testing.assert_allclose(alone[0], syllables._ctc_scores(probs, syllables._labels(index, spans[0][0])),
                                   rtol=1e-9)

    def test_unknown_syllables_yield_to_known_ones_their_frames_allow(self):
        from kelsa_engine.syllables import Lexicon
        lexicon = Lexicon({"ཀག": 50, "ཁ": 20, "ག": 10}, self.ALPHABET)
        blank = [1.0, 0, 0, 0, 0]
        unsure = [0.01, 0, 0.44, 0.55, 0]      # ཁ read before ཀ, nearly as likely
        plain = [0.0001, 0, 0.0001, 0.9997, 0]  # ཁ beyond doubt
        sure = 0.9999  # how the network reads clear print
        g = [1 - sure, 0, 0, 0, sure]
        tsheg = [1 - sure, sure, 0, 0, 0]
        faint_tsheg = [0.7, 0.3, 0, 0, 0]   # a worn tsheg, just below the blank
        stray_tsheg = [0.4, 0.6, 0, 0, 0]   # a speck read as a tsheg, barely
        k = [1 - sure, 0, sure, 0, 0]
        kh = [1 - sure, 0, 0, sure, 0]
        cases = [
            ((kh, faint_tsheg, g, tsheg), "ཁ་ག་"),  # the tsheg a reading lost between two known syllables
            ((k, stray_tsheg, g, tsheg), "ཀག་"),    # a stray one splitting a known syllable
            ((unsure, blank, g, tsheg), "ཀག་"),  # a misread letter is mended
            ((plain, blank, g, tsheg), "ཁག་"),   # a reading the frames are sure of stays
            ((blank, g, tsheg, g), "ག་ག"),       # known syllables stay
            ((kh, tsheg, g, tsheg), "ཁ་ག་"),
        ]
        for columns, expected in cases:
            columns = [[max(p, 1e-12) for p in c] for c in columns]
            self.assertEqual(lexicon.correct(self.frames(*columns), self.ALPHABET), expected)

    def test_the_syllable_before_decides_between_two_known_ones(self):
        from kelsa_engine.syllables import Lexicon
        lexicon = Lexicon({"ཀ": 10, "ཁ": 10, "ག": 10}, self.ALPHABET, {("ག", "ཀ"): 50, ("ཁ", "ཁ"): 50})
        sure = 0.9999
        tsheg = [1 - sure, sure, 0, 0, 0]
        kh = [1 - sure, 0, 0, sure, 0]
        g = [1 - sure, 0, 0, 0, sure]
        k_or_kh = [0.01, 0, 0.44, 0.55, 0]  # ཁ read, ཀ nearly as likely
        cases = [
            ((g, tsheg, k_or_kh, tsheg), "ག་ཀ་"),  # after ག the counts make ཀ the likelier
            ((kh, tsheg, k_or_kh, tsheg), "ཁ་ཁ་"),
            ((g, tsheg, kh, tsheg), "ག་ཁ་"),       # what the frames read plainly stays
        ]
        for columns, expected in cases:
            columns = [[max(p, 1e-12) for p in c] for c in columns]
            self.assertEqual(lexicon.correct(self.frames(*columns), self.ALPHABET), expected)

    def test_a_pair_weighs_its_count_smoothed_towards_the_syllable_alone(self):
        import math
        from kelsa_engine.syllables import SMOOTHING, UNKNOWN_LOG, Lexicon
        lexicon = Lexicon({"ཀ": 30, "ཁ": 10}, self.ALPHABET, {("ཀ", "ཁ"): 6, ("ཀ", "ཀ"): 2, ("ག", "ཀ"): 4})
        cases = [
            (("ཀ", "ཁ"), math.log((6 + SMOOTHING * 0.25) / (8 + SMOOTHING))),
            (("ཀ", "ཀ"), math.log((2 + SMOOTHING * 0.75) / (8 + SMOOTHING))),
            (("ཁ", "ཀ"), math.log(0.75)),  # a context never seen: the syllable alone
            (("ག", "ཁ"), math.log((0 + SMOOTHING * 0.25) / (4 + SMOOTHING))),
            (("ཀ", "ག"), UNKNOWN_LOG),
        ]
        for (before, word), expected in cases:
            self.assertAlmostEqual(lexicon.log_next(before, word), expected, places=12)

    def test_a_known_syllable_is_read_across_a_tsheg_or_three_marks_away(self):
        from kelsa_engine.syllables import Lexicon
        lexicon = Lexicon({"ཀག": 50, "ཀ": 10, "ག": 10, "ཀཁག": 30}, self.ALPHABET)
        sure = 0.9999
        blank = [1.0, 0, 0, 0, 0]
        tsheg = [1 - sure, sure, 0, 0, 0]
        stray_tsheg = [0.4, 0.6, 0, 0, 0]  # a speck read as a tsheg, barely
        k = [1 - sure, 0, sure, 0, 0]
        g = [1 - sure, 0, 0, 0, sure]
        k_or_kh = [0.01, 0, 0.44, 0.55, 0]
        kh = [1 - sure, 0, 0, sure, 0]
        faint_g = [0.7, 0, 0, 0, 0.3]
        cases = [
            ((k, stray_tsheg, g, tsheg), "ཀག་"),  # both halves known, the whole far likelier
            ((k, tsheg, g, tsheg), "ཀ་ག་"),       # a plain tsheg parts them
            ((k_or_kh, blank, kh, faint_g, tsheg), "ཀཁག་"),  # read ཁཁ: a letter misread, one lost
        ]
        for columns, expected in cases:
            columns = [[max(p, 1e-12) for p in c] for c in columns]
            self.assertEqual(lexicon.correct(self.frames(*columns), self.ALPHABET), expected)

    def test_a_tsheg_is_written_between_nga_and_a_shad(self):
        from kelsa_engine.syllables import Lexicon
        alphabet = ["་", "།", "ད", "ང", "ག"]
        lexicon = Lexicon({"དང": 50, "དག": 20}, alphabet)
        sure = 0.9999
        d, nga, g = ([1 - sure] + [sure if j == i else 0 for j in range(5)] for i in (2, 3, 4))
        tsheg = [1 - sure, sure, 0, 0, 0, 0]
        shad = [1 - sure, 0, sure, 0, 0, 0]
        cases = [
            ((d, nga, shad), "དང་།"),         # a worn tsheg, or one the carver left out
            ((d, nga, tsheg, shad), "དང་།"),  # never two
            ((d, g, shad), "དག།"),            # after other letters the shad follows directly
        ]
        for columns, expected in cases:
            columns = [[max(p, 1e-12) for p in c] for c in columns]
            self.assertEqual(lexicon.correct(self.frames(*columns), alphabet), expected)

    def test_shipped_lexicon_loads_beside_the_weights(self):
        model = line_model.LineModel.load(SHIPPED)
        self.assertIsNotNone(model.lexicon)
        self.assertIn("དང", model.lexicon.prior)
        self.assertIn(("པ", "དང"), model.lexicon.pairs)


@unittest.skipUnless(HAVE_TORCH, "training needs python3-torch")
class TrainingTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kelsa-train-test-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)

    def make_data(self):
        """A data folder laid out like the real one: leaves, their cut lines, a corpus."""
        root = os.path.join(self.dir, "data")
        for sub in ("woodblock-pages", "woodblock-lines", "corpus"):
            os.makedirs(os.path.join(root, sub))
        words = LINE.split("་")
        with open(os.path.join(root, "corpus", "c.txt"), "w", encoding="utf-8") as f:
            for n in range(40):
                f.write("་".join(words[n % 5:n % 5 + 6]) + "།\n")
        rows = ["line\tpage\tline_no\tx0\ty0\tx1\ty1"]
        for page in ("0100", "0008"):  # a training leaf and a development leaf
            lines = [LINE[:40 + 8 * k] for k in range(2)]
            images = [rendered_line(t) for t in lines]
            leaf = Image.new("L", (max(i.width for i in images) + 40, sum(i.height for i in images) + 40), 235)
            y = 20
            for k, (t, im) in enumerate(zip(lines, images), 1):
                leaf.paste(im, (20, y))
                name = "TCCG-001_%s_%02d" % (page, k)
                im.save(os.path.join(root, "woodblock-lines", name + ".png"))
                with open(os.path.join(root, "woodblock-lines", name + ".gt.txt"), "w", encoding="utf-8") as f:
                    f.write(t + "\n")
                rows.append("%s\tTCCG-001_%s\t%d\t20\t%d\t%d\t%d" % (name, page, k, y, 20 + im.width, y + im.height))
                y += im.height
            leaf.save(os.path.join(root, "woodblock-pages", "TCCG-001_%s.png" % page))
        with open(os.path.join(root, "woodblock-lines", "boxes.tsv"), "w", encoding="utf-8") as f:
            f.write("\n".join(rows) + "\n")
        return root

    def test_a_few_steps_write_weights_the_worker_reads(self):
        sys.path.insert(0, ENGINE)
        from training import train
        out = os.path.join(self.dir, "models")
        status = train.main(["--data", self.make_data(), "--out", out, "--work", os.path.join(self.dir, "work"),
                             "--steps", "3", "--batch", "2", "--workers", "0", "--threads", "1"])
        self.assertEqual(status, 0)
        model = line_model.LineModel.load(out)
        self.assertIsNotNone(model.lexicon)  # the syllables of the corpus and the training lines
        self.assertIn("སེམས", model.lexicon.prior)
        self.assertIn(("སེམས", "དཔའ"), model.lexicon.pairs)
        # Chosen by the development lines as the worker reads them: corrected by that lexicon.
        self.assertLessEqual(model.card["dev_line_cer_corrected"], 1.0)
        (text, _), = model.read([rendered_line(LINE[:30])])
        self.assertIsInstance(text, str)
        # Going on from those weights, the card counts the steps of both runs;
        # the real lines are spliced where those weights place the tshegs.
        again = os.path.join(self.dir, "again")
        status = train.main(["--data", os.path.join(self.dir, "data"), "--out", again, "--work", os.path.join(self.dir, "work2"),
                             "--init", out, "--steps", "2", "--batch", "2", "--workers", "0", "--threads", "1",
                             "--splice", "1", "--real-share", "1", "--ramp-minutes", "0"])
        self.assertEqual(status, 0)
        self.assertEqual(line_model.LineModel.load(again).card["steps"], 5)

    def test_real_line_variety_keeps_the_whole_line_and_its_height(self):
        sys.path.insert(0, ENGINE)
        import random
        from training import data
        line = rendered_line(LINE).convert("L")
        ink = sum(1 for v in line.getdata() if v < 128)
        for seed in range(5):
            rng = random.Random(seed)
            wide = data._uneven_widths(line, rng)
            self.assertEqual(wide.height, line.height)
            self.assertTrue(0.8 * line.width <= wide.width <= 1.25 * line.width, wide.width)
            wavy = data._wavy_baseline(line, rng)
            self.assertEqual(wavy.size, line.size)
            # A wave of a few pixels moves the stacks; it cuts none of them away.
            self.assertGreater(sum(1 for v in wavy.getdata() if v < 128), 0.9 * ink)

    def test_spliced_lines_are_cut_between_syllables_where_the_weights_read_them(self):
        sys.path.insert(0, ENGINE)
        import random
        import numpy as np
        from training import splice
        model = line_model.LineModel.load(SHIPPED)
        image = rendered_line(LINE).convert("L")
        line = mock.Mock(text=LINE, crop=lambda: image)
        bank = splice.build_bank([line], model)
        pieces = bank.pieces
        # In order, the pieces are the line; each but the first starts a syllable.
        self.assertEqual("".join(p[3] for p in pieces), LINE)
        self.assertGreater(len(pieces), 10)
        self.assertTrue(all(p[3][0] not in "་། " for p in pieces))
        cuts = [p[1] for p in pieces[1:]]
        self.assertEqual(cuts, sorted(set(cuts)))
        # A cut falls in the gap after a tsheg, not through a stack.
        gray = np.asarray(image, dtype=np.float32)
        ink = np.percentile(gray, 90) - gray
        self.assertLess(ink[:, cuts].mean(), ink.mean() / 10)
        spliced, text = bank.line(random.Random(1), 60, 80)
        self.assertGreaterEqual(len(text), 60)
        self.assertEqual(spliced.height, image.height)
        # Too few frames for the labels: no alignment.
        self.assertIsNone(splice.forced_alignment(np.zeros((2, 4)), [1, 1]))

    def test_processes_train_one_network_together(self):
        sys.path.insert(0, ENGINE)
        from training import train
        out = os.path.join(self.dir, "models")
        status = train.main(["--data", self.make_data(), "--out", out, "--work", os.path.join(self.dir, "work"),
                             "--steps", "2", "--batch", "2", "--workers", "0", "--threads", "1", "--processes", "2"])
        self.assertEqual(status, 0)
        self.assertEqual(line_model.LineModel.load(out).card["steps"], 2)
        with open(os.path.join(self.dir, "work", "result.json")) as f:
            self.assertEqual(json.load(f)["steps"], 2)

    def test_training_goes_on_from_exported_weights_as_they_read(self):
        sys.path.insert(0, ENGINE)
        from training.model import LineNet, export, freeze_norms, load_exported
        from training.train import collate
        torch.manual_seed(5)
        alphabet = sorted(set(LINE))
        net = LineNet(len(alphabet) + 1)
        for m in net.modules():
            if isinstance(m, torch.nn.BatchNorm2d):
                m.running_mean.uniform_(-0.2, 0.2)
                m.running_var.uniform_(0.5, 2.0)
        export(net, alphabet, self.dir)
        again, read_alphabet = load_exported(self.dir)
        self.assertEqual(read_alphabet, alphabet)
        again.train()
        freeze_norms(again)  # as training runs it: only the norms stay as exported
        again.drop.p = 0.0
        again.lstm.dropout = 0.0
        x, frames, _, _ = collate([(line_model.prepare_line(rendered_line(LINE[:40])), [1])])
        net.eval()
        with torch.no_grad():
            self.assertLess(float((net(x, frames) - again(x, frames)).abs().max()), 2e-2)

    def test_numpy_reading_is_the_trained_network(self):
        import numpy as np
        sys.path.insert(0, ENGINE)
        from training.model import LineNet, export
        from training.train import collate
        torch.manual_seed(3)
        alphabet = sorted(set(LINE))
        net = LineNet(len(alphabet) + 1)
        for m in net.modules():  # batch norms as training leaves them, not fresh
            if isinstance(m, torch.nn.BatchNorm2d):
                m.running_mean.uniform_(-0.2, 0.2)
                m.running_var.uniform_(0.5, 2.0)
        export(net, alphabet, self.dir)
        with torch.no_grad():  # the shipped weights are half precision
            for p in net.parameters():
                p.copy_(p.half().float())
        net.eval()
        arrays = [line_model.prepare_line(rendered_line(LINE[:n])) for n in (20, 60)]
        ours = line_model.LineModel.load(self.dir).logits(arrays)
        x, frames, _, _ = collate([(a, [1]) for a in arrays])
        with torch.no_grad():
            theirs = net(x, frames)
        for i, scores in enumerate(ours):
            self.assertEqual(scores.shape[0], int(frames[i]))
            np.testing.assert_allclose(scores, theirs[i, :scores.shape[0]].numpy(), atol=2e-3)


if __name__ == "__main__":
    unittest.main()
