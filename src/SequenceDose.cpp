// SPDX-License-Identifier: MIT
#include <korvane-seq/SequenceDose.h>

#include <ostream>

#include <korvane-seq/SequenceException.h>

#include "Clock.h"
#include "WakeGate.h"

// The wait for Resume: announcing a dose clears `resumed` under the gate, so only a Resume
// from then on (the callback's own included) ends that dose's wait. Resume and Cancel set
// their flag under the gate and notify without touching the step mutex; the wait tests the
// flags under the gate before and after each wake-up, so none is lost and a spurious
// wake-up only waits again.

namespace {

const int doseTimeoutSeconds = 120;

}  // namespace

SequenceDose::SequenceDose(boost::function<void(float)> doseCallback, bool restartable)
    : SequenceList(0, restartable),
      currentDose(0.0f),
      doseCallback(doseCallback),
      gate(new korvane_detail::WakeGate),
      resumed(false) {}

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

bool SequenceDose::WaitForResume(boost::mutex::scoped_lock& lock) {
    boost::xtime deadline = korvane_detail::Now();
    deadline.sec += doseTimeoutSeconds;
    return gate->WaitUntil(lock, condition, deadline, [this] { return resumed || stopped; });
}

bool SequenceDose::RunAll() {
    boost::mutex::scoped_lock lock(mutex);
    current = 0;
    for (const float dose : doses) {
        currentDose = dose;
        for (;;) {
            if (!BeginOne()) {
                return false;
            }
            Announce();
            doseCallback(currentDose);
            if (!WaitForResume(lock)) {
                RaiseSequenceError("sequence dose time out", ".\\SequenceDose", 99,
                                   ErrorSequence::ERROR_DOSE_TIMEOUT);
            }
            if (stopped) {
                RaiseSequenceError("sequence canceled", ".\\SequenceDose", 106,
                                   ErrorSequence::ERROR_CANCELED);
            }
            do {
                if (!SequenceList::RunOne()) {
                    return false;
                }
            } while (NextOne());
            if (!(stopped && restartable)) {
                break;
            }
        }
        ++current;
    }
    return true;
}

bool SequenceDose::RunOne() {
    return RunAll();
}

void SequenceDose::Cancel() {
    gate->Signal(condition, [this] {
        stopped = true;
        SequenceList::Cancel();
    });
}

void SequenceDose::Resume() {
    SequenceList::Resume();
    gate->Signal(condition, [this] { resumed = true; });
}

unsigned SequenceDose::GetTotalTime() {
    return SequenceList::GetTotalTime();
}
