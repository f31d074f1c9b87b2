"""The models folder, and weights loaded from it once and shared: the line
finder's and the recognizer's. Weights that could not be loaded are logged
and told to the user as a notice of the engine's state: the engine reads
without them, and worse."""

import os
import threading
import zipfile
import zlib

from .diagnostics import log
from .errors import short

# How loading fails on a missing or damaged file: the system's failures, the
# readers' of JSON, npz and text, and weights of another shape than the card.
_UNLOADABLE = (OSError, ValueError, KeyError, IndexError, TypeError, EOFError, zipfile.BadZipFile, zlib.error)

_EVERY_CACHE = []


def models_dir():
    """KELSA_OCR_MODELS when set, else the models folder beside the engine folder."""
    folder = os.environ.get("KELSA_OCR_MODELS", "").strip()
    if folder:
        return folder
    return os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "models")


class LoadedOnce:
    """What load(folder) makes of the models folder, made once for each
    folder (KELSA_OCR_MODELS may name another) and shared by every caller;
    None when the folder does not hold it whole. `what` names the model to
    the user and `instead` says what reads in its stead."""

    def __init__(self, load, what, instead):
        self._load = load
        self._what = what
        self._instead = instead
        self._loaded = {}
        self._notices = {}
        self._lock = threading.Lock()
        _EVERY_CACHE.append(self)

    def get(self):
        folder = models_dir()
        with self._lock:
            if folder not in self._loaded:
                self._loaded[folder] = self._loaded_from(folder)
            return self._loaded[folder]

    def _loaded_from(self, folder):
        try:
            return self._load(folder)
        except _UNLOADABLE as e:
            missing = isinstance(e, FileNotFoundError)
            log("%s not loaded from %s: %s" % (self._what, folder, short(e)))
            self._notices[folder] = "%s（%s）%s，未能载入：%s，识别结果会差一些" % (
                self._what, folder, "缺失" if missing else "已损坏", self._instead)
            return None

    def notice(self):
        """What the user is told of this model in the models folder: None
        when it loaded."""
        self.get()
        return self._notices.get(models_dir())


def model_notices():
    """What the user is told of every model that could not be loaded."""
    return [n for n in (cache.notice() for cache in _EVERY_CACHE) if n]
