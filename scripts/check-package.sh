#!/usr/bin/env bash
# Checks korvel as a Flutter plugin package, against what pub and a Flutter
# app's build expect of it: pubspec.yaml (name, description, version,
# repository keys, topics, the Windows plugin class and what the app's
# generated registrant and CMake derive from it), the analysis options, the
# licence, the CHANGELOG, and the example app (its path dependency, its
# main.dart, its tests, no file of Flutter's runner template committed).
# Also holds the folder names of the Dart side's bundledPythonFolder and
# bundledAlgorithmFolder to those windows/CMakeLists.txt installs.
#
# Usage: scripts/check-package.sh [REPOSITORY]   (default: this one)
set -euo pipefail
root=$(cd "${1:-$(dirname "$0")/..}" && pwd)
exec python3 - "$root" <<'PYTHON'
import pathlib
import re
import subprocess
import sys

root = pathlib.Path(sys.argv[1])
problems = []


def problem(text):
    problems.append(text)


def parse_yaml(path):
    """The block subset of YAML that a pubspec uses: maps by indentation,
    lists of scalars, plain/quoted scalars, and folded (>-) or literal (|)
    block scalars. Enough to read pubspec.yaml; anything else is an error."""
    lines = []
    for number, raw in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
        if not raw.strip() or raw.lstrip().startswith("#"):
            lines.append((number, None, raw))
            continue
        if "\t" in raw[: len(raw) - len(raw.lstrip())]:
            raise ValueError(f"{path}:{number}: a tab in the indentation")
        lines.append((number, len(raw) - len(raw.lstrip(" ")), raw))

    def scalar(text, number):
        text = re.sub(r"\s+#.*$", "", text).strip()
        if len(text) >= 2 and text[0] == text[-1] and text[0] in "'\"":
            return text[1:-1]
        if text in ("", "~", "null"):
            return None
        return text

    def block(index, indent):
        # Parses the lines from index on that are indented by indent.
        result = None
        while index < len(lines):
            number, this_indent, raw = lines[index]
            if this_indent is None:
                index += 1
                continue
            if this_indent < indent:
                break
            if this_indent > indent:
                raise ValueError(f"{path}:{number}: unexpected indentation")
            text = raw.strip()
            if text.startswith("- "):
                if result is None:
                    result = []
                if not isinstance(result, list):
                    raise ValueError(f"{path}:{number}: a list item inside a map")
                result.append(scalar(text[2:], number))
                index += 1
                continue
            match = re.match(r"([A-Za-z0-9_\-]+):(?:\s+(.*))?$", text)
            if not match:
                raise ValueError(f"{path}:{number}: not a key: {text}")
            if result is None:
                result = {}
            if not isinstance(result, dict):
                raise ValueError(f"{path}:{number}: a key inside a list")
            key, value = match.group(1), (match.group(2) or "").strip()
            if key in result:
                raise ValueError(f"{path}:{number}: the key {key} twice")
            index += 1
            if value in (">-", ">", "|", "|-"):
                parts = []
                while index < len(lines) and (
                    lines[index][1] is None or lines[index][1] > indent
                ):
                    parts.append(lines[index][2].strip())
                    index += 1
                joiner = " " if value.startswith(">") else "\n"
                result[key] = joiner.join(p for p in parts if p)
            elif value and not value.startswith("#"):
                result[key] = scalar(value, number)
            else:
                next_indent = next(
                    (i for _, i, _ in lines[index:] if i is not None), None
                )
                if next_indent is not None and next_indent > indent:
                    result[key], index = block(index, next_indent)
                else:
                    result[key] = None
        return result, index

    value, _ = block(0, 0)
    return value or {}


def get(tree, *keys):
    for key in keys:
        if not isinstance(tree, dict) or key not in tree:
            return None
        tree = tree[key]
    return tree


def read(relative):
    path = root / relative
    if not path.is_file():
        problem(f"{relative} is missing")
        return ""
    return path.read_text(encoding="utf-8")


