// SPDX-License-Identifier: MIT
// korvane_seq._korvane_seq: the library's steps, runs, errors and image pools for Python.
//
// Lock order. The library may hold its own locks (a step's mutex, a list's position lock,
// the dose list's and the grid's gates, an x-ray worker's mutex, the tools logger's lock)
// while a callback takes the GIL, so the GIL always comes after them. The binding
// therefore never waits for a library lock with the GIL held: runs, control operations,
// queries, step destruction and setting the log output all release it first. The pools'
// locks, the registry's and the binding's array-view registry are leaves (nothing is
// taken under them) and may be taken with or without the GIL.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <string>

#include <korvane-seq/Version.h>

#include "Describe.h"
#include "Errors.h"
#include "Images.h"
#include "Lifetime.h"
#include "Signatures.h"
#include "Steps.h"

PYBIND11_MODULE(_korvane_seq, module) {
    module.doc() =
        "Acquisition sequences for digital X-ray flat-panel detectors (the C++ library "
        "korvane-seq). Use the package korvane_seq.";
    pybind11::module_::import("numpy");
    korvane_python::BindErrors(module);
    korvane_python::BindLifetime(module);  // its exit handler runs before the log bridge's
    korvane_python::BindImagePools(module);
    korvane_python::BindSteps(module);
    korvane_python::BindDescriptions(module);
    module.def(
        "library_version", [] { return std::string(korvane::Version()); },
        "The version of the korvane-seq library the module runs with (korvane_seq.__version__ "
        "is the one it was built with). Any thread.");
    korvane_python::AddSignatures(module);
}
