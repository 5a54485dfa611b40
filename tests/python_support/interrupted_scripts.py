"""Ctrl-C for a script that waits in the middleware. The script calls its
wait through interruptible() (INTERRUPTIBLE, put before the script's own
lines): it prints "in the wait" once the wait's call has begun, and "handled
inside the wait" (or "outside") when the SIGINT handler runs. The test sends
SIGINT when the script prints a given line (interrupt_at) and reads how long
the wait took to end (interrupted_seconds), which also checks that the
signal reached the wait and not the lines before it."""
import os
import re
import signal
import time

from child_python import finish

# interruptible(call) returns (result, None) or, when Ctrl-C ended the wait,
# (None, the KeyboardInterrupt), and prints "returned <result>" or
# "interrupted after <seconds> s". The profile hook sees the wait's native
# call begin and end; the handler reads it before it calls anything itself.
# A handler that runs in the hook, before the call has begun, has another
# thread send the signal again, to be handled once the call runs. Both write unbuffered: the
# handler may run while the hook's line is being written.
INTERRUPTIBLE = """
    import os as _os, signal as _signal, sys as _sys, threading as _threading, time as _time

    def interruptible(call):
        native_calls = [0]
        began = []

        def watch(frame, event, arg):
            if event == "c_call":
                native_calls[0] += 1
                if not began:
                    began.append(True)
                    _os.write(1, b"in the wait\\n")
            elif event in ("c_return", "c_exception"):
                native_calls[0] -= 1

        def on_sigint(signum, frame):
            if frame is not None and frame.f_code is watch.__code__:
                _threading.Thread(target=_os.kill, args=(_os.getpid(), _signal.SIGINT)).start()
                return
            where = "inside" if native_calls[0] > 0 else "outside"
            _os.write(1, b"handled %s the wait\\n" % where.encode())
            raise KeyboardInterrupt

        previous = _signal.signal(_signal.SIGINT, on_sigint)
        start = _time.monotonic()
        _sys.setprofile(watch)
        try:
            result = call()
        except KeyboardInterrupt as interruption:
            _sys.setprofile(None)
            print("interrupted after %.1f s" % (_time.monotonic() - start), flush=True)
            return None, interruption
        finally:
            _sys.setprofile(None)
            _signal.signal(_signal.SIGINT, previous)
        print("returned", result, flush=True)
        return result, None
"""


def _main_thread_asleep(pid, limit=5.0):
    """Waits until the process's main thread sleeps in the kernel (or limit
    seconds pass). The profile hook sees a native call just before it runs, and
    a signal handled in that instant ends the call before it began; the wait
    the test is after sleeps."""
    end = time.monotonic() + limit
    while time.monotonic() < end:
        try:
            with open("/proc/%d/task/%d/stat" % (pid, pid)) as stat:
                if stat.read().rsplit(")", 1)[1].split()[0] in ("S", "D"):
                    return
        except OSError:
            return
        time.sleep(0.005)


def interrupt_at(process, line="in the wait", stream="stdout", timeout=20):
    """Sends the started script SIGINT once it has printed a line with line
    in it to stream ("stdout" or "stderr") and its main thread sleeps, or
    never for line None; its outcome (see child_python.finish), with every
    line it printed."""
    seen = []
    for printed in getattr(process, stream) if line is not None else ():
        seen.append(printed)
        if line in printed:
            _main_thread_asleep(process.pid)
            os.kill(process.pid, signal.SIGINT)
            break
    outcome = finish(process, timeout=timeout)
    return outcome._replace(**{stream: "".join(seen) + getattr(outcome, stream)})


def interrupted_seconds(outcome):
    """How long the interrupted wait took to end, once it is sure that the
    signal was handled inside it."""
    assert "handled inside the wait" in outcome.stdout, outcome
    seconds = re.search(r"interrupted after ([0-9.]+) s", outcome.stdout)
    assert seconds, outcome
    return float(seconds.group(1))
