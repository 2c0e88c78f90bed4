#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Installs the package the two ways a user does, and imports it from another folder.

1. pip: a copy of the checkout, a venv of this interpreter with the system's packages, and
   `pip install --no-build-isolation --no-index <copy>` (no network: the build tools and
   NumPy come from the system). pip knows the distribution, its version and NumPy.
2. cmake --install of the build folder into a scratch prefix: the package lands in the
   folder the CMake cache names, which is on the interpreter's search path for the
   configured prefix, and imports with the library found through its run path.

    install_check.py SOURCE BUILD
"""
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import time

SCRIPT = """
import korvane_seq as ks
root = ks.SequenceList(2)
root.add_sequence(ks.SequenceOffset(3, 8, 4, lambda frame: frame.fill(7)))
assert root.run_all() is True and root.get_nb_steps() == 6
print(ks.__version__, ks.__file__)
"""


def run(*command, **options):
    done = subprocess.run(command, capture_output=True, text=True, **options)
    if done.returncode != 0:
        sys.exit(f"{' '.join(map(str, command))} failed ({done.returncode}):\n"
                 f"{done.stdout[-4000:]}\n{done.stderr[-4000:]}")
    return done.stdout


def copy_checkout(source, target):
    # What a fresh clone holds: the tracked files, and those not yet added but not ignored.
    try:
        listed = run("git", "-C", source, "ls-files", "--cached", "--others", "--exclude-standard",
                     "-z").split("\0")
    except (OSError, SystemExit):
        shutil.copytree(source, target, ignore=shutil.ignore_patterns("build", ".git"))
        return
    for name in filter(None, listed):
        path = pathlib.Path(source, name)
        if path.is_file():
            (target / name).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(path, target / name)


def cmake_version(source):
    text = pathlib.Path(source, "CMakeLists.txt").read_text()
    return re.search(r"project\(\s*korvane-seq\s+VERSION\s+([0-9.]+)", text).group(1)


def cache_value(build, name):
    found = re.search(rf"^{name}:\w+=(.*)$", pathlib.Path(build, "CMakeCache.txt").read_text(),
                      re.M)
    return found.group(1)


def check_pip(source, scratch, version):
    checkout = scratch / "checkout"
    copy_checkout(source, checkout)
    venv = scratch / "venv"
    run(sys.executable, "-m", "venv", "--system-site-packages", venv)
    python = venv / "bin" / "python"
    started = time.monotonic()
    # Built without optimisation: what is checked is where the package goes and that it
    # imports, not its speed, and the build takes about half as long.
    env = dict(os.environ, CMAKE_BUILD_PARALLEL_LEVEL=os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", "4"),
               CMAKE_ARGS="-DCMAKE_CXX_FLAGS_RELEASE=-O0 -DCMAKE_C_FLAGS_RELEASE=-O0")
    run(python, "-m", "pip", "install", "--no-build-isolation", "--no-index", checkout, env=env)
    print(f"pip install --no-build-isolation: {time.monotonic() - started:.1f} s")
    elsewhere = scratch / "elsewhere"
    elsewhere.mkdir()
    shutil.rmtree(checkout)  # the installed package needs nothing of the checkout
    out = run(python, "-c", SCRIPT, cwd=elsewhere).split()
    assert out[0] == version, out
    assert out[1].startswith(str(venv)), out
    shown = run(python, "-m", "pip", "show", "korvane-seq")
    assert "Name: korvane-seq\n" in shown and f"Version: {version}\n" in shown, shown
    assert "Requires: numpy\n" in shown, shown


def check_cmake_install(build, scratch, version):
    prefix = scratch / "prefix"
    run("cmake", "--install", build, "--prefix", prefix)
    folder = cache_value(build, "KORVANE_SEQ_PYTHON_INSTALL_DIR")
    configured = cache_value(build, "CMAKE_INSTALL_PREFIX")
    search = run(sys.executable, "-c", "import sys; print('\\n'.join(sys.path))").split("\n")
    assert str(pathlib.Path(configured, folder)) in search, (configured, folder, search)
    elsewhere = scratch / "elsewhere-cmake"
    elsewhere.mkdir()
    env = dict(os.environ, PYTHONPATH=str(prefix / folder))
    out = run(sys.executable, "-c", SCRIPT, cwd=elsewhere, env=env).split()
    assert out[0] == version and out[1].startswith(str(prefix / folder)), out


def main():
    source, build = (pathlib.Path(p).resolve() for p in sys.argv[1:3])
    version = cmake_version(source)
    with tempfile.TemporaryDirectory(prefix="korvane-install-") as scratch:
        check_cmake_install(build, pathlib.Path(scratch), version)
        check_pip(source, pathlib.Path(scratch), version)
    print("installed and imported both ways")


if __name__ == "__main__":
    main()
