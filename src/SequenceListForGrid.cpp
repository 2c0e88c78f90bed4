// SPDX-License-Identifier: MIT
#include <korvane-seq/SequenceListForGrid.h>

SequenceListForGrid::SequenceListForGrid(unsigned length, bool restartable)
    : SequenceList(length, restartable), lengthIndex(0) {}

SequenceListForGrid::~SequenceListForGrid() = default;

void SequenceListForGrid::AddLength(unsigned repetitions) {
    if (lengths.empty()) {
        length = repetitions;
        ++lengthIndex;
    }
    lengths.push_back(repetitions);
}

bool SequenceListForGrid::NextLength() {
    if (lengthIndex >= lengths.size()) {
        return false;
    }
    length = lengths[lengthIndex++];
    return Begin();
}

bool SequenceListForGrid::RunAll() {
    if (!Begin()) {
        return false;
    }
    for (;;) {
        if (!RunOne()) {
            return false;
        }
        if (++current >= length) {
            return true;
        }
    }
}

bool SequenceListForGrid::RunOne() {
    if (current >= length) {
        return false;
    }
    if (!BeginOne()) {
        return false;
    }
    // RunCurrentChild is false when there is no current child or the list is stopped.
    for (;;) {
        if (!RunCurrentChild()) {
            return false;
        }
        if (restartPending) {
            // A Reset put the list back on its first child: this pass ends there.
            restartPending = false;
            return true;
        }
        if (!NextOne() || stopped) {
            break;
        }
    }
    restartPending = false;
    return true;
}

unsigned SequenceListForGrid::GetTotalTime() {
    unsigned sum = 0;
    for (const auto& child : children) {
        sum += child->GetTotalTime();
    }
    return sum;
}
