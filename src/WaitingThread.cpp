// SPDX-License-Identifier: MIT
//
// The control operations carry out each reaction at once on the worker's logical state
// (idle or armed, the calls owed at once, closed), under the gate; the worker only makes
// the calls that this state asks for and waits for the deadline while armed. So a control
// operation that finds the worker busy is never lost: it has already changed the state
// that the worker reads when it comes back to wait, in the order the operations came.
//
// How that state stands for the flags and waits of the classic design, in which the
// worker waits untimed while idle, then timed on the deadline, and on waking tests a
// `canceled` flag before it calls:
// - `running` is that design's `running`: cleared by Close, and the worker ends once it
//   finds it clear with no call owed.
// - `armed` true is the timed wait on `deadline`, false the untimed wait. Waiting on an
//   idle worker arms it; the deadline then makes one call (single mode disarms, repeat
//   mode stays armed and calls on).
// - `owedCalls` counts the calls that a wake-up during the timed wait makes at once: a
//   Waiting while armed (single mode then disarms), a Close while armed in single mode.
// - There is no `canceled` flag: CancelWait disarms at once, which is what the worker
//   would do on finding `canceled` set after its timed wait. A CancelWait with nothing
//   armed therefore withdraws nothing and holds back no later Waiting's call.
// - `changes` counts the operations acted on. The worker notes it in `seen` when it reads
//   the state and waits until it moves. A wake-up with `changes` unmoved is spurious and
//   only waits again; a time-out counts as the deadline only with `changes` unmoved, so
//   an operation that lands as the deadline passes is acted on as that operation.
#include <korvane-seq/WaitingThread.h>

#include <sys/prctl.h>

#include <exception>
#include <utility>

#include <korvane-seq/XTime.h>

#include "Clock.h"
#include "WakeGate.h"

using korvane_detail::SteadyNow;

WaitingThread::WaitingThread(boost::function<void()> function, bool repeat)
    : function(std::move(function)),
      running(true),
      armed(false),
      owedCalls(0),
      repeat(repeat),
      deadline(SteadyNow()),
      changes(0),
      gate(new korvane_detail::WakeGate()) {
    // Started last, once every member the worker reads exists.
    thread = boost::thread([this] { (*this)(); });
}

WaitingThread::~WaitingThread() {
    CloseAndJoin();
}

void WaitingThread::CloseAndJoin() noexcept {
    // Boost's join is an interruption point; here it is not, so that a host thread that is
    // interrupted while it destroys the object still waits for the worker, which uses the
    // object until it ends. The interruption stays pending for the host's next
    // interruption point.
    const boost::this_thread::disable_interruption uninterruptible;
    try {
        Close();
        std::lock_guard<std::mutex> lock(joinMutex);
        if (thread.joinable()) {
            thread.join();
        }
    } catch (...) {
        // Left to fail are a lock of a sound mutex and the join from the worker itself (a
        // function that destroys its own object, which it must not). Neither can be
        // handled: the worker would go on inside a destroyed object, so the process ends
        // here, as it would if the error left the destructor.
        std::terminate();
    }
}

void WaitingThread::Waiting(boost::xtime at) {
    // Read against the clocks once, here: from now on a step of the wall clock does not
    // move the call.
    const korvane_detail::SteadyTime held = korvane_detail::ClockOffset().ToSteady(at);
    gate->Signal(condition, [&] {
        deadline = held;
        if (!running) {
            return;
        }
        ++changes;
        if (!armed) {
            armed = true;
        } else {
            // Pending already: one call at once. Single mode then waits for nothing more;
            // repeat mode goes on calling from the new deadline.
            ++owedCalls;
            armed = repeat;
        }
    });
}

void WaitingThread::CancelWait() {
    gate->Signal(condition, [&] {
        if (running) {
            ++changes;
            armed = false;
        }
    });
}

void WaitingThread::Close() {
    gate->Signal(condition, [&] {
        if (running) {
            ++changes;
            if (armed && !repeat) {
                ++owedCalls;
            }
            armed = false;
            running = false;
        }
    });
}

void WaitingThread::operator()() {
    // The worker is there to call on time: without this, the kernel may end each of its
    // timed waits up to the default slack of 50 us after the deadline. Set once for the
    // thread's life, so the gate's waits find nothing to lower.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    try {
        boost::mutex::scoped_lock lock(mutex);
        while (NextCall(lock)) {
            function();
        }
    } catch (...) {
        // Whatever the function throws ends the worker without a report.
    }
}

bool WaitingThread::NextCall(boost::mutex::scoped_lock& lock) {
    for (;;) {
        enum Next { CALL, END, WAIT_IDLE, WAIT_ARMED };
        unsigned seen = 0;
        const Next next = gate->Read([&] {
            if (owedCalls > 0) {
                --owedCalls;
                return CALL;
            }
            if (!running) {
                return END;
            }
            seen = changes;
            return armed ? WAIT_ARMED : WAIT_IDLE;
        });
        if (next == CALL) {
            return true;
        }
        if (next == END) {
            return false;
        }
        const auto changed = [&] { return changes != seen; };
        if (next == WAIT_IDLE) {
            gate->WaitUntil(lock, condition, korvane_detail::SteadyNever(), changed);
            continue;
        }
        // `deadline` is read under the gate; a new one comes with a change and ends the wait.
        if (gate->WaitUntil(lock, condition, deadline, changed)) {
            continue;
        }
        // Timed out. The gate is left between the time-out and the re-check below, so an
        // operation may have landed between the time-out and here: re-checked under the
        // gate, its reaction counts as if it had come before the deadline, and the state
        // is read afresh. Only with nothing changed is the deadline's call made.
        const bool due = gate->Read([&] {
            if (changes != seen) {
                return false;
            }
            armed = repeat;
            return true;
        });
        if (due) {
            return true;
        }
    }
}
