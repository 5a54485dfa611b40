"""The module entry: one submodule holding the 56 classes of the seven
measurement types in catalogue order, pyqamapi imported first, one exported
symbol."""
import os
import subprocess
import sys
import textwrap

import pytest

import ModTamric
import tamric_support as ts
from binding_members import SUFFIXES
from module_entry import VERSIONS, check_version_rule, exported_functions


def test_module_and_submodule_docs():
    assert ModTamric.__doc__ is None
    assert ModTamric.Tamric.__doc__ == "Submodule"
    assert ModTamric.Tamric.__name__ == "ModTamric.Tamric"
    assert sys.modules["ModTamric.Tamric"] is ModTamric.Tamric
    import ModTamric.Tamric as by_full_name
    assert by_full_name is ModTamric.Tamric
    assert [n for n in vars(ModTamric) if not n.startswith("__")] == ["Tamric"]


def test_classes_in_type_order():
    expected = [t + s for t in ts.TYPES for s in SUFFIXES]
    registered = [n for n, v in vars(ModTamric.Tamric).items() if isinstance(v, type)]
    assert registered == expected
    assert len(registered) == 56


def _import_without_pyqamapi():
    # A meta-path finder that refuses pyqamapi, as if it were not installed.
    code = textwrap.dedent("""
        import sys
        class Refuse:
            def find_spec(self, name, path=None, target=None):
                if name == "pyqamapi":
                    raise ModuleNotFoundError("No module named 'pyqamapi'", name=name)
                return None
        sys.meta_path.insert(0, Refuse())
        try:
            import ModTamric
        except ImportError as e:
            print(type(e).__name__, "|", e, "|", type(e.__cause__).__name__, "|", e.__cause__,
                  "|", e.__context__ is e.__cause__)
            print("registered:", "ModTamric.Tamric" in sys.modules)
        else:
            print("imported")
    """)
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                          env=dict(os.environ))


def test_import_without_pyqamapi_fails_with_cause():
    done = _import_without_pyqamapi()
    assert done.returncode == 0, done.stderr
    first, second = done.stdout.splitlines()
    assert first == ("ImportError | initialization failed | ModuleNotFoundError | "
                     "No module named 'pyqamapi' | True")
    assert second == "registered: False"


@pytest.mark.parametrize("version,accepted", VERSIONS)
def test_version_check_names_the_build_python(version, accepted):
    check_version_rule("ModTamric", version, accepted)


def test_only_the_entry_is_exported():
    assert exported_functions(ModTamric.__file__) == ["PyInit_ModTamric"]
