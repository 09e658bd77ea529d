"""Builds the tarvelin Python package with the project's CMake.

The extension is the CMake target tarvelin_python; `cmake --install
--component python` lays the package (module, Python files, stubs and a copy
of libtarvelin) into setuptools' build directory. Debian's interpreter is the
one numpy is installed for, so this runs CMake for sys.executable.
Environment: CMAKE_GENERATOR (default Ninja when found), TARVELIN_JOBS.
"""

import os
import pathlib
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = pathlib.Path(__file__).parent.resolve()


class CMakeExtension(Extension):
    def __init__(self, name):
        super().__init__(name, sources=[])


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build = pathlib.Path(self.build_temp).resolve() / "cmake"
        # <build_lib>/tarvelin/_tarvelin...so -> <build_lib>
        dest = pathlib.Path(self.get_ext_fullpath(ext.name)).resolve().parent.parent
        configure = ["cmake", "-S", str(ROOT), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
                     "-DTARVELIN_BUILD_TESTS=OFF", "-DTARVELIN_BUILD_PYTHON=ON",
                     f"-DPython3_EXECUTABLE={sys.executable}", "-DTARVELIN_PYTHON_INSTALL_DIR=."]
        if "CMAKE_GENERATOR" not in os.environ and shutil.which("ninja"):
            configure += ["-G", "Ninja"]
        subprocess.check_call(configure)
        jobs = os.environ.get("TARVELIN_JOBS", str(min(os.cpu_count() or 1, 6)))
        subprocess.check_call(["cmake", "--build", str(build), "--target", "tarvelin_python",
                               "-j", jobs])
        subprocess.check_call(["cmake", "--install", str(build), "--component", "python",
                               "--prefix", str(dest)])
        if not pathlib.Path(self.get_ext_fullpath(ext.name)).exists():
            raise RuntimeError("the CMake build made no tarvelin module (are python3-numpy and "
                               "pybind11-dev installed for this interpreter?)")


setup(ext_modules=[CMakeExtension("tarvelin._tarvelin")], cmdclass={"build_ext": CMakeBuild})
