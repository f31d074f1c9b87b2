"""Syllables of Tibetan for the line recognizer's readings.

A Tibetan syllable is written between tshegs and shads, and a classical text
uses a few thousand of them, in an order its grammar keeps (the particle
after a syllable is པ or བ by that syllable's last letter, for one). A
reading of a worn print that is no syllable at all is nearly always a letter
misread (པ for བ, ཆ for ཚ, a lost subscript), and so is a known syllable
where the one before it makes another likelier.

So a line's best path is read again syllable by syllable: for each, the
known syllables a few letters away (and two known ones with the tsheg the
reading lost) are scored by how well the line's own frames support them
(the CTC probability over that syllable's frames), and the likeliest chain
of syllables is chosen with how often each follows the one before it
(counts of the corpus and the real training lines). Two readings a tsheg
parts may also be one known syllable read across the tsheg's frame (a speck
or a worn stroke taken for a tsheg splits བདེ into བ་དེ, both known
syllables): the chain weighs that span as one syllable against the two and
the tsheg, over the same frames. An unknown reading pays a fixed cost, so
that a rare word or a mantra syllable the frames read plainly stays as
read. A syllable ending in ང gets the tsheg the orthography writes between
it and a shad, where the print lost it.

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
SHAD = "།"
# A syllable ending in ང takes a tsheg before a shad (ང་།), lest the shad be
# read as part of the letter; worn prints lose that tsheg first.
NGA = "ང"
# The context a line, or a clause after a shad, starts from.
START = SHAD

# Candidates are the known syllables within this many letters put in or left
# out (a misread letter counts two): a misread letter and a lost or added
# mark, or three marks (two lose readings: docs/recognition.md); the wider
# search's cost is kept down by scoring in probabilities and keeping each
# reading's candidates (`_cached`).
SEARCH_DEPTH = 3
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
# Readings and candidate sets kept between lines (a text repeats its
# syllables); the cache starts again when it grows past this.
CACHE_LIMIT = 50000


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
        # The two halves of `log_next`'s smoothed quotient, reckoned once:
        # a line's chain asks for far more different pairs than a cache of
        # its quotients could hold.
        self._smoothed = {w: SMOOTHING * math.exp(p) for w, p in self.prior.items()}
        self._context_weight = {b: n + SMOOTHING for b, n in self.context.items()}
        # deletion variant -> {syllable: letters deleted to reach it}
        self.near = {}
        for w in self.prior:
            for k in range(SEARCH_DEPTH + 1):
                for d in _deletions(w, k):
                    self.near.setdefault(d, {}).setdefault(w, k)
        self._sets = {}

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
        smoothed = self._smoothed.get(word)
        if smoothed is None:
            return UNKNOWN_LOG
        return math.log((self.pairs.get((before, word), 0) + smoothed) / self._context_weight.get(before, SMOOTHING))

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
        spans = self._spans(tokens, np.exp(lp))
        tsheg = self.index[TSHEG]
        # Viterbi over the tokens: reached[i] holds the best chain ending in
        # each last syllable that has read tokens[:i].
        reached = [{} for _ in range(len(tokens) + 1)]
        reached[0] = {START: (0.0, [])}
        for i, (syllable, text, start, _) in enumerate(tokens):
            chains = reached[i]
            if not chains:  # inside a span read as one syllable
                continue
            if syllable:
                for after, options in spans[i]:
                    _keep_best(reached[after], self._extend(chains, options))
            elif text == TSHEG:
                # its frame counts, as it does for a span read across it
                _keep_best(reached[i + 1], {last: (score + lp[start, tsheg], path + [text])
                                            for last, (score, path) in chains.items()})
            else:  # a shad, a head mark or a space ends the context
                score, path = max(chains.values(), key=lambda chain: chain[0])
                if text == SHAD and path and path[-1].endswith(NGA):
                    path = path + [TSHEG]  # the orthography's ང་།, whatever the print kept of it
                _keep_best(reached[i + 1], {START: (score, path + [text])})
        return "".join(max(reached[-1].values(), key=lambda chain: chain[0])[1])

    def _spans(self, tokens, probs):
        """For each syllable token, the spans the chain may read from it:
        (index after the span, options) for the syllable alone and, where a
        tsheg and another syllable follow, for the two read as one. All the
        line's spans are scored together (`_span_scores`)."""
        found = []  # (token, index after the span, word set, first frame, end frame)
        for i, (syllable, text, start, end) in enumerate(tokens):
            if not syllable:
                continue
            found.append((i, i + 1, self._reading_set(text), start, end))
            if i + 2 < len(tokens) and tokens[i + 1][1] == TSHEG and tokens[i + 2][0]:
                joined = self._joined_set(text + tokens[i + 2][1])
                if joined[0]:  # some known syllable is near the two as one
                    found.append((i, i + 3, joined, start, tokens[i + 2][3]))
        scores = _span_scores(probs, [(words[1], start, end) for _, _, words, start, end in found])
        spans = {}
        for (i, after, words, _, _), span_scores in zip(found, scores):
            spans.setdefault(i, []).append((after, self._options(words[0], span_scores)))
        return spans

    def _reading_set(self, read):
        """The words a reading may be: itself, the known syllables near it and
        the known pairs it may be, with their labels for scoring."""
        return self._cached(("read", read), lambda: [read] + [w for w in self.candidates(read) if w != read]
                            + self._splits(read))

    def _joined_set(self, joined):
        """The known syllables two readings joined across a tsheg may be (the
        joined reading itself only when it is known)."""
        return self._cached(("joined", joined), lambda: self.candidates(joined))

    def _cached(self, key, words_of):
        found = self._sets.get(key)
        if found is None:
            words = words_of()
            found = (words, _labels(self.index, words) if words else None)
            if len(self._sets) > CACHE_LIMIT:
                self._sets.clear()
            self._sets[key] = found
        return found

    @staticmethod
    def _options(words, scores):
        """(candidate, log P(frames | candidate)) of one span: its likeliest
        candidates by the frames alone."""
        order = np.argsort(-scores)[:MOST_CANDIDATES]
        return [(words[i], float(scores[i])) for i in order if scores[i] >= scores[order[0]] - CANDIDATE_MARGIN]

    def _extend(self, chains, options):
        """The best chain ending in each candidate of the next syllable."""
        extended = {}
        for word, frames in options:
            parts = word.split(TSHEG)
            if len(parts) == 1:
                best = self._best_before(chains, word, frames)
            else:
                best = self._best_before_pair(chains, word, parts, frames)
            if parts[-1] not in extended or best[0] > extended[parts[-1]][0]:
                extended[parts[-1]] = best
        return extended

    def _best_before(self, chains, word, frames):
        """The best chain extended by one syllable: `log_next` written out,
        as this loop runs for every chain of every candidate of the line."""
        smoothed = self._smoothed.get(word)
        pairs, weights = self.pairs, self._context_weight
        unknown = -UNKNOWN_COST + UNKNOWN_LOG
        best = None
        for last, (score, path) in chains.items():
            if smoothed is None:
                language = unknown
            else:
                language = math.log((pairs.get((last, word), 0) + smoothed) / weights.get(last, SMOOTHING))
            total = score + frames + PRIOR_WEIGHT * language
            if best is None or total > best[0]:
                best = (total, path)
        return best[0], best[1] + [word]

    def _best_before_pair(self, chains, word, parts, frames):
        """The best chain extended by two known syllables read as one (their tsheg lost)."""
        best = None
        for last, (score, path) in chains.items():
            language = 0.0
            before = last
            for part in parts:
                language += self.log_next(before, part)
                before = part
            total = score + frames + PRIOR_WEIGHT * language
            if best is None or total > best[0]:
                best = (total, path)
        return best[0], best[1] + [word]

    def _splits(self, read):
        """Two known syllables whose tsheg the reading lost."""
        return [read[:i] + TSHEG + read[i:] for i in range(1, len(read))
                if read[:i] in self.prior and read[i:] in self.prior]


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


