#!/usr/bin/env python3
"""Checks that both sides of the channel "korvel" speak the same contract.

plugin/channel_names.h is the contract: the channels' names (kChannelName,
and k...ChannelName for the event channel), the methods (k...Method), the
keys of a "pythonCall" and of an event (k...Key), the texts that name a
script's streams in events (k...Stream), and the codes of the error replies
(k...Code). The methods of Flutter's event channel protocol
(k...EventsMethod) are Flutter's own: the Dart side's EventChannel sends
them, so lib/korvel.dart holds none, but the Dart tests write them out.
This script fails unless

  * lib/korvel.dart holds exactly those texts: its _channelName and
    _...ChannelName, its _...Method, _...Key and _...Stream constants, and
    its public error-code constants (the upper-case texts);
  * the plugin's other sources write none of those texts as a literal (they
    use the constants);
  * the Dart tests speak the contract: test/korvel_test.dart mocks
    MethodChannel('<the channel>') and writes out every method, key and code
    of the contract; in every Dart test (test/ and example/test/) a text that
    stands as a method name, an argument key or an error code is one of the
    contract's, and a code written first in a tuple beside a Korvel
    constant, as in ('TIMEOUT', Korvel.timedOut, ...), is that constant's text.

The Dart tests need Flutter, which these machines lack; this check is what
holds them to the native side here.

Usage: scripts/check-channel-contract.py [--root DIR]
"""

import argparse
import pathlib
import re
import sys

CATEGORIES = ("channel", "method", "key", "stream", "code", "protocol")
# Looked for in this order: the first suffix a name ends in decides.
CPP_SUFFIXES = {
    "EventsMethod": "protocol",
    "Name": "channel",
    "Method": "method",
    "Key": "key",
    "Stream": "stream",
    "Code": "code",
}
# What lib/korvel.dart does not hold: the texts of Flutter's protocol.
LIBRARY_CATEGORIES = tuple(c for c in CATEGORIES if c != "protocol")


def strip_comments(text, line_comment="//"):
    """Drops // and /* */ comments outside of string literals."""
    out = []
    i = 0
    quote = None
    while i < len(text):
        c = text[i]
        if quote:
            out.append(c)
            if c == "\\" and i + 1 < len(text):
                out.append(text[i + 1])
                i += 2
                continue
            if c == quote:
                quote = None
        elif text.startswith(line_comment, i):
            end = text.find("\n", i)
            i = len(text) if end < 0 else end
            continue
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            i = len(text) if end < 0 else end + 2
            continue
        elif c in "'\"":
            quote = c
            out.append(c)
        else:
            out.append(c)
        i += 1
    return "".join(out)


def cpp_contract(header):
    contract = {category: {} for category in CATEGORIES}
    problems = []
    text = strip_comments(header.read_text(encoding="utf-8"))
    for name, value in re.findall(
        r'inline\s+constexpr\s+char\s+(k\w+)\[\]\s*=\s*"([^"\\]*)"\s*;', text
    ):
        suffix = next((s for s in CPP_SUFFIXES if name.endswith(s)), None)
        if not suffix:
            problems.append(
                f"{header}: {name} ends in none of {', '.join(CPP_SUFFIXES)}, "
                "so it belongs to no part of the contract"
            )
            continue
        contract[CPP_SUFFIXES[suffix]][value] = name
    if not contract["channel"]:
        problems.append(f"{header}: no kChannelName")
    return contract, problems


def dart_contract(library):
    contract = {category: {} for category in CATEGORIES}
    text = strip_comments(library.read_text(encoding="utf-8"))
    constants = dict(
        re.findall(r"static\s+const\s+String\s+(\w+)\s*=\s*'([^'\\]*)'\s*;", text)
    )
    for name, value in constants.items():
        if name == "_channelName" or name.endswith("ChannelName"):
            contract["channel"][value] = name
        elif name.endswith("Method"):
            contract["method"][value] = name
        elif name.endswith("Key"):
            contract["key"][value] = name
        elif name.endswith("Stream"):
            contract["stream"][value] = name
        elif not name.startswith("_") and re.fullmatch(r"[A-Z][A-Z0-9_]*", value):
            contract["code"][value] = name
    return contract, constants


def compare(cpp, dart, header, library):
    problems = []
    for category in LIBRARY_CATEGORIES:
        for value in sorted(set(cpp[category]) - set(dart[category])):
            problems.append(
                f'{category} "{value}" ({cpp[category][value]} in {header}) '
                f"is missing from {library}"
            )
        for value in sorted(set(dart[category]) - set(cpp[category])):
            problems.append(
                f'{category} "{value}" ({dart[category][value]} in {library}) '
                f"is missing from {header}"
            )
    return problems


