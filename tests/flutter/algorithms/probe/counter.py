"""Counts its calls: the module and its state last from call to call, also
after a call of it was interrupted."""

calls = 0


def process(text: str) -> str:
    global calls
    calls += 1
    return str(calls)
