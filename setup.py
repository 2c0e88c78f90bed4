# SPDX-License-Identifier: MIT
"""Builds the extension module with the project's own CMake build and puts it, with the
shared libraries it loads (korvane-seq beside it, the korvane-tools stand-in in
korvane-seq/ as in an installed prefix), into the package, so that the installed package
imports from any folder. Metadata: pyproject.toml."""
import os
import pathlib
import re
import shlex
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = pathlib.Path(__file__).resolve().parent


def library_version():
    text = (ROOT / "CMakeLists.txt").read_text()
    found = re.search(r"project\(\s*korvane-seq\s+VERSION\s+([0-9]+(?:\.[0-9]+)*)", text)
    if not found:
        raise RuntimeError("CMakeLists.txt: no 'project(korvane-seq VERSION x.y.z' found")
    return found.group(1)


class CMakeExtension(Extension):
    def __init__(self, name):
        super().__init__(name, sources=[])


class CMakeBuild(build_ext):
    """Configures the project with only the Python package, builds the module target and
    copies the module, the package's generated files and its libraries into the wheel."""

    def build_extension(self, extension):
        build = pathlib.Path(self.build_temp).resolve() / "cmake"
        build.mkdir(parents=True, exist_ok=True)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", str(min(os.cpu_count() or 1, 8)))
        configure = [
            "cmake", "-S", str(ROOT), "-B", str(build),
            "-DCMAKE_BUILD_TYPE=Release",
            f"-DPython3_EXECUTABLE={sys.executable}",
            "-DKORVANE_SEQ_PYTHON=ON",
            "-DKORVANE_SEQ_TESTS=OFF", "-DKORVANE_SEQ_EXAMPLES=OFF", "-DKORVANE_SEQ_APPS=OFF",
            "-DKORVANE_SEQ_BENCHMARKS=OFF", "-DKORVANE_SEQ_INSTALL=OFF",
            # Every library and the module find each other in the package folder.
            "-DCMAKE_BUILD_WITH_INSTALL_RPATH=ON", "-DCMAKE_INSTALL_RPATH=$ORIGIN",
            "-DKORVANE_SEQ_PYTHON_RPATH=$ORIGIN;$ORIGIN/korvane-seq",
        ]
        # CMAKE_ARGS: more configure arguments, as other CMake-built Python packages take
        # them (a compiler, flags, a build type); they come last and so win.
        configure += shlex.split(os.environ.get("CMAKE_ARGS", ""))
        subprocess.run(configure, check=True)
        subprocess.run(["cmake", "--build", str(build), "--target", "korvane_seq_python",
                        "--parallel", jobs], check=True)
        target = pathlib.Path(self.get_ext_fullpath(extension.name)).resolve().parent
        target.mkdir(parents=True, exist_ok=True)
        built = build / "python" / "korvane_seq"
        for item in built.iterdir():
            if item.is_file():
                shutil.copy2(item, target / item.name)
        for line in (build / "python" / "runtime-libraries.txt").read_text().splitlines():
            library, folder = line.split("\t")
            (target / folder).mkdir(exist_ok=True)
            # Under its SONAME, the file itself.
            shutil.copy2(library, target / folder / pathlib.Path(library).name)


setup(
    version=library_version(),
    packages=["korvane_seq"],
    package_dir={"": "python"},
    package_data={"korvane_seq": ["*.pyi", "py.typed"]},
    ext_modules=[CMakeExtension("korvane_seq._korvane_seq")],
    cmdclass={"build_ext": CMakeBuild},
    zip_safe=False,
)
