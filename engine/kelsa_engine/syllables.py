"""Syllables of Tibetan for the line recognizer's readings.

A Tibetan syllable is written between tshegs and shads, and a classical text
uses a few thousand of them, in an order its grammar keeps (the particle
after a syllable is པ or བ by that syllable's last letter, for one). A
reading of a worn print that is no syllable at all is nearly always a letter
misread (པ for བ, ཆ for ཚ, a lost subscript), and so is a known syllable
where the one before it makes another likelier.

So a line's best path is read again syllable by syllable: for each, the
known syllables a couple of letters away (and two known ones with the tsheg
the reading lost) are scored by how well the line's own frames support them
(the CTC probability over that syllable's frames), and the likeliest chain
of syllables is chosen with how often each follows the one before it
(counts of the corpus and the real training lines). An unknown reading pays
a fixed cost, so that a rare word or a mantra syllable the frames read
plainly stays as read.

The counts are written beside the weights by the training:
`tibetan-syllables.tsv` (syllable, count) and `tibetan-syllable-pairs.tsv`
(syllable, the one after it, count).
"""

import math
import os

import numpy as np

from .ctc import best_path

LEXICON_NAME = "tibetan-syllables.tsv"
PAIRS_NAME = "tibetan-syllable-pairs.tsv"

# Characters that end a syllable in the reading; they are never corrected.
DELIMITERS = frozenset("་།༄༅ ")
TSHEG = "་"
# The context a line, or a clause after a shad, starts from.
START = "།"

# Candidates are the known syllables within this many letters put in or left
# out (a misread letter counts two): one misread letter, or one lost or
# added mark. A wider search read the development leaves a tenth of a point
# better at twice the time.
SEARCH_DEPTH = 2
# The candidates a syllable keeps, its likeliest by the frames alone, and how
# far (log) below the likeliest one a candidate may read and still be kept.
MOST_CANDIDATES = 8
CANDIDATE_MARGIN = 12.0
# Weight of the syllables' log probabilities beside the frames' (heavier
# weights let the counts overrule what the print plainly shows).
PRIOR_WEIGHT = 0.3
# The log probability of a syllable the counts do not hold, and the cost
# (log) an unknown reading pays on top.
UNKNOWN_LOG = math.log(1e-7)
UNKNOWN_COST = 8.0
# Pair counts are smoothed towards the syllable's own frequency with this
# many counts' weight.
SMOOTHING = 8.0
# A tsheg is joined away only when the joined syllable wins by this much.
JOIN_COST = 6.0


def _deletions(word, count):
    """Every string left after deleting exactly `count` letters of word."""
    frontier = {word}
    for _ in range(count):
        frontier = {w[:i] + w[i + 1:] for w in frontier for i in range(len(w))}
    return frontier


