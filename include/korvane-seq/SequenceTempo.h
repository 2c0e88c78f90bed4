// SPDX-License-Identifier: MIT
// A leaf step that waits a fixed number of whole seconds in each repetition, for instance
// to let the panel settle between two series. Each wait that runs to its end accounts the
// full seconds in the elapsed time and counts one step. Cancel ends a wait at once, and
// the run then fails with "sequence canceled" (code 5).
//
// Threads: Begin and RunOne run on the run thread; RunOne holds the step's mutex except
// while it waits. Cancel may be called from any thread; it takes no step lock and never
// blocks. A Cancel that comes at any moment after the step's Begin ends the next wait, also
// when it lands before that wait has begun. A Reset of a restartable list above the step
// (through plain lists) ends the wait too: the step then returns true without accounting
// anything, and the list restarts. The other operations are those of SequenceBase. The run
// thread's timer slack is lowered to 1 ns for each wait and restored to its previous value
// after it, also when the wait ends by Cancel or an exception. A Pause of the step or of a
// step above it suspends the wait: after Continue it waits only the time that was left, so
// the paused time (from Pause's return to Continue's) never counts toward the seconds.
#pragma once

#include <korvane-seq/detail/BoostThreadConfig.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include <boost/thread/mutex.hpp>
#include <boost/thread/xtime.hpp>

#include <korvane-seq/SequenceBase.h>

namespace korvane {

namespace detail {
class WakeGate;
}

class KORVANE_SEQ_API SequenceTempo : public SequenceBase {
public:
    /// A step of `length` repetitions, each waiting `seconds`; the time estimate of one
    /// repetition is `seconds * 1000` milliseconds, meant to fit in an int (up to 2147483
    /// s, about 24.8 days). A longer wait still waits its full seconds but accounts
    /// INT_MAX milliseconds, here and in the elapsed time (INT_MIN, taken as unsigned,
    /// below -2147483 s); a negative `seconds` does not wait.
    SequenceTempo(unsigned length, int seconds);
    ~SequenceTempo() override;

    /// Begins as every step does and forgets a Reset that woke an earlier wait. Run thread.
    bool Begin() override;

    /// Waits `seconds`, then accounts `seconds * 1000` milliseconds and one step and
    /// returns true. Raises "sequence canceled" (code 5, ".\SequenceTempo" line 48) when
    /// cancelled, accounting nothing. Run thread; blocks for the wait.
    bool RunOne() override;
    /// Stops the step and ends its wait. Any thread; never blocks.
    void Cancel() override;

protected:
    /// Waits `count` seconds on the step's condition, with `lock` (holding the step's
    /// mutex) released meanwhile. Raises "sequence canceled" (code 5, ".\SequenceTempo"
    /// line `cancelLine`) when the step is stopped, also before the call; false when a list
    /// above was reset since the step's Begin; true when the wait ran to its end. Run
    /// thread.
    bool WaitSeconds(boost::mutex::scoped_lock& lock, std::int64_t count, int cancelLine);
    /// Wakes the wait to test its pause. Any thread; never blocks.
    void WakeForPause() override;

    int seconds;

private:
    friend class SequenceList;

    enum class WaitEnd { Reached, Canceled, Interrupted };

    /// Waits `count` seconds on the steady clock; how the wait ended. Run thread.
    WaitEnd WaitFor(boost::mutex::scoped_lock& lock, std::int64_t count);

    /// Ends a wait for the Reset of a list above the step. Any thread; never blocks.
    void InterruptForReset();

    std::unique_ptr<detail::WakeGate> gate;
    std::atomic<unsigned> interrupts;
    unsigned interruptsSeen;  // run thread only
};

}  // namespace korvane

#ifndef KORVANE_SEQ_NO_GLOBAL_NAMES
using korvane::SequenceTempo;
#endif
