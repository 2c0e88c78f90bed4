// SPDX-License-Identifier: MIT
// The leaf step that acquires offset (dark) frames: each repetition borrows one buffer
// from the pool, appends it to `images` and hands it to the host's acquire function.
// It has no preparation: Prepare answers 0.
//
// Threads: RunOne, Begin and Prepare run on the run thread, the acquire function inside
// RunOne. The other operations are those of SequenceImage and SequenceBase.
#pragma once

#include <korvane-seq/SequenceImage.h>

namespace korvane {

class KORVANE_SEQ_API SequenceOffset : public SequenceImage {
public:
    /// `length` frames of width x height pixels; `acquire` is copied and may be empty.
    /// `timeStep` starts at 1000 ms. Thread that builds the tree.
    SequenceOffset(unsigned length, unsigned width, unsigned height, AcquireFunction acquire);
    ~SequenceOffset() override;

    /// Acquires the frame of the current repetition; raises "error offset image
    /// acquisition in calibration" (code 3) on any failure. Run thread; blocks while
    /// `acquire` runs.
    bool RunOne() override;

protected:
    AcquireFunction acquire;
};

}  // namespace korvane

#ifndef KORVANE_SEQ_NO_GLOBAL_NAMES
using korvane::SequenceOffset;
#endif
