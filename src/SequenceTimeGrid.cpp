// SPDX-License-Identifier: MIT
#include <korvane-seq/SequenceTimeGrid.h>

#include <korvane-seq/SequenceException.h>
#include <korvane-seq/XTime.h>

#include <cstdint>
#include <iterator>
#include <utility>

#include "Clock.h"
#include "WakeGate.h"

namespace korvane {

using detail::Now;

// The grid time T of a run is a local of RunAll: it starts at the start time of Begin (one
// interval earlier with immediateStart) and advances by the interval from its previous
// value for each step that takes grid time, so slot deadlines never drift. Everything the
// run reads (position, start time, prepareAgain) belongs to the run thread; a Reset from
// another thread is carried out by the run thread at its next boundary, where Begin takes
// the moment of the Reset as the new start time.
//
// A slot wait cannot miss a Cancel or a Reset: Cancel sets `canceled` under the wake gate
// and notifies afterwards, Reset records itself and then passes the gate before it
// notifies, and the wait tests both under the same gate before it waits and after every
// wake-up. A wake-up with neither waits again.

namespace {

// `time` moved by `milliseconds`, for intervals of any unsigned size and their products
// with a length: an int would turn those of 2^31 ms or more negative.
boost::xtime ShiftMilliseconds(boost::xtime time, std::int64_t milliseconds) {
    std::int64_t nanoseconds =
        static_cast<std::int64_t>(time.nsec) + (milliseconds % 1000) * 1000000;
    time.sec += milliseconds / 1000;
    if (nanoseconds >= 1000000000) {
        nanoseconds -= 1000000000;
        ++time.sec;
    } else if (nanoseconds < 0) {
        nanoseconds += 1000000000;
        --time.sec;
    }
    time.nsec = static_cast<boost::xtime::xtime_nsec_t>(nanoseconds);
    return time;
}

}  // namespace

SequenceTimeGrid::SequenceTimeGrid(unsigned length, bool immediateStart, bool restartable)
    : SequenceList(length, restartable),
      immediateStart(immediateStart),
      prepareAgain(false),
      currentInterval(intervals.end()),
      startTime(),
      publishedInterval(noInterval),
      gate(new detail::WakeGate) {}

SequenceTimeGrid::~SequenceTimeGrid() = default;

void SequenceTimeGrid::AddTimeGrid(unsigned interval) {
    intervals.push_back(interval);
    length = static_cast<unsigned>(intervals.size());
}

void SequenceTimeGrid::SetSlotObserver(SlotObserver observer) {
    slotObserver = std::move(observer);
}

void SequenceTimeGrid::SetCurrentInterval(std::list<unsigned>::iterator position) {
    currentInterval = position;
    publishedInterval = position == intervals.end() ? noInterval : *position;
}

boost::xtime SequenceTimeGrid::GridOrigin(unsigned interval) {
    return immediateStart ? ShiftMilliseconds(startTime, -static_cast<std::int64_t>(interval))
                          : startTime;
}

bool SequenceTimeGrid::Begin() {
    boost::xtime resetTime{};
    startTime = RestartingAt(resetTime) ? resetTime : Now();
    current = 0;
    prepareAgain = true;
    return SequenceList::Begin();
}

bool SequenceTimeGrid::Next() {
    return false;
}

bool SequenceTimeGrid::RunOne() {
    return RunAll();
}

void SequenceTimeGrid::Cancel() {
    RecordCancel();
    gate->Signal(condition, [this] {
        canceled = true;
        stopped = true;
    });
    CancelCurrentChild();
}

void SequenceTimeGrid::Reset() {
    SequenceList::Reset();
    if (restartable) {
        gate->Signal(condition, [] {});
    }
}

SequenceTimeGrid::SlotEnd SequenceTimeGrid::WaitForSlot(boost::mutex::scoped_lock& lock,
                                                        const boost::xtime& gridTime) {
    const bool woken = gate->WaitUntil(lock, condition, gridTime, [this] {
        return canceled.load() || CancelRecorded() || ResetRecorded();
    });
    if (!woken) {
        return SlotEnd::Reached;
    }
    return canceled || CancelRecorded() ? SlotEnd::Canceled : SlotEnd::Reset;
}

bool SequenceTimeGrid::RunAll() {
    boost::mutex::scoped_lock lock(mutex);
    const Busy busy(*this);
    TakeRunThread();
    boost::xtime now = Now();
    current = 0;
    if (intervals.empty()) {
        SetCurrentInterval(intervals.end());
        return true;
    }
    SetCurrentInterval(intervals.begin());
    boost::xtime gridTime = GridOrigin(*currentInterval);
    for (;;) {
        if (!BeginOne()) {
            TakeUpRequests();
            if (canceled) {
                RaiseSequenceError("sequence canceled", ".\\SequenceTimeGrid", 184,
                                   ErrorSequence::ERROR_CANCELED);
            }
            return false;
        }
        PrepXTime(gridTime);
        if (!RunPass(lock, gridTime, now)) {
            return false;
        }
        if (canceled) {
            RaiseSequenceError("sequence canceled", ".\\SequenceTimeGrid", 200,
                               ErrorSequence::ERROR_CANCELED);
        }
        if (stopped && restartable) {
            continue;
        }
        SetCurrentInterval(std::next(currentInterval));
        ++current;
        if (currentInterval == intervals.end()) {
            return true;
        }
    }
}

// The step loop of one pass: false when a child's step returned false, true when the pass
// is over (finished, or stopped by a child that came back cancelled). A Reset carried out
// on the way puts the grid back on its first interval: the pass goes on as the first one,
// from the first child, its grid time taken anew from the moment of the Reset.
bool SequenceTimeGrid::RunPass(boost::mutex::scoped_lock& lock, boost::xtime& gridTime,
                               boost::xtime& now) {
    for (;;) {
        if (TakeUpRequests()) {
            SetCurrentInterval(intervals.begin());
        }
        const unsigned interval = *currentInterval;
        if (prepareAgain) {
            now = Now();
            gridTime = GridOrigin(interval);
            PrepXTime(gridTime);
        }
        if (Wait(false)) {
            const boost::xtime slot = ShiftMilliseconds(gridTime, interval);
            if (IsLater(slot, now)) {
                const SlotEnd end = WaitForSlot(lock, slot);
                if (end == SlotEnd::Canceled) {
                    RaiseSequenceError("sequence canceled", ".\\SequenceTimeGrid", 175,
                                       ErrorSequence::ERROR_CANCELED);
                }
                if (end == SlotEnd::Reset) {
                    continue;  // carried out at the top; the slot is taken anew
                }
                elapsedTime += interval;
            }
            gridTime = slot;
            const boost::xtime started = Now();
            startTime = started;
            if (slotObserver) {
                slotObserver(gridTime, started);
            }
        }
        if (canceled) {
            RaiseSequenceError("sequence canceled", ".\\SequenceTimeGrid", 184,
                               ErrorSequence::ERROR_CANCELED);
        }
        if (!RunCurrentChild()) {
            return false;
        }
        const unsigned restarts = RestartCount();
        const bool more = NextOne();
        if (RestartCount() != restarts) {
            SetCurrentInterval(intervals.begin());
        }
        if (!more) {
            return true;
        }
    }
}

unsigned SequenceTimeGrid::PrepXTime(boost::xtime from) {
    prepareAgain = false;
    if (currentChild == children.end() || currentInterval == intervals.end()) {
        return 0;
    }
    const std::int64_t interval = *currentInterval;
    boost::xtime due = from;
    for (Children::iterator child = currentChild; child != children.end(); ++child) {
        due = ShiftMilliseconds(due, interval * (*child)->GetLength());
        if (const unsigned answer = (*child)->Prepare(due)) {
            return answer;
        }
    }
    return 0;
}

unsigned SequenceTimeGrid::GetSpendTime() {
    const std::int64_t published = publishedInterval;
    SequenceBase* child = CurrentChild();
    if (published == noInterval || child == nullptr) {
        return 0;
    }
    const unsigned interval = static_cast<unsigned>(published);
    const unsigned done = child->GetCurrent();
    const unsigned slots = immediateStart ? done : done + 1;
    return child->GetTotalTime() * (done + 1) + interval * slots;
}

unsigned SequenceTimeGrid::GetTotalTime() {
    unsigned sum = 0;
    for (const unsigned interval : intervals) {
        for (const auto& child : children) {
            if (child->Wait(true)) {
                sum += interval * child->GetLength();
            }
        }
    }
    return sum;
}

unsigned SequenceTimeGrid::GetElapsedTime() {
    return elapsedTime;
}

}  // namespace korvane
