// The threads of the model stress test: the places a run or its control thread can be on
// (the calling thread, two long-lived threads, a thread made for the one task), and a
// watchdog that ends the process when a run hangs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace stress {

// A long-lived thread that runs one posted task at a time. Post and Wait from one thread.
class Executor {
public:
    Executor() : worker([this] { Serve(); }) {}
    ~Executor() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            ending = true;
        }
        wake.notify_all();
        worker.join();
    }
    Executor(const Executor&) = delete;
    Executor& operator=(const Executor&) = delete;

    void Post(std::function<void()> task) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            pending = std::move(task);
            busy = true;
        }
        wake.notify_all();
    }
    void Wait() {
        std::unique_lock<std::mutex> lock(mutex);
        wake.wait(lock, [this] { return !busy; });
    }

private:
    void Serve() {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            wake.wait(lock, [this] { return ending || pending; });
            if (!pending) {
                return;
            }
            std::function<void()> task = std::move(pending);
            pending = nullptr;
            lock.unlock();
            task();
            lock.lock();
            busy = false;
            wake.notify_all();
        }
    }

    std::mutex mutex;
    std::condition_variable wake;
    std::function<void()> pending;  // guarded by mutex
    bool busy = false;              // guarded by mutex
    bool ending = false;            // guarded by mutex
    std::thread worker;
};

// Where a task runs: the thread that calls Places::Finish, one of the two long-lived
// threads, or a thread made for it and joined in Finish (its id is free for reuse then).
enum class Place { Caller, First, Second, Fresh };
const char* const placeNames[] = {"the main thread", "the first worker", "the second worker",
                                  "a new thread"};

// Starts the tasks of one run at their places and waits for all of them. Owner thread only.
class Places {
public:
    void Start(Place place, std::function<void()> task) {
        switch (place) {
            case Place::Caller:
                callerTask = std::move(task);
                break;
            case Place::First:
                first.Post(std::move(task));
                firstBusy = true;
                break;
            case Place::Second:
                second.Post(std::move(task));
                secondBusy = true;
                break;
            case Place::Fresh:
                fresh.emplace_back(std::move(task));
                break;
        }
    }
    // Runs the caller's task, then waits for the others.
    void Finish() {
        if (callerTask) {
            callerTask();
            callerTask = nullptr;
        }
        if (firstBusy) {
            first.Wait();
            firstBusy = false;
        }
        if (secondBusy) {
            second.Wait();
            secondBusy = false;
        }
        for (std::thread& thread : fresh) {
            thread.join();
        }
        fresh.clear();
    }

private:
    Executor first;
    Executor second;
    bool firstBusy = false;
    bool secondBusy = false;
    std::function<void()> callerTask;
    std::vector<std::thread> fresh;
};

// Ends the process with a message when an armed span lasts longer than its bound: a hang
// cannot be recovered from. Arm and Disarm from one thread.
class Watchdog {
public:
    Watchdog() : worker([this] { Serve(); }) {}
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            ending = true;
        }
        wake.notify_all();
        worker.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    void Arm(std::chrono::seconds bound, std::string text) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            deadline = std::chrono::steady_clock::now() + bound;
            message = std::move(text);
            armed = true;
            ++generation;
        }
        wake.notify_all();
    }
    void Disarm() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            armed = false;
            ++generation;
        }
        wake.notify_all();
    }

private:
    void Serve() {
        std::unique_lock<std::mutex> lock(mutex);
        while (!ending) {
            if (!armed) {
                wake.wait(lock, [this] { return ending || armed; });
                continue;
            }
            const std::chrono::steady_clock::time_point until = deadline;
            const unsigned armedAs = generation;
            if (!wake.wait_until(lock, until,
                                 [this, armedAs] { return ending || generation != armedAs; })) {
                std::fprintf(stderr, "HANG: %s\n", message.c_str());
                std::fflush(stderr);
                std::abort();
            }
        }
    }

    std::mutex mutex;
    std::condition_variable wake;
    std::chrono::steady_clock::time_point deadline;  // guarded by mutex
    std::string message;                             // guarded by mutex
    bool armed = false;                              // guarded by mutex
    unsigned generation = 0;                         // guarded by mutex; grows at each change
    bool ending = false;                             // guarded by mutex
    std::thread worker;
};

}  // namespace stress
