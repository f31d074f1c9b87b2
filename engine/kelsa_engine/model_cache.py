"""The models folder, and weights loaded from it once and shared: the line
finder's and the recognizer's."""

import os
import threading


def models_dir():
    """KELSA_OCR_MODELS when set, else the models folder beside the engine folder."""
    folder = os.environ.get("KELSA_OCR_MODELS", "").strip()
    if folder:
        return folder
    return os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "models")


class LoadedOnce:
    """What load(folder) makes of the models folder, made once for each
    folder (KELSA_OCR_MODELS may name another) and shared by every caller;
    None when the folder does not hold it."""

    def __init__(self, load):
        self._load = load
        self._loaded = {}
        self._lock = threading.Lock()

    def get(self):
        folder = models_dir()
        with self._lock:
            if folder not in self._loaded:
                try:
                    self._loaded[folder] = self._load(folder)
                except (OSError, KeyError, ValueError):
                    self._loaded[folder] = None
            return self._loaded[folder]
