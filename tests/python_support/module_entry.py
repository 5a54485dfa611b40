"""What every extension module's entry must do, checked the same way for each
module: accept only the interpreter version it was built for, and export
nothing but its entry."""
import subprocess
import sys
import textwrap

BUILD = "%d.%d" % sys.version_info[:2]
_NEXT = "%d.%d" % (sys.version_info[0], sys.version_info[1] + 1)
_PREVIOUS = "%d.%d" % (sys.version_info[0], sys.version_info[1] - 1)

# (the version text the interpreter reports, whether the module accepts it)
VERSIONS = [
    (BUILD + ".5 (main, Jun 25 2025) [GCC 14.2.0]", True),
    (BUILD + " extra", True),
    (BUILD, True),
    (BUILD + "0", False),
    (BUILD[:-1], False),
    (_PREVIOUS + ".4 (main) [GCC]", False),
    (_NEXT + ".0", False),
]


def import_under_version(module, version):
    """Imports module in a child process whose interpreter reports version.

    The interpreter's version text lives in a static buffer that
    Py_GetVersion returns; the child overwrites it before the import
    (sys.version, made at start-up, keeps the real one)."""
    code = textwrap.dedent("""
        import ctypes, importlib, sys
        get = ctypes.pythonapi.Py_GetVersion
        get.restype = ctypes.c_void_p
        fake = sys.argv[2].encode() + b"\\0"
        ctypes.memmove(get(), fake, len(fake))
        assert ctypes.string_at(get()) == sys.argv[2].encode()
        importlib.import_module(sys.argv[1])
    """)
    return subprocess.run([sys.executable, "-c", code, module, version], capture_output=True, text=True,
                          timeout=60)


def check_version_rule(module, version, accepted):
    done = import_under_version(module, version)
    if accepted:
        assert done.returncode == 0, done.stderr
    else:
        assert done.returncode != 0
        assert done.stderr.strip().splitlines()[-1] == (
            "ImportError: Python version mismatch: module was compiled for Python %s, "
            "but the interpreter version is incompatible: %s." % (BUILD, version))


def exported_functions(path):
    """The code symbols the shared object at path exports."""
    done = subprocess.run(["nm", "-D", "--defined-only", path], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    symbols = [line.split() for line in done.stdout.splitlines() if line.strip()]
    return [s[-1] for s in symbols if s[-2] in "TtWwi"]