class Lexicon:
    """Known syllables and their log frequencies, indexed for near matches."""

    def __init__(self, counts, alphabet, pairs=None):
        self.index = {c: i + 1 for i, c in enumerate(alphabet)}
        total = float(sum(counts.values())) or 1.0
        self.prior = {w: math.log(n / total) for w, n in counts.items()
                      if w and n > 0 and all(c in self.index for c in w)}
        self.pairs = dict(pairs or {})
        self.context = {}
        for (before, _), n in self.pairs.items():
            self.context[before] = self.context.get(before, 0) + n
        # deletion variant -> {syllable: letters deleted to reach it}
        self.near = {}
        for w in self.prior:
            for k in range(SEARCH_DEPTH + 1):
                for d in _deletions(w, k):
                    self.near.setdefault(d, {}).setdefault(w, k)

    @classmethod
    def load(cls, folder, alphabet):
        """The counts beside the weights, or None when there are none (the
        pairs are optional: without them each syllable is weighed alone)."""
        counts = {}
        for fields in _rows(os.path.join(folder, LEXICON_NAME), 2):
            counts[fields[0]] = int(fields[1])
        if not counts:
            return None
        pairs = {}
        for fields in _rows(os.path.join(folder, PAIRS_NAME), 3):
            pairs[(fields[0], fields[1])] = int(fields[2])
        return cls(counts, alphabet, pairs)

    def log_next(self, before, word):
        """log P(word | the syllable before it), smoothed towards P(word)."""
        prior = self.prior.get(word)
        if prior is None:
            return UNKNOWN_LOG
        seen = self.context.get(before, 0)
        return math.log((self.pairs.get((before, word), 0) + SMOOTHING * math.exp(prior)) / (seen + SMOOTHING))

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
        """The reading of a line's (T, K) logits: its best path, syllable by
        syllable the likeliest chain of known syllables the frames allow."""
        lp = logits - logits.max(axis=1, keepdims=True)
        lp -= np.log(np.exp(lp).sum(axis=1, keepdims=True))
        tokens = _tokens(logits.argmax(axis=1), alphabet)
        self._join_split_syllables(tokens, lp)
        # Viterbi over the syllables: the best chain ending in each last syllable.
        chains = {START: (0.0, [])}
        for syllable, text, start, end in tokens:
            if not syllable:
                if text == TSHEG:
                    chains = {last: (score, path + [text]) for last, (score, path) in chains.items()}
                else:  # a shad, a head mark or a space ends the context
                    score, path = max(chains.values(), key=lambda chain: chain[0])
                    chains = {START: (score, path + [text])}
                continue
            chains = self._extend(chains, self._options(text, lp[start:end]))
        return "".join(max(chains.values(), key=lambda chain: chain[0])[1])

    def _options(self, read, lp):
        """(candidate, log P(frames | candidate)) of one syllable: the reading,
        the known syllables near it and the known pairs it may be."""
        words = [read] + [w for w in self.candidates(read) if w != read] + self._splits(read)
        scores = ctc_log_likelihoods(lp, [[self.index[c] for c in w] for w in words])
        order = np.argsort(-scores)[:MOST_CANDIDATES]
        return [(words[i], float(scores[i])) for i in order if scores[i] >= scores[order[0]] - CANDIDATE_MARGIN]

    def _extend(self, chains, options):
        """The best chain ending in each candidate of the next syllable."""
        extended = {}
        for word, frames in options:
            parts = word.split(TSHEG)
            unknown = UNKNOWN_COST if len(parts) == 1 and word not in self.prior else 0.0
            best = None
            for last, (score, path) in chains.items():
                language = -unknown
                before = last
                for part in parts:
                    language += self.log_next(before, part)
                    before = part
                total = score + frames + PRIOR_WEIGHT * language
                if best is None or total > best[0]:
                    best = (total, path + [word])
            if parts[-1] not in extended or best[0] > extended[parts[-1]][0]:
                extended[parts[-1]] = best
        return extended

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
                if scores[1] + PRIOR_WEIGHT * self.prior[joined] > scores[0] - JOIN_COST:
                    tokens[i:i + 3] = [(True, joined, start, end)]
            i += 1

    def _splits(self, read):
        """Two known syllables whose tsheg the reading lost."""
        return [read[:i] + TSHEG + read[i:] for i in range(1, len(read))
                if read[:i] in self.prior and read[i:] in self.prior]


_NEG = -1e30


def _rows(path, width):
    """The tab-separated rows of a counts file whose last field is a count; none when it is missing."""
    try:
        with open(path, encoding="utf-8") as f:
            for line in f:
                fields = line.rstrip("\n").split("\t")
                if len(fields) == width and all(fields[:-1]) and fields[-1].isdigit():
                    yield fields
    except OSError:
        return


def _tokens(best, alphabet):
    """The best path as (is_syllable, text, first_frame, end_frame) tokens:
    syllables with the frames between their delimiters, and the delimiters."""
    tokens = []
    letters = []
    start = 0
    for t, k in best_path(best):
        c = alphabet[k - 1]
        if c in DELIMITERS:
            if letters:
                tokens.append((True, "".join(letters), start, t))
            tokens.append((False, c, t, t + 1))
            letters = []
            start = t + 1
        else:
            letters.append(c)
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
