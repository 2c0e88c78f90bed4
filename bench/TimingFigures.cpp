// SPDX-License-Identifier: MIT
#include "TimingFigures.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include <boost/shared_ptr.hpp>
#include <boost/thread/condition.hpp>
#include <boost/thread/mutex.hpp>

#include <korvane-seq/SequenceDose.h>
#include <korvane-seq/SequenceException.h>
#include <korvane-seq/SequenceList.h>
#include <korvane-seq/SequenceNull.h>
#include <korvane-seq/SequenceTempo.h>
#include <korvane-seq/SequenceTimeGrid.h>
#include <korvane-seq/SequenceXRay.h>
#include <korvane-seq/WaitingThread.h>

#include "BenchSupport.h"
#include "TimerSlackGuard.h"

namespace korvane_bench {

namespace {

constexpr std::int64_t slotNs = std::int64_t{2} * 1000 * 1000;  // the 2 ms of every deadline figure

// One-shot hand-over from the thread that makes a call to the thread that waits for it.
class Latch {
public:
    void Arm() {
        std::lock_guard<std::mutex> lock(mutex);
        open = false;
    }
    void Open() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            open = true;
        }
        condition.notify_one();
    }
    void Await() {
        std::unique_lock<std::mutex> lock(mutex);
        condition.wait(lock, [this] { return open; });
    }

private:
    std::mutex mutex;
    std::condition_variable condition;
    bool open = false;  // guarded by mutex
};

void FloorBlock(unsigned count, std::vector<double>& out) {
    const std::int64_t origin = RealNowNs();
    for (unsigned k = 1; k <= count; ++k) {
        const std::int64_t deadline = origin + k * slotNs;
        SleepUntilRealNs(deadline);
        out.push_back(MicrosecondsBetween(deadline, RealNowNs()));
    }
}

void GridBlock(unsigned count, std::vector<double>& out) {
    SequenceTimeGrid grid(1, false, false);
    grid.AddTimeGrid(2);
    grid.AddSequence(boost::shared_ptr<SequenceBase>(new SequenceNull(count)));
    grid.SetSlotObserver([&out](const boost::xtime& gridTime, const boost::xtime& start) {
        out.push_back(MicrosecondsBetween(XTimeToNs(gridTime), XTimeToNs(start)));
    });
    if (!grid.Begin() || !grid.RunAll()) {
        throw std::runtime_error("the time grid of the slot figure did not run");
    }
}

void WaitingThreadBlock(unsigned count, std::vector<double>& out) {
    Latch called;
    std::atomic<std::int64_t> deadline(0);
    WaitingThread worker(
        [&] {
            out.push_back(MicrosecondsBetween(deadline.load(), RealNowNs()));
            called.Open();
        },
        false);
    const std::int64_t origin = RealNowNs();
    for (unsigned k = 1; k <= count; ++k) {
        called.Arm();
        deadline = origin + k * slotNs;
        worker.Waiting(NsToXTime(deadline));
        called.Await();
    }
}

void XRayBlock(unsigned count, std::vector<double>& out) {
    Latch called;
    constexpr unsigned prepareDelay = 1;  // ms before the frame is due
    SequenceXRay xray(
        1, 16, 16, SequenceImage::AcquireFunction(), [&] { called.Open(); }, prepareDelay);
    xray.SetPreparationObserver([&out](const boost::xtime& deadline, const boost::xtime& call) {
        out.push_back(MicrosecondsBetween(XTimeToNs(deadline), XTimeToNs(call)));
    });
    const std::int64_t origin = RealNowNs();
    for (unsigned k = 1; k <= count; ++k) {
        called.Arm();
        const std::int64_t due =
            origin + k * slotNs + static_cast<std::int64_t>(prepareDelay) * 1000000;
        xray.Prepare(NsToXTime(due));
        called.Await();
    }
}

// The host's run thread for the cancel figure: runs one job at a time, posted by the
// control thread.
class RunThread {
public:
    RunThread() : thread([this] { Loop(); }) {
        std::unique_lock<std::mutex> lock(mutex);
        condition.wait(lock, [this] { return tid != 0; });
    }
    ~RunThread() {
        // A lock or join that fails would leave the thread inside a destroyed object: the
        // process ends then, as it would if the error left the destructor.
        try {
            {
                std::lock_guard<std::mutex> lock(mutex);
                stopping = true;
            }
            condition.notify_all();
            thread.join();
        } catch (...) {
            std::terminate();
        }
    }

    pid_t Tid() {
        std::lock_guard<std::mutex> lock(mutex);
        return tid;
    }

    void Post(std::function<void()> next) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            job = std::move(next);
        }
        condition.notify_all();
    }

    void AwaitIdle() {
        std::unique_lock<std::mutex> lock(mutex);
        condition.wait(lock, [this] { return !job; });
    }

private:
    void Loop() {
        std::unique_lock<std::mutex> lock(mutex);
        tid = static_cast<pid_t>(syscall(SYS_gettid));
        condition.notify_all();
        for (;;) {
            condition.wait(lock, [this] { return stopping || job; });
            if (stopping) {
                return;
            }
            std::function<void()> current = job;
            lock.unlock();
            current();
            lock.lock();
            job = nullptr;
            condition.notify_all();
        }
    }

    std::mutex mutex;
    std::condition_variable condition;
    pid_t tid = 0;              // guarded by mutex
    bool stopping = false;      // guarded by mutex
    std::function<void()> job;  // guarded by mutex
    std::thread thread;
};

