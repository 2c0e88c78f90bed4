/*
 * Checks the x-ray and offset image steps by driving them as a sequence would: Begin, then RunOne
 * and Next until Next returns false. Make builds either kind behind the shared SequenceImage
 * interface, so one test body can cover both. The preparation tests call Prepare, which hands the
 * work to another thread, and a recorder guarded by a mutex collects what that thread did and
 * when. Those tests run on real time, so they check bounds rather than exact moments. The last
 * tests measure heap allocations and resident memory.
 */
#include <korvane-seq/ImagePool.h>
#include <korvane-seq/SequenceException.h>
#include <korvane-seq/SequenceOffset.h>
#include <korvane-seq/SequenceXRay.h>
#include <korvane-seq/WaitingThread.h>
#include <korvane-seq/XTime.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "LogCapture.h"

#include "AllocationCounter.h"
#include "Sanitizers.h"
#include "TestClock.h"

namespace {

typedef boost::shared_ptr<ImageAcquisition<unsigned short>> ImagePtr;
typedef SequenceImage::AcquireFunction AcquireFunction;
// Both steps, with the protected members the tests look at.
class XRay : public SequenceXRay {
public:
    using SequenceXRay::images;
    using SequenceXRay::SequenceXRay;
    using SequenceXRay::timeStep;
};

// Exposes the same two members as XRay, which lets Make take their addresses for either kind.
class Offset : public SequenceOffset {
public:
    using SequenceOffset::images;
    using SequenceOffset::SequenceOffset;
    using SequenceOffset::timeStep;
};

enum Kind { XRAY, OFFSET };

// One image step of either kind, seen through the parts both have.
struct AnyStep {
    // Owns the step. The two raw pointers below point into that object, so they are valid only
    // while a copy of this pointer is held.
    boost::shared_ptr<SequenceImage> step;
    std::vector<ImagePtr>* images;
    std::atomic<unsigned>* timeStep;
};

// Builds a step of `length` repetitions with images one pixel high. The x-ray kind gets an empty
// preparation function and a delay of 0, so preparation plays no part in tests that go through
// here. The member addresses are taken while the concrete type is still known, because the stored
// pointer is only a SequenceImage.
AnyStep Make(Kind kind, unsigned length, unsigned width, AcquireFunction acquire) {
    AnyStep any;
    if (kind == XRAY) {
        boost::shared_ptr<XRay> step(
            new XRay(length, width, 1, acquire, boost::function<void()>(), 0));
        any = AnyStep{step, &step->images, &step->timeStep};
    } else {
        boost::shared_ptr<Offset> step(new Offset(length, width, 1, acquire));
        any = AnyStep{step, &step->images, &step->timeStep};
    }
    return any;
}

const char* Name(Kind kind) {
    return kind == XRAY ? "x-ray" : "offset";
}

// Records the calls of a preparation function and lets a test wait for them.
class Preparations {
public:
    // The returned function captures `this`, so the recorder has to outlive every call the step
    // can still make, including one made during the step's destruction. Tests declare the recorder
    // before the step or reset the step first.
    boost::function<void()> Function() {
        return [this] {
            std::lock_guard<std::mutex> lock(mutex);
            times.push_back(UtcNow());
            threads.push_back(std::this_thread::get_id());
            order.push_back("prepare");
            changed.notify_all();
        };
    }
    // Also appends to `threads` and `order`, so with an observer set `threads[0]` is the
    // observer's thread. It does not notify: WaitFor counts preparations only, and an observation
    // made before its preparation is already recorded when that count rises.
    SequenceXRay::PreparationObserver Observer() {
        return [this](const boost::xtime& deadline, const boost::xtime& called) {
            std::lock_guard<std::mutex> lock(mutex);
            observed.push_back(std::make_pair(deadline, called));
            threads.push_back(std::this_thread::get_id());
            order.push_back("observe");
        };
    }
    // Returns false if fewer than `count` preparations were made in time. The count runs from the
    // recorder's creation, so waiting for a second call takes 2, and calls made before the wait
    // began are not missed.
    bool WaitFor(std::size_t count, int timeoutMs) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                [&] { return times.size() >= count; });
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<boost::xtime> times;                              // guarded by mutex
    std::vector<std::pair<boost::xtime, boost::xtime>> observed;  // guarded by mutex
    std::vector<std::thread::id> threads;                         // guarded by mutex
    std::vector<std::string> order;                               // guarded by mutex
};

