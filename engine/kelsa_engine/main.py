"""The worker's start: what the process takes over before it serves requests."""

import os
import sys


def _take_protocol_channel():
    """A private duplicate of fd 1 for the replies; fd 1 itself then points at
    standard error, so that whatever else prints (libraries, Tesseract's C++
    code) lands with the diagnostics."""
    channel_fd = os.dup(1)
    os.dup2(2, 1)
    sys.stdout = sys.stderr
    return os.fdopen(channel_fd, "w", encoding="utf-8", newline="\n", buffering=1)


def main(argv):
    # "--unbuffered" is what the bridge passes; every write here flushes anyway.
    channel = _take_protocol_channel()
    # Tesseract's OpenMP threads busy-wait and barely speed up one line; the
    # worker reads several lines side by side instead (see tesseract.py).
    # OpenMP reads the limit once, when libgomp loads, and Pillow's imaging
    # library already links it: so the limit is set before the engine's
    # modules are imported below.
    os.environ.setdefault("OMP_THREAD_LIMIT", "1")
    # Likewise the line recognizer's matrix products: its batches run side by
    # side on the readers' threads, each product on one thread, rather than
    # BLAS threads spinning against the readers.
    os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
    from . import diagnostics, methods, protocol

    # The desktop key is only handed on by the program; this worker has no use
    # for it beyond keeping it out of everything it writes.
    diagnostics.keep_secret(os.environ.get("KELSA_OCR_DESKTOP_KEY", ""))
    try:
        protocol.serve(sys.stdin.buffer, channel, methods.METHODS)
    except (BrokenPipeError, KeyboardInterrupt):
        pass
    return 0
