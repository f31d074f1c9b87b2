#!/usr/bin/env python3
"""Writes the syllable counts the line recognizer corrects its readings by:
every syllable of the corpus and of the real training lines (never the
development leaves), and every pair of syllables in a row, with their
counts.

    /usr/bin/python3 engine/training/lexicon.py [--data ../shared/ocr-data] [--out models]

train.py writes it beside the weights as well.
"""

import argparse
import collections
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ENGINE = os.path.dirname(HERE)
sys.path.insert(0, ENGINE)

from kelsa_engine.syllables import DELIMITERS, LEXICON_NAME, PAIRS_NAME, START, TSHEG  # noqa: E402
from training import data  # noqa: E402

# Syllables and pairs seen once are kept: a slip of the source is as likely
# as a rare word among them, but the chain weighs them by their one count,
# and dropping them read the development leaves worse (6.28 % against 6.15
# %; their clean line cuts 7.54 against 7.40 %).
MIN_COUNT = 1

_PIECES = re.compile("([%s\\s]+)" % re.escape("".join(sorted(DELIMITERS))))


def count_syllables(texts):
    """Counts of syllables, and of pairs in a row (a tsheg between them);
    after a shad or at a text's start the syllable before is START."""
    counts = collections.Counter()
    pairs = collections.Counter()
    for text in texts:
        before = START
        for piece in _PIECES.split(text):
            if not piece:
                continue
            if _PIECES.fullmatch(piece):
                if piece != TSHEG:
                    before = START
                continue
            counts[piece] += 1
            pairs[(before, piece)] += 1
            before = piece
    return counts, pairs


def _write_rows(path, rows):
    with open(path + ".tmp", "w", encoding="utf-8") as f:
        for fields in rows:
            f.write("\t".join(map(str, fields)) + "\n")
    os.replace(path + ".tmp", path)


def write_lexicon(texts, folder):
    """Writes LEXICON_NAME and PAIRS_NAME in folder (most common first);
    returns the number of syllables kept."""
    counts, pairs = count_syllables(texts)
    kept = sorted(((w, n) for w, n in counts.items() if n >= MIN_COUNT), key=lambda wn: (-wn[1], wn[0]))
    known = {w for w, _ in kept}
    kept_pairs = sorted(((a, b, n) for (a, b), n in pairs.items() if n >= MIN_COUNT and b in known),
                        key=lambda abn: (-abn[2], abn[0], abn[1]))
    os.makedirs(folder, exist_ok=True)
    _write_rows(os.path.join(folder, LEXICON_NAME), kept)
    _write_rows(os.path.join(folder, PAIRS_NAME), kept_pairs)
    return len(kept)


def training_texts(data_dir):
    train, _ = data.split_lines(data.real_lines(data_dir))
    return data.corpus_lines(data_dir) + [l.text for l in train]


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--data", default=data.default_data_dir())
    ap.add_argument("--out", default=os.path.join(os.path.dirname(ENGINE), "models"))
    args = ap.parse_args(argv)
    print("%d syllables written to %s" % (write_lexicon(training_texts(args.data), args.out), args.out))
    return 0


if __name__ == "__main__":
    sys.exit(main())
