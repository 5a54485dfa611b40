"""Runs a test command of a sanitizer build and shows the sanitizers' reports.

    python3 sanitizer_logs.py LOG_DIR COMMAND [ARGS...]

pytest captures what a test writes to its file descriptors, and the programs a
test starts often have their output captured by the test itself: a report
written to stderr there is never seen, and the run fails at most by an exit
code. Here every sanitizer of the command and of every process it starts
writes to files in LOG_DIR instead (emptied first); after the command ends,
each file is printed to stderr, and a report in any of them fails the run even
when the command itself succeeded.
"""
import os
import shutil
import subprocess
import sys

# Every sanitizer report, whichever its kind, ends with this line.
REPORT_END = "SUMMARY: "


def main(argv):
    if len(argv) < 3:
        print("usage: sanitizer_logs.py LOG_DIR COMMAND [ARGS...]", file=sys.stderr)
        return 2
    log_dir, command = argv[1], argv[2:]
    shutil.rmtree(log_dir, ignore_errors=True)
    os.makedirs(log_dir)
    env = dict(os.environ)
    log_path = os.path.join(log_dir, "report")
    for variable in ("ASAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS"):
        env[variable] = env.get(variable, "") + ":log_path=" + log_path
    status = subprocess.run(command, env=env).returncode
    if status < 0:  # ended by a signal: reported as a shell would
        status = 128 - status
    reported = False
    for name in sorted(os.listdir(log_dir)):
        with open(os.path.join(log_dir, name), errors="replace") as f:
            text = f.read()
        if not text:
            continue
        sys.stderr.write("---- sanitizer log %s ----\n%s\n" % (name, text))
        reported = reported or REPORT_END in text
    sys.stderr.flush()
    if status == 0 and reported:
        print("sanitizer_logs.py: the command succeeded but a sanitizer reported", file=sys.stderr)
        return 1
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv))
