// SPDX-License-Identifier: MIT
// A leaf step that runs a host processing function as one step of a sequence, between
// acquisitions. The function's result decides whether the run goes on; each call is
// measured and counted, and the elapsed time already includes the step's estimate while
// the function runs. It takes no time slot of a time grid (Wait answers false).
//
// Threads: RunOne runs on the run thread and calls the function there. Cancel from another
// thread sets the stopped flag but does not interrupt the function, and the function's
// result overwrites it. The other operations are those of SequenceBase.
#pragma once

#include <chrono>

#include <boost/function.hpp>

#include <korvane-seq/SequenceBase.h>

class KORVANE_SEQ_API SequenceProcessing : public SequenceBase {
public:
    /// `process` is copied and may be empty.
    SequenceProcessing(unsigned length, boost::function<bool()> process);
    ~SequenceProcessing() override;

    /// Calls the function once and returns its result; IsStopped then reads its negation.
    /// An empty function throws boost::bad_function_call, and the function's own
    /// exceptions pass through unchanged. Run thread; blocks while the function runs.
    bool RunOne() override;
    /// false, whatever the argument: a time grid runs the step without a slot. Any thread.
    bool Wait(bool anyChild) override;

protected:
    /// Counts a step begun at `start` and calls `call`: the step counts at its estimate
    /// while the call runs, then at the duration measured from `start`; stopped is set to
    /// the negation of the result, which is returned. `start` is a steady-clock reading, so
    /// a step of the wall clock does not spoil the measure. Run thread.
    bool RunAccounted(std::chrono::steady_clock::time_point start,
                      const boost::function<bool()>& call);

    boost::function<bool()> process;
};
