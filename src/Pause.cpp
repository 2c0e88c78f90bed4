// SPDX-License-Identifier: MIT
#include "Pause.h"

#include <boost/thread/condition.hpp>
#include <boost/thread/mutex.hpp>

#include <korvane-seq/SequenceList.h>

#include "WakeGate.h"

namespace korvane::detail {

// Lets a run thread find out whether a step on its path is paused, wait until that is over, and
// tell the grids running on it about the hold. The run root and the listener chain are
// thread_local, so walking and reporting take no lock. The hold gate is shared by the process, so
// one signal serves the held threads of every run, and each tests its own condition again.
std::atomic<unsigned> pausesInForce(0);

namespace {

// The run executed on this thread, and the listeners of its running grids.
thread_local SequenceList* runOnThread = nullptr;
thread_local PauseListener* innermostListener = nullptr;

// The hold gate: run threads held at a boundary wait here, one at a time holding the
// mutex outside the wait.
struct HoldGate {
    WakeGate gate;
    boost::condition condition;
    boost::mutex mutex;
};

HoldGate& TheHoldGate() {
    static HoldGate hold;
    return hold;
}

}  // namespace

bool PauseAccess::IsPaused(SequenceBase& step) {
    return step.paused.load();
}

std::int64_t PauseAccess::PausedSince(SequenceBase& step) {
    return step.pausedSince.load();
}

SequenceBase* PauseAccess::PathChild(SequenceBase& step) {
    return step.PausePathChild();
}

void PauseAccess::WakeForPause(SequenceBase& step) {
    step.WakeForPause();
}

SequenceList* RunOnThread() {
    return runOnThread;
}

// The caller keeps the returned root and passes it back here when it leaves the run.
SequenceList* EnterRunOnThread(SequenceList* root) {
    SequenceList* const before = runOnThread;
    runOnThread = root;
    return before;
}

bool PausedUpTo(SequenceBase& step, SteadyTime& since) {
    bool found = false;
    std::int64_t earliest = 0;
    const auto look = [&](SequenceBase& candidate) {
        if (PauseAccess::IsPaused(candidate)) {
            const std::int64_t start = PauseAccess::PausedSince(candidate);
            // The earliest start wins: pauses begun at 500 and 300 give 300, so overlapping pauses
            // count as one hold.
            if (!found || start < earliest) {
                earliest = start;
            }
            found = true;
        }
    };
    bool reached = false;
    SequenceBase* candidate = runOnThread;
    // A path is a few levels deep; the bound only guards against a tree being rebuilt.
    for (unsigned depth = 0; candidate != nullptr && depth < 4096; ++depth) {
        look(*candidate);
        if (candidate == &step) {
            reached = true;
            break;
        }
        candidate = PauseAccess::PathChild(*candidate);
    }
    if (!reached) {
        // Flags seen on the walk belong to another branch, so they are dropped. Clearing `found`
        // also makes look() overwrite the old `earliest`.
        found = false;
        look(step);
    }
    // Without a pause, `since` keeps the caller's value.
    if (found) {
        since = SteadyFromNanoseconds(earliest);
    }
    return found;
}

bool PausedUpTo(SequenceBase& step) {
    SteadyTime since;
    return PausedUpTo(step, since);
}

void SignalHold() {
    HoldGate& hold = TheHoldGate();
    // The change is empty because callers alter the tested state before they signal.
    hold.gate.Signal(hold.condition, [] {});
}

void HoldWhile(const std::function<bool()>& held) {
    HoldGate& hold = TheHoldGate();
    boost::mutex::scoped_lock lock(hold.mutex);
    hold.gate.WaitUntil(lock, hold.condition, SteadyNever(), [&] { return !held(); });
}

// Scopes on one thread must end in reverse order, since the destructor puts back the listener that
// was innermost before.
PauseListenerScope::PauseListenerScope(PauseListener& listener) : listener(listener) {
    listener.outer = innermostListener;
    innermostListener = &listener;
}

PauseListenerScope::~PauseListenerScope() {
    innermostListener = listener.outer;
}

void ReportHoldBegins() {
    for (PauseListener* listener = innermostListener; listener != nullptr;
         listener = listener->outer) {
        listener->HoldBegins();
    }
}

void ReportHoldEnds(SteadyTime from, SteadyTime to) {
    for (PauseListener* listener = innermostListener; listener != nullptr;
         listener = listener->outer) {
        listener->HoldEnds(from, to);
    }
}

}  // namespace korvane::detail
