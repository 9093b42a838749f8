"""Counts the words of a text and names the three most frequent ones.

A quick algorithm of the korvel example app: a module-level process(str)
that returns a str. Module state lasts from call to call, so `calls` counts
them.
"""

import collections
import re

calls = 0


def process(text: str) -> str:
    global calls
    calls += 1
    words = re.findall(r"\w+", text.lower())
    top = collections.Counter(words).most_common(3)
    common = ", ".join(f"{word} ({count})" for word, count in top) or "none"
    return (f"{len(words)} words, {len(set(words))} distinct; "
            f"most common: {common} [call {calls}]")
