// SPDX-License-Identifier: MIT
#include "Callables.h"

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

#include "CallbackGil.h"
#include "Frames.h"
#include "Images.h"
#include "Lifetime.h"

namespace korvane_python {

namespace {

// Drops the reference with the GIL; after the interpreter has ended there is nothing left
// to drop it from, so the reference is left as it is.
void DropReference(py::object* callable) {
    if (!InterpreterEnding()) {
        std::optional<GilGate> gate;
        try {
            // The gate is passed before the GIL is requested, and it is declared outside the GIL
            // guard's scope order so that unwinding gives back the GIL first and leaves the gate
            // last.
            gate.emplace(PyGILState_GetThisThreadState() != nullptr);
        } catch (const std::runtime_error&) {
            return;  // a worker once the interpreter ends: nothing left to drop it from
        }
        py::gil_scoped_acquire gil;
        // Deleting the heap object lowers the Python reference count, which needs the GIL taken
        // just above.
        delete callable;
    }
}

// One slot per thread: an error kept here is visible to the thread that raised it and is replaced
// by the next one kept there.
thread_local std::shared_ptr<py::error_already_set> acquisitionError;

// Calls `callable` with `arguments...`, keeping what it raises for the acquisition step's
// error.
template <class... Arguments>
void CallAcquisition(const PyCallable& callable, const Arguments&... arguments) {
    try {
        callable.Call(arguments...);
    } catch (const py::error_already_set& error) {
        // Kept before the rethrow, because the caller that catches it replaces it by an error of
        // its own.
        KeepAcquisitionError(error);
        throw;
    }
}

bool ResultAsBool(const PyCallable& callable, const py::object& result) {
    // Truthiness is not enough: a function that forgets its return gives None and raises TypeError
    // here instead of counting as false.
    if (IsBool(result)) {
        return result.cast<bool>();
    }
    throw py::type_error(std::string("the ") + callable.Role() + " must return a bool, not " +
                         TypeName(result));
}

}  // namespace

std::string TypeName(const py::handle& value) {
    return py::str(py::type::handle_of(value).attr("__name__"));
}

bool IsBool(const py::handle& value) {
    // NumPy's bool is not a subclass of Python's, so it needs its own test; numpy is looked up
    // only when the first test fails.
    return py::isinstance<py::bool_>(value) ||
           py::isinstance(value, py::module_::import("numpy").attr("bool_"));
}

std::shared_ptr<py::object> SharedReference(py::object object) {
    // The Python reference sits in one heap object. Copies of the shared pointer change its own
    // atomic count and leave Python's alone, so they need no GIL.
    return std::shared_ptr<py::object>(new py::object(std::move(object)), &DropReference);
}

PyCallable::PyCallable(py::object object, const char* role)
    : callable(SharedReference(std::move(object))), role(role) {
    // The check runs when the adapter is made, not at the first call during a run. It reads the
    // member because the parameter has been moved from.
    if (!PyCallable_Check(callable->ptr())) {
        throw py::type_error(std::string("the ") + role + " must be callable, not " +
                             TypeName(*callable));
    }
}

py::object PyCallable::Call() const {
    PyObject* result = PyObject_CallNoArgs(callable->ptr());
    if (result == nullptr) {
        throw py::error_already_set();
    }
    // The call returned a new reference; stealing it takes it over without raising the count
    // again, which would leak the result.
    return py::reinterpret_steal<py::object>(result);
}

py::object PyCallable::Call(const py::handle& argument) const {
    PyObject* result = PyObject_CallOneArg(callable->ptr(), argument.ptr());
    if (result == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(result);
}

py::object PyCallable::Call(const py::tuple& arguments) const {
    // The tuple is spread into positional arguments. A list goes to the handle overload instead
    // and arrives as a single argument.
    PyObject* result = PyObject_Call(callable->ptr(), arguments.ptr(), nullptr);
    if (result == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(result);
}

void KeepAcquisitionError(const py::error_already_set& error) {
    acquisitionError = std::make_shared<py::error_already_set>(error);
}

void LogFailedPreparation(const char* who, const py::error_already_set& error) {
    // The repr is a logging argument rather than part of the format, so a percent sign in it is
    // not read as a placeholder.
    py::module_::import("logging")
        .attr("getLogger")("korvane_seq")
        .attr("error")(std::string(who) + " raised %s; the step's preparations stop",
                       py::repr(error.value()));
}

std::shared_ptr<py::error_already_set> TakeAcquisitionError() {
    std::shared_ptr<py::error_already_set> taken;
    // The swap empties the slot, so an error is handed out once and cannot be taken again for a
    // later run.
    taken.swap(acquisitionError);
    return taken;
}

double Seconds(const boost::xtime& time) {
    // For example, sec 5 and nsec 250000000 give 5.25.
    return static_cast<double>(time.sec) + static_cast<double>(time.nsec) * 1e-9;
}

double Now() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

boost::function<void(ImagePtr&)> AcquireFunction(py::object object,
                                                 const std::shared_ptr<FrameSourceSlot>& slot) {
    const PyCallable callable(std::move(object), "acquire function");
    return [callable, slot](ImagePtr& image) {
        // Declared first and so destroyed last: the frame and any Python temporaries are released
        // while the GIL is still held.
        CallbackGil gil;
        const double time = RunHasFrameHook() ? Now() : 0.0;  // the clock only when asked for
        LentFrame frame(image);
        CallAcquisition(callable, frame.Get());
        try {
            // Reached only when the callable returned normally. The time passed on was read before
            // the callable ran, so it marks the start of the acquisition. This call is outside
            // CallAcquisition, hence its own catch to keep the error.
            FrameAcquired(*slot, frame.ReadOnly(), time);
        } catch (const py::error_already_set& error) {
            KeepAcquisitionError(error);
            throw;
        }
    };
}

boost::function<void()> DummyFunction(py::object object) {
    const PyCallable callable(std::move(object), "dummy acquire function");
    return [callable] {
        CallbackGil gil;
        CallAcquisition(callable);
    };
}

boost::function<void()> PrepareFunction(py::object object) {
    const PyCallable callable(std::move(object), "prepare function");
    return [callable] {
        if (InterpreterEnding()) {
            return;  // the worker must stay joinable: no GIL once the interpreter ends
        }
        CallbackGil gil;
        try {
            callable.Call();
        } catch (py::error_already_set& error) {
            LogFailedPreparation("the prepare function", error);
            throw;
        }
    };
}

boost::function<void(long&)> DelayQuery(py::object object) {
    const PyCallable callable(std::move(object), "delay query");
    return [callable](long& delay) {
        CallbackGil gil;
        const py::object result = callable.Call();
        // Python's bool is a subclass of int, so without the second test True would pass as a
        // delay of 1.
        if (!py::isinstance<py::int_>(result) || py::isinstance<py::bool_>(result)) {
            throw py::type_error("the delay query must return an int, not " + TypeName(result));
        }
        // Written last: when the callable raises, the type is wrong or the int does not fit a
        // long, the caller's value stays as it was.
        delay = result.cast<long>();
    };
}

boost::function<void(float)> DoseFunction(py::object object) {
    const PyCallable callable(std::move(object), "dose callback");
    return [callable](float dose) {
        CallbackGil gil;
        // Announced before the callable runs, so a callable that answers the request at once does
        // so after the announcement.
        AnnounceDose(dose);
        callable.Call(py::float_(dose));
    };
}

boost::function<bool()> ProcessFunction(py::object object) {
    const PyCallable callable(std::move(object), "processing function");
    return [callable] {
        CallbackGil gil;
        return ResultAsBool(callable, callable.Call());
    };
}

boost::function<bool(ImageList&)> ProcessImagesFunction(py::object object) {
    const PyCallable callable(std::move(object), "processing function");
    return [callable](ImageList& images) {
        CallbackGil gil;
        // A new list for each call, in the order of the images; three images make one call with
        // one list of three entries.
        py::list arrays;
        for (const ImagePtr& image : images) {
            arrays.append(ImageOrNone(image, false));
        }
        return ResultAsBool(callable, callable.Call(arrays));
    };
}

boost::function<void(const boost::xtime&, const boost::xtime&)> TimePairObserver(py::object object,
                                                                                 const char* role) {
    // None gives an empty boost::function, which the receiver can test for, instead of an adapter
    // that would take the GIL for nothing.
    if (object.is_none()) {
        return {};
    }
    const PyCallable callable(std::move(object), role);
    return [callable](const boost::xtime& first, const boost::xtime& second) {
        CallbackGil gil;
        // The tuple picks the overload that spreads it, so the observer gets two floats as two
        // arguments.
        callable.Call(py::make_tuple(Seconds(first), Seconds(second)));
    };
}

}  // namespace korvane_python
