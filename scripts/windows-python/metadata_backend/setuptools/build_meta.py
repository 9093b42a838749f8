"""The build backend pip finds while it downloads the embeddable package.

`pip download` prepares the metadata of every source distribution it takes,
which would run the archive's setup.py. This stand-in, found first on the
path of pip's metadata step, takes the metadata the archive already states
(PKG-INFO) instead, so no code of the archive runs. It builds nothing.
"""

import os
import sys

_METADATA_FILE = "PKG-INFO"


def get_requires_for_build_wheel(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    with open(_METADATA_FILE, encoding="utf-8") as source:
        metadata = source.read()
    fields = {}
    for line in metadata.splitlines():
        key, separator, value = line.partition(": ")
        if separator and not line.startswith((" ", "\t")):
            fields.setdefault(key, value)
    name = fields["Name"].replace("-", "_").replace(".", "_")
    info = f"{name}-{fields['Version']}.dist-info"
    os.makedirs(os.path.join(metadata_directory, info))
    with open(os.path.join(metadata_directory, info, "METADATA"), "w",
              encoding="utf-8") as target:
        target.write(metadata)
    return info


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    raise RuntimeError("korvel only downloads this archive; it builds nothing")


# What pip asks for when the archive has no pyproject.toml.
__legacy__ = sys.modules[__name__]
