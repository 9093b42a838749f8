"""Counts the letters of a text, slowly: it sleeps for a fifth of a second
on each of 20 steps, so a call takes about 4 seconds.

The slow algorithm of the korvel example app: while it runs, the app's
window keeps taking input and shows the progress it reports with
korvel.progress and the lines it writes to stderr (the app asks korvel for
them; without that they go to the process's stderr), and its Cancel button
and timeout end the call. korvel interrupts the script with an
exception that `except Exception` does not catch, so the `finally` block
runs, and the module's state lasts: the next reply counts the calls that
were interrupted.
"""

import sys
import time

import korvel

STEPS = 20
STEP_SECONDS = 0.2

calls = 0
interrupted = 0


def process(text: str) -> str:
    global calls, interrupted
    calls += 1
    letters = sum(1 for c in text if c.isalpha())
    finished = False
    try:
        for step in range(STEPS):
            korvel.progress(step / STEPS, f"step {step + 1} of {STEPS}")
            print(f"step {step + 1}: {letters} letters so far", file=sys.stderr)
            time.sleep(STEP_SECONDS)
        korvel.progress(1.0, "done")
        finished = True
    finally:
        if not finished:
            interrupted += 1
    return (f"{letters} letters in {len(text)} characters, after "
            f"{STEPS * STEP_SECONDS:.0f} s of work "
            f"[call {calls}; {interrupted} interrupted so far]")
