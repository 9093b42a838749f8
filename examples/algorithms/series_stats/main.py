"""Summarises a series of numbers with numpy, taken from the algorithm's own
virtual environment (.venv/Lib/site-packages/numpy, made from
requirements.txt: see doc/scripts.md on packages).

The input is the numbers, separated by white space or commas; the output is
JSON with their count, mean, standard deviation, median, extremes and the
slope and intercept of the least-squares line through them (x = 0, 1, ...).
"""

import json
import re

import numpy


def process(text: str) -> str:
    values = numpy.array([float(word) for word in re.split(r"[\s,]+", text.strip()) if word])
    if values.size == 0:
        return json.dumps({"count": 0})
    # The least-squares line, solved by LAPACK: the columns are x and 1.
    design = numpy.column_stack([numpy.arange(values.size, dtype=float), numpy.ones(values.size)])
    (slope, intercept), *_ = numpy.linalg.lstsq(design, values, rcond=None)
    return json.dumps({
        "count": int(values.size),
        "mean": float(values.mean()),
        "std": float(values.std()),
        "median": float(numpy.median(values)),
        "min": float(values.min()),
        "max": float(values.max()),
        "slope": round(float(slope), 12),
        "intercept": round(float(intercept), 12),
    })
