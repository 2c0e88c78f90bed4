// SPDX-License-Identifier: MIT
#include <korvane-seq/SequenceBase.h>

#include <mutex>

#include "Clock.h"
#include "Pause.h"

namespace {

// Orders the Pause and Continue calls of every step: a pause's start and its count change
// together. Held for a few instructions, never during a wait or a call.
std::mutex& PauseMutex() {
    static std::mutex pauseMutex;
    return pauseMutex;
}

}  // namespace

namespace korvane {

SequenceBase::SequenceBase(unsigned length)
    : length(length),
      current(0),
      stopped(false),
      timeStep(0),
      elapsedTime(0),
      nbSteps(0),
      paused(false),
      pausedSince(0),
      pausedTotal(0) {}

SequenceBase::~SequenceBase() {
    // A step destroyed while paused takes its pause with it.
    if (paused.load()) {
        Continue();
    }
}

bool SequenceBase::Begin() {
    current = 0;
    stopped = false;
    return length != 0;
}

bool SequenceBase::Next() {
    if (stopped) {
        return false;
    }
    return ++current < length;
}

unsigned SequenceBase::Prepare(boost::xtime /*at*/) {
    return 0;
}

void SequenceBase::Cancel() {
    stopped = true;
}

void SequenceBase::WithdrawPreparation() {}

void SequenceBase::Pause() {
    {
        const std::lock_guard<std::mutex> lock(PauseMutex());
        if (paused.load()) {
            return;
        }
        pausedSince = detail::SteadyNanoseconds(detail::SteadyNow());
        paused = true;
        ++detail::pausesInForce;
    }
    // After the flag: a wait that begins from now on sees it (see Pause.h).
    WakePathForPause();
}

void SequenceBase::Continue() {
    {
        const std::lock_guard<std::mutex> lock(PauseMutex());
        if (!paused.load()) {
            return;
        }
        const std::int64_t now = detail::SteadyNanoseconds(detail::SteadyNow());
        pausedTotal += now - pausedSince.load();
        paused = false;
        --detail::pausesInForce;
    }
    WakePathForPause();
}

bool SequenceBase::IsPaused() {
    return paused.load();
}

unsigned SequenceBase::GetPausedTime() {
    std::int64_t total = 0;
    {
        const std::lock_guard<std::mutex> lock(PauseMutex());
        total = pausedTotal.load();
        if (paused.load()) {
            total += detail::SteadyNanoseconds(detail::SteadyNow()) - pausedSince.load();
        }
    }
    return static_cast<unsigned>(total / 1000000);
}

void SequenceBase::WakePathForPause() {
    // The path may move meanwhile: a wait it moves to tests the flag itself. The bound only
    // guards against a tree being rebuilt under the walk.
    SequenceBase* step = this;
    for (unsigned depth = 0; step != nullptr && depth < 4096; ++depth) {
        step->WakeForPause();
        step = step->PausePathChild();
    }
    detail::SignalHold();
}

SequenceBase* SequenceBase::PausePathChild() {
    return nullptr;
}

void SequenceBase::WakeForPause() {}

void SequenceBase::Resume() {}

void SequenceBase::Reset() {}

unsigned SequenceBase::GetLength() {
    return length;
}

unsigned SequenceBase::GetTotalLength() {
    return length;
}

unsigned SequenceBase::GetCurrent() {
    return current;
}

unsigned SequenceBase::GetTotalTime() {
    return timeStep * length;
}

unsigned SequenceBase::GetElapsedTime() {
    return elapsedTime;
}

unsigned SequenceBase::GetNbSteps() {
    return nbSteps;
}

bool SequenceBase::Wait(bool /*anyChild*/) {
    return true;
}

bool SequenceBase::IsStopped() {
    return stopped;
}

void SequenceBase::SetTimeStep(unsigned value) {
    timeStep = value;
}

void SequenceBase::_UpdateTimeStep(int measuredTime) {
    if (measuredTime < 0) {
        return;
    }
    const unsigned measured = static_cast<unsigned>(measuredTime);
    const unsigned estimate = timeStep;
    if (measured != estimate) {
        timeStep = (estimate + measured) >> 1;
    }
}

}  // namespace korvane
