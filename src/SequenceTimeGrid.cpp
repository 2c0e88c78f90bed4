// SPDX-License-Identifier: MIT
#include <korvane-seq/SequenceTimeGrid.h>

#include <korvane-seq/SequenceException.h>
#include <korvane-seq/XTime.h>

#include <iterator>

#include "Clock.h"
#include "WakeGate.h"

using korvane_detail::Now;

// The grid time T of a run is a local of RunAll: it starts at the start time of Begin (one
// interval earlier with immediateStart) and advances by the interval from its previous
// value for each step that takes grid time, so slot deadlines never drift. startTime and
// prepareAgain are shared with a Reset on a control thread, which calls Begin there; both
// are read and written under positionMutex, together with the position of the children.
//
// A slot wait cannot miss a Cancel: Cancel sets `canceled` under the wake gate and
// notifies afterwards, and the wait tests `canceled` under the same gate before it waits
// and after every wake-up. A Cancel before the wait is seen by that test; a later one finds
// the waiter registered with the condition. A wake-up without `canceled` set waits again.

SequenceTimeGrid::SequenceTimeGrid(unsigned length, bool immediateStart, bool restartable)
    : SequenceList(length, restartable),
      immediateStart(immediateStart),
      prepareAgain(false),
      currentInterval(intervals.end()),
      startTime(),
      publishedInterval(noInterval),
      gate(new korvane_detail::WakeGate) {}

SequenceTimeGrid::~SequenceTimeGrid() = default;

void SequenceTimeGrid::AddTimeGrid(unsigned interval) {
    PositionLock lock(positionMutex);
    intervals.push_back(interval);
    length = static_cast<unsigned>(intervals.size());
}

void SequenceTimeGrid::SetSlotObserver(SlotObserver observer) {
    slotObserver = observer;
}

void SequenceTimeGrid::SetCurrentInterval(std::list<unsigned>::iterator position) {
    currentInterval = position;
    publishedInterval = position == intervals.end() ? noInterval : *position;
}

boost::xtime SequenceTimeGrid::GridOrigin(unsigned interval) {
    return immediateStart ? SubtractMilliseconds(startTime, static_cast<int>(interval)) : startTime;
}

bool SequenceTimeGrid::Begin() {
    PositionLock lock(positionMutex);
    startTime = Now();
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
    if (SequenceBase* child = CurrentChild()) {
        child->Cancel();
    }
    gate->Signal(condition, [this] {
        canceled = true;
        stopped = true;
    });
}

bool SequenceTimeGrid::RunAll() {
    boost::mutex::scoped_lock lock(mutex);
    boost::xtime now = Now();
    current = 0;
    boost::xtime gridTime;
    unsigned interval;
    {
        PositionLock position(positionMutex);
        if (intervals.empty()) {
            SetCurrentInterval(intervals.end());
            return true;
        }
        SetCurrentInterval(intervals.begin());
        interval = *currentInterval;
        gridTime = GridOrigin(interval);
    }
    for (;;) {
        if (!BeginOne()) {
            return false;
        }
        PrepXTime(gridTime);
        do {
            {
                // Begin ran again (a Reset): take the grid time anew from its start time.
                PositionLock position(positionMutex);
                if (prepareAgain) {
                    now = Now();
                    gridTime = GridOrigin(interval);
                    PrepXTime(gridTime);
                }
            }
            if (Wait(false)) {
                gridTime = AddMilliseconds(gridTime, static_cast<int>(interval));
                if (IsLater(gridTime, now)) {
                    if (gate->WaitUntil(lock, condition, gridTime,
                                        [this] { return canceled.load(); })) {
                        RaiseSequenceError("sequence canceled", ".\\SequenceTimeGrid", 175,
                                           ErrorSequence::ERROR_CANCELED);
                    }
                    elapsedTime += interval;
                }
                const boost::xtime started = Now();
                {
                    PositionLock position(positionMutex);
                    startTime = started;
                }
                if (slotObserver) {
                    slotObserver(gridTime, started);
                }
            }
            if (canceled) {
                RaiseSequenceError("sequence canceled", ".\\SequenceTimeGrid", 184,
                                   ErrorSequence::ERROR_CANCELED);
            }
            // The list's own RunOne, which also takes up a Reset that moved the position
            // back: the step it runs is the first of the restarted pass, so the NextOne
            // after it moves on instead of running that step twice.
            if (!SequenceList::RunOne()) {
                return false;
            }
        } while (NextOne());
        if (canceled) {
            RaiseSequenceError("sequence canceled", ".\\SequenceTimeGrid", 200,
                               ErrorSequence::ERROR_CANCELED);
        }
        if (stopped && restartable) {
            continue;
        }
        PositionLock position(positionMutex);
        if (restartPending) {
            SetCurrentInterval(intervals.begin());
        } else {
            SetCurrentInterval(std::next(currentInterval));
            ++current;
        }
        if (currentInterval == intervals.end()) {
            return true;
        }
        interval = *currentInterval;
    }
}

unsigned SequenceTimeGrid::PrepXTime(boost::xtime from) {
    PositionLock lock(positionMutex);
    prepareAgain = false;
    if (currentChild == children.end() || currentInterval == intervals.end()) {
        return 0;
    }
    const unsigned interval = *currentInterval;
    boost::xtime due = from;
    for (Children::iterator child = currentChild; child != children.end(); ++child) {
        due = AddMilliseconds(due, static_cast<int>(interval * (*child)->GetLength()));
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
