"""The command beside the module's build tree (as python/tests finds it)."""

import os
import pathlib

import pytest

import tarvelin


@pytest.fixture(scope="session")
def cli():
    env = os.environ.get("TARVELIN_CLI")
    # <build>/python/tarvelin/__init__.py -> <build>/cli/tarvelin
    path = pathlib.Path(env) if env else pathlib.Path(tarvelin.__file__).resolve().parents[2] / "cli" / "tarvelin"
    if not path.is_file():
        pytest.fail(f"the tarvelin command is not at {path} (set TARVELIN_CLI)")
    return str(path)
