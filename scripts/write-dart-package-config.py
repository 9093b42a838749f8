#!/usr/bin/env python3
"""Writes a Dart package's .dart_tool/package_config.json without pub: the
package itself, the packages it depends on by path (and theirs), and every
package installed in a folder of packages such as Debian's
/usr/share/dart/packages (where each package is a folder with a pubspec.yaml
and a lib/).

Usage: write-dart-package-config.py PACKAGE_FOLDER INSTALLED_PACKAGES_FOLDER

Each package's language version is the lower bound of its pubspec's
environment sdk constraint (">=3.0.0 <4.0.0", "^3.11.0-0": 3.0, 3.11), as pub
takes it.
"""
import json
import pathlib
import re
import sys


def pubspec_facts(folder):
    """The package's name, language version and path dependencies, read
    from the few pubspec lines they take (no YAML library here)."""
    text = (folder / "pubspec.yaml").read_text(encoding="utf-8")
    name = re.search(r"^name:\s*(\S+)", text, re.MULTILINE)
    if not name:
        raise SystemExit(f"{folder}/pubspec.yaml names no package")
    sdk = re.search(r"^environment:\s*\n(?:[ \t]+.*\n)*?[ \t]+sdk:\s*['\"]?[^0-9'\"]*(\d+)\.(\d+)",
                    text, re.MULTILINE)
    if not sdk:
        raise SystemExit(f"{folder}/pubspec.yaml has no environment sdk lower bound")
    paths = re.findall(r"^[ \t]+path:\s*['\"]?([^'\"\s#]+)", text, re.MULTILINE)
    return name.group(1), f"{sdk.group(1)}.{sdk.group(2)}", [folder / p for p in paths]


def main():
    package = pathlib.Path(sys.argv[1]).resolve()
    installed = pathlib.Path(sys.argv[2]).resolve()
    entries = {}
    pending = [package]
    while pending:
        folder = pending.pop().resolve()
        name, language, paths = pubspec_facts(folder)
        if name in entries:
            continue
        entries[name] = (folder, language)
        pending.extend(paths)
    for folder in sorted(installed.iterdir()):
        if (folder / "pubspec.yaml").is_file() and (folder / "lib").is_dir():
            name, language, _ = pubspec_facts(folder)
            entries.setdefault(name, (folder, language))
    config_folder = package / ".dart_tool"
    config_folder.mkdir(exist_ok=True)
    packages = [
        {
            "name": name,
            "rootUri": folder.as_uri(),
            "packageUri": "lib/",
            "languageVersion": language,
        }
        for name, (folder, language) in sorted(entries.items())
    ]
    (config_folder / "package_config.json").write_text(
        json.dumps({"configVersion": 2, "packages": packages,
                    "generator": "korvel"}, indent=2) + "\n",
        encoding="utf-8")


if __name__ == "__main__":
    main()
