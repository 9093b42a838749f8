# Reports the encodings a script meets and where it is: open()'s default, the
# file names', the standard output's, and the script's own path.
import os
import sys


def process(request):
    with open(os.devnull, "w") as file:
        default = file.encoding
    return " ".join([default, sys.getfilesystemencoding(), sys.stdout.encoding, __file__])
