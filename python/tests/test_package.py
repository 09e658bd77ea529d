"""The package itself: version, stubs and docstrings for every public name."""

import ast
import inspect
import pathlib
import re

import tarvelin
from tarvelin import batch, raw

PKG = pathlib.Path(tarvelin.__file__).parent


def test_version_is_the_project_version():
    root = pathlib.Path(__file__).resolve().parents[2]
    cmake = (root / "CMakeLists.txt").read_text()
    assert tarvelin.__version__ == re.search(r"project\(Tarvelin VERSION ([0-9.]+)", cmake)[1]
    assert f'version = "{tarvelin.__version__}"' in (root / "pyproject.toml").read_text()


def test_every_public_function_has_a_docstring_and_a_stub():
    for mod, stub in [(tarvelin, "__init__.pyi"), (raw, "raw.pyi"), (batch, "batch.pyi")]:
        tree = ast.parse((PKG / stub).read_text())
        stubbed = {n.name for n in tree.body if isinstance(n, (ast.FunctionDef, ast.ClassDef))}
        for name in mod.__all__:
            if name in ("raw", "batch", "__version__", "CURVE_POINTS"):
                continue
            obj = getattr(mod, name)
            assert inspect.getdoc(obj), f"{mod.__name__}.{name} has no docstring"
            assert name in stubbed, f"{mod.__name__}.{name} is not in {stub}"
    for name in ("from_array", "from_nibabel", "to_nibabel", "index_to_world"):
        assert inspect.getdoc(getattr(tarvelin.Volume, name)), name
