"""Syllable lexicon for the line recognizer's readings.

A Tibetan syllable is written between tshegs and shads, and a classical text
uses a few thousand of them: a reading of a worn print that is not one of
them is nearly always a letter misread (པ for བ, ཆ for ཚ, a lost subscript).
Each such syllable is weighed against the known syllables a few letters away,
by how well the line's own frames support each (the CTC probability over the
syllable's frames) and how common it is, and the best replaces the reading
only when it beats it by a clear margin, so that a rare word or a mantra
syllable that the frames read plainly stays as read.

The lexicon is a list of syllables with their counts, written beside the
weights by the training (`tibetan-syllables.tsv`).
"""

import math
import os

import numpy as np

LEXICON_NAME = "tibetan-syllables.tsv"

# Characters that end a syllable in the reading; they are never corrected.
DELIMITERS = frozenset("་།༄༅ ")
TSHEG = "་"

# Candidates are the known syllables within this many letters put in or left
# out (a misread letter counts two): three keeps one misread letter and one
# lost or added mark, and keeps the search small.
SEARCH_DEPTH = 3
# Weight of the log frequency beside the log probability of the frames.
PRIOR_WEIGHT = 0.3
# How much likelier (log) a known syllable must read than an unknown reading.
UNKNOWN_COST = 6.0


def _deletions(word, count):
    """Every string left after deleting exactly `count` letters of word."""
    frontier = {word}
    for _ in range(count):
        frontier = {w[:i] + w[i + 1:] for w in frontier for i in range(len(w))}
    return frontier


class Lexicon:
    """Known syllables and their log frequencies, indexed for near matches."""

    def __init__(self, counts, alphabet):
        self.index = {c: i + 1 for i, c in enumerate(alphabet)}
        total = float(sum(counts.values())) or 1.0
        self.prior = {w: math.log(n / total) for w, n in counts.items()
                      if w and n > 0 and all(c in self.index for c in w)}
        # deletion variant -> {syllable: letters deleted to reach it}
        self.near = {}
        for w in self.prior:
            for k in range(SEARCH_DEPTH + 1):
                for d in _deletions(w, k):
                    self.near.setdefault(d, {}).setdefault(w, k)

    @classmethod
    def load(cls, folder, alphabet):
        """The lexicon beside the weights, or None when there is none."""
        path = os.path.join(folder, LEXICON_NAME)
        counts = {}
        try:
            with open(path, encoding="utf-8") as f:
                for line in f:
                    word, _, count = line.rstrip("\n").partition("\t")
                    if word and count.isdigit():
                        counts[word] = int(count)
        except OSError:
            return None
        return cls(counts, alphabet) if counts else None

    def candidates(self, syllable):
        """Known syllables that reach a common string with syllable by deleting
        at most SEARCH_DEPTH letters between them."""
        found = set()
        for k in range(SEARCH_DEPTH + 1):
            for d in _deletions(syllable, k):
                for w, j in self.near.get(d, {}).items():
                    if j + k <= SEARCH_DEPTH:
                        found.add(w)
        return sorted(found)

    def correct(self, logits, alphabet):
        """The best-path reading of a line's (T, K) logits, each unknown
        syllable replaced by the known one (or the two known ones) its frames
        support best, when that wins by UNKNOWN_COST; two syllables that a
        stray tsheg split are joined the same way."""
        lp = logits - logits.max(axis=1, keepdims=True)
        lp -= np.log(np.exp(lp).sum(axis=1, keepdims=True))
        tokens = _tokens(logits.argmax(axis=1), alphabet)
        self._join_split_syllables(tokens, lp)
        return "".join(self._syllable(text, lp[start:end]) if syllable else text
                       for syllable, text, start, end in tokens)

    def _join_split_syllables(self, tokens, lp):
        """Where syllable, tsheg, syllable holds an unknown one and the two
        together are known, the joined syllable if its frames allow it."""
        i = 0
        while i + 2 < len(tokens):
            (s1, first, start, _), (_, mark, _, _), (s2, second, _, end) = tokens[i:i + 3]
            joined = first + second
            if (s1 and s2 and mark == TSHEG and joined in self.prior
                    and (first not in self.prior or second not in self.prior) and end > start):
                split = [self.index[c] for c in first + TSHEG + second]
                scores = ctc_log_likelihoods(lp[start:end], [split, [self.index[c] for c in joined]])
                if scores[1] + PRIOR_WEIGHT * self.prior[joined] > scores[0] - UNKNOWN_COST:
                    tokens[i:i + 3] = [(True, joined, start, end)]
            i += 1

    def _syllable(self, read, lp):
        if not read or read in self.prior or len(lp) == 0:
            return read
        options = [(w, self.prior[w]) for w in self.candidates(read)] + self._splits(read)
        if not options:
            return read
        labels = [[self.index[c] for c in read]] + [[self.index[c] for c in w] for w, _ in options]
        scores = ctc_log_likelihoods(lp, labels)
        scores[0] -= UNKNOWN_COST
        scores[1:] += PRIOR_WEIGHT * np.array([prior for _, prior in options])
        i = int(np.argmax(scores))
        return read if i == 0 else options[i - 1][0]

    def _splits(self, read):
        """Two known syllables whose tsheg the reading lost, with their joint prior."""
        return [(read[:i] + TSHEG + read[i:], self.prior[read[:i]] + self.prior[read[i:]])
                for i in range(1, len(read)) if read[:i] in self.prior and read[i:] in self.prior]


