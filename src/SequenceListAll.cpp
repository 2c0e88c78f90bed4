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
    RunScope run(*this);
    if (!run.Begin()) {
        return false;
    }
    const bool result = RunOne();
    if (result && stopped) {
        // Cancelled itself: at the root there is no parent to report it to.
        RaiseCanceled();
    }
    return result;
}

bool SequenceListAll::RunOne() {
    const Busy busy(*this);
    if (current >= length) {
        return false;
    }
    for (;;) {
        if (!BeginOne() && !TookUpOwnCancel()) {
            return false;
        }
        // The list's own RunOne takes up the requests of control threads before each step;
        // after a Reset it runs the first step of the restarted repetition, so the NextOne
        // after it moves on instead of running that step twice.
        bool more;
        do {
            if (!SequenceList::RunOne()) {
                return false;
            }
            more = NextOne();
        } while (more && !stopped);
        if (stopped && TookUpOwnCancel()) {
            // The list itself was cancelled: it does not go on with the next pass.
            if (!restartable) {
                return true;  // IsStopped: the parent handles it as a cancelled child
            }
            ForgetOwnCancel();
            continue;  // the same repetition again
        }
        // A child that came back cancelled on its own ends only the pass under way.
        if (++current >= length) {
            stopped = false;
            return true;
        }
    }
}

bool SequenceListAll::Next() {
    const Busy busy(*this);
    // Every pass ran inside RunOne: once they are done the list is finished, whatever its
    // last pass left behind (a child cancelled on its own in it), and its parent moves on.
    if (current >= length && !stopped) {
        EndRunDrivenByHand(busy);
        return false;
    }
    return SequenceList::Next();
}

unsigned SequenceListAll::GetTotalTime() {
    return SequenceList::GetTotalTime();
}
