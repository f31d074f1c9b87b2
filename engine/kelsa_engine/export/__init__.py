"""The files the program asks the engine to write or to fill: text formats,
the searchable PDF, and e-books (EPUB, layered and reflowed PDF).

A missing Tibetan font is EXPORT_FONT_MISSING.
"""
