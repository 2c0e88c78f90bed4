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
        // RunCurrentChild is false when there is no current child or the list is stopped.
        do {
            if (!RunCurrentChild()) {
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
