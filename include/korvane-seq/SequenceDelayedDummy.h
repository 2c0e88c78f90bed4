// SPDX-License-Identifier: MIT
// A dummy acquisition step that can leave itself out of a run: when it begins, it asks the
// host for the current delay and declines to run when that delay is below a maximum set by
// the host (both in the same unit, compared as signed 32-bit numbers). A maximum of 0
// turns the check off.
//
// Threads: Begin and RunOne run on the run thread and call the host functions there.
// SetMaximumDelayTime may be called from any thread, never blocks, and takes effect at the
// next Begin.
#pragma once

#include <atomic>
#include <cstdint>

#include <boost/function.hpp>

#include <korvane-seq/SequenceDummy.h>

namespace korvane {

class KORVANE_SEQ_API SequenceDelayedDummy : public SequenceDummy {
public:
    /// `delayQuery` stores the current delay into its argument; it is copied, may be empty,
    /// and is called only while the maximum is not 0.
    SequenceDelayedDummy(unsigned length, boost::function<void()> acquire,
                         boost::function<void(long&)> delayQuery);
    ~SequenceDelayedDummy() override;

    /// Sets the maximum; stored bit for bit as a signed 32-bit number, so values from 2^31
    /// upward are negative. 0 turns the check off. Any thread; never blocks.
    void SetMaximumDelayTime(unsigned maximumDelayTime);

    /// Begins as SequenceBase does; then, with a maximum set, asks for the delay and
    /// returns false (the step declines to run) when it is below the maximum. Run thread.
    bool Begin() override;

protected:
    std::atomic<std::int32_t> maximumDelayTime;
    boost::function<void(long&)> delayQuery;
};

}  // namespace korvane

#ifndef KORVANE_SEQ_NO_GLOBAL_NAMES
using korvane::SequenceDelayedDummy;
#endif
