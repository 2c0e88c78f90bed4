// SPDX-License-Identifier: MIT
// The step classes of the library as Python classes.
#pragma once

#include <pybind11/pybind11.h>

namespace korvane_python {

void BindSteps(pybind11::module_& module);

}  // namespace korvane_python
