# Reports how korvel started the interpreter: "isolated" when it is the
# app's own, else one line for each problem found. The planted folders'
# names hold "planted"; the working folder holds a planted csv.py.
import csv
import os
import sys


def process(request):
    problems = []
    if "planted" in csv.__file__:
        problems.append(f"csv came from {csv.__file__}")
    for entry in sys.path:
        if entry in ("", ".") or "planted" in entry:
            problems.append(f"{entry!r} is on sys.path")
        elif os.path.normcase(os.path.abspath(entry)) == os.path.normcase(os.getcwd()):
            problems.append(f"the working folder {entry!r} is on sys.path")
    if not sys.flags.ignore_environment:
        problems.append("the environment is honoured")
    if sys.flags.no_user_site == 0:
        import site
        if site.ENABLE_USER_SITE:
            problems.append("user site-packages are on")
    return "\n".join(problems) or "isolated"