def _keep_best(into, chains):
    """Merges chains into `into`, keeping the better chain of each last syllable."""
    for last, chain in chains.items():
        if last not in into or chain[0] > into[last][0]:
            into[last] = chain


def _labels(index, words):
    """What CTC scoring needs of a list of words besides the frames: each
    word's labels with blanks between (blank, l1, blank, l2, ... blank), the
    state each ends in, and where a label may follow the one before it past
    a blank (unless the two are equal)."""
    states = 2 * max(len(w) for w in words) + 1
    ext = np.zeros((len(words), states), np.int64)
    ends = np.zeros(len(words), np.int64)
    for i, w in enumerate(words):
        ext[i, 1:2 * len(w):2] = [index[c] for c in w]
        ends[i] = 2 * len(w)
    skip = np.zeros((len(words), max(0, states - 2)))
    skip[:, 1::2] = (ext[:, 3::2] != ext[:, 1:-2:2]) & (ext[:, 3::2] != 0)
    return ext, ends, skip


def _ctc_scores(probs, labels):
    """log P(word | frames) under CTC of each word of `_labels`, over the same
    (T, K) probabilities."""
    return _span_scores(probs, [(labels, 0, len(probs))])[0]


# The spans of a line are scored in batches of at most this many values of
# frame probabilities (frames by words by labels): a few MB.
BATCH_VALUES = 1 << 19


