// SPDX-License-Identifier: MIT
// A leaf step that waits a fixed number of whole seconds in each repetition, for instance
// to let the panel settle between two series. Each wait that runs to its end accounts the
// full seconds in the elapsed time and counts one step. Cancel ends a wait at once, and
// the run then fails with "sequence canceled" (code 5).
//
// Threads: RunOne runs on the run thread and holds the step's mutex except while it
// waits. Cancel may be called from any thread; it takes no step lock and never blocks. A
// Cancel that comes at any moment after the step's Begin ends the next wait, also when it
// lands before that wait has begun. The other operations are those of SequenceBase.
// The run thread's timer slack is lowered to 1 ns for each wait and restored to its
// previous value after it, also when the wait ends by Cancel or an exception.
#pragma once

#include <memory>

#include <boost/thread/mutex.hpp>
#include <boost/thread/xtime.hpp>

#include <korvane-seq/SequenceBase.h>

namespace korvane_detail {
class WakeGate;
}

class KORVANE_SEQ_API SequenceTempo : public SequenceBase {
public:
    /// A step of `length` repetitions, each waiting `seconds`; the time estimate of one
    /// repetition is `seconds * 1000` milliseconds, which must fit in an int.
    SequenceTempo(unsigned length, int seconds);
    ~SequenceTempo() override;

    /// Waits `seconds`, then accounts `seconds * 1000` milliseconds and one step and
    /// returns true. Raises "sequence canceled" (code 5, ".\SequenceTempo" line 48) when
    /// cancelled, accounting nothing. Run thread; blocks for the wait.
    bool RunOne() override;
    /// Stops the step and ends its wait. Any thread; never blocks.
    void Cancel() override;

protected:
    /// Waits on the step's condition until `deadline`, with `lock` (holding the step's
    /// mutex) released meanwhile; true when the step is stopped, also when it was stopped
    /// before the call, false when the deadline passed. Run thread.
    bool WaitForCancel(boost::mutex::scoped_lock& lock, const boost::xtime& deadline);

    int seconds;

private:
    std::unique_ptr<korvane_detail::WakeGate> gate;
};
