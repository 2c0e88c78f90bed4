// SPDX-License-Identifier: MIT
// The timed figures of the harness: how late the library starts a slot or a preparation
// against its deadline, and how long a Cancel takes to reach the host as an exception,
// each measured in the same run as the machine's floor for the same kind of wait. Every
// sample is in microseconds.
//
// Threads: each function runs on the calling thread (the run thread of the figures) and
// starts and joins the threads it needs.
#pragma once

#include <vector>

namespace korvane_bench {

/// Lateness against absolute deadlines 2 ms apart, measured in `rounds` rounds of
/// `perRound` deadlines each of the two floors, of a SequenceTimeGrid's slots, of a
/// WaitingThread's calls and of SequenceXRay preparations, taken in turn so that all five
/// see the machine in the same state.
struct DeadlineSamples {
    std::vector<double> floor;          // clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME)
    std::vector<double> floorLeast;     // the same on a thread with 1 ns timer slack
    std::vector<double> grid;           // slot start against grid time
    std::vector<double> waitingThread;  // call against the deadline given to Waiting
    std::vector<double> xray;           // preparation call against Prepare's deadline
};
DeadlineSamples MeasureDeadlines(unsigned rounds, unsigned perRound);

/// Time from Cancel on a control thread to the catch of SequenceException on the run
/// thread, with the run thread asleep in the wait, beside the time from notify_all on a
/// bare boost::condition to the wake-up of its waiter. `perKind` samples of each, taken
/// in turn.
struct CancelSamples {
    std::vector<double> floor;  // notify_all to the waiter's return
    std::vector<double> tempo;  // SequenceTempo waiting its seconds
    std::vector<double> grid;   // SequenceTimeGrid waiting for a slot
    std::vector<double> dose;   // SequenceDose waiting for Resume
};
CancelSamples MeasureCancel(unsigned perKind);

}  // namespace korvane_bench
