// SPDX-License-Identifier: MIT
#include <korvane-seq/SequenceDose.h>

#include <algorithm>
#include <ostream>
#include <utility>

#include <korvane-seq/SequenceException.h>

#include "Clock.h"
#include "Pause.h"
#include "WakeGate.h"

namespace korvane {

// The wait for Resume: announcing a dose clears `resumed` under the gate, so only a Resume
// from then on (the callback's own included) ends that dose's wait. Resume and Cancel set
// their flag under the gate and notify without touching the step mutex, and pass the call
// to the current child only after they have left the gate; Reset records itself before it
// passes the gate. The wait tests the flags under the gate before and after each wake-up,
// so none is lost and a spurious wake-up only waits again. A pause on the list's path
// (Pause wakes the wait the same way) suspends the wait: a Resume that comes meanwhile is
// kept, and the time-out moves by the time held, so paused time never counts toward it.
// The run thread also holds before a dose is announced while the list is paused.

namespace {

const int doseTimeoutSeconds = 120;

}  // namespace

SequenceDose::SequenceDose(boost::function<void(float)> doseCallback, bool restartable)
    : SequenceList(0, restartable),
      currentDose(0.0f),
      doseCallback(std::move(doseCallback)),
      gate(new detail::WakeGate),
      resumed(false),
      timeoutDeadline(0),
      timeoutLeftHeld(noTimeoutLeft) {}

SequenceDose::~SequenceDose() = default;

void SequenceDose::AddDose(float dose) {
    doses.push_back(dose);
    length = static_cast<unsigned>(doses.size());
}

float SequenceDose::GetCurrentDose() {
    return currentDose;
}

void SequenceDose::Announce() {
    gate->Read([this] { resumed = false; });
    LogLine logLine;
    if (!logger::manager().has_sink()) {
        // The unit is Latin-1: the micro sign is the one byte 0xB5.
        *logLine.stream << loglevel_info() << "Next dose : " << currentDose.load()
                        << " \xB5"
                           "Gy"
                        << std::endl;
    }
}

bool SequenceDose::IsPausedHere() {
    return detail::AnyPause() && detail::PausedUpTo(*this);
}

bool SequenceDose::RequestedHere() {
    return stopped || CancelRecorded() || ResetRecorded();
}

// Holds while the list's path is paused, until Continue or a Cancel or Reset; the moment
// the hold ended. Run thread, with the step's mutex held in `lock`.
detail::SteadyTime SequenceDose::HoldHere(boost::mutex::scoped_lock& lock) {
    detail::SteadyTime since;
    detail::PausedUpTo(*this, since);
    detail::ReportHoldBegins();
    gate->WaitUntil(lock, condition, detail::SteadyNever(),
                    [this] { return RequestedHere() || !IsPausedHere() || EndingCancelAbove(); });
    const detail::SteadyTime now = detail::SteadyNow();
    detail::ReportHoldEnds(since, now);
    return now;
}

unsigned SequenceDose::GetTimeoutLeft() {
    const std::int64_t held = timeoutLeftHeld.load();
    std::int64_t left = held;
    if (held == noTimeoutLeft) {
        const std::int64_t deadline = timeoutDeadline.load();
        if (deadline == 0) {
            return doseTimeoutSeconds * 1000;
        }
        left = deadline - detail::SteadyNanoseconds(detail::SteadyNow());
    }
    return left > 0 ? static_cast<unsigned>(left / 1000000) : 0;
}

SequenceDose::WaitEnd SequenceDose::WaitForResume(boost::mutex::scoped_lock& lock) {
    // On the steady clock: a step of the wall clock does not move the time-out.
    detail::SteadyTime deadline =
        detail::SteadyAfterSeconds(detail::SteadyNow(), doseTimeoutSeconds);
    timeoutDeadline = detail::SteadyNanoseconds(deadline);
    struct Clear {
        SequenceDose& dose;
        ~Clear() {
            dose.timeoutLeftHeld = noTimeoutLeft;
            dose.timeoutDeadline = 0;
        }
    } clear{*this};
    // The reason is read in the predicate, which runs under the gate that guards `resumed`.
    WaitEnd end = WaitEnd::TimedOut;
    const auto ended = [this, &end] {
        if (stopped || CancelRecorded()) {
            end = WaitEnd::Canceled;
        } else if (ResetRecorded()) {
            end = WaitEnd::Reset;
        } else if (resumed) {
            end = WaitEnd::Resumed;
        } else {
            return false;
        }
        return true;
    };
    for (;;) {
        bool paused = false;
        const bool woken = gate->WaitUntil(lock, condition, deadline, [&] {
            paused = !RequestedHere() && IsPausedHere();
            return paused || ended();
        });
        if (!woken) {
            // A call that landed with the time-out still counts.
            gate->Read(ended);
            return end;
        }
        if (!paused) {
            return end;
        }
        // Suspended: the time left stays as it is until the hold ends.
        const detail::SteadyTime heldFrom = detail::SteadyNow();
        timeoutLeftHeld = std::max<std::int64_t>(detail::NanosecondsBetween(heldFrom, deadline), 0);
        const detail::SteadyTime heldTo = HoldHere(lock);
        deadline =
            detail::SteadyAfterNanoseconds(deadline, detail::NanosecondsBetween(heldFrom, heldTo));
        timeoutDeadline = detail::SteadyNanoseconds(deadline);
        timeoutLeftHeld = noTimeoutLeft;
    }
}

void SequenceDose::RaiseCanceled() {
    RaiseSequenceError("sequence canceled", ".\\SequenceDose", 106, ErrorSequence::ERROR_CANCELED);
}

bool SequenceDose::RunAll() {
    // Run by the host, the run starts here, without a Begin: what came before is cleared.
    RunScope run(*this);
    boost::mutex::scoped_lock lock(mutex);
    const Busy busy(*this);
    current = 0;
    std::list<float>::const_iterator dose = doses.begin();
    while (dose != doses.end()) {
        currentDose = *dose;
        switch (RunPass(lock)) {
            case PassEnd::Refused:
                return false;
            case PassEnd::Repeat:
                continue;
            case PassEnd::Restarted:
                // A Reset: back to the first dose (Begin has set current to 0).
                dose = doses.begin();
                continue;
            case PassEnd::Done:
                break;
        }
        ++current;
        ++dose;
    }
    return true;
}

// One dose's pass: announce it, hand it to the host, wait for Resume, run the children.
SequenceDose::PassEnd SequenceDose::RunPass(boost::mutex::scoped_lock& lock) {
    const unsigned restarts = RestartCount();
    if (!BeginOne()) {
        if (TookUpOwnCancel()) {
            RaiseCanceled();
        }
        return PassEnd::Refused;
    }
    // Paused: no dose is announced until Continue (or a Cancel or Reset, taken up below).
    if (IsPausedHere()) {
        HoldHere(lock);
        if (!RequestedHere() && IsPausedHere() && EndingCancelAbove()) {
            // No dose: the false travels up to the cancelled list, which reports its
            // cancel (a restartable dose list answered the Cancel passed down to it by
            // starting again, and now holds the run).
            return PassEnd::Refused;
        }
    }
    // A Cancel or Reset recorded before the announcement: no dose is handed to the host.
    if (TakeUpRequests()) {
        return PassEnd::Restarted;
    }
    if (stopped || CanceledItself()) {
        RaiseCanceled();
    }
    Announce();
    // Once more right before the host gets the dose: a Cancel that returned while the dose
    // was announced (the text formatted, the logger's output) hands it no dose. What is
    // left is the moment between this test and the call.
    if (TakeUpRequests()) {
        return PassEnd::Restarted;
    }
    if (stopped || CanceledItself()) {
        RaiseCanceled();
    }
    doseCallback(currentDose);
    switch (WaitForResume(lock)) {
        case WaitEnd::TimedOut:
            RaiseSequenceError("sequence dose time out", ".\\SequenceDose", 99,
                               ErrorSequence::ERROR_DOSE_TIMEOUT);
        case WaitEnd::Canceled:
            RaiseCanceled();
        case WaitEnd::Reset:
            TakeUpRequests();
            return PassEnd::Restarted;
        case WaitEnd::Resumed:
            break;
    }
    if (TakeUpRequests()) {
        return PassEnd::Restarted;
    }
    if (stopped || CanceledItself()) {
        RaiseCanceled();
    }
    for (;;) {
        if (!RunCurrentChild()) {
            return PassEnd::Refused;
        }
        const bool more = NextOne();
        if (RestartCount() != restarts) {
            return PassEnd::Restarted;
        }
        if (!more) {
            break;
        }
    }
    if (stopped) {
        if (TookUpOwnCancel()) {
            // The list itself was cancelled: it does not go on with the next dose.
            if (!restartable) {
                RaiseCanceled();
            }
            ForgetOwnCancel();
            return PassEnd::Repeat;
        }
        if (restartable) {
            return PassEnd::Repeat;  // a child came back cancelled: the same dose again
        }
    }
    return PassEnd::Done;
}

bool SequenceDose::RunOne() {
    const Busy busy(*this);
    return RunAllForRunOne();
}

void SequenceDose::Cancel() {
    RecordCancel();
    gate->Signal(condition, [this] { stopped = true; });
    CancelCurrentChild();
}

void SequenceDose::Resume() {
    SequenceList::Resume();
    gate->Signal(condition, [this] { resumed = true; });
}

void SequenceDose::WakeForPause() {
    gate->Signal(condition, [] {});
}

void SequenceDose::Reset() {
    SequenceList::Reset();
    if (restartable) {
        gate->Signal(condition, [] {});
    }
}

unsigned SequenceDose::GetTotalTime() {
    return SequenceList::GetTotalTime();
}

}  // namespace korvane
