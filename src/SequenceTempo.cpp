// SPDX-License-Identifier: MIT
#include <korvane-seq/SequenceDelayedTempo.h>
#include <korvane-seq/SequenceTempo.h>

#include <korvane-seq/SequenceException.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <utility>

#include "Clock.h"
#include "Pause.h"
#include "WakeGate.h"

namespace korvane {

// Cancel sets `stopped` (and the Reset of a list above counts an interrupt) under the wake
// gate and notifies afterwards; the wait tests both under the same gate, before it waits
// and after every wake-up. So a Cancel that lands before the wait is seen by that test, one
// that lands later finds the waiter registered with the condition and wakes it, and a
// wake-up with neither (a spurious one) only waits again until the deadline. A pause on the
// step's path (Pause wakes the wait the same way) suspends it: it waits for Continue, a
// Cancel or a Reset, and the deadline moves by the time held, from the pause's start.

namespace {

// `seconds * 1000`, the milliseconds a wait accounts, as the int it is meant to fit in:
// clamped to INT_MAX above 2147483 seconds and to INT_MIN below -2147483.
int AccountedMilliseconds(int seconds) {
    const std::int64_t milliseconds = static_cast<std::int64_t>(seconds) * 1000;
    return static_cast<int>(
        std::min<std::int64_t>(std::max<std::int64_t>(milliseconds, INT_MIN), INT_MAX));
}

}  // namespace

SequenceTempo::SequenceTempo(unsigned length, int seconds)
    : SequenceBase(length),
      seconds(seconds),
      gate(new detail::WakeGate),
      interrupts(0),
      interruptsSeen(0) {
    timeStep = static_cast<unsigned>(AccountedMilliseconds(seconds));
}

SequenceTempo::~SequenceTempo() = default;

bool SequenceTempo::Begin() {
    interruptsSeen = interrupts.load();
    return SequenceBase::Begin();
}

SequenceTempo::WaitEnd SequenceTempo::WaitFor(boost::mutex::scoped_lock& lock, std::int64_t count) {
    // On the steady clock: a step of the wall clock neither shortens nor stretches the wait.
    const detail::SteadyTime start = detail::SteadyNow();
    detail::SteadyTime deadline = detail::SteadyAfterSeconds(start, count);
    detail::SteadyTime clip = start;  // no hold counts before the wait
    const auto ended = [this] { return stopped.load() || interrupts.load() != interruptsSeen; };
    for (;;) {
        bool paused = false;
        const bool woken = gate->WaitUntil(lock, condition, deadline, [&] {
            paused = !ended() && detail::AnyPause() && detail::PausedUpTo(*this);
            return paused || ended();
        });
        if (!woken) {
            return WaitEnd::Reached;
        }
        if (!paused) {
            break;
        }
        detail::SteadyTime since;
        detail::PausedUpTo(*this, since);
        detail::ReportHoldBegins();
        gate->WaitUntil(lock, condition, detail::SteadyNever(),
                        [&] { return ended() || !detail::PausedUpTo(*this); });
        const detail::SteadyTime now = detail::SteadyNow();
        detail::ReportHoldEnds(since, now);
        const detail::SteadyTime from = since > clip ? since : clip;
        if (now > from) {
            deadline =
                detail::SteadyAfterNanoseconds(deadline, detail::NanosecondsBetween(from, now));
        }
        clip = now;
    }
    if (stopped) {
        return WaitEnd::Canceled;
    }
    interruptsSeen = interrupts.load();
    return WaitEnd::Interrupted;
}

bool SequenceTempo::WaitSeconds(boost::mutex::scoped_lock& lock, std::int64_t count,
                                int cancelLine) {
    switch (WaitFor(lock, count)) {
        case WaitEnd::Canceled:
            RaiseSequenceError("sequence canceled", ".\\SequenceTempo", cancelLine,
                               ErrorSequence::ERROR_CANCELED);
        case WaitEnd::Interrupted:
            return false;
        case WaitEnd::Reached:
            break;
    }
    return true;
}

bool SequenceTempo::RunOne() {
    boost::mutex::scoped_lock lock(mutex);
    if (!WaitSeconds(lock, seconds, 48)) {
        return true;  // the list above restarts; nothing is accounted
    }
    elapsedTime += static_cast<unsigned>(AccountedMilliseconds(seconds));
    ++nbSteps;
    return true;
}

void SequenceTempo::Cancel() {
    gate->Signal(condition, [this] { stopped = true; });
}

void SequenceTempo::WakeForPause() {
    gate->Signal(condition, [] {});
}

void SequenceTempo::InterruptForReset() {
    gate->Signal(condition, [this] { ++interrupts; });
}

SequenceDelayedTempo::SequenceDelayedTempo(unsigned length, int seconds,
                                           boost::function<void(long&)> delayQuery)
    : SequenceTempo(length, seconds), delayQuery(std::move(delayQuery)) {}

SequenceDelayedTempo::~SequenceDelayedTempo() = default;

bool SequenceDelayedTempo::RunOne() {
    boost::mutex::scoped_lock lock(mutex);
    long delay = 0;
    delayQuery(delay);
    if (delay < seconds) {
        // A very negative delay makes `seconds - delay` pass the long range; as the wait
        // is brought to the latest deadline a Boost wait holds anyway, the longest count
        // serves.
        long remaining = 0;
        if (__builtin_sub_overflow(static_cast<long>(seconds), delay, &remaining)) {
            remaining = LONG_MAX;
        }
        if (!WaitSeconds(lock, remaining, 119)) {
            return true;  // the list above restarts; nothing is accounted
        }
        // The full seconds, not only the part waited: the delay counts as time spent.
        elapsedTime += static_cast<unsigned>(AccountedMilliseconds(seconds));
    }
    ++nbSteps;
    return true;
}

}  // namespace korvane
