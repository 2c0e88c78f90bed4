// SPDX-License-Identifier: MIT
// A wait whose seconds may already be partly spent: before each wait it asks the host for
// the delay already passed, in seconds, and waits only for what remains. A wait that runs
// to its end still accounts the full seconds; when the delay covers them all, the step
// does not wait and accounts no time. Either way it counts one step.
//
// Threads: RunOne runs on the run thread and calls the delay query there, with the step's
// mutex held. Cancel is SequenceTempo's: any thread, never blocks.
#pragma once

#include <boost/function.hpp>

#include <korvane-seq/SequenceTempo.h>

namespace korvane {

class KORVANE_SEQ_API SequenceDelayedTempo : public SequenceTempo {
public:
    /// `delayQuery` stores the delay already spent, in seconds, into its argument; it is
    /// copied and may be empty (RunOne then throws boost::bad_function_call).
    SequenceDelayedTempo(unsigned length, int seconds, boost::function<void(long&)> delayQuery);
    ~SequenceDelayedTempo() override;

    /// Asks for the delay; when it is below `seconds`, waits `seconds - delay` seconds and
    /// accounts `seconds * 1000` milliseconds (clamped as SequenceTempo says). A wait
    /// lasts at most until the latest deadline a Boost wait holds, in April 2262: a delay
    /// so negative that the wait would end later (below about -7.4e9 s) waits until then,
    /// and a Cancel still ends it. Counts one step and returns true. Raises
    /// "sequence canceled" (code 5, ".\SequenceTempo" line 119) when cancelled during the
    /// wait, accounting nothing; exceptions of the query pass through, nothing accounted.
    /// Run thread; blocks for the query and the wait.
    bool RunOne() override;

protected:
    boost::function<void(long&)> delayQuery;
};

}  // namespace korvane

#ifndef KORVANE_SEQ_NO_GLOBAL_NAMES
using korvane::SequenceDelayedTempo;
#endif