def load(relative):
    try:
        return parse_yaml(root / relative)
    except (OSError, ValueError) as error:
        problem(f"{relative}: {error}")
        return {}


# pubspec.yaml
pubspec = load("pubspec.yaml")
name = get(pubspec, "name")
if name != "korvel":
    problem(f'pubspec.yaml: name is "{name}", not "korvel"')
description = get(pubspec, "description") or ""
if not 60 <= len(description) <= 180:
    problem(
        f"pubspec.yaml: the description has {len(description)} characters; "
        "pub wants 60 to 180"
    )
version = get(pubspec, "version") or ""
if not re.fullmatch(r"\d+\.\d+\.\d+(?:[-+][0-9A-Za-z.\-+]+)?", version):
    problem(f'pubspec.yaml: version "{version}" is not a semantic version')
for key in ("repository", "issue_tracker"):
    url = get(pubspec, key) or ""
    if not re.fullmatch(r"https:/{2}[^\s/]+\.[^\s/]+/\S*", url):
        problem(f"pubspec.yaml: {key} is not an https URL: '{url}'")
topics = get(pubspec, "topics")
if not isinstance(topics, list) or not 1 <= len(topics) <= 5:
    problem("pubspec.yaml: topics must be a list of 1 to 5 entries")
else:
    for topic in topics:
        if not re.fullmatch(r"[a-z][a-z0-9-]{0,30}[a-z0-9]", topic or ""):
            problem(f"pubspec.yaml: topic '{topic}' is not 2-32 of a-z, 0-9 and -")
for key in ("sdk", "flutter"):
    if not get(pubspec, "environment", key):
        problem(f"pubspec.yaml: environment has no {key} constraint")
if get(pubspec, "dependencies", "flutter", "sdk") != "flutter":
    problem("pubspec.yaml: flutter (sdk: flutter) is not a dependency")
dev = get(pubspec, "dev_dependencies") or {}
if "flutter_test" not in dev:
    problem("pubspec.yaml: flutter_test is not a dev dependency")
platforms = get(pubspec, "flutter", "plugin", "platforms") or {}
if set(platforms) != {"windows"}:
    problem(f"pubspec.yaml: the plugin's platforms are {sorted(platforms)}, not windows alone")
plugin_class = get(platforms, "windows", "pluginClass")
if plugin_class != "KorvelPluginCApi":
    problem(f'pubspec.yaml: the windows pluginClass is "{plugin_class}", not "KorvelPluginCApi"')
else:
    # The app's generated registrant includes <name/snake_case(class).h> and
    # calls <class>RegisterWithRegistrar; its CMake links <name>_plugin.
    header_name = re.sub(r"(?<!^)(?=[A-Z])", "_", plugin_class).lower() + ".h"
    header = f"plugin/include/{name}/{header_name}"
    if f"{plugin_class}RegisterWithRegistrar(" not in read(header):
        problem(f"{header} declares no {plugin_class}RegisterWithRegistrar")
    cmake = read("windows/CMakeLists.txt")
    if not re.search(r'set\(PLUGIN_NAME\s+"' + re.escape(f"{name}_plugin") + '"\)', cmake):
        problem(f"windows/CMakeLists.txt does not name its target {name}_plugin")
    if f"{name}_bundled_libraries" not in cmake:
        problem(f"windows/CMakeLists.txt does not set {name}_bundled_libraries")

# The analysis options: the lint rules written out (the flutter step
# analyses where no lint package can be fetched), public_member_api_docs
# among them, beside the strict language settings; the example takes them.
options = load("analysis_options.yaml")
if get(options, "include") is not None:
    problem("analysis_options.yaml includes other options: write its lint rules out")
rules = get(options, "linter", "rules")
if not isinstance(rules, list) or "public_member_api_docs" not in rules:
    problem("analysis_options.yaml: linter rules are not a list with public_member_api_docs")
