// SPDX-License-Identifier: MIT
// The library's errors and log lines as Python sees them: SequenceException becomes
// korvane_seq.SequenceError(text, code), and every line the library logs goes to the
// Python logger "korvane_seq".
//
// Threads: RaiseSequenceError and the translators run with the GIL held. The log bridge
// runs on whichever thread logs, under the tools logger's lock, and takes the GIL for the
// call into logging.
#pragma once

#include <memory>

#include <pybind11/pybind11.h>

#include <korvane-seq/SequenceException.h>

namespace korvane_python {

namespace py = pybind11;

/// Sets korvane_seq.SequenceError for `error` as the pending Python error, with `cause` as
/// its __cause__ when there is one, and returns the exception to throw. GIL held.
py::error_already_set SequenceErrorFor(const SequenceException& error,
                                       const std::shared_ptr<py::error_already_set>& cause);

/// Registers the exception translation and routes the library's log lines to logging.
void BindErrors(py::module_& module);

}  // namespace korvane_python
