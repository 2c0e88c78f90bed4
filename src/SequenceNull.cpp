// SPDX-License-Identifier: MIT
#include <korvane-seq/SequenceNull.h>

SequenceNull::SequenceNull(unsigned length) : SequenceBase(length) {}

bool SequenceNull::RunOne() {
    return true;
}
