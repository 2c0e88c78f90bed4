// SPDX-License-Identifier: MIT
// The floors of the Python figures, measured from C++:
// - a bare pybind11 call of a callable with the GIL held throughout;
// - the same call from a thread that does not hold the GIL, as a library callback is made:
//   take the GIL, call, release it; once with pybind11's gil_scoped_acquire and once with
//   the thread's own thread state restored directly (the cheapest way there is);
// - the library's own cost per frame of a dummy and an offset step whose acquire function
//   is a C++ no-op, run by RunAll, so that the cost of the Python callback itself can be
//   told apart from the step around it;
// - the lateness of clock_nanosleep to absolute deadlines, without the GIL, with the
//   thread's timer slack lowered to 1 ns as the library's step waits lower it.
#include <sys/prctl.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <korvane-seq/korvane-seq.h>

namespace py = pybind11;

namespace {

typedef std::chrono::steady_clock Clock;

double NanosecondsSince(Clock::time_point start, unsigned count) {
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / count;
}

double NanosecondsPerCall(py::object callable, unsigned count) {
    const auto start = Clock::now();
    for (unsigned i = 0; i < count; ++i) {
        callable();
    }
    return NanosecondsSince(start, count);
}

double NanosecondsPerCallTakingTheGil(py::object callable, unsigned count) {
    py::gil_scoped_release nogil;
    const auto start = Clock::now();
    for (unsigned i = 0; i < count; ++i) {
        py::gil_scoped_acquire gil;
        callable();
    }
    return NanosecondsSince(start, count);
}

double NanosecondsPerCallRestoringTheThreadState(py::object callable, unsigned count) {
    PyThreadState* state = PyEval_SaveThread();
    const auto start = Clock::now();
    for (unsigned i = 0; i < count; ++i) {
        PyEval_RestoreThread(state);
        callable();
        state = PyEval_SaveThread();
    }
    const double result = NanosecondsSince(start, count);
    PyEval_RestoreThread(state);
    return result;
}

double NanosecondsPerStep(const boost::shared_ptr<SequenceBase>& step, unsigned runs,
                          unsigned framesPerRun) {
    SequenceList root(runs, false);
    root.AddSequence(step);
    py::gil_scoped_release nogil;
    const auto start = Clock::now();
    root.RunAll();
    return NanosecondsSince(start, runs * framesPerRun);
}

double DummyStepNanoseconds(unsigned frames) {
    return NanosecondsPerStep(boost::shared_ptr<SequenceBase>(new SequenceDummy(frames, [] {})), 1,
                              frames);
}

double OffsetStepNanoseconds(unsigned runs, unsigned frames, unsigned width, unsigned height) {
    const SequenceOffset::AcquireFunction noop =
        [](boost::shared_ptr<ImageAcquisition<unsigned short>>&) {};
    return NanosecondsPerStep(
        boost::shared_ptr<SequenceBase>(new SequenceOffset(frames, width, height, noop)), runs,
        frames);
}

// Sleeps to `count` deadlines `intervalMs` apart at 1 ns of timer slack; returns each
// wake-up's lateness in µs.
std::vector<double> SleepLateness(unsigned intervalMs, unsigned count) {
    py::gil_scoped_release nogil;
    const int slack = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    std::vector<double> lateness;
    timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    for (unsigned i = 0; i < count; ++i) {
        deadline.tv_nsec += static_cast<long>(intervalMs) * 1000000L;
        while (deadline.tv_nsec >= 1000000000L) {
            deadline.tv_nsec -= 1000000000L;
            ++deadline.tv_sec;
        }
        while (clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &deadline, nullptr) != 0) {
        }
        timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        lateness.push_back(static_cast<double>(now.tv_sec - deadline.tv_sec) * 1e6 +
                           static_cast<double>(now.tv_nsec - deadline.tv_nsec) * 1e-3);
    }
    if (slack > 0) {
        prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(slack), 0, 0, 0);
    }
    return lateness;
}

}  // namespace

PYBIND11_MODULE(korvane_bench_floor, module) {
    module.doc() = "Floors for the Python benchmark figures.";
    module.def("ns_per_call", &NanosecondsPerCall, py::arg("callable"), py::arg("count"),
               "Mean ns of a bare pybind11 call, GIL held throughout.");
    module.def("ns_per_call_taking_the_gil", &NanosecondsPerCallTakingTheGil, py::arg("callable"),
               py::arg("count"),
               "Mean ns of a pybind11 call that takes the GIL for the call (gil_scoped_acquire).");
    module.def("ns_per_call_restoring_the_thread_state", &NanosecondsPerCallRestoringTheThreadState,
               py::arg("callable"), py::arg("count"),
               "Mean ns of a pybind11 call that takes the GIL by restoring the thread's state.");
    module.def("dummy_step_ns", &DummyStepNanoseconds, py::arg("frames"),
               "Mean ns per frame of a dummy step with a C++ no-op acquire, run by RunAll.");
    module.def("offset_step_ns", &OffsetStepNanoseconds, py::arg("runs"), py::arg("frames"),
               py::arg("width"), py::arg("height"),
               "Mean ns per frame of an offset step with a C++ no-op acquire, `runs` times "
               "`frames` frames, run by RunAll.");
    module.def("sleep_lateness_us", &SleepLateness, py::arg("interval_ms"), py::arg("count"),
               "Lateness (µs) of clock_nanosleep to absolute deadlines at 1 ns of timer slack, "
               "without the GIL.");
}
