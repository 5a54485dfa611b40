"""Median latency of synchronous AltCmds.Move from Python against the C++
synchronous client, same server (a C++ process), same run.

    scripts/in-env python3 bench/python/move_latency.py [BUILD_DIR] [N]

Prints both medians in microseconds and their ratio (target: Python <= 1.2x).
"""
import os
import socket
import statistics
import subprocess
import sys
import time

build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
n = int(sys.argv[2]) if len(sys.argv) > 2 else 5000
sys.path.insert(0, os.path.join(build, "python"))
os.environ.setdefault("QAM_PLUGIN_PATH", os.path.join(build, "lib"))

import pyqamapi  # noqa: E402
from ModVorel import Vorel  # noqa: E402

peer_program = os.path.join(build, "bin", "vorel_py_peer")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


port = free_port()
server = subprocess.Popen([peer_program, "serve", str(port)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                          text=True)
try:
    assert server.stdout.readline().strip() == "READY"
    factory = pyqamapi.ZocFactory()
    client = Vorel.AltCmds.AltCmdsSync.staticGetClient(factory, "yrk://127.0.0.1:%d/AltCmds" % port,
                                                       pyqamapi.RrQoSList(), {})
    client.asyncConnect().wait_for(10.0)
    move = client.Move
    for i in range(n // 10):
        move(1.0)
    samples = []
    clock = time.perf_counter_ns
    for i in range(n):
        start = clock()
        move(float(i))
        samples.append((clock() - start) / 1000.0)
    python_median = statistics.median(samples)
    client.close()
    cpp = subprocess.run([peer_program, "bench", str(port), str(n)], capture_output=True, text=True, timeout=300)
    cpp_median = float(cpp.stdout.strip())
finally:
    server.stdin.close()
    server.wait(timeout=30)

print("sync AltCmds.Move median latency, %d calls each" % n)
print("  C++ client:    %8.1f us" % cpp_median)
print("  Python client: %8.1f us" % python_median)
print("  ratio:         %8.2f (target <= 1.20)" % (python_median / cpp_median))
