# The Python thread as an app sees it. Module state shows what earlier
# calls did: "count" counts, "mark" returns what interrupted calls left
# behind, "loop" spins in Python, "sleep:N" sleeps N seconds in C,
# "late:FILE" starts a non-daemon thread that writes FILE half a second
# later, "endless" a non-daemon thread that never ends. A long call first
# writes the file "running" beside the script.
import os
import threading
import time

count = 0
log = []


def begin():
    open(os.path.join(os.path.dirname(__file__), "running"), "w").close()


def write_later(path):
    time.sleep(0.5)
    with open(path, "w", encoding="utf-8") as file:
        file.write("written")


def process(s):
    global count
    if s == "count":
        count += 1
        return str(count)
    if s == "mark":
        return ",".join(log)
    # begin() inside the try: an interruption that lands while the marker
    # is written still passes through the finally.
    if s == "loop":
        try:
            begin()
            while True:
                pass
        except Exception:
            log.append("caught")
        finally:
            log.append("finally")
        return "ended"
    if s.startswith("sleep:"):
        try:
            begin()
            time.sleep(float(s[6:]))
        finally:
            log.append("slept")
        return "woke"
    if s.startswith("late:"):
        threading.Thread(target=write_later, args=(s[5:],)).start()
    if s == "endless":
        threading.Thread(target=lambda: threading.Event().wait()).start()
    return s
