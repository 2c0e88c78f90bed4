// SPDX-License-Identifier: MIT
#include "CountingAllocator.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace korvane_bench {

namespace {

std::atomic<bool> counting(false);
std::atomic<std::uint64_t> allocations(0);
// A depth instead of a flag, so that leaving an inner CallbackScope does not resume counting while
// an outer one lives.
thread_local unsigned callbackDepth = 0;

// Runs inside operator new, so it must not allocate, or it would call itself. Relaxed order is
// enough because the counter publishes no other data.
void Count() {
    if (counting.load(std::memory_order_relaxed) && callbackDepth == 0) {
        allocations.fetch_add(1, std::memory_order_relaxed);
    }
}

// Counts a request once, however many retries it takes and even if it fails.
void* Allocate(std::size_t size) {
    Count();
    for (;;) {
        // malloc(0) may return null, but operator new must return a real pointer, so 0 becomes 1.
        if (void* memory = std::malloc(size ? size : 1)) {
            return memory;
        }
        std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) {
            throw std::bad_alloc();
        }
        // The handler may free memory, throw or install another handler, so the loop tries again
        // and fetches the handler anew.
        handler();
    }
}

void* AllocateAligned(std::size_t size, std::align_val_t alignment) {
    Count();
    const std::size_t align = static_cast<std::size_t>(alignment);
    // Rounds up to a multiple of the alignment, as aligned_alloc requires: 100 bytes at 64 become
    // 128. Size 0 takes one full alignment unit.
    const std::size_t rounded = (size + align - 1) / align * align;
    if (void* memory = std::aligned_alloc(align, rounded ? rounded : align)) {
        return memory;
    }
    throw std::bad_alloc();
}

}  // namespace

void StartCountingAllocations() {
    // Reset before counting is switched on, so no new allocation is wiped.
    allocations = 0;
    counting = true;
}

std::uint64_t StopCountingAllocations() {
    counting = false;
    return allocations.load();
}

CallbackScope::CallbackScope() {
    ++callbackDepth;
}

CallbackScope::~CallbackScope() {
    --callbackDepth;
}

}  // namespace korvane_bench

// Replaces the global operator for the whole program.
void* operator new(std::size_t size) {
    return korvane_bench::Allocate(size);
}
void* operator new[](std::size_t size) {
    return korvane_bench::Allocate(size);
}
// Catches everything, since an exception leaving a noexcept function would terminate the program.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return korvane_bench::Allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return korvane_bench::Allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new(std::size_t size, std::align_val_t alignment) {
    return korvane_bench::AllocateAligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return korvane_bench::AllocateAligned(size, alignment);
}
// std::free suits memory from both malloc and aligned_alloc, so every delete form ends in it and
// ignores size and alignment.
void operator delete(void* memory) noexcept {
    std::free(memory);
}
void operator delete[](void* memory) noexcept {
    std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
    std::free(memory);
}
void operator delete[](void* memory, std::size_t) noexcept {
    std::free(memory);
}
void operator delete(void* memory, std::align_val_t) noexcept {
    std::free(memory);
}
void operator delete[](void* memory, std::align_val_t) noexcept {
    std::free(memory);
}
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept {
    std::free(memory);
}
void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept {
    std::free(memory);
}
