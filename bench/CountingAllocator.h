// SPDX-License-Identifier: MIT
// A count of the heap allocations made through operator new (every form) while counting
// is on, leaving out those made inside a host callback. The harness replaces the global
// operator new and delete with counting ones; programs that do not link
// CountingAllocator.cpp count nothing.
//
// Threads: counting is switched on and off by one thread; allocations are counted on every
// thread; a CallbackScope marks its own thread only.
#pragma once

#include <cstdint>

namespace korvane_bench {

/// Starts counting from 0.
void StartCountingAllocations();
/// Stops counting and returns the allocations counted since the start.
std::uint64_t StopCountingAllocations();

/// While it lives, allocations of this thread are not counted: the scope of a host
/// callback, whose allocations are the host's.
class CallbackScope {
public:
    CallbackScope();
    ~CallbackScope();
    CallbackScope(const CallbackScope&) = delete;
    CallbackScope& operator=(const CallbackScope&) = delete;
};

}  // namespace korvane_bench
