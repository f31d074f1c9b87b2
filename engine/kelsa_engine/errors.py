"""The failures a caller reads: a machine code and a message for the user."""


class EngineError(Exception):
    """A failure the caller reads: a machine code and a message for the user."""

    def __init__(self, code, message):
        super().__init__(message)
        self.code = code
        self.message = message


def bad_input(message):
    return EngineError("BAD_INPUT", message)


def bad_params(message):
    return EngineError("BAD_PARAMS", message)


def short(e):
    """An exception's text for a message: its first line, at most 300 characters."""
    text = str(e).strip() or e.__class__.__name__
    return text.splitlines()[0][:300]