// ---------------------------------------------------------------------------------------
// Acquisition. Every test uses a width of its own: the pools are process-wide.

TEST(SequenceXRayTest, EachRepetitionFillsItsOwnImage) {
    unsigned width = 401;
    for (Kind kind : {XRAY, OFFSET}) {
        SCOPED_TRACE(Name(kind));
        // Still null when the lambda captures it by reference. It is set after Make returns and
        // before the first RunOne, which is when the lambda first reads it.
        std::vector<ImagePtr>* images = nullptr;
        std::vector<unsigned> indexes;
        AnyStep any = Make(kind, 3, ++width, [&](ImagePtr& buffer) {
            // The element of `images` at index `current`, by reference.
            const unsigned index = static_cast<unsigned>(&buffer - images->data());
            indexes.push_back(index);
            // The new image must already be the last element when the function is called: on the
            // second repetition the size is 2 and the index 1.
            EXPECT_EQ(images->size() - 1, index);
            buffer->pixels[0] = static_cast<unsigned short>(100 + index);
        });
        images = any.images;
        SequenceImage& step = *any.step;
        ASSERT_TRUE(step.Begin());
        do {
            // With three repetitions Next returns true, true, false, so the body runs three times
            // and the current index ends at 3.
            ASSERT_TRUE(step.RunOne());
        } while (step.Next());
        EXPECT_EQ((std::vector<unsigned>{0, 1, 2}), indexes);
        EXPECT_EQ(3u, images->size());
        EXPECT_EQ(3u, step.GetNbSteps());
        EXPECT_EQ(3u, step.GetCurrent());
        EXPECT_EQ(0u, step.GetElapsedTime());
        for (unsigned i = 0; i < 3; ++i) {
            ASSERT_TRUE(step.GetImage(i));
            EXPECT_EQ(static_cast<unsigned short>(100 + i), step.GetImage(i)->pixels[0]);
        }
    }
}

TEST(SequenceXRayTest, AnAcquireFunctionMayReplaceTheBuffer) {
    // A 2 by 2 image, unlike the step's own 405 by 1. The step must keep the very pointer the
    // function left in the buffer, whatever its size.
    const ImagePtr own(new ImageAcquisition<unsigned short>(2, 2));
    XRay step(
        1, 405, 1, [&](ImagePtr& buffer) { buffer = own; }, boost::function<void()>(), 0);
    ASSERT_TRUE(step.Begin());
    ASSERT_TRUE(step.RunOne());
    EXPECT_EQ(own, step.GetImage(0));
}

// TOO_MANY calls RunOne once more than the step has repetitions. The others fail on the first
// repetition, through an empty acquire function or one that throws.
enum Failure { TOO_MANY, EMPTY_ACQUIRE, THROWS_SEQUENCE_EXCEPTION, THROWS_STANDARD, THROWS_INT };

struct ErrorRow {
    int line;
    Kind kind;
    Failure failure;
    // A failed acquisition leaves its image in the list but is not counted as a step, hence 1 and
    // 0. A call beyond the last repetition adds no image, hence 2 and 2.
    std::size_t imagesAfter;
    unsigned nbStepsAfter;
};

