// SPDX-License-Identifier: MIT
// A leaf step whose every repetition calls the host's dummy acquisition function: one
// frame read out and thrown away, for instance to settle the panel before a series. It
// borrows no buffer and keeps no image; it counts each call and measures it to follow
// its time estimate.
//
// Threads: RunOne runs on the run thread and calls the host function there. The other
// operations are those of SequenceBase.
#pragma once

#include <boost/function.hpp>

#include <korvane-seq/SequenceBase.h>

namespace korvane {

class KORVANE_SEQ_API SequenceDummy : public SequenceBase {
public:
    /// `acquire` performs one dummy acquisition; it is copied and may be empty.
    SequenceDummy(unsigned length, boost::function<void()> acquire);
    ~SequenceDummy() override;

    /// Calls the acquisition function once, whatever the repetition; any exception it
    /// throws (an empty function's too) becomes "error dummy image acquisition in
    /// calibration" (code 2). Run thread; blocks for as long as the function runs.
    bool RunOne() override;

protected:
    boost::function<void()> acquire;
};

}  // namespace korvane

#ifndef KORVANE_SEQ_NO_GLOBAL_NAMES
using korvane::SequenceDummy;
#endif
