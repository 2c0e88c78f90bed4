// Replaces the global operator new of the test program that includes it (include it from
// one source file only) and counts the heap allocations of the thread that has
// `countAllocations` switched on, to show that a warm run allocates nothing. Everything
// else goes to malloc and free unchanged. Kept out of line, so that the compiler does not
// pair an inlined free with a new expression.
#pragma once

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
thread_local bool countAllocations = false;
std::atomic<long> allocations(0);
}  // namespace

__attribute__((noinline)) void* operator new(std::size_t size) {
    if (countAllocations) {
        ++allocations;
    }
    void* memory = std::malloc(size == 0 ? 1 : size);
    if (memory == nullptr) {
        throw std::bad_alloc();
    }
    return memory;
}
__attribute__((noinline)) void operator delete(void* memory) noexcept {
    std::free(memory);
}
__attribute__((noinline)) void operator delete(void* memory, std::size_t) noexcept {
    std::free(memory);
}
