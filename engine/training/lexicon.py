#!/usr/bin/env python3
"""Writes the syllable lexicon the line recognizer corrects its readings by:
every syllable of the corpus and of the real training lines (never the
development leaves) seen at least twice, with its count.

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

from kelsa_engine.syllables import DELIMITERS, LEXICON_NAME  # noqa: E402
from training import data  # noqa: E402

# A syllable seen once is as often a slip of the source as a word.
MIN_COUNT = 2

_SPLIT = re.compile("[%s\\s]+" % re.escape("".join(sorted(DELIMITERS))))


def syllables(text):
    return [s for s in _SPLIT.split(text) if s]


def count_syllables(texts):
    counts = collections.Counter()
    for text in texts:
        counts.update(syllables(text))
    return counts


def write_lexicon(texts, folder):
    """Writes LEXICON_NAME in folder (most common first); returns its size."""
    counts = count_syllables(texts)
    kept = sorted(((w, n) for w, n in counts.items() if n >= MIN_COUNT), key=lambda wn: (-wn[1], wn[0]))
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, LEXICON_NAME)
    with open(path + ".tmp", "w", encoding="utf-8") as f:
        for w, n in kept:
            f.write("%s\t%d\n" % (w, n))
    os.replace(path + ".tmp", path)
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
