// SPDX-License-Identifier: MIT
// The simplest concrete step: each repetition does nothing and succeeds. It counts no
// step and no time. Useful as a placeholder and in tests of the composites.
//
// Threads: as SequenceBase.
#pragma once

#include <korvane-seq/SequenceBase.h>

namespace korvane {

class KORVANE_SEQ_API SequenceNull : public SequenceBase {
public:
    explicit SequenceNull(unsigned length);

    /// Does nothing and returns true. Run thread.
    bool RunOne() override;
};

}  // namespace korvane

#ifndef KORVANE_SEQ_NO_GLOBAL_NAMES
using korvane::SequenceNull;
#endif
