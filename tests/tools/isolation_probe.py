# Reports how korvel started the interpreter: "isolated" when it is the app's
# own, else one line for each problem found. The input is "open", or
# "closed:REPORT" when the host's standard streams are closed (the result then
# also goes into the file REPORT, since the host cannot print it).
import csv
import os
import site
import sys
import sysconfig


def process(request):
    streams, _, report = request.partition(":")
    problems = []
    stdlib = os.path.realpath(sysconfig.get_path("stdlib"))
    if not os.path.realpath(csv.__file__).startswith(stdlib + os.sep):
        problems.append(f"csv came from {csv.__file__}, not from {stdlib}")
    for entry in sys.path:
        if entry in ("", ".", os.getcwd()) or "planted" in entry:
            problems.append(f"{entry!r} is on sys.path")
    if not sys.flags.ignore_environment:
        problems.append("the environment is honoured")
    if site.ENABLE_USER_SITE:
        problems.append("user site-packages are on")
    try:
        print("printed by a script")
        sys.stdout.write("written to stdout\n")
        sys.stderr.write("written to stderr\n")
        sys.stdout.flush()
        sys.stderr.flush()
    except Exception as error:
        problems.append(f"writing failed: {error!r}")
    discarding = getattr(sys.stdout, "name", None) == os.devnull
    if discarding != (streams == "closed"):
        problems.append(f"sys.stdout is {sys.stdout!r} with the streams {streams}")
    result = "\n".join(problems) or "isolated"
    if report:
        with open(report, "w", encoding="utf-8") as file:
            file.write(result + "\n")
    return result
