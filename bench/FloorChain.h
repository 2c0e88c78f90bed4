// SPDX-License-Identifier: MIT
// The floor of the dispatch figure: the run protocol (Begin, RunOne, Next) walked through
// plain virtual calls, a chain of lists as deep as the library's tree, with no locks, no
// atomics and no state beyond a position and a counter per level. Built in a translation
// unit of its own, compiled without speculative devirtualisation, so that each call stays
// a real virtual call as it is in the library.
//
// Threads: one thread at a time.
#pragma once

#include <memory>
#include <vector>

namespace korvane_bench {

class FloorStep {
public:
    virtual ~FloorStep();
    virtual bool Begin() = 0;
    virtual bool RunOne() = 0;
    virtual bool Next() = 0;
};

/// `depth` nested lists of length 1; the innermost holds `leaves` steps of `length`
/// repetitions each.
std::unique_ptr<FloorStep> BuildFloorChain(unsigned depth, unsigned leaves, unsigned length);

/// Begin, then RunOne and Next until Next returns false, as SequenceList::RunAll does.
/// Returns the number of RunOne calls made on the root.
unsigned RunFloorChain(FloorStep& root);

}  // namespace korvane_bench
