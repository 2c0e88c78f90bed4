// SPDX-License-Identifier: MIT
// Signatures of the module's functions as Python tools read them: each docstring gains a
// text signature (so inspect.signature works), and the parameters pybind11 can only call
// `object` (host functions, steps) are named by their types, as the stubs name them.
#pragma once

#include <pybind11/pybind11.h>

namespace korvane_python {

/// After every binding: rewrites the docstrings of the module's functions and methods.
/// With the GIL held, at import.
void AddSignatures(pybind11::module_& module);

}  // namespace korvane_python