TEST(SequenceXRayTest, FailuresBecomeTheStepsOwnError) {
    const ErrorRow rows[] = {
        {__LINE__, XRAY, TOO_MANY, 2, 2},
        {__LINE__, OFFSET, TOO_MANY, 2, 2},
        {__LINE__, XRAY, EMPTY_ACQUIRE, 1, 0},
        {__LINE__, OFFSET, EMPTY_ACQUIRE, 1, 0},
        {__LINE__, XRAY, THROWS_SEQUENCE_EXCEPTION, 1, 0},
        {__LINE__, OFFSET, THROWS_SEQUENCE_EXCEPTION, 1, 0},
        {__LINE__, XRAY, THROWS_STANDARD, 1, 0},
        {__LINE__, OFFSET, THROWS_STANDARD, 1, 0},
        {__LINE__, XRAY, THROWS_INT, 1, 0},
        {__LINE__, OFFSET, THROWS_INT, 1, 0},
    };
    unsigned width = 410;
    for (const ErrorRow& row : rows) {
        SCOPED_TRACE("row at line " + std::to_string(row.line));
        AcquireFunction acquire;
        // EMPTY_ACQUIRE leaves `acquire` as default constructed, so the step is given nothing to
        // call.
        switch (row.failure) {
            case TOO_MANY:
                acquire = [](ImagePtr&) {};
                break;
            case EMPTY_ACQUIRE:
                break;
            case THROWS_SEQUENCE_EXCEPTION:
                acquire = [](ImagePtr&) {
                    throw SequenceException("host failure", ErrorSequence::ERROR_DOSE_TIMEOUT);
                };
                break;
            case THROWS_STANDARD:
                acquire = [](ImagePtr&) { throw std::runtime_error("detector gone"); };
                break;
            case THROWS_INT:
                acquire = [](ImagePtr&) { throw 7; };
                break;
        }
        AnyStep any = Make(row.kind, 2, ++width, acquire);
        SequenceImage& step = *any.step;
        ASSERT_TRUE(step.Begin());
        // Uses up both repetitions, so that the RunOne under test is the third.
        if (row.failure == TOO_MANY) {
            ASSERT_TRUE(step.RunOne());
            ASSERT_TRUE(step.Next());
            ASSERT_TRUE(step.RunOne());
            ASSERT_FALSE(step.Next());
        }
        // Read after the successful runs, since those move the time step. The failing call must
        // leave it alone.
        const unsigned timeStep = any.timeStep->load();
        LogCapture log;
        // The same text is expected whatever the cause. "host failure" and ERROR_DOSE_TIMEOUT, for
        // example, must not come through: the caller sees only the step's own message and code.
        const std::string expected =
            row.kind == XRAY
                ? ".\\SequenceXRay(68): error x-ray image acquisition in calibration"
                : ".\\SequenceOffset(60): error offset image acquisition in calibration";
        try {
            step.RunOne();
            // Reached only if nothing was thrown. An exception of another type is not caught below
            // and fails the test by leaving its body.
            ADD_FAILURE() << "RunOne returned";
        } catch (const SequenceException& error) {
            EXPECT_EQ(expected, error.what());
            EXPECT_EQ(row.kind == XRAY ? ErrorSequence::ERROR_XRAY_ACQUISITION
                                       : ErrorSequence::ERROR_OFFSET_ACQUISITION,
                      error.GetError());
        }
        // Exactly one line is logged for each failure, the exception's text with a level prefix
        // and a newline.
        EXPECT_EQ(std::vector<std::string>{"[E] " + expected + "\n"}, log.Texts());
        EXPECT_EQ(row.imagesAfter, any.images->size());
        EXPECT_EQ(row.nbStepsAfter, step.GetNbSteps());
        EXPECT_EQ(timeStep, any.timeStep->load());
    }
}

// The empty acquire function provokes the error. With a sink one text is still captured, but it is
// empty, and the exception is thrown all the same.
TEST(SequenceXRayTest, WithALoggerSinkTheErrorLineIsEmpty) {
    XRay step(1, 420, 1, AcquireFunction(), boost::function<void()>(), 0);
    LogCapture log(/*hasSink=*/true);
    step.Begin();
    EXPECT_THROW(step.RunOne(), SequenceException);
    EXPECT_EQ(std::vector<std::string>{""}, log.Texts());
}

TEST(SequenceXRayTest, TimeStepFollowsTheMeasuredFrameTime) {
    unsigned width = 425;
    for (Kind kind : {XRAY, OFFSET}) {
        SCOPED_TRACE(Name(kind));
        AnyStep any = Make(kind, 2, ++width, [](ImagePtr&) { SleepMilliseconds(200); });
        SequenceImage& step = *any.step;
        EXPECT_EQ(1000u, any.timeStep->load());
        // Two repetitions at the initial 1000 ms each.
        EXPECT_EQ(2000u, step.GetTotalTime());
        ASSERT_TRUE(step.Begin());
        ASSERT_TRUE(step.RunOne());
        // Halfway from 1000 towards a frame of at least 200 ms (and not hugely more).
        EXPECT_GE(any.timeStep->load(), 600u);
        // A 200 ms frame gives (1000 + 200) / 2 = 600. The upper bound of 800 corresponds to a
        // frame of 600 ms, which leaves 400 ms for a slow machine.
        EXPECT_LE(any.timeStep->load(), 800u);
        // The total is computed from the current time step, so it drops as well, to about 1200 ms
        // here.
        EXPECT_EQ(2 * any.timeStep->load(), step.GetTotalTime());
    }
}

// ---------------------------------------------------------------------------------------
// Preparation.

