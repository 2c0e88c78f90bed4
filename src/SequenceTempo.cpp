// SPDX-License-Identifier: MIT
#include <korvane-seq/SequenceDelayedTempo.h>
#include <korvane-seq/SequenceTempo.h>

#include <korvane-seq/SequenceException.h>
#include <korvane-seq/XTime.h>

#include "Clock.h"
#include "WakeGate.h"

// Cancel sets `stopped` under the wake gate and notifies afterwards; the wait tests
// `stopped` under the same gate, before it waits and after every wake-up. So a Cancel
// that lands before the wait is seen by that test, one that lands later finds the waiter
// registered with the condition and wakes it, and a wake-up without `stopped` set (a
// spurious one) only waits again until the deadline.

SequenceTempo::SequenceTempo(unsigned length, int seconds)
    : SequenceBase(length), seconds(seconds), gate(new korvane_detail::WakeGate) {
    timeStep = static_cast<unsigned>(seconds * 1000);
}

SequenceTempo::~SequenceTempo() = default;

bool SequenceTempo::WaitForCancel(boost::mutex::scoped_lock& lock, const boost::xtime& deadline) {
    return gate->WaitUntil(lock, condition, deadline, [this] { return stopped.load(); });
}

bool SequenceTempo::RunOne() {
    boost::mutex::scoped_lock lock(mutex);
    boost::xtime now = korvane_detail::Now();
    if (WaitForCancel(lock, AddMilliseconds(now, seconds * 1000))) {
        RaiseSequenceError("sequence canceled", ".\\SequenceTempo", 48,
                           ErrorSequence::ERROR_CANCELED);
    }
    elapsedTime += static_cast<unsigned>(seconds * 1000);
    ++nbSteps;
    return true;
}

void SequenceTempo::Cancel() {
    gate->Signal(condition, [this] { stopped = true; });
}

SequenceDelayedTempo::SequenceDelayedTempo(unsigned length, int seconds,
                                           boost::function<void(long&)> delayQuery)
    : SequenceTempo(length, seconds), delayQuery(delayQuery) {}

SequenceDelayedTempo::~SequenceDelayedTempo() = default;

bool SequenceDelayedTempo::RunOne() {
    boost::mutex::scoped_lock lock(mutex);
    long delay = 0;
    delayQuery(delay);
    if (delay < seconds) {
        const long remaining = seconds - delay;
        boost::xtime deadline = korvane_detail::Now();
        deadline.sec += remaining;
        if (WaitForCancel(lock, deadline)) {
            RaiseSequenceError("sequence canceled", ".\\SequenceTempo", 119,
                               ErrorSequence::ERROR_CANCELED);
        }
        // The full seconds, not only the part waited: the delay counts as time spent.
        elapsedTime += static_cast<unsigned>(seconds * 1000);
    }
    ++nbSteps;
    return true;
}
