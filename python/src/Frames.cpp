// SPDX-License-Identifier: MIT
#include "Frames.h"

namespace korvane_python {

namespace {

// Hands a run's frame hook and its last announced dose to code that receives no run argument,
// through a pointer kept per thread. RunHooksScope sets the pointer, AnnounceDose stores the dose
// behind it, and FrameAcquired builds a FrameInfo from it and calls the hook. The pointer owns
// nothing, so the hooks must outlive their scope.
thread_local RunHooks* currentHooks = nullptr;

}  // namespace

std::shared_ptr<RunHooks> MakeRunHooks(py::object onFrame) {
    if (!onFrame.is_none() && !PyCallable_Check(onFrame.ptr())) {
        throw py::type_error("on_frame must be callable or None");
    }
    auto hooks = std::make_shared<RunHooks>();
    hooks->onFrame = std::move(onFrame);
    hooks->frameInfo = py::module_::import("korvane_seq._run").attr("FrameInfo");
    hooks->dose = py::none();
    return hooks;
}

RunHooksScope::RunHooksScope(RunHooks* hooks) : outer(currentHooks) {
    currentHooks = hooks;
}

RunHooksScope::~RunHooksScope() {
    // Nested scopes must end in reverse order, on the thread that opened them.
    currentHooks = outer;
}

void AnnounceDose(float dose) {
    if (currentHooks != nullptr) {
        currentHooks->dose = py::float_(dose);
    }
}

bool RunHasFrameHook() {
    return currentHooks != nullptr && !currentHooks->onFrame.is_none();
}

void FrameAcquired(const FrameSourceSlot& slot, const py::object& frame, double time) {
    RunHooks* hooks = currentHooks;
    if (hooks == nullptr || hooks->onFrame.is_none() || slot.source == nullptr || frame.is_none()) {
        return;
    }
    const py::object step = slot.source->PythonObject();
    // The count includes this frame, so the third frame gives 3 - 1 = 2.
    const py::int_ index(slot.source->FrameCount() - 1);
    const py::float_ when(time);
    // Without an argument tuple: one call per frame.
    PyObject* arguments[] = {frame.ptr(), step.ptr(), index.ptr(), when.ptr(), hooks->dose.ptr()};
    const auto info = py::reinterpret_steal<py::object>(
        PyObject_Vectorcall(hooks->frameInfo.ptr(), arguments, 5, nullptr));
    if (!info) {
        throw py::error_already_set();
    }
    PyObject* result = PyObject_CallOneArg(hooks->onFrame.ptr(), info.ptr());
    // An exception raised by the hook leaves here as a C++ exception for the caller.
    if (result == nullptr) {
        throw py::error_already_set();
    }
    Py_DECREF(result);
}

}  // namespace korvane_python
