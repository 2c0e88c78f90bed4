// SPDX-License-Identifier: MIT
#include <korvane-seq/SequenceNull.h>

namespace korvane {

SequenceNull::SequenceNull(unsigned length) : SequenceBase(length) {}

// Succeeds at once, leaving the step count and elapsed time untouched.
bool SequenceNull::RunOne() {
    return true;
}

}  // namespace korvane
