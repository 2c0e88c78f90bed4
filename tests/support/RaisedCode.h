// The code of the SequenceException that a call raises, for tests that only care how a
// run ended.
#pragma once

#include <korvane-seq/SequenceException.h>

/// Runs `call`; the code of the SequenceException it raised, or -1 when it raised none.
template <class Call>
int CodeOf(Call call) {
    try {
        call();
    } catch (const SequenceException& error) {
        return error.GetError();
    }
    return -1;
}
