"""The methods the worker answers, by the name a request gives."""

import os

from .document import m_ocr_document
from .export.book import m_export_book
from .export.pdf import m_export_pdf
from .export.text import m_export_text
from .files import version
from .line_model import shared_model
from .model_cache import model_notices
from .page import m_layout_auto, m_ocr_page
from .rasterize import m_rasterize, m_rasterize_info
from .tesseract import shared_engine


def m_ping(params):
    return {"pong": True, "version": version(), "pid": os.getpid()}


def m_ocr_status(params):
    """The local engine's state; "model" names what reads Tibetan lines: the
    line recognizer when its weights are in the models folder, and Tesseract,
    which lays out book pages and reads in its stead without them.
    "notices" tells the user of the models that could not be loaded, which
    the engine reads without."""
    status = shared_engine().status()
    lines = shared_model()
    if status.get("available") and lines is not None:
        status["model"] = "%s + %s" % (lines.label(), status["model"])
    notices = model_notices()
    if notices:
        status["notices"] = notices
    return {"local": status}


METHODS = {
    "ping": m_ping,
    "rasterize.info": m_rasterize_info,
    "rasterize": m_rasterize,
    "ocr.status": m_ocr_status,
    "layout.auto": m_layout_auto,
    "ocr.page": m_ocr_page,
    "ocr.document": m_ocr_document,
    "export.text": m_export_text,
    "export.pdf": m_export_pdf,
    "export.book": m_export_book,
}
