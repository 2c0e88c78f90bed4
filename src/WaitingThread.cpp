// SPDX-License-Identifier: MIT
#include <korvane-seq/WaitingThread.h>

#include <korvane-seq/XTime.h>

#include "WakeGate.h"

namespace {

// The untimed wait is a chain of long timed waits: WakeGate waits only with a deadline.
const int idleWaitMilliseconds = 3600 * 1000;

boost::xtime Now() {
    boost::xtime now;
    boost::xtime_get(&now, boost::TIME_UTC_);
    return now;
}

}  // namespace

WaitingThread::WaitingThread(boost::function<void()> function, bool repeat)
    : function(function),
      running(true),
      canceled(false),
      repeat(repeat),
      deadline(Now()),
      pendingWaitings(0),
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
        // Once closed, the worker makes at most the one call that Close leads to.
        if (running) {
            ++pendingWaitings;
        }
    });
}

void WaitingThread::CancelWait() {
    gate->Signal(condition, [&] {
        canceled = true;
        pendingWaitings = 0;
    });
}

void WaitingThread::Close() {
    gate->Signal(condition, [&] { running = false; });
}

void WaitingThread::operator()() {
    try {
        Run();
    } catch (...) {
        // Whatever the function throws ends the worker without a report.
    }
}

void WaitingThread::Run() {
    boost::mutex::scoped_lock lock(mutex);
    while (WaitForWakeUp(lock)) {
        WaitForDeadline(lock);
        if (!repeat) {
            // A Close that arrived meanwhile does not withdraw the call; only a cancel does.
            if (!TakeCancel()) {
                function();
            }
        } else {
            while (IsRunning() && !IsCanceled()) {
                function();
                WaitForDeadline(lock);
            }
            TakeCancel();
        }
    }
}

bool WaitingThread::WaitForWakeUp(boost::mutex::scoped_lock& lock) {
    bool arm = false;
    const auto woken = [this, &arm] {
        if (pendingWaitings > 0 && !canceled) {
            // Once closed, every deadline still pending makes one call together.
            pendingWaitings = running ? pendingWaitings - 1 : 0;
            arm = true;
            return true;
        }
        if (canceled) {
            // Acted on after the timed wait, which then ends at once.
            arm = true;
            return true;
        }
        return !running;
    };
    while (!gate->WaitUntil(lock, condition, AddMilliseconds(Now(), idleWaitMilliseconds), woken)) {
    }
    return arm;
}

void WaitingThread::WaitForDeadline(boost::mutex::scoped_lock& lock) {
    // `deadline` is read under the gate on every turn, so a newer one counts at once.
    gate->WaitUntil(lock, condition, deadline, [this] {
        if (!running) {
            pendingWaitings = 0;
            return true;
        }
        if (canceled) {
            // Waitings counted now came after the cancel: they stay for the next turn.
            return true;
        }
        if (pendingWaitings > 0) {
            --pendingWaitings;
            return true;
        }
        return false;
    });
}

bool WaitingThread::IsRunning() {
    return gate->Read([this] { return running; });
}

bool WaitingThread::IsCanceled() {
    return gate->Read([this] { return canceled; });
}

bool WaitingThread::TakeCancel() {
    return gate->Read([this] {
        const bool was = canceled;
        canceled = false;
        return was;
    });
}
