// SPDX-License-Identifier: MIT
// Python callables as host functions of the library. The library copies, calls and destroys
// its host functions on threads that do not hold the GIL (the run thread, an x-ray step's
// worker), so each adapter takes the GIL only while it runs Python code or touches a
// reference count.
//
// Threads: any; every call takes the GIL for its own duration, never longer.
#pragma once

#include <memory>
#include <vector>

#include <pybind11/pybind11.h>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/xtime.hpp>

#include <korvane-seq/ImageAcquisition.h>

namespace korvane_python {

namespace py = pybind11;

typedef ImageAcquisition<unsigned short> Image;
typedef boost::shared_ptr<Image> ImagePtr;
typedef std::vector<ImagePtr> ImageList;

/// A shared reference to `object` that may be copied and dropped without the GIL (the last
/// owner takes the GIL to drop it). With the GIL held.
std::shared_ptr<py::object> SharedReference(py::object object);

// A reference to a Python callable that may be copied and dropped without the GIL.
class PyCallable {
public:
    /// With the GIL held. Raises TypeError when `callable` is not callable.
    PyCallable(py::object callable, const char* role);

    /// With the GIL held.
    py::object Call() const;
    py::object Call(const py::handle& argument) const;
    py::object Call(const py::tuple& arguments) const;
    const char* Role() const { return role; }

private:
    std::shared_ptr<py::object> callable;
    const char* role;
};

// What a Python host function raised inside an acquisition step, which the library replaces
// by its own error: kept on the run thread so that the raised SequenceError can name it as
// its cause. Run thread only.
void KeepAcquisitionError(const py::error_already_set& error);
std::shared_ptr<py::error_already_set> TakeAcquisitionError();

// Logs that a step's preparation raised (`who`, e.g. "the prepare function"): the worker
// that calls it ends the step's preparations without a word. Worker thread, GIL held.
void LogFailedPreparation(const char* who, const py::error_already_set& error);

// The adapters, one per host function signature of the library.
struct FrameSourceSlot;
/// `slot` names the step once it exists, for the run's frame hook.
boost::function<void(ImagePtr&)> AcquireFunction(py::object callable,
                                                 const std::shared_ptr<FrameSourceSlot>& slot);
boost::function<void()> DummyFunction(py::object callable);
boost::function<void()> PrepareFunction(py::object callable);
boost::function<void(long&)> DelayQuery(py::object callable);
boost::function<void(float)> DoseFunction(py::object callable);
boost::function<bool()> ProcessFunction(py::object callable);
boost::function<bool(ImageList&)> ProcessImagesFunction(py::object callable);
boost::function<void(const boost::xtime&, const boost::xtime&)> TimePairObserver(
    py::object callable, const char* role);

/// The class name of a Python object, for messages. GIL held.
std::string TypeName(const py::handle& value);

/// Whether a host function's result is a bool (Python's or NumPy's). GIL held.
bool IsBool(const py::handle& value);

/// Seconds since 1970 (UTC) as a float, the way time.time() reports them.
double Seconds(const boost::xtime& time);

}  // namespace korvane_python