def _span_scores(probs, spans):
    """`_ctc_scores` of each span (labels of `_labels`, first frame, end
    frame) over its frames of probs, in order. A syllable's frames are few
    (ten to forty), and scored alone each frame's few numpy calls on a few
    rows cost more in calling than in reckoning: so the spans step through
    their frames together, longest first, each stepping only while it has
    frames."""
    order = sorted(range(len(spans)), key=lambda j: spans[j][2] - spans[j][1], reverse=True)
    out = [None] * len(spans)
    batch = []
    rows = states = 0
    for j in order:
        ext = spans[j][0][0]
        if batch:
            frames = spans[batch[0]][2] - spans[batch[0]][1]
            if (rows + ext.shape[0]) * frames * max(states, ext.shape[1]) > BATCH_VALUES:
                _score_batch(probs, spans, batch, out)
                batch, rows, states = [], 0, 0
        batch.append(j)
        rows += ext.shape[0]
        states = max(states, ext.shape[1])
    if batch:
        _score_batch(probs, spans, batch, out)
    return out


def _score_batch(probs, spans, batch, out):
    """The scores of spans[j] for j in batch (longest first) into out[j].
    The sums run in probabilities, each word's rescaled every few frames,
    which is several times faster than in logarithms."""
    t_len = spans[batch[0]][2] - spans[batch[0]][1]
    rows = sum(spans[j][0][0].shape[0] for j in batch)
    states = max(spans[j][0][0].shape[1] for j in batch)
    # frame by word by state, frame first so that a frame's rows lie together;
    # a shorter word's states past its own stay at zero, and so does its alpha
    emit = np.zeros((t_len, rows, states), probs.dtype)
    skip = np.zeros((rows, max(0, states - 2)))
    ends = np.empty(rows, np.int64)
    steps = np.empty(rows, np.int64)
    r = 0
    for j in batch:
        (ext, word_ends, word_skip), first, end = spans[j]
        w, s = ext.shape
        emit[:end - first, r:r + w, :s] = probs[first:end][:, ext]
        skip[r:r + w, :max(0, s - 2)] = word_skip
        ends[r:r + w] = word_ends
        steps[r:r + w] = end - first
        r += w
    # the rows still within their frames at frame t: a leading share, longest first
    live = np.searchsorted(-steps, -np.arange(t_len), side="left")
    # alpha with two states of nothing before the first, so that the state
    # one and two before each state are views of it, summed without copies
    # (nothing is added where the copies added nothing: the skips there are 0)
    padded = np.zeros((rows, states + 2))
    alpha = padded[:, 2:]
    alpha[:, :2] = emit[0, :, :2]
    scale = np.zeros(rows)
    following = np.empty_like(alpha)
    skip = np.concatenate([np.zeros((rows, min(2, states))), skip], axis=1)
    skipped = np.empty_like(skip)
    for t in range(1, t_len):
        n = live[t]
        a, f, k = alpha[:n], following[:n], skipped[:n]
        np.add(a, padded[:n, 1:-1], out=f)
        np.multiply(padded[:n, :-2], skip[:n], out=k)
        f += k
        np.multiply(f, emit[t, :n], out=a)
        # four frames' products of probabilities stay far above underflow
        if t % 4 == 0:
            top = a.max(axis=1)
            top[top <= 0] = 1.0
            a /= top[:, None]
            scale[:n] += np.log(top)
    at = np.arange(rows)
    last = alpha[at, ends] + np.where(ends > 0, alpha[at, np.maximum(ends - 1, 0)], 0.0)
    with np.errstate(divide="ignore"):
        scores = np.log(last) + scale
    r = 0
    for j in batch:
        w = spans[j][0][0].shape[0]
        out[j] = scores[r:r + w]
        r += w