TEST(SequenceXRayTest, PrepareWithoutDelayStartsNothing) {
    Preparations calls;
    XRay step(
        1, 430, 1, [](ImagePtr&) {}, calls.Function(), 0);
    EXPECT_EQ(0u, step.Prepare(UtcNow()));
    // A due time already past must not trigger a preparation either when the delay is 0.
    EXPECT_EQ(0u, step.Prepare(AddMilliseconds(UtcNow(), -1000)));
    // The wait is expected to time out; its 200 ms give a wrongly started preparation the time to
    // show up.
    EXPECT_FALSE(calls.WaitFor(1, 200));

    Offset offset(1, 430, 1, [](ImagePtr&) {});
    EXPECT_EQ(0u, offset.Prepare(UtcNow()));
}

TEST(SequenceXRayTest, PrepareRunsThePreparationTheDelayBeforeTheDueTime) {
    Preparations calls;
    XRay step(
        1, 431, 1, [](ImagePtr&) {}, calls.Function(), 300);
    const SteadyClock::time_point start = SteadyClock::now();
    // With a delay of 300 ms the preparation is due 700 ms from now.
    const boost::xtime due = AddMilliseconds(UtcNow(), 1000);
    EXPECT_EQ(300u, step.Prepare(due));
    EXPECT_LT(MillisecondsSince(start), 100);  // Prepare never waits
    ASSERT_TRUE(calls.WaitFor(1, 3000));
    const boost::xtime deadline = SubtractMilliseconds(due, 300);
    // The worker thread writes these vectors, so even reading them takes the lock.
    std::lock_guard<std::mutex> lock(calls.mutex);
    // Never early, and at most 500 ms late to allow for scheduling.
    EXPECT_GE(ElapsedMilliseconds(deadline, calls.times[0]), 0);
    EXPECT_LE(ElapsedMilliseconds(deadline, calls.times[0]), 500);
    EXPECT_NE(std::this_thread::get_id(), calls.threads[0]);
}

TEST(SequenceXRayTest, APendingPreparationSurvivesCancel) {
    Preparations calls;
    XRay step(
        1, 432, 1, [](ImagePtr&) {}, calls.Function(), 100);
    // The deadline is 250 - 100 = 150 ms away, so Cancel comes well before it. The preparation
    // must still be made, and not earlier than planned.
    const boost::xtime due = AddMilliseconds(UtcNow(), 250);
    step.Prepare(due);
    step.Cancel();
    ASSERT_TRUE(calls.WaitFor(1, 3000));
    std::lock_guard<std::mutex> lock(calls.mutex);
    EXPECT_GE(ElapsedMilliseconds(SubtractMilliseconds(due, 100), calls.times[0]), 0);
}

TEST(SequenceXRayTest, DestructionMakesAPendingPreparationAtOnceAndJoins) {
    Preparations calls;
    std::unique_ptr<XRay> step(new XRay(
        1, 433, 1, [](ImagePtr&) {}, calls.Function(), 300));
    // Left alone, this preparation would run after 4700 ms. Destruction in under a second shows
    // that it was brought forward, not waited for.
    step->Prepare(AddMilliseconds(UtcNow(), 5000));
    const SteadyClock::time_point start = SteadyClock::now();
    step.reset();
    EXPECT_LT(MillisecondsSince(start), 1000);
    std::lock_guard<std::mutex> lock(calls.mutex);
    // Read straight after the reset without waiting, so the preparation must have finished before
    // the destructor returned.
    EXPECT_EQ(1u, calls.times.size());
}

// A derived step that keeps a copy of its protected `waitingThread` beyond its own life.
class KeepsItsWorker : public SequenceXRay {
public:
    KeepsItsWorker(boost::function<void()> prepare, boost::shared_ptr<WaitingThread>& kept,
                   std::promise<void>& destroying)
        : SequenceXRay(
              1, 437, 1, [](ImagePtr&) {}, prepare, 100),
          destroying(destroying) {
        // Shares ownership of the worker with the test, so destroying the step does not drop the
        // last reference.
        kept = waitingThread;
    }
    // Runs before the base class destructor, so the signal means that destruction has begun but
    // the worker has not yet been ended.
    ~KeepsItsWorker() override { destroying.set_value(); }

private:
    std::promise<void>& destroying;
};

