"""The package itself: version, stubs and docstrings for every public name."""

import ast
import inspect
import pathlib
import pydoc
import re

import pytest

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


def _public_functions():
    for mod in (tarvelin, raw, batch):
        for name in mod.__all__:
            obj = getattr(mod, name)
            if inspect.isfunction(obj) or inspect.isbuiltin(obj):
                yield f"{mod.__name__}.{name}", obj
    for cls in (tarvelin.Volume, tarvelin.ViewGeometry, tarvelin.View):
        for name, obj in vars(cls).items():
            if not name.startswith("_") and (callable(obj) or isinstance(obj, classmethod)):
                yield f"tarvelin.{cls.__name__}.{name}", getattr(cls, name)


def test_public_functions_have_signatures_and_real_docstrings():
    names = []
    for name, fn in _public_functions():
        names.append(name)
        inspect.signature(fn)  # raises ValueError for a compiled function
        doc = inspect.getdoc(fn) or ""
        assert len(doc) > 40 and "PyCapsule" not in doc and not doc.startswith(fn.__name__ + "("), name
        assert "PyCapsule" not in pydoc.render_doc(fn), name
    assert {"tarvelin.render", "tarvelin.window", "tarvelin.save_png", "tarvelin.list_series",
            "tarvelin.Volume.index_to_world", "tarvelin.Volume.from_array",
            "tarvelin.ViewGeometry.pixel_to_patient", "tarvelin.batch.map_studies"} <= set(names)
    params = inspect.signature(tarvelin.render).parameters
    assert list(params)[:2] == ["volume", "view"] and params["size"].kind is inspect.Parameter.KEYWORD_ONLY


# (call with a mistyped keyword, the message Python itself gives)
TYPOS = [
    (lambda v: tarvelin.render(v, "axial", sizee=(10, 10)), "render() got an unexpected keyword argument 'sizee'"),
    (lambda v: tarvelin.window(tarvelin.render(v), windw="bone"), "window() got an unexpected keyword argument 'windw'"),
    (lambda v: tarvelin.save_png(tarvelin.render(v), "/tmp/x.png", annotation=False),
     "save_png() got an unexpected keyword argument 'annotation'"),
    (lambda v: v.index_to_world(1, 2, kk=3), "Volume.index_to_world() got an unexpected keyword argument 'kk'"),
    (lambda v: tarvelin.list_series(pth="/tmp"), "list_series() got an unexpected keyword argument 'pth'"),
]


@pytest.mark.parametrize("call,message", TYPOS, ids=[t[1].split("(")[0].split(".")[-1] for t in TYPOS])
def test_mistyped_keyword_is_pythons_type_error(call, message):
    with pytest.raises(TypeError) as e:
        call(tarvelin.phantom((16, 16, 8)))
    assert str(e.value) == message


@pytest.mark.parametrize("mod", [tarvelin, raw, batch], ids=lambda m: m.__name__)
def test_dir_shows_only_the_public_names(mod):
    public = {n for n in dir(mod) if not n.startswith("_")}
    assert public == set(mod.__all__) - {"__version__"}, public ^ (set(mod.__all__) - {"__version__"})
