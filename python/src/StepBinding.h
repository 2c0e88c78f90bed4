// SPDX-License-Identifier: MIT
// Helpers shared by the step bindings: method definitions with their C++ alias, optional
// host functions, the callables a step owns, and the GIL guard of control operations.
#pragma once

#include <string>
#include <utility>

#include <pybind11/pybind11.h>
#include <boost/function.hpp>
#include <boost/thread/xtime.hpp>

#include <korvane-seq/SequenceBase.h>

#include "Lifetime.h"

namespace korvane_python {

namespace py = pybind11;

// Control operations and queries run without the GIL: they never wait for a library lock
// with it held.
typedef py::call_guard<ReleasedGil> NoGil;

/// Seconds since 1970 (as time.time()) as the library's time.
boost::xtime FromSeconds(double seconds);

/// The adapted host function, or an empty one for None; `step`'s ownership record learns
/// of the callable once the step exists (see OwnCallable).
template <class Function>
boost::function<Function> Optional(const py::object& callable,
                                   boost::function<Function> (*adapt)(py::object)) {
    if (callable.is_none()) {
        return {};
    }
    return adapt(callable);
}

/// Records that `step` owns `callable` in `role` (a static text), for the collector.
template <class Step>
const Step& OwnCallable(const Step& step, const char* role, const py::object& callable) {
    ownership::Own(step.get(), role, callable);
    return step;
}

/// The names a class answers to besides its own: C++ name -> Python name.
py::dict CppNames(py::handle cls);

/// Defines `name`, and records its C++ spelling `alias`, which instances answer to (help
/// lists one spelling).
template <class Class, class... Rest>
Class& Def(Class& cls, const char* name, const char* alias, Rest&&... rest) {
    cls.def(name, std::forward<Rest>(rest)...);
    CppNames(cls)[alias] = name;
    return cls;
}

/// Refuses a frame size the pool cannot make: ValueError naming it.
void CheckFrameSize(unsigned width, unsigned height);

/// Makes a step class's objects take part in the collector's traversal and answer to their
/// C++ names. After all its methods are defined.
void FinishStepClass(py::handle cls);

void BindImageSteps(py::module_& module);
void BindWaitsAndDummies(py::module_& module);
void BindProcessing(py::module_& module);

}  // namespace korvane_python
