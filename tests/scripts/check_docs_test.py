#!/usr/bin/env python3
"""scripts/check-docs.py against small trees: each case is a README (and a
doc page) over the same bit of code, and the problems the check must report,
each as a text its line holds (none: the check passes)."""

import pathlib
import subprocess
import sys
import tempfile

CHECK = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "check-docs.py"

CODE = {
    "plugin/channel_names.h": 'inline constexpr char kPythonCallMethod[] = "pythonCall";\n'
                              'inline constexpr char kPythonInitFailedCode[] = "PY_INIT_FAILED";\n',
    "lib/korvel.dart": "class Korvel {\n  static const String cancelled = 'CANCELLED';\n}\n",
    "windows/CMakeLists.txt": 'set(KORVEL_PYTHON_DIR "" CACHE PATH "")\n',
    "scripts/test.sh": "#!/bin/sh\n",
}

PAGE = """# A page

## The script's limits

## Same
## Same

## `sys.path`, and its order
"""

GOOD = """# korvel

See [limits](doc/a.md#the-scripts-limits), [the second](doc/a.md#same-1),
[the path](doc/a.md#syspath-and-its-order), [the page](doc/a.md), [up](#korvel),
[the web](https://example.com/x#y) and `[not a link](nowhere.md)`.
"pythonCall" fails with `PY_INIT_FAILED`; set `KORVEL_PYTHON_DIR`, run
`scripts/test.sh`, catch `Korvel.cancelled`; `word_stats` is a folder.

```dart
[a link in code](missing.md) "notInTheCode"
```
"""

# (name, README text, problems expected: texts the failing lines hold)
CASES = [
    ("links, anchors and names that resolve", GOOD, []),
    ("a file that is not there", "[x](doc/missing.md)\n", ["no doc/missing.md"]),
    ("an anchor that is no heading", "[x](doc/a.md#nowhere)\n", ["has no heading #nowhere"]),
    ("a third of two equal headings", "[x](doc/a.md#same-2)\n", ["has no heading #same-2"]),
    ("punctuation kept in the anchor", "[x](doc/a.md#the-script's-limits)\n",
     ["has no heading #the-script's-limits"]),
    ("an anchor into a file that is no page", "[x](scripts/test.sh#top)\n",
     ["which is no Markdown page"]),
    ("a method the code does not have", 'Call "pythonCal".\n', ["pythonCal is named nowhere"]),
    ("a variable the code does not have", "Set `KORVEL_PYTHON_DIRS`.\n", ["KORVEL_PYTHON_DIRS"]),
    ("a Dart member the class does not have", "`Korvel.canceled`\n", ["Korvel.canceled"]),
    ("a script that is not there", "Run `scripts/nope.sh`.\n", ["scripts/nope.sh does not exist"]),
]


def run(readme, page=PAGE):
    with tempfile.TemporaryDirectory() as folder:
        root = pathlib.Path(folder)
        for name, text in {**CODE, "README.md": readme, "doc/a.md": page}.items():
            (root / name).parent.mkdir(parents=True, exist_ok=True)
            (root / name).write_text(text, encoding="utf-8")
        done = subprocess.run([sys.executable, str(CHECK), "--root", str(root)],
                              capture_output=True, text=True)
    return done.returncode, done.stdout.splitlines()


def main():
    failures = 0
    for name, readme, expected in CASES:
        status, lines = run(readme)
        problems = [line for line in lines if not line.startswith("check-docs:")]
        unmatched = [text for text in expected if not any(text in line for line in problems)]
        if unmatched or len(problems) != len(expected) or status != (1 if expected else 0):
            print(f"FAIL {name}: status {status}, expected {expected}, got {problems}")
            failures += 1
    # A doc page's links are taken from its own folder.
    status, lines = run("# korvel\n", page="[up](../README.md#korvel) [no](README.md)\n")
    if status != 1 or len(lines) != 1 or "doc/a.md:1: link README.md" not in lines[0]:
        print(f"FAIL links from doc/: status {status}, got {lines}")
        failures += 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
