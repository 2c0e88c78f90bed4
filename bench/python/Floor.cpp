// SPDX-License-Identifier: MIT
// The floors of the Python figures, measured from C++: a bare pybind11 call of a callable
// (with the GIL held, and taking the GIL for each call as a library callback must), and
// the lateness of clock_nanosleep to absolute deadlines, without the GIL.
#include <time.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

namespace py = pybind11;

namespace {

double NanosecondsPerCall(py::object callable, unsigned count) {
    const auto start = std::chrono::steady_clock::now();
    for (unsigned i = 0; i < count; ++i) {
        callable();
    }
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start)
               .count() /
           count;
}

double NanosecondsPerCallTakingTheGil(py::object callable, unsigned count) {
    py::gil_scoped_release nogil;
    const auto start = std::chrono::steady_clock::now();
    for (unsigned i = 0; i < count; ++i) {
        py::gil_scoped_acquire gil;
        callable();
    }
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start)
               .count() /
           count;
}

// Sleeps to `count` deadlines `intervalMs` apart; returns each wake-up's lateness in µs.
std::vector<double> SleepLateness(unsigned intervalMs, unsigned count) {
    py::gil_scoped_release nogil;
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
    return lateness;
}

}  // namespace

PYBIND11_MODULE(korvane_bench_floor, module) {
    module.doc() = "Floors for the Python benchmark figures.";
    module.def("ns_per_call", &NanosecondsPerCall, py::arg("callable"), py::arg("count"),
               "Mean ns of a bare pybind11 call, GIL held throughout.");
    module.def("ns_per_call_taking_the_gil", &NanosecondsPerCallTakingTheGil, py::arg("callable"),
               py::arg("count"), "Mean ns of a pybind11 call that takes the GIL for the call.");
    module.def("sleep_lateness_us", &SleepLateness, py::arg("interval_ms"), py::arg("count"),
               "Lateness (µs) of clock_nanosleep to absolute deadlines, without the GIL.");
}
