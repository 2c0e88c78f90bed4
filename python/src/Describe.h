// SPDX-License-Identifier: MIT
// Sequence descriptions (the component korvane-seq-describe) for Python: loading, the
// simulated panel, building the tree and running it.
#pragma once

#include <pybind11/pybind11.h>

namespace korvane_python {

/// Binds Description, SimulatedPanel, DescriptionTree and RunEnding, and the loader that
/// korvane_seq.load calls. Nothing when the module is built without the component. GIL held.
void BindDescriptions(pybind11::module_& module);

}  // namespace korvane_python