_NEG = -1e30


def _tokens(best, alphabet):
    """The best path as (is_syllable, text, first_frame, end_frame) tokens:
    syllables with the frames between their delimiters, and the delimiters."""
    tokens = []
    letters = []
    start = 0
    prev = 0
    for t, k in enumerate(best):
        if k != prev and k != 0:
            c = alphabet[k - 1]
            if c in DELIMITERS:
                if letters:
                    tokens.append((True, "".join(letters), start, t))
                tokens.append((False, c, t, t + 1))
                letters = []
                start = t + 1
            else:
                letters.append(c)
        prev = k
    if letters:
        tokens.append((True, "".join(letters), start, len(best)))
    return tokens


def ctc_log_likelihoods(lp, labels):
    """log P(label | frames) under CTC (blank 0) for each label sequence of a
    list, over the same (T, K) log probabilities, all at once."""
    n = len(labels)
    states = 2 * max(len(l) for l in labels) + 1
    ext = np.zeros((n, states), np.int64)  # blank, l1, blank, l2, ... blank
    ends = np.zeros(n, np.int64)
    for i, l in enumerate(labels):
        ext[i, 1:2 * len(l):2] = l
        ends[i] = 2 * len(l)
    # a label may follow the one before it past a blank unless the two are equal
    skip = np.zeros((n, states), bool)
    skip[:, 3::2] = (ext[:, 3::2] != ext[:, 1:-2:2]) & (ext[:, 3::2] != 0)
    alpha = np.full((n, states), _NEG)
    alpha[:, 0] = lp[0, 0]
    if states > 1:
        alpha[:, 1] = lp[0, ext[:, 1]]
    one = np.full_like(alpha, _NEG)
    two = np.full_like(alpha, _NEG)
    for t in range(1, len(lp)):
        one[:, 1:] = alpha[:, :-1]
        two[:, 2:] = np.where(skip[:, 2:], alpha[:, :-2], _NEG)
        top = np.maximum(np.maximum(alpha, one), two)
        alpha = top + np.log(np.exp(alpha - top) + np.exp(one - top) + np.exp(two - top)) + lp[t][ext]
    rows = np.arange(n)
    last = alpha[rows, ends]
    before = np.where(ends > 0, alpha[rows, np.maximum(ends - 1, 0)], _NEG)
    return np.logaddexp(last, before)
