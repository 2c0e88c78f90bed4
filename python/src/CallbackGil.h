// SPDX-License-Identifier: MIT
// The GIL for the length of one host callback. A callback runs on a thread that keeps its
// Python thread state (the run thread of run_all, or the Python thread that called it):
// the GIL is taken by restoring that state and given back by saving it, two calls into the
// interpreter. pybind11's gil_scoped_acquire does the same after three thread-local
// look-ups; it is used where the thread has no state of its own yet (an x-ray step's
// worker thread), since it makes one and deletes it again.
//
// Threads: any; the guard belongs to the thread that made it, and guards nest.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>

namespace korvane_python {

namespace py = pybind11;

class CallbackGil {
public:
    CallbackGil() {
        PyThreadState* own = PyGILState_GetThisThreadState();
        // A state with a zero count is one that its maker may delete as soon as it lets go.
        if (own == nullptr || own->gilstate_counter < 1) {
            general.emplace();
        } else if (_PyThreadState_UncheckedGet() != own) {
            PyEval_RestoreThread(own);
            restored = own;
            ++restored->gilstate_counter;  // kept alive by any nested pybind11 guard
        }
    }

    ~CallbackGil() {
        if (restored != nullptr) {
            --restored->gilstate_counter;
            PyEval_SaveThread();
        }
    }

    CallbackGil(const CallbackGil&) = delete;
    CallbackGil& operator=(const CallbackGil&) = delete;

private:
    PyThreadState* restored = nullptr;  // restored by this guard, saved again by it
    std::optional<py::gil_scoped_acquire> general;
};

}  // namespace korvane_python
