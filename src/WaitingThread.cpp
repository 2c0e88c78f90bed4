// SPDX-License-Identifier: MIT
//
// The control operations carry out each reaction at once on the worker's logical state
// (idle or armed, the calls owed at once, closed), under the gate; the worker only makes
// the calls that this state asks for and waits for the deadline while armed. So a control
// operation that finds the worker busy is never lost: it has already changed the state
// that the worker reads when it comes back to wait, in the order the operations came.
#include <korvane-seq/WaitingThread.h>

#include <sys/prctl.h>

#include <korvane-seq/XTime.h>

#include "Clock.h"
#include "WakeGate.h"

using korvane_detail::Now;

namespace {

// The untimed wait is a chain of long timed waits: WakeGate waits only with a deadline.
const int idleWaitMilliseconds = 3600 * 1000;

}  // namespace

WaitingThread::WaitingThread(boost::function<void()> function, bool repeat)
    : function(function),
      running(true),
      armed(false),
      owedCalls(0),
      repeat(repeat),
      deadline(Now()),
      changes(0),
      gate(new korvane_detail::WakeGate()) {
    // Started last, once every member the worker reads exists.
    thread = boost::thread([this] { (*this)(); });
}

WaitingThread::~WaitingThread() {
    Close();
    thread.join();
}

void WaitingThread::Waiting(boost::xtime at) {
    gate->Signal(condition, [&] {
        deadline = at;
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
            while (!gate->WaitUntil(lock, condition, AddMilliseconds(Now(), idleWaitMilliseconds),
                                    changed)) {
            }
            continue;
        }
        // `deadline` is read under the gate; a new one comes with a change and ends the wait.
        if (gate->WaitUntil(lock, condition, deadline, changed)) {
            continue;
        }
        // The deadline is reached, unless a control operation came in meanwhile: then its
        // reaction counts, as if it had come first.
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
