// SPDX-License-Identifier: MIT
// run_all as Python calls it: the whole run without the GIL, and Ctrl-C turned into a
// cancel of the run.
//
// Threads: any Python thread. On the main thread the tree runs on a run thread of its own
// while the main thread waits, handles signals and, after a KeyboardInterrupt (or any
// exception a signal handler raises), cancels the root again every 100 ms until the run has
// ended; then it raises that exception. On any other thread the tree runs on the calling
// thread, without the GIL. Every run is known to the exit handler (Lifetime.h).
#pragma once

#include <pybind11/pybind11.h>

#include <korvane-seq/SequenceList.h>

namespace korvane_python {

namespace py = pybind11;

/// Runs `root` as RunAll does, with `onFrame` (None: none) as the run's frame hook
/// (Frames.h). GIL held on entry and on return.
bool RunTree(SequenceList& root, py::object onFrame);

/// Calls `operation` on the calling thread without the GIL, turning an acquisition step's
/// SequenceException into SequenceError with the Python exception that caused it (or into
/// that exception itself when it is no Exception, as KeyboardInterrupt and SystemExit).
template <class Operation>
auto WithoutGil(Operation&& operation) -> decltype(operation());

}  // namespace korvane_python

#include <exception>
#include <optional>

#ifdef __GLIBCXX__
#include <cxxabi.h>
#endif

#include "Callables.h"
#include "Errors.h"
#include "Lifetime.h"

namespace korvane_python {

template <class Operation>
auto WithoutGil(Operation&& operation) -> decltype(operation()) {
    std::optional<decltype(operation())> result;
    std::exception_ptr failure;
    std::shared_ptr<py::error_already_set> cause;
    {
        // Left normally in every case, so that taking the GIL back never happens while an
        // exception is in flight.
        ReleasedGil nogil;
        TakeAcquisitionError();
        try {
            result.emplace(operation());
#ifdef __GLIBCXX__
        } catch (abi::__forced_unwind&) {
            throw;
#endif
        } catch (...) {
            failure = std::current_exception();
            cause = TakeAcquisitionError();
        }
    }
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const SequenceException& error) {
            throw SequenceErrorFor(error, cause);
        }
    }
    return *result;
}

}  // namespace korvane_python
