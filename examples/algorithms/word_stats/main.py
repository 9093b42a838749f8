"""Counts the words of a text and names the most frequent ones.

An algorithm for korvel: a module-level process(str) that returns a str.
Module state lasts from call to call, so `calls` counts them.
"""

import collections
import json
import re

calls = 0


def process(text: str) -> str:
    global calls
    calls += 1
    words = re.findall(r"\w+", text.lower())
    top = collections.Counter(words).most_common(3)
    return json.dumps({"words": len(words), "top": top, "call": calls},
                      ensure_ascii=False)
