// SPDX-License-Identifier: MIT
// How the binding's objects live and end with the interpreter.
//
// Interpreter exit. After the atexit handlers, CPython ends every daemon thread that tries
// to take the GIL with pthread_exit, which unwinds C++ frames that may not be unwound (a
// noexcept destructor, a catch-all) and aborts the process. So at exit the binding cancels
// the runs under way and waits (up to `exitWait`) until their threads have left the
// binding; no run starts after that; and a thread that would still take the GIL in the
// binding parks for good instead (the process ends around it).
//
// Collectable cycles. A step's host functions are Python objects owned by the C++ step; a
// callback that refers to its own step makes a cycle through C++ that the collector cannot
// see. Every step's Python object therefore takes part in the collector's traversal: it
// reports the callables of its C++ step whenever every owner of that step is Python-visible
// (its own Python object, and the composites it was added to, whose Python objects keep
// their children's Python objects in `_korvane_children`). That is decided once per
// collection, so that its traversals agree while run threads copy owning pointers.
//
// Threads: GilGate, ReleasedGil and the ownership registry work on any thread;
// the registry's lock is a leaf. RunGuard is made and dropped with the GIL held.
#pragma once

#include <atomic>
#include <chrono>

#include <pybind11/pybind11.h>
#include <boost/shared_ptr.hpp>

#include <korvane-seq/SequenceBase.h>
#include <korvane-seq/SequenceList.h>

namespace korvane_python {

namespace py = pybind11;

const auto exitWait = std::chrono::milliseconds(1500);

/// True once the exit handler has run, or the interpreter is finalizing (or has ended).
bool InterpreterEnding();

// Stands around every stretch of Python code that the binding runs on a thread that may
// outlive the exit handler (a callback, a Python step's method, taking the GIL back).
// Once that handler has run, a thread with a Python state of its own (a daemon thread)
// parks for good at the gate; a thread without one (an x-ray step's worker) gets
// std::runtime_error, which ends its function. The exit handler waits (up to `exitWait`)
// for the stretches in progress, so that no thread of ours is inside Python, or waiting
// for the GIL, when the interpreter finalizes. The main thread always passes.
class GilGate {
public:
    explicit GilGate(bool threadHasState);
    ~GilGate();
    GilGate(const GilGate&) = delete;
    GilGate& operator=(const GilGate&) = delete;

private:
    std::atomic<unsigned>& slot;  // the calling thread's count of stretches past the gate
};

// Gives the GIL up for its scope, like py::gil_scoped_release, taking it back through the
// gate. Its end may unwind the thread when CPython ends it (never while another exception
// is in flight: WithoutGil leaves its scope normally).
class ReleasedGil {
public:
    ReleasedGil() : state(PyEval_SaveThread()) {}
    // NOLINTNEXTLINE(bugprone-exception-escape): CPython's end of a daemon thread unwinds here
    ~ReleasedGil() noexcept(false) {
        const GilGate gate(true);
        PyEval_RestoreThread(state);
    }
    ReleasedGil(const ReleasedGil&) = delete;
    ReleasedGil& operator=(const ReleasedGil&) = delete;

private:
    PyThreadState* state;
};

// Registers a run of `root` for the exit handler. Raises RuntimeError when the interpreter
// is already ending. GIL held for construction and destruction.
class RunGuard {
public:
    explicit RunGuard(SequenceList& root);
    ~RunGuard();
    RunGuard(const RunGuard&) = delete;
    RunGuard& operator=(const RunGuard&) = delete;

private:
    SequenceList& root;
};

/// Registers the exit handler. GIL held.
void BindLifetime(py::module_& module);

// The C++ owners of each step built from Python, and the Python callables it owns.
namespace ownership {

/// A new step: `step` is its owning pointer, before any other copy exists.
void Track(const boost::shared_ptr<SequenceBase>& step);
/// The step is being deleted; its record and its links to its children go.
void Forget(const SequenceBase* step);
/// `step` owns `callable` in the role `role` (a static text); None clears the role.
void Own(const SequenceBase* step, const char* role, const py::handle& callable);
/// `parent` keeps a pointer to `child`. With the GIL held, the parent's Python object
/// `parentObject` keeps `childObject` in its `_korvane_children`.
void Link(py::handle parentObject, const SequenceBase* parent, py::handle childObject,
          const SequenceBase* child);
/// Makes `type` (a step class) report its steps' callables to the collector.
void TakePartInCollection(py::handle type);
/// A collection begins: the next traversal of each step decides anew. GIL held.
void CollectionStarts();
/// The number of the collection under way (or of the last one), for other traversals that
/// decide once per collection. GIL held.
unsigned long CurrentCollection();

}  // namespace ownership

}  // namespace korvane_python
