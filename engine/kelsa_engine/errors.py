"""The failures a caller reads: a machine code, a message for the user, and
what kind of failure it is, which tells the program whether a second try
can help."""

import os

# The kinds of failure, as the program reads them (the member "kind" of an
# error reply). A second try cannot help a file that is damaged or not one
# the engine reads; it may help the others.
DAMAGED = "damaged"  # the file is damaged or cut short
UNSUPPORTED = "unsupported"  # not a file the engine reads: its format, encryption or size
TRANSIENT = "transient"  # a passing failure: a read error, memory, a page that took too long
STORAGE = "storage"  # a file could not be written or found where it was kept: a full disk
ENGINE = "engine"  # a fault of the engine itself, or of the request it was given

KINDS = (DAMAGED, UNSUPPORTED, TRANSIENT, STORAGE, ENGINE)


class EngineError(Exception):
    """A failure the caller reads: a machine code, a message for the user and
    its kind (above)."""

    def __init__(self, code, message, kind=ENGINE):
        super().__init__(message)
        self.code = code
        self.message = message
        self.kind = kind

    @property
    def damaged(self):
        """The file itself is damaged or cut short, which no second try can change."""
        return self.kind == DAMAGED


def bad_input(message, kind=UNSUPPORTED):
    return EngineError("BAD_INPUT", message, kind)


def damaged_input(message):
    return EngineError("BAD_INPUT", message, DAMAGED)


def bad_params(message):
    return EngineError("BAD_PARAMS", message)


def out_of_memory():
    return EngineError("INTERNAL", "引擎内存不足", TRANSIENT)


def storage_error(e):
    """A file the engine writes (or keeps) that the system refused, told as
    the program's store tells its own: "存储错误：" and the system's text."""
    return EngineError("STORAGE", "存储错误：%s (os error %d)" % (os.strerror(e.errno), e.errno), STORAGE)


def short(e):
    """An exception's text for a message: its first line, at most 300 characters."""
    text = str(e).strip() or e.__class__.__name__
    return text.splitlines()[0][:300]
