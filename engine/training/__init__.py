"""Training of the Tibetan line recognizer (not part of the worker)."""
