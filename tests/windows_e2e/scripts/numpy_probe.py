# numpy as an algorithm uses it. "where" names the numpy imported and its
# version; "precision:N" sets numpy's print precision and "show" prints an
# array with it; "thread" starts a script thread that solves linear systems
# until "stop", which returns how many it got right and wrong; "calibrate"
# sizes one long numpy call to about two seconds and "work:MARKER" makes it,
# writing the file MARKER first (a file of the calling test's own: the
# algorithm's folder is shared by tests that run at once), then spins in
# Python; "mark" returns when that numpy call returned, on
# time.perf_counter's clock (QueryPerformanceCounter's, in seconds).
import threading
import time

import numpy

log = []
size = 200
worker = None
stopping = threading.Event()
tally = [0, 0]


def solve_until_stopped():
    rng = numpy.random.default_rng(7)
    while not stopping.is_set():
        a = rng.standard_normal((60, 60)) + 60 * numpy.eye(60)
        x = rng.standard_normal(60)
        right = numpy.allclose(numpy.linalg.solve(a, a @ x), x)
        tally[0 if right else 1] += 1


def long_call():
    ones = numpy.ones(size)
    return numpy.einsum("i,j,k->", ones, ones, ones, optimize=False)


def process(s):
    global size, worker
    if s == "where":
        return f"{numpy.__version__}|{numpy.__file__}|{id(numpy)}"
    if s.startswith("precision:"):
        numpy.set_printoptions(precision=int(s[10:]))
        return "set"
    if s == "show":
        return repr(numpy.array([1 / 3]))
    if s == "thread":
        worker = threading.Thread(target=solve_until_stopped)
        worker.start()
        return "started"
    if s == "tally":
        return f"{tally[0]} {tally[1]}"
    if s == "stop":
        stopping.set()
        worker.join()
        return f"{tally[0]} {tally[1]}"
    if s == "calibrate":
        # The fastest of three: a pause of the machine only makes a run
        # slower, and would make the long call too short.
        took = []
        for _ in range(3):
            started = time.perf_counter()
            long_call()
            took.append(time.perf_counter() - started)
        size = int(size * (2.0 / max(min(took), 1e-4)) ** (1 / 3))
        return str(size)
    if s.startswith("work:"):
        open(s[5:], "w").close()
        try:
            long_call()
        finally:
            log.append(repr(time.perf_counter()))
        while True:
            pass
    if s == "mark":
        return ",".join(log)
    return s
