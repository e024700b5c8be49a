# SPDX-License-Identifier: MIT
# Builds the Python package kvt_deriv with the project's CMake build (the
# library with its own floating-point flags, and the module over it):
#     pip install --no-build-isolation .
# CMAKE (default cmake), KVT_JOBS (parallel jobs) and CMAKE_ARGS (extra
# arguments to the configure step) are read from the environment.
import os
import re
import shlex
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = os.path.dirname(os.path.abspath(__file__))


def version():
    text = open(os.path.join(HERE, "deriv", "kvt_deriv.h")).read()
    parts = [re.search(rf"#define KVT_DERIV_VERSION_{p} (\d+)", text).group(1) for p in ("MAJOR", "MINOR", "PATCH")]
    return ".".join(parts)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build = os.path.abspath(os.path.join(self.build_temp, "cmake"))
        os.makedirs(build, exist_ok=True)
        cmake = os.environ.get("CMAKE", "cmake")
        configure = [cmake, "-S", HERE, "-B", build, "-DCMAKE_BUILD_TYPE=Release", "-DKVT_DERIV_PYTHON=ON",
                     "-DKVT_DERIV_BUILD_TESTS=OFF", "-DKVT_DERIV_BUILD_EXAMPLES=OFF", "-DKVT_DERIV_INSTALL=OFF",
                     f"-DKVT_DERIV_PYTHON_EXECUTABLE={sys.executable}"]
        configure += shlex.split(os.environ.get("CMAKE_ARGS", ""))
        subprocess.check_call(configure)
        subprocess.check_call([cmake, "--build", build, "--target", "kvt_deriv_python", "-j",
                               os.environ.get("KVT_JOBS", "2")])
        built = os.path.join(build, "deriv", "python", "kvt_deriv")
        target = os.path.dirname(os.path.abspath(self.get_ext_fullpath(ext.name)))
        os.makedirs(target, exist_ok=True)
        for name in os.listdir(built):
            if name.startswith("_core") and name.endswith((".so", ".pyd", ".dylib")):
                shutil.copy2(os.path.join(built, name), os.path.join(target, os.path.basename(
                    self.get_ext_fullpath(ext.name))))


setup(
    version=version(),
    packages=["kvt_deriv"],
    package_dir={"kvt_deriv": "deriv/python/kvt_deriv"},
    package_data={"kvt_deriv": ["*.pyi", "py.typed"]},
    ext_modules=[Extension("kvt_deriv._core", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    zip_safe=False,
)
