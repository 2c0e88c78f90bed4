// SPDX-License-Identifier: MIT
#include <korvane-seq/SequenceListAll.h>

SequenceListAll::SequenceListAll(unsigned length, bool restartable)
    : SequenceList(length, restartable), lengthIndex(0) {}

SequenceListAll::~SequenceListAll() = default;

void SequenceListAll::AddLength(unsigned repetitions) {
    if (lengths.empty()) {
        length = repetitions;
        ++lengthIndex;
    }
    lengths.push_back(repetitions);
}

bool SequenceListAll::NextLength() {
    if (lengthIndex >= lengths.size()) {
        return false;
    }
    length = lengths[lengthIndex++];
    return Begin();
}

bool SequenceListAll::RunAll() {
    if (!Begin()) {
        return false;
    }
    return RunOne();
}

bool SequenceListAll::RunOne() {
    if (current >= length) {
        return false;
    }
    for (;;) {
        if (!BeginOne()) {
            return false;
        }
        // The list's own RunOne: false when there is no current child or the list is
        // stopped. It also takes up a Reset that moved the position back between two
        // steps: the step it runs is the first of the restarted repetition, so the NextOne
        // after it moves on instead of running that step twice.
        do {
            if (!SequenceList::RunOne()) {
                return false;
            }
        } while (NextOne() && !stopped);
        if (++current >= length) {
            return true;
        }
    }
}

unsigned SequenceListAll::GetTotalTime() {
    return SequenceList::GetTotalTime();
}
