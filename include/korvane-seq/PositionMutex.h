// SPDX-License-Identifier: MIT
// The lock that guards the position of a list among its children. The run thread takes
// it several times per leaf step, nearly always while no other thread wants it, so taking
// it is one compare-and-swap and releasing it one store. It is recursive, so positioning
// operations nest. A thread that finds it held by another (a Reset on a control thread,
// or the run thread behind one) spins briefly, then yields, then naps in steps of 20 us
// until it is free: the holder never has to wake anyone.
//
// Threads: any thread; lock blocks while another thread holds the lock. Meets the
// Lockable requirements (lock, try_lock, unlock), so std::lock_guard works with it.
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace korvane_detail {

class PositionMutex {
public:
    PositionMutex() = default;
    PositionMutex(const PositionMutex&) = delete;
    PositionMutex& operator=(const PositionMutex&) = delete;

    void lock() {
        for (unsigned attempt = 0; !try_lock(); ++attempt) {
            Backoff(attempt);
        }
    }

    bool try_lock() {
        const Owner self = Self();
        if (owner.load(std::memory_order_relaxed) == self) {
            ++depth;
            return true;
        }
        Owner expected = noOwner;
        if (owner.compare_exchange_strong(expected, self, std::memory_order_acquire,
                                          std::memory_order_relaxed)) {
            depth = 1;
            return true;
        }
        return false;
    }

    void unlock() {
        if (--depth == 0) {
            owner.store(noOwner, std::memory_order_release);
        }
    }

private:
    typedef std::uintptr_t Owner;
    static constexpr Owner noOwner = 0;  // no thread has the token 0

    // A token of the calling thread that is the same in every module of the process: the
    // thread pointer where the compiler reads it directly, else pthread_self().
    static Owner Self() {
#if defined(__GNUC__) && !defined(__clang__) && (defined(__x86_64__) || defined(__aarch64__))
        return reinterpret_cast<Owner>(__builtin_thread_pointer());
#else
        return static_cast<Owner>(pthread_self());
#endif
    }

    static void Backoff(unsigned attempt) {
        if (attempt < 64) {
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        } else if (attempt < 128) {
            std::this_thread::yield();
        } else {
            // A nap rather than a yield: a holder of lower priority gets the CPU too.
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
    }

    std::atomic<Owner> owner{noOwner};
    unsigned depth = 0;  // changed only by the thread that holds the lock
};

}  // namespace korvane_detail
