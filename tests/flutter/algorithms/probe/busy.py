"""Computes in pure Python, holding the GIL, for the number of seconds given
(a float); returns how many rounds it made. A timeout, a cancel or the
engine's shutdown interrupts it at its next instruction."""

import time


def process(text: str) -> str:
    end = time.monotonic() + float(text)
    rounds = 0
    while time.monotonic() < end:
        rounds += 1
    return f"{rounds} rounds"