// The destruction ends the worker whoever else holds it: a preparation owed at that moment
// runs while the step still exists, and the destruction returns only afterwards. (Ended by
// the last holder instead, the worker read the destroyed step.)
TEST(SequenceXRayTest, DestructionEndsTheWorkerAlsoWhenADerivedStepKeepsACopy) {
    std::mutex mutex;
    std::condition_variable changed;
    int calls = 0;          // guarded by mutex
    bool released = false;  // guarded by mutex
    // Blocks inside the call until the test releases it. `released` stays true afterwards, so the
    // second preparation passes straight through.
    const boost::function<void()> prepare = [&] {
        std::unique_lock<std::mutex> lock(mutex);
        ++calls;
        changed.notify_all();
        changed.wait(lock, [&] { return released; });
    };
    const auto callsMade = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    };
    boost::shared_ptr<WaitingThread> kept;
    std::promise<void> destroying;
    std::unique_ptr<KeepsItsWorker> step(new KeepsItsWorker(prepare, kept, destroying));
    step->SetPreparationObserver([](const boost::xtime&, const boost::xtime&) {});

    // A first preparation at once, held inside its call; a second one pending behind it.
    step->Prepare(UtcNow());
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(5), [&] { return calls == 1; }));
    }
    // Due in almost a minute, far beyond the waits below, so only the destruction can cause this
    // call in time.
    step->Prepare(AddMilliseconds(UtcNow(), 60000));

    // The reset blocks, so it runs on a thread of its own. The count is taken right after it
    // returns, which ties the result to that moment.
    std::future<int> destroyed = std::async(std::launch::async, [&] {
        step.reset();
        return callsMade();
    });
    // Without this wait the 200 ms below could pass before the other thread had even begun the
    // destruction.
    destroying.get_future().wait();
    // The first preparation is still held, so the destructor must not have returned.
    EXPECT_EQ(std::future_status::timeout, destroyed.wait_for(std::chrono::milliseconds(200)));
    {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        changed.notify_all();
    }
    ASSERT_EQ(std::future_status::ready, destroyed.wait_for(std::chrono::seconds(5)));
    // The pending preparation was made at once, before the destruction returned.
    EXPECT_EQ(2, destroyed.get());

    // The copy serves nothing more, and letting it go does not wait.
    kept->Waiting(UtcNow());
    // Gives a wrongly served request time to be counted before the final check.
    SleepMilliseconds(100);
    const SteadyClock::time_point start = SteadyClock::now();
    kept.reset();
    EXPECT_LT(MillisecondsSince(start), 500);
    EXPECT_EQ(2, callsMade());
}

TEST(SequenceXRayTest, DestructionWithNothingPendingMakesNoPreparation) {
    Preparations calls;
    {
        // The inner scope destroys the step before the recorder is read.
        XRay step(
            1, 434, 1, [](ImagePtr&) {}, calls.Function(), 300);
    }
    std::lock_guard<std::mutex> lock(calls.mutex);
    EXPECT_TRUE(calls.times.empty());
}

TEST(SequenceXRayTest, AnEmptyPreparationFunctionFailsNothing) {
    std::unique_ptr<XRay> step(new XRay(
        1, 435, 1, [](ImagePtr&) {}, boost::function<void()>(), 300));
    Preparations observer;
    step->SetPreparationObserver(observer.Observer());
    // The delay equals the time left, so the deadline is now and the worker gets to the empty
    // function during the sleep. The second Prepare shows that it still accepts work, and the
    // third leaves one pending for the destructor.
    EXPECT_EQ(300u, step->Prepare(AddMilliseconds(UtcNow(), 300)));
    SleepMilliseconds(100);
    EXPECT_EQ(300u, step->Prepare(AddMilliseconds(UtcNow(), 300)));
    EXPECT_EQ(300u, step->Prepare(AddMilliseconds(UtcNow(), 5000)));
    const SteadyClock::time_point start = SteadyClock::now();
    // `observer` is declared after `step` and so is destroyed first. The explicit reset ends the
    // worker while the observer it may call still exists.
    step.reset();
    EXPECT_LT(MillisecondsSince(start), 1000);
    std::lock_guard<std::mutex> lock(observer.mutex);
    EXPECT_TRUE(observer.observed.empty());
}

