"""The failures a caller reads: a machine code and a message for the user."""


class EngineError(Exception):
    """A failure the caller reads: a machine code and a message for the user.
    `damaged` tells that the file itself is damaged or cut short, which no
    second try can change."""

    def __init__(self, code, message, damaged=False):
        super().__init__(message)
        self.code = code
        self.message = message
        self.damaged = damaged


def bad_input(message):
    return EngineError("BAD_INPUT", message)


def damaged_input(message):
    return EngineError("BAD_INPUT", message, damaged=True)


def bad_params(message):
    return EngineError("BAD_PARAMS", message)


def short(e):
    """An exception's text for a message: its first line, at most 300 characters."""
    text = str(e).strip() or e.__class__.__name__
    return text.splitlines()[0][:300]
