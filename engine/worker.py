#!/usr/bin/env python3
"""Kelsa OCR's engine worker: the script the program runs.

Its protocol is in kelsa_engine/protocol.py, the engine's modules beside it
in kelsa_engine/. The folder of this script goes first on the module path, so
that the package found is always the one installed with it.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from kelsa_engine.main import main  # noqa: E402

if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
