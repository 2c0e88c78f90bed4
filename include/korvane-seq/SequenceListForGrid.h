// SPDX-License-Identifier: MIT
// A list that runs one repetition (one pass over all its children) per RunOne and leaves
// the move to the next repetition to its parent's call of Next: inside a time grid, one
// pass per time slot. The host may queue repetition counts with AddLength: the first one
// becomes the length at once, and each NextLength switches to the next one and begins the
// list again.
//
// Threads: as SequenceList. AddLength and NextLength are called between runs, on the
// thread that builds or runs the list.
#pragma once

#include <vector>

#include <korvane-seq/SequenceList.h>

namespace korvane {

class KORVANE_SEQ_API SequenceListForGrid : public SequenceList {
public:
    SequenceListForGrid(unsigned length, bool restartable);
    ~SequenceListForGrid() override;

    /// Queues a repetition count; the first one queued becomes the length at once. Between
    /// runs.
    void AddLength(unsigned repetitions);
    /// Takes the next queued count as the length and begins the list; false when the
    /// counts are used up (nothing changes) or no child begins. Between runs.
    bool NextLength();

    /// Begins the list and runs `length` passes. A pass cut short by a child cancelled on
    /// its own counts; after a Cancel of the list itself it raises "sequence canceled"
    /// (code 5, ".\SequenceList" line 159), or repeats the pass when restartable. Run
    /// thread.
    bool RunAll() override;
    /// Runs one pass over the children without moving to the next repetition. A Cancel ends
    /// the pass with IsStopped true; a Reset ends it with the list back at repetition 0,
    /// which the parent's Next then keeps. Run thread.
    bool RunOne() override;
    /// The sum of the children's total times: the estimate of one pass. Any thread.
    unsigned GetTotalTime() override;

protected:
    std::vector<unsigned> lengths;
    unsigned lengthIndex;  // between runs only
};

}  // namespace korvane

#ifndef KORVANE_SEQ_NO_GLOBAL_NAMES
using korvane::SequenceListForGrid;
#endif