// The scheduler state of a thread of this process, from /proc ('S' while it sleeps in a
// wait). Read without allocating.
char ThreadState(pid_t tid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(tid));
    const int file = open(path, O_RDONLY);
    if (file < 0) {
        return '?';
    }
    char text[512];
    const ssize_t size = read(file, text, sizeof text - 1);
    close(file);
    if (size <= 0) {
        return '?';
    }
    text[size] = '\0';
    // "tid (name) S ...": the name may hold anything, so look for the last ')'.
    for (ssize_t i = size - 1; i > 0; --i) {
        if (text[i] == ')' && i + 2 < size) {
            return text[i + 2];
        }
    }
    return '?';
}

void AwaitAsleep(pid_t tid) {
    // Twice in a row, so a short block on the way to the wait is not taken for it.
    for (int asleep = 0; asleep < 2;) {
        asleep = ThreadState(tid) == 'S' ? asleep + 1 : 0;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    // Let the waiter's CPU settle as it would in a real wait of seconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

boost::shared_ptr<SequenceList> Root(boost::shared_ptr<SequenceBase> child) {
    boost::shared_ptr<SequenceList> root(new SequenceList(1, false));
    root->AddSequence(std::move(child));
    return root;
}

boost::shared_ptr<SequenceList> BuildCancelTree(int kind) {
    switch (kind) {
        case 1:
            return Root(boost::shared_ptr<SequenceBase>(new SequenceTempo(1, 10)));
        case 2: {
            boost::shared_ptr<SequenceTimeGrid> grid(new SequenceTimeGrid(1, false, false));
            grid->AddTimeGrid(10000);
            grid->AddSequence(boost::shared_ptr<SequenceBase>(new SequenceNull(1)));
            return Root(grid);
        }
        default: {
            boost::shared_ptr<SequenceDose> dose(new SequenceDose([](float) {}, false));
            dose->AddDose(1.0f);
            dose->AddSequence(boost::shared_ptr<SequenceBase>(new SequenceNull(1)));
            return Root(dose);
        }
    }
}

}  // namespace

DeadlineSamples MeasureDeadlines(unsigned rounds, unsigned perRound) {
    DeadlineSamples samples;
    for (std::vector<double>* out : {&samples.floor, &samples.floorLeast, &samples.grid,
                                     &samples.waitingThread, &samples.xray}) {
        out->reserve(static_cast<std::size_t>(rounds) * perRound);
    }
    for (unsigned round = 0; round < rounds; ++round) {
        FloorBlock(perRound, samples.floor);
        {
            // The same thread as the other figures, with the slack that the library's
            // waits and worker threads use.
            const korvane::detail::TimerSlackGuard leastSlack;
            FloorBlock(perRound, samples.floorLeast);
        }
        GridBlock(perRound, samples.grid);
        WaitingThreadBlock(perRound, samples.waitingThread);
        XRayBlock(perRound, samples.xray);
    }
    return samples;
}

CancelSamples MeasureCancel(unsigned perKind) {
    CancelSamples samples;
    std::vector<double>* outputs[] = {&samples.floor, &samples.tempo, &samples.grid, &samples.dose};
    RunThread runThread;
    const pid_t tid = runThread.Tid();
    boost::mutex floorMutex;
    boost::condition floorCondition;
    bool floorWoken = false;  // guarded by floorMutex
    // One round more than asked, the first not kept: the first exception a process throws
    // pays for setting up the unwinder's tables, once per process, not once per cancel.
    for (unsigned sample = 0; sample <= perKind; ++sample) {
        for (int kind = 0; kind < 4; ++kind) {
            std::atomic<bool> started(false);
            std::int64_t caught = 0;  // written by the run thread before AwaitIdle returns
            boost::shared_ptr<SequenceList> root;
            if (kind == 0) {
                floorWoken = false;
                runThread.Post([&] {
                    boost::mutex::scoped_lock lock(floorMutex);
                    started = true;
                    boost::xtime far = NsToXTime(RealNowNs() + 60 * 1000000000LL);
                    while (!floorWoken) {
                        floorCondition.timed_wait(lock, far);
                    }
                    lock.unlock();
                    caught = MonoNowNs();
                });
            } else {
                root = BuildCancelTree(kind);
                runThread.Post([&] {
                    started = true;
                    try {
                        root->RunAll();
                    } catch (const SequenceException&) {
                        caught = MonoNowNs();
                    }
                });
            }
            while (!started) {
                std::this_thread::yield();
            }
            AwaitAsleep(tid);
            const std::int64_t cancelled = MonoNowNs();
            if (kind == 0) {
                {
                    boost::mutex::scoped_lock lock(floorMutex);
                    floorWoken = true;
                }
                floorCondition.notify_all();
            } else {
                root->Cancel();
            }
            runThread.AwaitIdle();
            if (caught == 0) {
                throw std::runtime_error("a cancelled run of the cancel figure did not raise");
            }
            if (sample > 0) {
                outputs[kind]->push_back(MicrosecondsBetween(cancelled, caught));
            }
        }
    }
    return samples;
}

}  // namespace korvane_bench
