// SPDX-License-Identifier: MIT
#include "Errors.h"

#include <optional>
#include <stdexcept>
#include <string>

#include <korvane-tools/logger.h>
#include <boost/function.hpp>

#include "Lifetime.h"

namespace korvane_python {

namespace {

py::object ErrorsModule() {
    return py::module_::import("korvane_seq._errors");
}

// A log text as the library writes it: "[E] <text>\n" (or "[I] ..."), in Latin-1.
void LogToPython(const std::string& text) {
    if (text.empty() || InterpreterEnding()) {
        return;
    }
    std::string line = text;
    int level = 40;  // logging.ERROR
    if (line.size() >= 4 && line[0] == '[' && line[2] == ']' && line[3] == ' ') {
        level = line[1] == 'E' ? 40 : line[1] == 'I' ? 20 : line[1] == 'W' ? 30 : 10;
        line.erase(0, 4);
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.pop_back();
    }
    std::optional<GilGate> gate;
    try {
        gate.emplace(PyGILState_GetThisThreadState() != nullptr);
    } catch (const std::runtime_error&) {
        return;  // a worker's line once the interpreter ends
    }
    py::gil_scoped_acquire gil;
    try {
        const py::object decoded = py::reinterpret_steal<py::object>(
            PyUnicode_DecodeLatin1(line.data(), static_cast<py::ssize_t>(line.size()), nullptr));
        if (!decoded) {
            throw py::error_already_set();
        }
        py::module_::import("logging").attr("getLogger")("korvane_seq").attr("log")(level, decoded);
    } catch (py::error_already_set& error) {
        // A failing log handler must not end the run: report it as unraisable.
        error.discard_as_unraisable("korvane_seq log bridge");
    }
}

void RestoreDefaultLogOutput() {
    py::gil_scoped_release nogil;  // on the exiting main thread
    logger::manager().set_output(boost::function<void(const std::string&)>());
}

}  // namespace

py::error_already_set SequenceErrorFor(const SequenceException& error,
                                       const std::shared_ptr<py::error_already_set>& cause) {
    if (cause) {
        // The exception keeps the traceback that shows the failing line of the host function.
        if (cause->trace() && !cause->trace().is_none()) {
            PyException_SetTraceback(cause->value().ptr(), cause->trace().ptr());
        }
        // KeyboardInterrupt, SystemExit and the like are no failure of the step: they
        // arrive as themselves.
        if (!py::isinstance(cause->value(), py::handle(PyExc_Exception))) {
            PyErr_SetObject(cause->type().ptr(), cause->value().ptr());
            return py::error_already_set();
        }
    }
    const py::object errors = ErrorsModule();
    const py::object code = errors.attr("ErrorCode")(static_cast<int>(error.GetError()));
    const py::object type = errors.attr(
        error.GetError() == ErrorSequence::ERROR_CANCELED ? "Cancelled" : "SequenceError");
    py::object value = type(py::str(error.what()), code);
    if (cause) {
        value.attr("__cause__") = cause->value();
    }
    PyErr_SetObject(type.ptr(), value.ptr());
    return py::error_already_set();
}

void BindErrors(py::module_& module) {
    // NOLINTNEXTLINE(performance-unnecessary-value-param): the translator type pybind11 takes
    py::register_exception_translator([](std::exception_ptr pointer) {
        if (!pointer) {
            return;
        }
        try {
            std::rethrow_exception(pointer);
        } catch (const SequenceException& error) {
            SequenceErrorFor(error, nullptr).restore();
        }
        // Everything else goes to pybind11's own translation: the library's refusals
        // std::invalid_argument (a list made its own descendant) and std::length_error (a
        // frame too large) become ValueError, std::logic_error (a second run of a running
        // tree) RuntimeError.
    });

    {
        // The bridge waits for the logger's lock, which a logging run thread holds while it
        // waits for the GIL: set it without the GIL.
        py::gil_scoped_release nogil;
        logger::manager().set_output(&LogToPython);
    }
    py::module_::import("atexit").attr("register")(py::cpp_function(&RestoreDefaultLogOutput));
    (void)module;
}

}  // namespace korvane_python