def plugin_literals(root, header, cpp):
    texts = {v: n for category in CATEGORIES for v, n in cpp[category].items()}
    problems = []
    for source in sorted((root / "plugin").rglob("*")):
        if source.suffix not in (".cc", ".h") or source == header:
            continue
        text = strip_comments(source.read_text(encoding="utf-8"))
        for literal in re.findall(r'"((?:[^"\\\n]|\\.)*)"', text):
            if literal in texts:
                problems.append(
                    f'{source.relative_to(root)}: the literal "{literal}"; '
                    f"use {texts[literal]} from {header.relative_to(root)}"
                )
    return problems


DART_LITERAL = r"r?'((?:[^'\\\n]|\\.)*)'"


def dart_test_problems(root, test, cpp, dart_constants, is_package_test):
    """The contract texts that one Dart test file writes out, checked."""
    problems = []
    text = strip_comments(test.read_text(encoding="utf-8"))
    literals = set(re.findall(DART_LITERAL, text))
    where = test.relative_to(root)

    def expect_in(category, pattern, description):
        for literal in re.findall(pattern, text):
            if literal not in cpp[category]:
                problems.append(
                    f'{where}: "{literal}" stands as {description} but is no '
                    f"{category} of the contract"
                )

    methods = {**cpp["method"], **cpp["protocol"]}
    for literal in re.findall(r"\.method\s*(?:,|==)\s*" + DART_LITERAL, text) + re.findall(
        DART_LITERAL + r"\s*==\s*\w+\.method", text
    ):
        if literal not in methods:
            problems.append(
                f'{where}: "{literal}" stands as a method name but is no '
                "method of the contract"
            )
    expect_in("key", r"(?<!case )" + DART_LITERAL + r"\s*:(?!:)", "an argument key")
    expect_in("code", r"\bcode:\s*" + DART_LITERAL, "an error code")
    for literal, constant in re.findall(
        r"\(\s*" + DART_LITERAL + r"\s*,\s*Korvel\.(\w+)", text
    ):
        if dart_constants.get(constant) != literal:
            problems.append(
                f'{where}: "{literal}" is written beside Korvel.{constant}, '
                f'whose text is "{dart_constants.get(constant)}"'
            )
    if is_package_test:
        channel = next(iter(cpp["channel"]), None)
        if not re.search(r"MethodChannel\(\s*'" + re.escape(str(channel)) + "'", text):
            problems.append(f"{where}: mocks no MethodChannel('{channel}')")
        for category in ("channel", "method", "key", "stream", "code", "protocol"):
            for value in sorted(set(cpp[category]) - literals):
                problems.append(
                    f'{where}: the {category} "{value}" of the contract is '
                    "never written out, so nothing tests it"
                )
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument(
        "--root",
        type=pathlib.Path,
        default=pathlib.Path(__file__).resolve().parent.parent,
        help="the repository to check (default: this one)",
    )
    root = parser.parse_args().root.resolve()
    header = root / "plugin" / "channel_names.h"
    library = root / "lib" / "korvel.dart"
    package_test = root / "test" / "korvel_test.dart"

    cpp, problems = cpp_contract(header)
    dart, dart_constants = dart_contract(library)
    problems += compare(cpp, dart, header.relative_to(root), library.relative_to(root))
    problems += plugin_literals(root, header, cpp)
    if not package_test.is_file():
        problems.append(f"{package_test.relative_to(root)} is missing")
    tests = sorted((root / "test").rglob("*_test.dart")) + sorted(
        (root / "example" / "test").rglob("*_test.dart")
    )
    for test in tests:
        problems += dart_test_problems(
            root, test, cpp, dart_constants, test == package_test
        )

    if problems:
        for problem in problems:
            print(f"channel contract: {problem}", file=sys.stderr)
        print(f"channel contract: {len(problems)} problem(s)", file=sys.stderr)
        return 1
    counts = ", ".join(f"{len(cpp[c])} {c}" for c in CATEGORIES)
    print(
        f"channel contract: lib/korvel.dart, the plugin's sources and "
        f"{len(tests)} Dart test file(s) agree with plugin/channel_names.h "
        f"({counts})"
    )
    return 0


if __name__ == "__main__":
    sys.exit(main())
