// SPDX-License-Identifier: MIT
#include <korvane-seq/SequenceOffset.h>

#include <utility>

namespace korvane {

SequenceOffset::SequenceOffset(unsigned length, unsigned width, unsigned height,
                               AcquireFunction acquire)
    : SequenceImage(length, width, height), acquire(std::move(acquire)) {
    // A base class member, so the initializer list cannot set it.
    timeStep = 1000;
}

SequenceOffset::~SequenceOffset() = default;

bool SequenceOffset::RunOne() {
    // Any value AcquireFrame returns is dropped, so only an exception leaving it keeps this step
    // from reporting success.
    AcquireFrame(acquire, "error offset image acquisition in calibration", ".\\SequenceOffset", 60,
                 ErrorSequence::ERROR_OFFSET_ACQUISITION);
    return true;
}

}  // namespace korvane
