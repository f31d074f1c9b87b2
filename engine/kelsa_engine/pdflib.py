"""PyMuPDF, under the name the engine uses for it."""

try:  # PyMuPDF names its module pymupdf from 1.24; Debian's 1.21 has fitz.
    import pymupdf as fitz  # noqa: F401
except ImportError:  # pragma: no cover - depends on the installed version
    import fitz  # noqa: F401

__all__ = ["fitz"]
