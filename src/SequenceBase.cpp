// SPDX-License-Identifier: MIT
#include <korvane-seq/SequenceBase.h>

namespace korvane {

SequenceBase::SequenceBase(unsigned length)
    : length(length), current(0), stopped(false), timeStep(0), elapsedTime(0), nbSteps(0) {}

SequenceBase::~SequenceBase() = default;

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
