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
    RunScope run(*this);
    if (!run.Begin()) {
        return false;
    }
    for (;;) {
        if (!RunOne()) {
            return false;
        }
        if (restartPending) {
            restartPending = false;  // a Reset: repetition 0 runs next
            continue;
        }
        if (stopped && CanceledItself()) {
            if (!restartable) {
                RaiseCanceled();
            }
            ForgetOwnCancel();
            continue;  // the same repetition again
        }
        if (++current >= length) {
            return true;
        }
    }
}

bool SequenceListForGrid::RunOne() {
    const Busy busy(*this);
    if (current >= length) {
        return false;
    }
    if (!BeginOne()) {
        // No child begins; after a Cancel the list ends stopped, for its parent to report.
        return TookUpOwnCancel();
    }
    const unsigned restarts = RestartCount();
    for (;;) {
        TakeUpRequests();
        if (RestartCount() != restarts) {
            // A Reset put the list back on its first child: this pass ends there, and the
            // parent's Next then stays on repetition 0.
            restartPending = true;
            return true;
        }
        // True without a step when the list is stopped, false when no child is current.
        if (!RunCurrentChild()) {
            return false;
        }
        const bool more = NextOne();
        if (RestartCount() != restarts) {
            restartPending = true;
            return true;
        }
        if (!more || stopped) {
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
