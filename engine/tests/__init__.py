"""The engine's tests.

The worker limits the thread pools of the libraries it loads before it
imports them (kelsa_engine/main.py); these tests load the same modules in
their own process, so they set the same limits first. Without them every
matrix product starts a BLAS thread per processor, whose waiters spin, and
OpenMP does the same under Tesseract: a suite cost twice the processor time
for no gain on the clock, and more beside the test run's other suites.
"""

import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_THREAD_LIMIT", "1")
