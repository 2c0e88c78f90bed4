// SPDX-License-Identifier: MIT
// The GIL for the length of one host callback. A callback runs on a thread that keeps its
// Python thread state (the run thread of run_all, or the Python thread that called it):
// the GIL is taken by restoring that state and given back by saving it, two calls into the
// interpreter. pybind11's gil_scoped_acquire does the same after more look-ups and checks
// (about 120 instructions more a call); it is used where the thread has no state of its
// own (an x-ray step's worker thread), since it makes one and deletes it again. A thread
// that holds the GIL already (a callback made from Python code) keeps it. Every take
// passes the exit gate (Lifetime.h).
//
// Threads: any; the guard belongs to the thread that made it, and guards nest.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>

#include "Lifetime.h"

namespace korvane_python {

namespace py = pybind11;

class CallbackGil {
public:
    CallbackGil() {
        PyThreadState* own = PyGILState_GetThisThreadState();
        if (own != nullptr && py::detail::get_thread_state_unchecked() == own) {
            return;  // holds the GIL already
        }
        // The state is read only past the gate: once the exit handler has given up waiting,
        // the interpreter may free the states of daemon threads.
        gate.emplace(own != nullptr);
        // A state with a zero count is one that its maker may delete as soon as it lets go.
        if (own == nullptr || own->gilstate_counter < 1) {
            general.emplace();
        } else {
            PyEval_RestoreThread(own);
            restored = own;
            // Counted like pybind11's guard counts it, so that a pybind11 guard inside the
            // callback never deletes the state when its own count returns to zero.
            ++restored->gilstate_counter;
        }
    }

    ~CallbackGil() {
        if (restored != nullptr) {
            --restored->gilstate_counter;
            PyEval_SaveThread();
        }
        general.reset();
    }

    CallbackGil(const CallbackGil&) = delete;
    CallbackGil& operator=(const CallbackGil&) = delete;

private:
    std::optional<GilGate> gate;        // for the whole call: the exit handler waits for it
    PyThreadState* restored = nullptr;  // restored by this guard, saved again by it
    std::optional<py::gil_scoped_acquire> general;
};

}  // namespace korvane_python
