// SPDX-License-Identifier: MIT
#include <korvane-seq/SequenceXRay.h>

#include <utility>

#include <korvane-seq/XTime.h>

#include "Clock.h"

namespace korvane {

SequenceXRay::SequenceXRay(unsigned length, unsigned width, unsigned height,
                           AcquireFunction acquire, boost::function<void()> prepare,
                           unsigned prepareDelay)
    : SequenceImage(length, width, height),
      acquire(std::move(acquire)),
      prepareDelay(prepareDelay),
      hasObserver(false),
      handedDeadline(detail::Now()) {
    timeStep = 1000;
    // An empty preparation function goes to the worker as it is, so that the worker ends
    // silently at its first deadline. The call reaches into this step (its observer); the
    // destructor ends the worker whoever else holds `waitingThread` (a derived step may
    // copy it), so the step's lifetime bounds the worker's and no call outlives the step.
    boost::function<void()> function;
    if (prepare) {
        function = [this, prepare = std::move(prepare)] {
            if (hasObserver.load(std::memory_order_acquire)) {
                ObservePreparation();
            }
            prepare();
        };
    }
    waitingThread.reset(new WaitingThread(function, false));
}

SequenceXRay::~SequenceXRay() {
    // Joined here, not by the last holder's release: a preparation owed now runs while
    // every member it reads still exists. Neither call throws: a failed lock or join ends
    // the process inside CloseAndJoin, since the worker would outlive the step.
    if (waitingThread) {
        waitingThread->CloseAndJoin();
    }
    waitingThread.reset();
}

bool SequenceXRay::RunOne() {
    AcquireFrame(acquire, "error x-ray image acquisition in calibration", ".\\SequenceXRay", 68,
                 ErrorSequence::ERROR_XRAY_ACQUISITION);
    return true;
}

unsigned SequenceXRay::Prepare(boost::xtime at) {
    if (prepareDelay == 0) {
        return 0;
    }
    const boost::xtime deadline = SubtractMilliseconds(at, static_cast<int>(prepareDelay));
    {
        std::lock_guard<std::mutex> lock(deadlineMutex);
        handedDeadline = deadline;
    }
    waitingThread->Waiting(deadline);
    return prepareDelay;
}

void SequenceXRay::WithdrawPreparation() {
    if (prepareDelay != 0) {
        waitingThread->CancelWait();
    }
}

void SequenceXRay::SetPreparationObserver(PreparationObserver function) {
    std::lock_guard<std::mutex> lock(observerMutex);
    observer = std::move(function);
    hasObserver.store(static_cast<bool>(observer), std::memory_order_release);
}

void SequenceXRay::ObservePreparation() {
    boost::xtime deadline{};
    {
        std::lock_guard<std::mutex> lock(deadlineMutex);
        deadline = handedDeadline;
    }
    boost::xtime called = detail::Now();
    std::lock_guard<std::mutex> lock(observerMutex);
    if (observer) {
        observer(deadline, called);
    }
}

}  // namespace korvane
