// SPDX-License-Identifier: MIT
// Frames as they come: a run started with a frame hook calls it after each acquire
// function, on the run thread, with a korvane_seq.FrameInfo (the read-only frame, its step,
// its index in the step's run, the time it was acquired and the dose announced last).
//
// Threads: the hooks belong to the thread that runs the tree (RunHooksScope makes them
// current there); everything here runs with the GIL held, except RunHooksScope's
// construction and destruction, which touch only the thread's own pointer.
#pragma once

#include <cstddef>
#include <memory>

#include <pybind11/pybind11.h>

namespace korvane_python {

namespace py = pybind11;

// What an acquire adapter knows of its step once the step exists.
class FrameSource {
public:
    virtual ~FrameSource() = default;
    /// Frames in the step's current run, the one being acquired included.
    virtual std::size_t FrameCount() const = 0;
    /// The step's Python object. GIL held.
    virtual py::object PythonObject() const = 0;
};

// Filled in once the step is made, after its adapters were.
struct FrameSourceSlot {
    const FrameSource* source = nullptr;
};

// The hooks of one run. GIL held for all members.
struct RunHooks {
    py::object onFrame;    // None: no hook
    py::object frameInfo;  // korvane_seq._run.FrameInfo
    py::object dose;       // the dose announced last in this run, None before any
};

/// Hooks of a run with `onFrame` (None: no hook). GIL held.
std::shared_ptr<RunHooks> MakeRunHooks(py::object onFrame);

// Makes `hooks` the calling thread's for its scope (nesting restores the outer ones).
class RunHooksScope {
public:
    explicit RunHooksScope(RunHooks* hooks);
    ~RunHooksScope();
    RunHooksScope(const RunHooksScope&) = delete;
    RunHooksScope& operator=(const RunHooksScope&) = delete;

private:
    RunHooks* outer;
};

/// The dose list announced `dose`: kept for the frames that follow. GIL held.
void AnnounceDose(float dose);

/// Whether the calling thread's run has a frame hook (whose frames need their time). GIL held.
bool RunHasFrameHook();

/// Calls the run's frame hook, if any, for the frame just acquired. GIL held.
void FrameAcquired(const FrameSourceSlot& slot, const py::object& frame, double time);

}  // namespace korvane_python
