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
    : SequenceBase(length),
      seconds(seconds),
      gate(new korvane_detail::WakeGate),
      interrupts(0),
      interruptsSeen(0) {
    timeStep = static_cast<unsigned>(seconds * 1000);
}

SequenceTempo::~SequenceTempo() = default;

bool SequenceTempo::Begin() {
    interruptsSeen = interrupts.load();
    return SequenceBase::Begin();
}

SequenceTempo::WaitEnd SequenceTempo::WaitUntil(boost::mutex::scoped_lock& lock,
                                                const boost::xtime& deadline) {
    const bool woken = gate->WaitUntil(lock, condition, deadline, [this] {
        return stopped.load() || interrupts.load() != interruptsSeen;
    });
    if (!woken) {
        return WaitEnd::Reached;
    }
    if (stopped) {
        return WaitEnd::Canceled;
    }
    interruptsSeen = interrupts.load();
    return WaitEnd::Interrupted;
}

bool SequenceTempo::RunOne() {
    boost::mutex::scoped_lock lock(mutex);
    boost::xtime now = korvane_detail::Now();
    switch (WaitUntil(lock, AddMilliseconds(now, seconds * 1000))) {
        case WaitEnd::Canceled:
            RaiseSequenceError("sequence canceled", ".\\SequenceTempo", 48,
                               ErrorSequence::ERROR_CANCELED);
        case WaitEnd::Interrupted:
            return true;  // the list above restarts; nothing is accounted
        case WaitEnd::Reached:
            break;
    }
    elapsedTime += static_cast<unsigned>(seconds * 1000);
    ++nbSteps;
    return true;
}

void SequenceTempo::Cancel() {
    gate->Signal(condition, [this] { stopped = true; });
}

void SequenceTempo::InterruptForReset() {
    gate->Signal(condition, [this] { ++interrupts; });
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
        switch (WaitUntil(lock, deadline)) {
            case WaitEnd::Canceled:
                RaiseSequenceError("sequence canceled", ".\\SequenceTempo", 119,
                                   ErrorSequence::ERROR_CANCELED);
            case WaitEnd::Interrupted:
                return true;  // the list above restarts; nothing is accounted
            case WaitEnd::Reached:
                break;
        }
        // The full seconds, not only the part waited: the delay counts as time spent.
        elapsedTime += static_cast<unsigned>(seconds * 1000);
    }
    ++nbSteps;
    return true;
}
