// Hand-shakes that hold a run thread at an exact point while the test thread acts: a
// one-shot latch, and a parking place that holds the first thread to reach it once armed.
#pragma once

#include <atomic>
#include <chrono>
#include <future>

namespace korvane_test {

// A one-shot latch.
class Latch {
public:
    void Open() { promise.set_value(); }
    void Await() { future.wait(); }
    bool AwaitFor(std::chrono::milliseconds time) {
        return future.wait_for(time) == std::future_status::ready;
    }

private:
    std::promise<void> promise;
    std::shared_future<void> future{promise.get_future()};
};

// Holds the first thread that calls Park once armed: it opens `reached`, then waits for
// `release`. Calls before Arm and after the first pass straight through.
class Parking {
public:
    void Arm() { armed = true; }
    void Park() {
        if (armed.exchange(false)) {
            reached.Open();
            release.Await();
        }
    }

    Latch reached;
    Latch release;

private:
    std::atomic<bool> armed{false};
};

}  // namespace korvane_test

using korvane_test::Latch;
using korvane_test::Parking;
