"""Turns a title into a URL slug, with a package from the algorithm's own
virtual environment (.venv/Lib/site-packages/slugkit)."""

import slugkit


def process(title: str) -> str:
    return slugkit.slugify(title)
