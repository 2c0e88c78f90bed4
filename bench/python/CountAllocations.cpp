// SPDX-License-Identifier: MIT
// Counts the C heap's allocations of a process that preloads it (LD_PRELOAD), for the
// Python figure "heap allocations per frame": malloc, calloc, realloc and the aligned
// allocations are counted, then handed to glibc's own. The C++ operator new comes here (it
// calls malloc); Python's small-object allocator and NumPy's dimension cache only when they
// take more memory.
// korvane_heap_allocations() returns the count so far (ctypes.CDLL(None) finds it).
//
// Threads: any; the count is one relaxed atomic.
#include <malloc.h>
#include <stdlib.h>

#include <atomic>
#include <cerrno>
#include <cstddef>

// glibc's own entry points, which the wrappers below hand every call to.
// NOLINTBEGIN(bugprone-reserved-identifier)
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
}
// NOLINTEND(bugprone-reserved-identifier)

namespace {

std::atomic<unsigned long> allocations{0};

void Count() {
    allocations.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) unsigned long korvane_heap_allocations() {
    return allocations.load(std::memory_order_relaxed);
}

__attribute__((visibility("default"))) void* malloc(std::size_t size) noexcept {
    Count();
    return __libc_malloc(size);
}

__attribute__((visibility("default"))) void* calloc(std::size_t count, std::size_t size) noexcept {
    Count();
    return __libc_calloc(count, size);
}

__attribute__((visibility("default"))) void* realloc(void* pointer, std::size_t size) noexcept {
    Count();
    return __libc_realloc(pointer, size);
}

__attribute__((visibility("default"))) void* memalign(std::size_t alignment,
                                                      std::size_t size) noexcept {
    Count();
    return __libc_memalign(alignment, size);
}

__attribute__((visibility("default"))) void* aligned_alloc(std::size_t alignment,
                                                           std::size_t size) noexcept {
    Count();
    return __libc_memalign(alignment, size);
}

__attribute__((visibility("default"))) int posix_memalign(void** pointer, std::size_t alignment,
                                                          std::size_t size) noexcept {
    Count();
    void* memory = __libc_memalign(alignment, size);
    if (memory == nullptr) {
        return ENOMEM;
    }
    *pointer = memory;
    return 0;
}

}  // extern "C"
