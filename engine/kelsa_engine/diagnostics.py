"""The worker's diagnostics: lines on standard error, never carrying a secret."""

import sys

_SECRETS = []


def keep_secret(value):
    """Every later diagnostic and error message shows `value` as ***."""
    value = (value or "").strip()
    if value and value not in _SECRETS:
        _SECRETS.append(value)


def log(message):
    sys.stderr.write("[worker] %s\n" % redact(message))
    sys.stderr.flush()


def redact(text):
    for secret in _SECRETS:
        text = text.replace(secret, "***")
    return text
