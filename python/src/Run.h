// SPDX-License-Identifier: MIT
// run_all as Python calls it: the whole run without the GIL, and Ctrl-C turned into a
// cancel of the run.
//
// Threads: any Python thread. On the main thread the tree runs on a run thread of its own
// while the main thread waits, handles signals and, after a KeyboardInterrupt (or any
// exception a signal handler raises), cancels the root again every 100 ms until the run has
// ended; then it raises that exception. On any other thread the tree runs on the calling
// thread, without the GIL.
#pragma once

#include <pybind11/pybind11.h>

#include <korvane-seq/SequenceList.h>

namespace korvane_python {

namespace py = pybind11;

/// Runs `root` as RunAll does. GIL held on entry and on return.
bool RunTree(SequenceList& root);

/// Calls `operation` on the calling thread without the GIL, turning an acquisition step's
/// SequenceException into SequenceError with the Python exception that caused it.
template <class Operation>
auto WithoutGil(Operation&& operation) -> decltype(operation());

}  // namespace korvane_python

#include "Callables.h"
#include "Errors.h"

namespace korvane_python {

template <class Operation>
auto WithoutGil(Operation&& operation) -> decltype(operation()) {
    std::shared_ptr<py::error_already_set> cause;
    try {
        py::gil_scoped_release nogil;
        TakeAcquisitionError();
        try {
            return operation();
        } catch (const SequenceException&) {
            cause = TakeAcquisitionError();
            throw;
        }
    } catch (const SequenceException& error) {
        throw SequenceErrorFor(error, cause);
    }
}

}  // namespace korvane_python
