// SPDX-License-Identifier: MIT
// A list that runs all its repetitions (every child, every repetition) inside one RunOne,
// so that to its parent it is a single step whatever it contains. The host may queue
// repetition counts with AddLength: the first one becomes the length at once, and each
// NextLength switches to the next one and begins the list again.
//
// Threads: as SequenceList. AddLength and NextLength are called between runs, on the
// thread that builds or runs the list.
#pragma once

#include <vector>

#include <korvane-seq/SequenceList.h>

class KORVANE_SEQ_API SequenceListAll : public SequenceList {
public:
    SequenceListAll(unsigned length, bool restartable);
    ~SequenceListAll() override;

    /// Queues a repetition count; the first one queued becomes the length at once. Between
    /// runs.
    void AddLength(unsigned repetitions);
    /// Takes the next queued count as the length and begins the list; false when the
    /// counts are used up (nothing changes) or no child begins. Between runs.
    bool NextLength();

    /// Begins the list and runs all its repetitions; raises "sequence canceled" (code 5,
    /// ".\SequenceList" line 159) when the list was cancelled itself. Run thread.
    bool RunAll() override;
    /// Runs every remaining repetition. A child that comes back cancelled on its own ends
    /// only the pass under way; the next pass begins the children again, and after the
    /// last pass the list is finished, not stopped. A Cancel of the list itself (or of a
    /// parent) ends it with IsStopped true, so that its parent handles it as a cancelled
    /// child; a restartable list repeats the pass instead. Run thread.
    bool RunOne() override;
    /// false once every pass ran: the list is finished, also when a child was cancelled on
    /// its own in the last pass. After a Cancel of the list itself, as SequenceList's Next.
    /// Run thread.
    bool Next() override;
    /// `length` times the sum of the children's total times. Any thread.
    unsigned GetTotalTime() override;

protected:
    std::vector<unsigned> lengths;
    unsigned lengthIndex;  // between runs only
};
