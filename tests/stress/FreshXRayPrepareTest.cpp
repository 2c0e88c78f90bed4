// Hunts the lost preparation: a time grid may call Prepare on an x-ray step right after
// building it, while the step's worker thread is still starting and not yet waiting. A
// deadline handed over at that moment must still lead to its preparation, at its time.
#include <korvane-seq/SequenceXRay.h>
#include <korvane-seq/XTime.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>
#include "TestClock.h"

namespace {

typedef boost::shared_ptr<ImageAcquisition<unsigned short>> ImagePtr;

// One step's preparations: how many, and whether one came before its deadline.
struct Record {
    boost::xtime deadline;
    std::atomic<int> calls{0};
    std::atomic<bool> early{false};
};

class Counter {
public:
    void Add() {
        std::lock_guard<std::mutex> lock(mutex);
        ++count;
        changed.notify_all();
    }
    bool WaitFor(int expected, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return count >= expected; });
    }
    int Count() {
        std::lock_guard<std::mutex> lock(mutex);
        return count;
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    int count = 0;  // guarded by mutex
};

TEST(FreshXRayPrepareTest, EveryPreparationOfAFreshStepRuns) {
    const int steps = 200;
    const unsigned prepareDelay = 2;
    Counter done;
    std::vector<std::unique_ptr<Record>> records;
    std::vector<std::unique_ptr<SequenceXRay>> xrays;
    for (int i = 0; i < steps; ++i) {
        records.emplace_back(new Record());
        Record* record = records.back().get();
        xrays.emplace_back(new SequenceXRay(
            1, 17, 19, [](ImagePtr&) {},
            [record, &done] {
                // Compared in whole milliseconds: the wait rounds to microseconds.
                if (ElapsedMilliseconds(record->deadline, UtcNow()) < 0) {
                    record->early = true;
                }
                ++record->calls;
                done.Add();
            },
            prepareDelay));
        // Due 5 ms from now, so the preparation is due 3 ms from now: often before the
        // worker thread has reached its first wait.
        const boost::xtime due = AddMilliseconds(UtcNow(), 5);
        record->deadline = SubtractMilliseconds(due, static_cast<int>(prepareDelay));
        ASSERT_EQ(prepareDelay, xrays.back()->Prepare(due));
    }
    // Checked before any step is destroyed: destruction would make a pending preparation
    // at once and hide a lost one.
    EXPECT_TRUE(done.WaitFor(steps, std::chrono::seconds(10))) << done.Count() << " ran";
    for (int i = 0; i < steps; ++i) {
        EXPECT_EQ(1, records[static_cast<std::size_t>(i)]->calls.load()) << "step " << i;
        EXPECT_FALSE(records[static_cast<std::size_t>(i)]->early.load()) << "step " << i;
    }
    xrays.clear();
    EXPECT_EQ(steps, done.Count());
}

}  // namespace