if get(load("example/analysis_options.yaml"), "include") != "../analysis_options.yaml":
    problem("example/analysis_options.yaml does not include ../analysis_options.yaml")
for setting in ("strict-casts", "strict-inference", "strict-raw-types"):
    if get(options, "analyzer", "language", setting) != "true":
        problem(f"analysis_options.yaml: {setting} is not true")

# The licence: BSD-3-Clause, held by the korvel authors.
licence = read("LICENSE")
for clause in (
    "Copyright",
    "The korvel authors",
    "Redistribution and use in source and binary forms, with or without",
    "Redistributions of source code must retain the above copyright notice",
    "Redistributions in binary form must reproduce the above copyright notice",
    "Neither the name of the copyright holder nor the names of its",
    'THIS SOFTWARE IS PROVIDED BY THE COPYRIGHT HOLDERS AND CONTRIBUTORS "AS IS"',
):
    if licence and clause not in licence:
        problem(f"LICENSE lacks the BSD-3-Clause text '{clause}'")

# The CHANGELOG's newest entry is this version, and so is CMake's.
changelog = read("CHANGELOG.md")
heading = re.search(r"^## (\S+)", changelog, re.MULTILINE)
if changelog and (not heading or heading.group(1) != version):
    problem(
        f"CHANGELOG.md: the newest entry is {heading.group(1) if heading else 'missing'}, "
        f"not the version {version}"
    )
cmake_version = re.search(r"project\(korvel\s+VERSION\s+(\S+)", read("CMakeLists.txt"))
if not cmake_version or cmake_version.group(1) != version:
    problem(
        "CMakeLists.txt: project(korvel VERSION ...) is "
        f"{cmake_version.group(1) if cmake_version else 'missing'}, not {version}"
    )

# The example app.
example = load("example/pubspec.yaml")
if get(example, "dependencies", "korvel", "path") not in ("../", ".."):
    problem("example/pubspec.yaml does not depend on korvel by path ../")
if get(example, "publish_to") != "none":
    problem("example/pubspec.yaml lacks publish_to: none")
if not re.search(r"^void main\(", read("example/lib/main.dart"), re.MULTILINE):
    problem("example/lib/main.dart has no main()")
read("example/README.md")
if not list((root / "example" / "test").glob("*_test.dart")):
    problem("example/test holds no *_test.dart")
if not list((root / "example" / "algorithms").glob("*/main.py")):
    problem("example/algorithms holds no algorithm (a folder with a main.py)")
tracked = subprocess.run(
    ["git", "-C", str(root), "ls-files", "example/windows", "windows/runner"],
    capture_output=True, text=True,
).stdout.split()
if tracked:
    problem(f"files of Flutter's runner template are committed: {tracked}")

# The bundled folders: the Dart side's names are those CMake installs.
dart = read("lib/korvel.dart")
for variable, constant in (
    ("KORVEL_PYTHON_DIR", "_bundledPythonFolderName"),
    ("KORVEL_ALGORITHMS_DIR", "_bundledAlgorithmFolderName"),
):
    dart_name = re.search(constant + r"\s*=\s*'([^']*)'", dart)
    cmake_name = re.search(f'"{variable};([^"]*)"', read("windows/CMakeLists.txt"))
    if not dart_name or not cmake_name or dart_name.group(1) != cmake_name.group(1):
        problem(
            f"lib/korvel.dart's {constant} "
            f"({dart_name.group(1) if dart_name else 'missing'}) is not the folder "
            f"windows/CMakeLists.txt installs {variable} as "
            f"({cmake_name.group(1) if cmake_name else 'missing'})"
        )

if problems:
    for text in problems:
        print(f"package: {text}", file=sys.stderr)
    print(f"package: {len(problems)} problem(s)", file=sys.stderr)
    sys.exit(1)
print(
    f"package: {name} {version}: pubspec.yaml, the plugin class {plugin_class}, "
    "the analysis options, LICENSE, CHANGELOG.md and example/ are in order"
)
PYTHON
