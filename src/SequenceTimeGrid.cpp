// SPDX-License-Identifier: MIT
#include <korvane-seq/SequenceTimeGrid.h>

#include <korvane-seq/SequenceException.h>
#include <korvane-seq/XTime.h>

#include <cstdint>
#include <iterator>
#include <utility>

#include "Clock.h"
#include "Pause.h"
#include "WakeGate.h"

namespace korvane {

using detail::ClockOffset;
using detail::SteadyAfterMilliseconds;
using detail::SteadyNow;
using detail::SteadyTime;

// The grid time T of a run is a local of RunAll, a time point of the steady clock: it starts
// at the start time of Begin (one interval earlier with immediateStart) and advances by the
// interval from its previous value for each step that takes grid time, so slot deadlines
// never drift, and a step of the wall clock moves no slot. The UTC values that the host
// sees (startTime, the due times given to Prepare, the slot observer's arguments) are read
// from the wall clock beside the steady one. Everything the run reads (position, start
// time, prepareAgain) belongs to the run thread; a Reset from another thread is carried out
// by the run thread at its next boundary, where Begin takes the moment of the Reset as the
// new start time.
//
// A pause holds the grid without losing its place: while the run thread is held inside the
// grid (in a slot wait, before a child's step, in a child's own wait), the grid hears of
// it as a pause listener. It withdraws the preparations announced for the slots to come
// when the hold begins, and when it ends it shifts every slot not yet reached by the time
// held (counted from the pause's start, but not from before the last slot reached or the
// start time) and announces the preparations again for the shifted due times.
//
// A slot wait cannot miss a Cancel or a Reset: Cancel sets `canceled` under the wake gate
// and notifies afterwards, Reset records itself and then passes the gate before it
// notifies, and the wait tests both under the same gate before it waits and after every
// wake-up. A wake-up with neither waits again.

SequenceTimeGrid::SequenceTimeGrid(unsigned length, bool immediateStart, bool restartable)
    : SequenceList(length, restartable),
      immediateStart(immediateStart),
      prepareAgain(false),
      currentInterval(intervals.end()),
      startTime(),
      wallClockOffset(detail::ClockOffset().Nanoseconds()),
      publishedInterval(noInterval),
      gate(new detail::WakeGate),
      pendingShift(0),
      announced(false) {}

// Hears of the holds of the run thread while the grid's RunAll runs. Run thread.
class SequenceTimeGrid::PauseShift final : public detail::PauseListener {
public:
    explicit PauseShift(SequenceTimeGrid& grid) : grid(grid) {}
    void HoldBegins() override { grid.WithdrawAnnounced(); }
    void HoldEnds(SteadyTime from, SteadyTime to) override { grid.ShiftForHold(from, to); }

private:
    SequenceTimeGrid& grid;
};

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

SteadyTime SequenceTimeGrid::GridOrigin(unsigned interval) {
    return immediateStart
               ? SteadyAfterMilliseconds(startSteady, -static_cast<std::int64_t>(interval))
               : startSteady;
}

// The host's times of a run (due times, grid times) are the steady ones moved by the offset
// of the clocks taken here, so that they stand a whole number of intervals apart exactly;
// the offset is taken again when the wall clock is found stepped (see FollowWallClock).
void SequenceTimeGrid::TakeStartTime(SteadyTime start) {
    const SteadyTime steadyNow = SteadyNow();
    const boost::xtime utcNow = detail::Now();
    const ClockOffset offset(steadyNow, utcNow);
    wallClockOffset = offset.Nanoseconds();
    startSteady = start;
    startTime = start == steadyNow ? utcNow : offset.ToUtc(start);
    // A hold counts from the new start time on; the slots are taken from it anew.
    pauseClip = start;
    pendingShift = 0;
    reachedGridTime = SteadyTime::min();
    announced = false;
}

void SequenceTimeGrid::WithdrawAnnounced() {
    for (Children::iterator child = currentChild; child != children.end(); ++child) {
        (*child)->WithdrawPreparation();
    }
}

void SequenceTimeGrid::ShiftGridsBelow(SequenceBase& step, SteadyTime from, SteadyTime to) {
    SequenceBase* below = detail::PauseAccess::PathChild(step);
    for (unsigned depth = 0; below != nullptr && depth < 4096; ++depth) {
        if (auto* const grid = dynamic_cast<SequenceTimeGrid*>(below)) {
            grid->ShiftForHold(from, to);
        }
        below = detail::PauseAccess::PathChild(*below);
    }
}

void SequenceTimeGrid::ShiftForHold(SteadyTime from, SteadyTime to) {
    const SteadyTime start = from > pauseClip ? from : pauseClip;
    if (to <= start) {
        return;
    }
    const std::int64_t shift = detail::NanosecondsBetween(start, to);
    pauseClip = to;
    pendingShift += shift;
    announceFrom = detail::SteadyAfterNanoseconds(announceFrom, shift);
    AnnounceAgain(shift);
}

// The announcement of the pass, made again from the current child on for the due times
// not yet reached, each moved by `shift`.
void SequenceTimeGrid::AnnounceAgain(std::int64_t shift) {
    if (!announced || currentInterval == intervals.end()) {
        return;
    }
    const std::int64_t interval = *currentInterval;
    const ClockOffset offset = ClockOffset::FromNanoseconds(wallClockOffset);
    SteadyTime due = detail::SteadyAfterNanoseconds(announceFrom, -shift);
    bool fromCurrent = false;
    for (Children::iterator child = announceStart; child != children.end(); ++child) {
        due = SteadyAfterMilliseconds(due, interval * (*child)->GetLength());
        fromCurrent = fromCurrent || child == currentChild;
        if (!fromCurrent || due <= reachedGridTime) {
            continue;
        }
        const SteadyTime shifted = detail::SteadyAfterNanoseconds(due, shift);
        if ((*child)->Prepare(offset.ToUtc(shifted)) != 0) {
            return;
        }
    }
}

void SequenceTimeGrid::ApplyShift(SteadyTime& gridTime) {
    if (pendingShift != 0) {
        gridTime = detail::SteadyAfterNanoseconds(gridTime, pendingShift);
        pendingShift = 0;
    }
}

void SequenceTimeGrid::FollowWallClock(const ClockOffset& now) {
    // More than a millisecond away: the wall clock was stepped (or slewed that far) since;
    // the times handed on from here follow it, and the waits do not move.
    if (now.DiffersFrom(ClockOffset::FromNanoseconds(wallClockOffset), 1000000)) {
        wallClockOffset = now.Nanoseconds();
    }
}

bool SequenceTimeGrid::Begin() {
    SteadyTime resetTime{};
    TakeStartTime(RestartingAt(resetTime) ? resetTime : SteadyNow());
    current = 0;
    prepareAgain = true;
    return SequenceList::Begin();
}

bool SequenceTimeGrid::Next() {
    const Busy busy(*this);
    EndRunDrivenByHand(busy);
    return false;
}

bool SequenceTimeGrid::RunOne() {
    const Busy busy(*this);
    return RunAllForRunOne();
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

void SequenceTimeGrid::WakeForPause() {
    gate->Signal(condition, [] {});
}

// Waits for the slot at `gridTime` plus `interval`; a pause on the grid's path suspends the
// wait, and the slot (with the grid time) moves by the time held.
SequenceTimeGrid::SlotEnd SequenceTimeGrid::WaitForSlot(boost::mutex::scoped_lock& lock,
                                                        SteadyTime& gridTime,
                                                        std::int64_t interval) {
    const auto requested = [this] {
        return canceled.load() || CancelRecorded() || ResetRecorded();
    };
    for (;;) {
        ApplyShift(gridTime);
        const SteadyTime slot = SteadyAfterMilliseconds(gridTime, interval);
        bool paused = false;
        const bool woken = gate->WaitUntil(lock, condition, slot, [&] {
            paused = !requested() && detail::AnyPause() && detail::PausedUpTo(*this);
            return paused || requested();
        });
        if (!woken) {
            return SlotEnd::Reached;
        }
        if (!paused) {
            return canceled || CancelRecorded() ? SlotEnd::Canceled : SlotEnd::Reset;
        }
        SteadyTime since;
        detail::PausedUpTo(*this, since);
        detail::ReportHoldBegins();
        gate->WaitUntil(lock, condition, detail::SteadyNever(),
                        [&] { return requested() || !detail::PausedUpTo(*this); });
        const SteadyTime held = SteadyNow();
        detail::ReportHoldEnds(since, held);
        ShiftGridsBelow(*this, since, held);
    }
}

bool SequenceTimeGrid::RunAll() {
    RunScope run(*this);
    boost::mutex::scoped_lock lock(mutex);
    const Busy busy(*this);
    PauseShift shift(*this);
    const detail::PauseListenerScope listening(shift);
    SteadyTime now = SteadyNow();
    current = 0;
    if (intervals.empty()) {
        SetCurrentInterval(intervals.end());
        return true;
    }
    SetCurrentInterval(intervals.begin());
    SteadyTime gridTime = GridOrigin(*currentInterval);
    for (;;) {
        if (!BeginOne()) {
            TakeUpRequests();
            if (canceled) {
                RaiseCanceledBeforeStep();
            }
            return false;
        }
        ApplyShift(gridTime);
        PrepareFrom(gridTime);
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

void SequenceTimeGrid::RaiseCanceledBeforeStep() {
    RaiseSequenceError("sequence canceled", ".\\SequenceTimeGrid", 184,
                       ErrorSequence::ERROR_CANCELED);
}

// The step loop of one pass: false when a child's step returned false, true when the pass
// is over (finished, or stopped by a child that came back cancelled). A Reset carried out
// on the way puts the grid back on its first interval: the pass goes on as the first one,
// from the first child, its grid time taken anew from the moment of the Reset.
bool SequenceTimeGrid::RunPass(boost::mutex::scoped_lock& lock, SteadyTime& gridTime,
                               SteadyTime& now) {
    for (;;) {
        if (TakeUpRequests()) {
            SetCurrentInterval(intervals.begin());
        }
        const unsigned interval = *currentInterval;
        if (prepareAgain) {
            now = SteadyNow();
            gridTime = GridOrigin(interval);
            PrepareFrom(gridTime);
        }
        if (Wait(false)) {
            ApplyShift(gridTime);
            SteadyTime slot = SteadyAfterMilliseconds(gridTime, interval);
            if (slot > now) {
                const SlotEnd end = WaitForSlot(lock, gridTime, interval);
                slot = SteadyAfterMilliseconds(gridTime, interval);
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
            reachedGridTime = slot;
            startSteady = SteadyNow();
            pauseClip = startSteady;
            startTime = detail::Now();
            const ClockOffset offset(startSteady, startTime);
            FollowWallClock(offset);
            if (slotObserver) {
                slotObserver(ClockOffset::FromNanoseconds(wallClockOffset).ToUtc(gridTime),
                             startTime);
            }
        }
        if (canceled) {
            RaiseCanceledBeforeStep();
        }
        if (!RunCurrentChild()) {
            return false;
        }
        // The grid checks its own cancel before each step and after each pass, so its own
        // stop flag does not end the pass here: after a child that ignored the Cancel the
        // pass meets the check before its next step.
        const bool canceledDuringStep = canceled || CancelRecorded();
        const unsigned restarts = RestartCount();
        TakeUpRequests();
        const bool more = MoveOn();
        if (RestartCount() != restarts) {
            SetCurrentInterval(intervals.begin());
        }
        if (!more) {
            return true;
        }
        if (canceledDuringStep && canceled) {
            RaiseCanceledBeforeStep();
        }
    }
}

unsigned SequenceTimeGrid::PrepXTime(boost::xtime from) {
    return PrepareFrom(ClockOffset::FromNanoseconds(wallClockOffset).ToSteady(from));
}

unsigned SequenceTimeGrid::PrepareFrom(SteadyTime from) {
    prepareAgain = false;
    if (currentChild == children.end() || currentInterval == intervals.end()) {
        return 0;
    }
    const std::int64_t interval = *currentInterval;
    FollowWallClock(ClockOffset());
    const ClockOffset offset = ClockOffset::FromNanoseconds(wallClockOffset);
    announced = true;
    announceFrom = from;
    announceStart = currentChild;
    SteadyTime due = from;
    for (Children::iterator child = currentChild; child != children.end(); ++child) {
        due = SteadyAfterMilliseconds(due, interval * (*child)->GetLength());
        if (const unsigned answer = (*child)->Prepare(offset.ToUtc(due))) {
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
