"""Kelsa OCR's recognition engine: the modules behind engine/worker.py.

Importing any of them does nothing: the worker's start-up (the protocol's
hold on standard output, the process-wide library settings, reading standard
input) is main.main()'s, and Tesseract is loaded on the first call that needs
it. The module map is in docs/DESIGN.md, "Code layout".
"""
