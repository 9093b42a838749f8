"""Sleeps for the number of seconds given (a float), in C, where no
interruption reaches it, then returns."""

import time


def process(text: str) -> str:
    time.sleep(float(text))
    return "slept"
