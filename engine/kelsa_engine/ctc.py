"""CTC's best path: the likeliest class per frame, repeats merged, blanks dropped."""


def best_path(best):
    """(frame, class) of each label the frames' best classes emit (class 0 is
    the blank): a class repeated over frames is one label, unless a blank
    parts the repeats."""
    out = []
    prev = 0
    for t, k in enumerate(best):
        k = int(k)
        if k != prev and k != 0:
            out.append((t, k))
        prev = k
    return out
