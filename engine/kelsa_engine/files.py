"""Where the engine's own files are: its folder (with the fonts it carries) and
the program's VERSION beside it."""

import functools
import os

# engine/, in the checkout or in the installed package.
ENGINE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


@functools.lru_cache(maxsize=None)
def version():
    # Written once for the whole program, in VERSION beside the engine folder:
    # the top of the source tree, or of the installed package.
    path = os.path.join(os.path.dirname(ENGINE_DIR), "VERSION")
    try:
        with open(path, encoding="utf-8") as f:
            return f.read().strip()
    except OSError:
        return ""
