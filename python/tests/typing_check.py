#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The stubs hold: `mypy --strict` is clean on the typed examples, and `stubtest` finds the
stubs and the module in agreement, apart from pybind11's known noise (its classes have the
metaclass pybind11_type, which no stub can name).

    typing_check.py SOURCE PACKAGE_PARENT
"""
import os
import subprocess
import sys
import tempfile


def main():
    source, package_parent = sys.argv[1:3]
    env = dict(os.environ, PYTHONPATH=package_parent, MYPYPATH=package_parent)
    with tempfile.TemporaryDirectory(prefix="korvane-mypy-") as cache:
        typed = subprocess.run(
            [sys.executable, "-m", "mypy", "--strict", "--cache-dir", cache,
             os.path.join(source, "examples", "python", "typed_run.py"),
             os.path.join(source, "examples", "python", "python_panel.py")],
            capture_output=True, text=True, env=env)
        stubs = subprocess.run([sys.executable, "-m", "mypy.stubtest", "--mypy-config-file",
                                os.devnull, "korvane_seq"],
                               capture_output=True, text=True, env=env, cwd=cache)
    failed = False
    if typed.returncode != 0:
        print("mypy --strict:\n" + typed.stdout + typed.stderr)
        failed = True
    errors = [line for line in stubs.stdout.splitlines()
              if line.startswith("error:") and not line.endswith("metaclass differs")]
    if errors or "Found" not in stubs.stdout and stubs.returncode != 0:
        print("stubtest:\n" + "\n".join(errors) + stubs.stderr)
        failed = True
    print("mypy --strict clean; stubtest clean apart from the metaclass of pybind11's classes"
          if not failed else "typing check failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
