// The position lock of the lists: recursive for its holder, exclusive between threads,
// and a waiter gets it once the holder lets go, also after a long hold.
#include <korvane-seq/PositionMutex.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using korvane_detail::PositionMutex;

TEST(PositionMutexTest, TheHolderTakesItAgainAndOthersOnlyOnceItIsFullyReleased) {
    PositionMutex mutex;
    mutex.lock();
    ASSERT_TRUE(mutex.try_lock());
    const auto tryElsewhere = [&mutex] {
        return std::async(std::launch::async,
                          [&mutex] {
                              const bool taken = mutex.try_lock();
                              if (taken) {
                                  mutex.unlock();
                              }
                              return taken;
                          })
            .get();
    };
    EXPECT_FALSE(tryElsewhere());
    mutex.unlock();
    EXPECT_FALSE(tryElsewhere()) << "still held once";
    mutex.unlock();
    EXPECT_TRUE(tryElsewhere());
}

TEST(PositionMutexTest, AWaiterGetsTheLockWhenTheHolderLetsGo) {
    PositionMutex mutex;
    std::atomic<bool> released(false);
    std::unique_lock<PositionMutex> hold(mutex);
    std::future<bool> waiter = std::async(std::launch::async, [&] {
        std::lock_guard<PositionMutex> lock(mutex);
        return released.load();
    });
    // Long enough for the waiter to be past its spinning and yielding, into its naps.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(std::future_status::timeout, waiter.wait_for(std::chrono::milliseconds(0)));
    released = true;
    hold.unlock();
    ASSERT_EQ(std::future_status::ready, waiter.wait_for(std::chrono::seconds(10)));
    EXPECT_TRUE(waiter.get()) << "the waiter got the lock before it was released";
}

// Hunts a lost update: threads that increment a plain counter under the lock, nested
// twice, must not lose one increment.
TEST(PositionMutexTest, ThreadsTakeItOneAtATime) {
    PositionMutex mutex;
    long counter = 0;
    const int threads = 4;
    const int rounds = 20000;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            for (int i = 0; i < rounds; ++i) {
                std::lock_guard<PositionMutex> outer(mutex);
                std::lock_guard<PositionMutex> inner(mutex);
                ++counter;
            }
        });
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    EXPECT_EQ(static_cast<long>(threads) * rounds, counter);
}

}  // namespace
