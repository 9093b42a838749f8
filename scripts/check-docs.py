#!/usr/bin/env python3
"""Checks the documents' links and the code names the README gives.

  * Every relative link in README.md, doc/*.md and example/README.md names a
    file or folder that exists, and its anchor (#...) one of the headings of
    the page it points to, under GitHub's rules: lower case, punctuation
    dropped (letters, digits, spaces, '-' and '_' stay), spaces to '-', and
    the second heading of one text '-1', the third '-2', ...
  * Every code name README.md gives in backticks or double quotes that has
    the shape of a method or key (camelCase: "pythonCall", `timeoutMs`), an
    error code or CMake variable (with an underscore and capitals:
    "PY_INIT_FAILED", `KORVEL_PYTHON_DIR`, `pybind11_DIR`), a member of the
    Dart class (`Korvel.cancelled`), a CMake target (`korvel_plugin`) or a
    script (`scripts/test.sh`) is in the code: plugin/channel_names.h and
    the other plugin headers, lib/*.dart, the CMake files, scripts/.

Fenced code blocks are skipped (their links are not links, their names are
the snippet's). Links with a scheme (https:, mailto:) are not followed.

Usage: scripts/check-docs.py [--root DIR]
"""

import argparse
import pathlib
import re
import sys

LINK = re.compile(r"(?<!\!)\[(?:[^\]\\]|\\.)*\]\(([^)\s]+)(?:\s+\"[^\"]*\")?\)")
HEADING = re.compile(r"^(#{1,6})\s+(.*?)\s*#*\s*$")
FENCE = re.compile(r"^\s*(```|~~~)")
BACKTICKED = re.compile(r"`([^`\n]+)`")
QUOTED = re.compile(r'"([^"\n]+)"')
SCHEME = re.compile(r"^[A-Za-z][A-Za-z0-9+.-]*:")

# The shapes of names that must be in the code (a trailing "(...)" dropped).
CAMEL = re.compile(r"^[a-z][a-z0-9]*(?:[A-Z][a-z0-9]*)+$")
UNDERSCORED = re.compile(r"^_?[A-Za-z][A-Za-z0-9]*(?:_[A-Za-z0-9]+)+$")
DART_MEMBER = re.compile(r"^Korvel\.([A-Za-z_]\w*)$")
SCRIPT = re.compile(r"^scripts/[\w./-]+$")


def prose_lines(text):
    """Yields (line number, line) outside fenced code blocks."""
    fenced = False
    for number, line in enumerate(text.splitlines(), 1):
        if FENCE.match(line):
            fenced = not fenced
            continue
        if not fenced:
            yield number, line


def anchor_of(heading):
    """The anchor GitHub gives a heading's text (before duplicates count)."""
    text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", heading)  # a link's text
    text = text.lower().replace("`", "")
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def anchors(text):
    """Every anchor of a Markdown page's headings, with duplicates numbered."""
    seen = {}
    found = set()
    for _, line in prose_lines(text):
        match = HEADING.match(line)
        if not match:
            continue
        base = anchor_of(match.group(2))
        count = seen.get(base, 0)
        seen[base] = count + 1
        found.add(base if count == 0 else f"{base}-{count}")
    return found


def check_links(root, page):
    problems = []
    text = page.read_text(encoding="utf-8")
    name = page.relative_to(root).as_posix()
    for number, line in prose_lines(text):
        line = re.sub(r"`[^`]*`", "", line)  # code spans hold no links
        for match in LINK.finditer(line):
            target = match.group(1)
            if SCHEME.match(target):
                continue
            path, _, anchor = target.partition("#")
            destination = (page.parent / path).resolve() if path else page
            where = f"{name}:{number}: link {target}"
            if not destination.exists():
                problems.append(f"{where}: no {path} beside {name}")
                continue
            if not anchor:
                continue
            if destination.suffix != ".md" or not destination.is_file():
                problems.append(f"{where}: an anchor into {path}, which is no Markdown page")
            elif anchor not in anchors(destination.read_text(encoding="utf-8")):
                problems.append(f"{where}: {destination.name} has no heading #{anchor}")
    return problems


def code_texts(root):
    """The texts the README's code names are looked for in."""
    files = [root / "plugin" / "channel_names.h"]
    files += sorted((root / "plugin").glob("*.h"))
    files += sorted((root / "lib").glob("*.dart"))
    files += sorted((root / "scripts").glob("*"))
    for cmake in sorted(root.rglob("*")):
        relative = cmake.relative_to(root).parts
        if any(part.startswith((".", "build")) for part in relative[:-1]):
            continue
        if cmake.name == "CMakeLists.txt" or cmake.suffix == ".cmake":
            files.append(cmake)
    return "\n".join(
        f.read_text(encoding="utf-8", errors="replace") for f in files if f.is_file()
    )


def named_in_code(name, code):
    return re.search(r"(?<![\w])" + re.escape(name) + r"(?![\w])", code) is not None


def check_names(root, page):
    problems = []
    code = code_texts(root)
    text = page.read_text(encoding="utf-8")
    name = page.relative_to(root).as_posix()
    for number, line in prose_lines(text):
        spans = BACKTICKED.findall(line) + QUOTED.findall(re.sub(r"`[^`]*`", "", line))
        for span in spans:
            word = re.sub(r"\(.*\)$", "", span.strip())
            member = DART_MEMBER.match(word)
            if SCRIPT.match(word):
                if not (root / word).is_file():
                    problems.append(f"{name}:{number}: {word} does not exist")
                continue
            if member:
                word = member.group(1)
            elif not (CAMEL.match(word) or UNDERSCORED.match(word)):
                continue
            if UNDERSCORED.match(word) and word.islower() and not word.startswith("korvel_"):
                continue  # a lower-case name such as word_stats names a folder, not code
            if not named_in_code(word, code):
                problems.append(f"{name}:{number}: {span} is named nowhere in the code")
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=pathlib.Path(__file__).resolve().parent.parent)
    root = pathlib.Path(parser.parse_args().root).resolve()
    pages = [root / "README.md", *sorted((root / "doc").glob("*.md")),
             root / "example" / "README.md"]
    problems = []
    for page in pages:
        if page.is_file():
            problems += check_links(root, page)
    if (root / "README.md").is_file():
        problems += check_names(root, root / "README.md")
    for problem in problems:
        print(problem)
    if problems:
        print(f"check-docs: {len(problems)} problem(s)", file=sys.stderr)
        return 1
    print(f"check-docs: the links of {sum(p.is_file() for p in pages)} pages and "
          "the README's code names resolve")
    return 0


if __name__ == "__main__":
    sys.exit(main())
