// SPDX-License-Identifier: MIT
#include "Run.h"

#include "Frames.h"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

namespace korvane_python {

namespace {

const auto signalPoll = std::chrono::milliseconds(20);
const auto cancelRepeat = std::chrono::milliseconds(100);

bool OnMainThread() {
    const py::object threading = py::module_::import("threading");
    return threading.attr("current_thread")().is(threading.attr("main_thread")());
}

// What the run thread leaves for the main thread.
struct RunOutcome {
    std::mutex mutex;
    std::condition_variable ended;
    bool finished = false;  // guarded by mutex
    bool result = false;
    std::exception_ptr error;
    std::shared_ptr<py::error_already_set> cause;
};

void RunOnRunThread(SequenceList& root, RunOutcome& outcome, RunHooks* hooks) {
    const RunHooksScope scope(hooks);
    // One thread state for the whole run, so that each callback only takes the GIL.
    py::gil_scoped_acquire threadState;
    ReleasedGil nogil;
    TakeAcquisitionError();
    try {
        outcome.result = root.RunAll();
    } catch (...) {
        outcome.error = std::current_exception();
        outcome.cause = TakeAcquisitionError();
    }
    std::lock_guard<std::mutex> lock(outcome.mutex);
    outcome.finished = true;
    outcome.ended.notify_all();
}

// Waits one poll interval for the end of the run; true once it has ended.
bool WaitForEnd(RunOutcome& outcome) {
    ReleasedGil nogil;
    std::unique_lock<std::mutex> lock(outcome.mutex);
    return outcome.ended.wait_for(lock, signalPoll, [&] { return outcome.finished; });
}

void CancelWithoutGil(SequenceList& root) {
    ReleasedGil nogil;
    root.Cancel();
}

bool RunOnMainThread(SequenceList& root, RunHooks* hooks) {
    RunOutcome outcome;
    std::thread runThread(RunOnRunThread, std::ref(root), std::ref(outcome), hooks);
    std::unique_ptr<py::error_already_set> interruption;
    auto lastCancel = std::chrono::steady_clock::now();
    while (!WaitForEnd(outcome)) {
        if (PyErr_CheckSignals() != 0) {
            py::error_already_set raised;
            if (!interruption) {
                interruption.reset(new py::error_already_set(std::move(raised)));
            }
            // A later one only repeats the request: the run must end before we return.
            CancelWithoutGil(root);
            lastCancel = std::chrono::steady_clock::now();
        } else if (interruption && std::chrono::steady_clock::now() - lastCancel >= cancelRepeat) {
            // A cancel made before a Begin, or met by a restartable list, does not end the
            // run: repeat it until the run has ended.
            CancelWithoutGil(root);
            lastCancel = std::chrono::steady_clock::now();
        }
    }
    {
        ReleasedGil nogil;
        runThread.join();
    }
    if (interruption) {
        throw std::move(*interruption);
    }
    if (outcome.error) {
        try {
            std::rethrow_exception(outcome.error);
        } catch (const SequenceException& error) {
            throw SequenceErrorFor(error, outcome.cause);
        }
    }
    return outcome.result;
}

}  // namespace

bool RunTree(SequenceList& root, py::object onFrame) {
    const RunGuard known(root);
    const std::shared_ptr<RunHooks> hooks = MakeRunHooks(std::move(onFrame));
    if (OnMainThread()) {
        return RunOnMainThread(root, hooks.get());
    }
    const RunHooksScope scope(hooks.get());
    return WithoutGil([&] { return root.RunAll(); });
}

}  // namespace korvane_python
