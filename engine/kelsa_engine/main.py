"""The worker's start: what the process takes over before it serves requests."""

import ctypes
import os
import signal
import sys

# prctl(2): the signal the kernel sends this process when its parent ends.
_PR_SET_PDEATHSIG = 1
# mallopt(3)'s parameters, and the sizes the worker sets them to.
_M_TRIM_THRESHOLD = -1
_M_MMAP_THRESHOLD = -3
_MMAP_ABOVE = 256 << 20
_TRIM_ABOVE = 1 << 30


def _take_protocol_channel():
    """A private duplicate of fd 1 for the replies; fd 1 itself then points at
    standard error, so that whatever else prints (libraries, Tesseract's C++
    code) lands with the diagnostics."""
    channel_fd = os.dup(1)
    os.dup2(2, 1)
    sys.stdout = sys.stderr
    return os.fdopen(channel_fd, "w", encoding="utf-8", newline="\n", buffering=1)


def _end_with_parent():
    """A worker busy with a page reads no request and would never see its
    program's end: killed with it, the program leaves it running for as long
    as the page takes. The kernel ends the worker when its parent ends; a
    parent that ended before the worker asked has left it to another, which
    the comparison with the id the program passed tells. Started by hand
    (no id passed), the worker serves as long as its input stays open."""
    told = os.environ.get("KELSA_OCR_PARENT_PID", "")
    if not told.isdigit():
        return
    try:
        ctypes.CDLL(None, use_errno=True).prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
    except (OSError, AttributeError):
        pass  # no prctl outside Linux: the input's end still ends the worker when idle
    if os.getppid() != int(told):
        os._exit(0)


def _keep_freed_memory():
    """A page's analysis and the recognizer make many arrays of a few MB
    and free them at once. By default the C library hands each such block
    back to the kernel on its release and takes a fresh one for the next,
    whose every page the kernel must then fault in and clear, a large
    share of a leaf's processor time (docs/recognition.md). Kept instead,
    freed blocks are reused; the worker's memory stays near its peak
    between pages."""
    try:
        libc = ctypes.CDLL(None)
        libc.mallopt(_M_MMAP_THRESHOLD, _MMAP_ABOVE)
        libc.mallopt(_M_TRIM_THRESHOLD, _TRIM_ABOVE)
    except (OSError, AttributeError):
        pass  # another C library: its own ways


def main(argv):
    _end_with_parent()
    _keep_freed_memory()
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
