# SPDX-License-Identifier: MIT
"""Prints where the package belongs under a prefix, relative to it: the folder of this
interpreter's search path that lies under the prefix (Debian's .../dist-packages, a venv's
.../site-packages), or nothing when the interpreter searches no folder there."""
import os
import sys

prefix = os.path.realpath(sys.argv[1])
candidates = []
for entry in sys.path:
    path = os.path.realpath(entry) if entry else ""
    if path.startswith(prefix + os.sep) and os.path.basename(path) in ("dist-packages",
                                                                       "site-packages"):
        candidates.append(os.path.relpath(path, prefix))
# Folders of the prefix itself before those of a prefix inside it (/usr/local under /usr),
# and Debian's shared lib/python3/dist-packages, where its own packages go, first.
candidates.sort(key=lambda p: (p.startswith("local" + os.sep), ("python3" + os.sep) not in p))
if candidates:
    print(candidates[0])
