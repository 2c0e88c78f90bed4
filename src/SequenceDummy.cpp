// SPDX-License-Identifier: MIT
#include <korvane-seq/SequenceDelayedDummy.h>
#include <korvane-seq/SequenceDummy.h>

#include <utility>

#include <korvane-seq/SequenceException.h>
#include <korvane-seq/XTime.h>

#include "Clock.h"

// Runs steps that call a host function instead of taking an image themselves. RunOne times the
// call and counts it only on success; any failure becomes a SequenceException. The delayed variant
// adds a test in Begin that can decline the step before RunOne is reached.
SequenceDummy::SequenceDummy(unsigned length, boost::function<void()> acquire)
    : SequenceBase(length), acquire(std::move(acquire)) {}

SequenceDummy::~SequenceDummy() = default;

bool SequenceDummy::RunOne() {
    const korvane_detail::SteadyTime start = korvane_detail::SteadyNow();
    bool failed = false;
    try {
        acquire();
    } catch (...) {
        // Whatever the host threw, its own code included, the run sees code 2.
        failed = true;
    }
    if (failed) {
        RaiseSequenceError("error dummy image acquisition in calibration", ".\\SequenceDummy", 50,
                           ErrorSequence::ERROR_DUMMY_ACQUISITION);
    }
    // Reached only after a successful acquire, since RaiseSequenceError throws: a failed call
    // leaves the count and the time estimate as they were.
    ++nbSteps;
    _UpdateTimeStep(korvane_detail::MillisecondsSince(start));
    return true;
}

SequenceDelayedDummy::SequenceDelayedDummy(unsigned length, boost::function<void()> acquire,
                                           boost::function<void(long&)> delayQuery)
    : SequenceDummy(length, std::move(acquire)),
      maximumDelayTime(0),
      delayQuery(std::move(delayQuery)) {}

SequenceDelayedDummy::~SequenceDelayedDummy() = default;

void SequenceDelayedDummy::SetMaximumDelayTime(unsigned value) {
    maximumDelayTime = static_cast<std::int32_t>(value);
}

bool SequenceDelayedDummy::Begin() {
    long delay = 0;
    if (!SequenceBase::Begin()) {
        return false;
    }
    // Read once, so both tests use the same value. Zero skips the query; with 100, a delay of 99
    // declines the step and 100 lets it begin.
    const std::int32_t maximum = maximumDelayTime;
    if (maximum == 0) {
        return true;
    }
    delayQuery(delay);
    return static_cast<std::int32_t>(delay) >= maximum;
}