TEST(SequenceXRayTest, TheObserverSeesEachPreparationRightBeforeItRuns) {
    Preparations calls;
    XRay step(
        1, 436, 1, [](ImagePtr&) {}, calls.Function(), 100);
    step.SetPreparationObserver(calls.Observer());
    const boost::xtime due = AddMilliseconds(UtcNow(), 150);
    step.Prepare(due);
    ASSERT_TRUE(calls.WaitFor(1, 3000));
    {
        // The scope releases the mutex again: WaitFor below locks it, and so does the next
        // preparation.
        std::lock_guard<std::mutex> lock(calls.mutex);
        ASSERT_EQ(1u, calls.observed.size());
        const boost::xtime deadline = SubtractMilliseconds(due, 100);
        // The observer is handed the planned deadline exactly, due time minus delay, and as its
        // second argument the moment of the call.
        EXPECT_EQ(deadline.sec, calls.observed[0].first.sec);
        EXPECT_EQ(deadline.nsec, calls.observed[0].first.nsec);
        EXPECT_GE(ElapsedMilliseconds(deadline, calls.observed[0].second), 0);
        EXPECT_LE(ElapsedMilliseconds(calls.observed[0].second, calls.times[0]), 100);
        EXPECT_GE(ElapsedMilliseconds(calls.observed[0].second, calls.times[0]), 0);
        EXPECT_EQ((std::vector<std::string>{"observe", "prepare"}), calls.order);
        EXPECT_NE(std::this_thread::get_id(), calls.threads[0]);
    }

    // Cleared, it is no longer called.
    step.SetPreparationObserver(SequenceXRay::PreparationObserver());
    // Due in 100 ms with a delay of 100 ms, so it runs at once.
    step.Prepare(AddMilliseconds(UtcNow(), 100));
    ASSERT_TRUE(calls.WaitFor(2, 3000));
    std::lock_guard<std::mutex> lock(calls.mutex);
    EXPECT_EQ((std::vector<std::string>{"observe", "prepare", "prepare"}), calls.order);
}

// ---------------------------------------------------------------------------------------
// Cost.

TEST(SequenceXRayTest, AWarmRunAllocatesNothing) {
    // Each kind gets a width of its own, so the offset step does not start with a pool the x-ray
    // step has already warmed.
    unsigned width = 440;
    for (Kind kind : {XRAY, OFFSET}) {
        SCOPED_TRACE(Name(kind));
        unsigned frames = 0;
        AnyStep any =
            Make(kind, 20, ++width, [&frames](ImagePtr& buffer) { buffer->pixels[0] = ++frames; });
        SequenceImage& step = *any.step;
        // Returns the allocations made during one complete pass from Begin to the last Next.
        // Running it twice on the same step also relies on Begin starting the repetitions over.
        const auto run = [&step] {
            countAllocations = true;
            const long before = allocations;
            bool more = step.Begin();
            while (more) {
                step.RunOne();
                more = step.Next();
            }
            countAllocations = false;
            return allocations - before;
        };
        // The cold run allocates (the pool's lending list grows), which shows the count
        // sees the library's allocations.
        EXPECT_GT(run(), 0);
        EXPECT_EQ(0, run());
        // Two passes of 20 repetitions, which proves that the pass without allocations really
        // acquired its images.
        EXPECT_EQ(40u, frames);
    }
}

// Reads the second field of statm, the resident size in pages, and converts it to bytes. Returns
// -1 if the file cannot be opened or parsed. The attribute is for sanitized builds, where the only
// call is compiled out.
[[maybe_unused]] long ResidentBytes() {
    long pages = 0;
    long resident = 0;
    FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr) {
        return -1;
    }
    const int read = std::fscanf(statm, "%ld %ld", &pages, &resident);
    std::fclose(statm);
    return read == 2 ? resident * sysconf(_SC_PAGESIZE) : -1;
}

TEST(SequenceXRayTest, BuildingAStepLeavesItsPixelsUntouched) {
#ifdef KORVANE_TEST_SANITIZED
    GTEST_SKIP() << "the sanitizers' allocators touch what they hand out";
#else
    const long before = ResidentBytes();
    // Stops here if the resident size could not be read, since the difference below would mean
    // nothing.
    ASSERT_GT(before, 0);
    {
        XRay step(
            50, 3072, 3072, [](ImagePtr&) {}, boost::function<void()>(), 0);
        // Measured while the step is alive. A frame takes 3072 * 3072 * 2 bytes = 18 MiB, so
        // clearing even one of them would far exceed the 1 MiB limit.
        const long grown = ResidentBytes() - before;
        // 50 frames of 18 MiB each are allocated, but not one of their pages is touched.
        EXPECT_LT(grown, 1024 * 1024) << grown << " bytes";
    }
#endif
}

}  // namespace
