"""Shared fixtures: the command beside the module's build tree, small volumes."""

import os
import pathlib

import numpy as np
import pytest

import tarvelin


def _find_cli():
    env = os.environ.get("TARVELIN_CLI")
    if env:
        return pathlib.Path(env)
    # <build>/python/tarvelin/__init__.py -> <build>/cli/tarvelin
    return pathlib.Path(tarvelin.__file__).resolve().parents[2] / "cli" / "tarvelin"


@pytest.fixture(scope="session")
def cli():
    path = _find_cli()
    if not path.is_file():
        pytest.fail(f"the tarvelin command is not at {path} (set TARVELIN_CLI)")
    return str(path)


@pytest.fixture(scope="session")
def phantom():
    return tarvelin.phantom()


@pytest.fixture(scope="session")
def small_phantom():
    return tarvelin.phantom((64, 64, 40))


@pytest.fixture
def rng(request):
    seed = int(os.environ.get("TARVELIN_SEED", "1234"))
    return np.random.default_rng(seed)
