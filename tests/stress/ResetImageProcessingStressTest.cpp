// Hunts the data race between a Reset of a restartable list made on a control thread and
// the run thread reading that list's frames in a processing step: the Begin that restarts
// the list gives the x-ray step's frames back to the pool and clears its image list, so it
// must run on the run thread, never on the control thread while the processing step
// gathers the same frames. The second tree adds a dummy step whose delay query runs in
// Begin and a time grid whose slot waits the Resets land in, with x-ray preparations on
// the step's worker. Meant for ThreadSanitizer, run in every build.
//
// Checks: no data race (under ThreadSanitizer), Begin, acquire, processing and the delay
// query run on the run thread only, the processing step always receives the whole frames
// of the last repetition, and the pool lends exactly the frames the x-ray step holds after
// each run and nothing once the tree is gone. Bounded: a fixed number of runs per tree.
#include <korvane-seq/korvane-seq.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "LogCapture.h"
#include "Sanitizers.h"

namespace {

#ifdef KORVANE_TEST_SANITIZED
const int runsPerTree = 150;
#else
const int runsPerTree = 400;
#endif

const unsigned frameWidth = 5;
const unsigned frameHeight = 3;

typedef boost::shared_ptr<ImageAcquisition<unsigned short> > ImagePtr;

// Counts the calls made on a thread other than the run thread, and names the first few.
class RunThreadCheck {
public:
    void SetRunThread(std::thread::id thread) { runThread = thread; }
    void Check(const char* what) {
        if (std::this_thread::get_id() == runThread.load()) {
            return;
        }
        ++offThread;
        std::lock_guard<std::mutex> lock(mutex);
        if (names.size() < 8) {
            names.push_back(what);
        }
    }
    unsigned OffThread() const { return offThread; }
    std::string Names() {
        std::lock_guard<std::mutex> lock(mutex);
        std::string text;
        for (const std::string& name : names) {
            text += name + "; ";
        }
        return text;
    }

private:
    std::atomic<std::thread::id> runThread{};
    std::atomic<unsigned> offThread{0};
    std::mutex mutex;
    std::vector<std::string> names;  // guarded by mutex
};

// A library step whose Begin must run on the run thread.
template <class Step>
class RunThreadBegin : public Step {
public:
    template <class... Args>
    RunThreadBegin(RunThreadCheck& check, const char* name, Args&&... args)
        : Step(std::forward<Args>(args)...), check(check), name(name) {}
    bool Begin() override {
        check.Check(name);
        return Step::Begin();
    }

private:
    RunThreadCheck& check;
    const char* const name;
};

template <class Step, class... Args>
boost::shared_ptr<Step> Make(RunThreadCheck& check, const char* name, Args&&... args) {
    return boost::shared_ptr<Step>(
        new RunThreadBegin<Step>(check, name, std::forward<Args>(args)...));
}

ImagePoolBase* FramePool() {
    for (ImagePoolBase* pool : ImagePoolRegistry::Instance().GetPools()) {
        if (pool != nullptr && pool->GetWidth() == frameWidth && pool->GetHeight() == frameHeight) {
            return pool;
        }
    }
    return nullptr;
}

struct Figures {
    unsigned runs = 0;
    unsigned endedTrue = 0;
    unsigned endedCanceled = 0;
    unsigned long long resets = 0;
    unsigned long long resetsDuringProcessing = 0;  // of the restartable list
    unsigned cancels = 0;
    unsigned processingCalls = 0;
    unsigned preparations = 0;
    unsigned delayQueries = 0;
    unsigned offThread = 0;
};

// One tree: root (plain) → [restartable list → [...x-ray step...], processing over it].
class ResetStress {
public:
    ResetStress(bool withSlotWait, bool gridRestartable, Figures& figures)
        : figures(figures),
          frames(withSlotWait ? 2 : 3),
          rootLength(withSlotWait ? 3 : 4),
          activeMicroseconds(withSlotWait ? 30000 : 3000) {
        xray = Make<SequenceXRay>(
            check, "Begin of the x-ray step", frames, frameWidth, frameHeight,
            [this](ImagePtr& image) { Acquire(image); }, [this] { ++preparations; }, 1u);
        restartable = Make<SequenceList>(check, "Begin of the restartable list", 2u, true);
        if (withSlotWait) {
            boost::shared_ptr<SequenceDelayedDummy> dummy = Make<SequenceDelayedDummy>(
                check, "Begin of the delayed dummy", 1u, [this] { check.Check("dummy acquire"); },
                [this](long& delay) {
                    check.Check("delay query");
                    delay = static_cast<long>(delayQueries++ % 3);
                });
            dummy->SetMaximumDelayTime(1);  // declines when the delay is 0
            boost::shared_ptr<SequenceTimeGrid> grid =
                Make<SequenceTimeGrid>(check, "Begin of the grid", 1u, false, gridRestartable);
            grid->AddTimeGrid(1);
            grid->AddTimeGrid(2);
            grid->AddSequence(xray);
            restartable->AddSequence(dummy);
            restartable->AddSequence(grid);
        } else {
            restartable->AddSequence(xray);
        }
        processing = Make<SequenceProcessingImage>(
            check, "Begin of the processing step", 1u,
            [this](SequenceProcessingImage::Images& images) { return Process(images); });
        processing->AddSequenceImage(xray);
        root = Make<SequenceList>(check, "Begin of the root", rootLength, false);
        root->AddSequence(restartable);
        root->AddSequence(processing);
    }

    void Run(std::uint64_t seed) {
        std::mt19937_64 random(seed);
        const bool cancels = random() % 4 == 0;
        const auto cancelAt = std::chrono::microseconds(random() % 4000);
        const std::uint64_t controlSeed = random();
        // Resets come faster than a repetition ends: the control thread falls silent after a
        // while so that every run can end.
        const auto activeFor = std::chrono::microseconds(random() % activeMicroseconds);
        std::atomic<bool> ended(false);
        std::atomic<bool> canceled(false);
        processingCalls = 0;
        bool result = false;
        bool raised = false;
        std::string raisedText;
        int raisedCode = 0;
        check.SetRunThread(std::this_thread::get_id());
        std::thread control(
            [&] { Control(controlSeed, activeFor, cancels, cancelAt, ended, canceled); });
        try {
            result = root->RunAll();
        } catch (const SequenceException& error) {
            raised = true;
            raisedText = error.what();
            raisedCode = error.GetError();
        }
        ended = true;
        control.join();
        everCanceled = everCanceled || canceled;
        ++figures.runs;
        if (raised) {
            ++figures.endedCanceled;
            EXPECT_TRUE(canceled) << "raised without a Cancel: " << raisedText;
            EXPECT_EQ(ErrorSequence::ERROR_CANCELED, raisedCode) << raisedText;
        } else {
            EXPECT_TRUE(result) << "a run ended false";
            ++figures.endedTrue;
            // The root is plain and a Reset of the inner list restarts only that list: the
            // processing step ran once per repetition of the root.
            EXPECT_EQ(rootLength, processingCalls);
        }
        CheckPoolLendsHeldFrames();
    }

    // A time grid that was cancelled stays so in later runs: a new tree is built then.
    bool EverCanceled() const { return everCanceled; }

    ~ResetStress() {
        figures.processingCalls += totalProcessingCalls;
        figures.preparations += preparations;
        figures.delayQueries += delayQueries;
        figures.offThread += check.OffThread();
        EXPECT_EQ(0u, check.OffThread()) << "off the run thread: " << check.Names();
    }

private:
    // Run thread: fills the whole frame with a stamp of its own.
    void Acquire(ImagePtr& image) {
        check.Check("x-ray acquire");
        const unsigned short stamp = static_cast<unsigned short>(++stamps);
        if (!image || image->pixelCount != frameWidth * frameHeight) {
            ADD_FAILURE() << "acquire was handed a buffer of the wrong size";
            return;
        }
        for (std::uint32_t i = 0; i < image->pixelCount; ++i) {
            image->pixels[i] = stamp;
        }
        std::this_thread::yield();
    }

    // Run thread: every frame of the last repetition, whole and each stamped once.
    bool Process(SequenceProcessingImage::Images& images) {
        check.Check("processing");
        processingNow.store(true, std::memory_order_relaxed);
        ++processingCalls;
        ++totalProcessingCalls;
        EXPECT_EQ(frames, images.size());
        std::set<unsigned short> seen;
        for (const ImagePtr& image : images) {
            if (!image) {
                ADD_FAILURE() << "processing received an empty frame";
                continue;
            }
            const bool whole = image->width == frameWidth && image->height == frameHeight &&
                               image->pixelCount == frameWidth * frameHeight &&
                               image->pixelRange->count == image->pixelCount &&
                               image->pixelRange->data == image->pixels.get();
            if (!whole) {
                ADD_FAILURE() << "processing received a malformed frame";
                continue;
            }
            const unsigned short stamp = image->pixels[0];
            for (std::uint32_t i = 1; i < image->pixelCount; ++i) {
                if (image->pixels[i] != stamp) {
                    ADD_FAILURE() << "a frame changed while it was processed";
                    break;
                }
            }
            if (!seen.insert(stamp).second) {
                ADD_FAILURE() << "processing received one frame twice";
            }
        }
        // Long enough for the control thread's Resets to land while the frames are read.
        std::this_thread::sleep_for(std::chrono::microseconds(30));
        processingNow.store(false, std::memory_order_relaxed);
        return true;
    }

    void Control(std::uint64_t seed, std::chrono::microseconds activeFor, bool cancels,
                 std::chrono::microseconds cancelAt, std::atomic<bool>& ended,
                 std::atomic<bool>& canceled) {
        std::mt19937_64 random(seed);
        const auto start = std::chrono::steady_clock::now();
        volatile unsigned sink = 0;
        while (!ended) {
            const auto now = std::chrono::steady_clock::now() - start;
            const unsigned op = now < activeFor ? static_cast<unsigned>(random() % 100) : 99;
            if (cancels && !canceled && now >= cancelAt && now < activeFor) {
                canceled = true;
                ++figures.cancels;
                (op % 2 ? root : restartable)->Cancel();
            } else if (op < 30) {
                ++figures.resets;
                if (processingNow.load(std::memory_order_relaxed)) {
                    ++figures.resetsDuringProcessing;
                }
                restartable->Reset();
            } else if (op < 35) {
                ++figures.resets;
                root->Reset();
            } else {
                sink = sink + root->GetNbSteps() + restartable->GetCurrent() +
                       restartable->GetSpendTime() + xray->GetNbSteps() +
                       processing->GetElapsedTime();
            }
            if (random() % 4 == 0) {
                std::this_thread::sleep_for(std::chrono::microseconds(random() % 40));
            } else {
                std::this_thread::yield();
            }
        }
    }

    // After a run the pool lends exactly the frames the x-ray step holds, each once.
    void CheckPoolLendsHeldFrames() {
        ImagePool<unsigned short>* pool = static_cast<ImagePool<unsigned short>*>(FramePool());
        ASSERT_NE(nullptr, pool);
        std::multiset<ImageAcquisition<unsigned short>*> held;
        for (unsigned i = 0; i < frames; ++i) {
            if (const ImagePtr image = xray->GetImage(i)) {
                held.insert(image.get());
            }
        }
        std::multiset<ImageAcquisition<unsigned short>*> lent;
        for (const ImagePtr& buffer : pool->GetInUse()) {
            lent.insert(buffer.get());
        }
        EXPECT_EQ(held, lent) << "the pool lends other buffers than the frames held";
    }

    Figures& figures;
    const unsigned frames;
    const unsigned rootLength;
    const unsigned activeMicroseconds;  // the longest time the control thread acts
    RunThreadCheck check;
    std::atomic<unsigned> stamps{0};
    std::atomic<unsigned> delayQueries{0};
    std::atomic<unsigned> preparations{0};
    // While the processing step runs; orders nothing, so that it hides no race.
    std::atomic<bool> processingNow{false};
    unsigned processingCalls = 0;  // run thread; in the current run
    bool everCanceled = false;
    unsigned totalProcessingCalls = 0;
    boost::shared_ptr<SequenceXRay> xray;
    boost::shared_ptr<SequenceList> restartable;
    boost::shared_ptr<SequenceProcessingImage> processing;
    boost::shared_ptr<SequenceList> root;
};

void ExpectPoolEmpty() {
    ImagePoolBase* base = FramePool();
    if (base == nullptr) {
        return;
    }
    ImagePool<unsigned short>* pool = static_cast<ImagePool<unsigned short>*>(base);
    EXPECT_TRUE(pool->GetInUse().empty()) << "buffers still lent after the tree was destroyed";
    EXPECT_TRUE(pool->GetBuffers().empty()) << "buffers kept after the tree was destroyed";
    EXPECT_EQ(0u, pool->GetClientCount());
}

void Report(const char* tree, const Figures& figures) {
    std::printf(
        "reset image processing stress, %s: %u runs (true %u, cancelled %u), resets %llu "
        "(%llu of the list during processing), cancels %u, processing calls %u, preparations "
        "%u, delay queries %u, off-thread calls %u\n",
        tree, figures.runs, figures.endedTrue, figures.endedCanceled, figures.resets,
        figures.resetsDuringProcessing, figures.cancels, figures.processingCalls,
        figures.preparations, figures.delayQueries, figures.offThread);
}

// Runs trees of one kind, the same tree again until a run was cancelled.
void RunTrees(bool withSlotWait, bool gridRestartable, int runs, std::uint64_t seed,
              Figures& figures) {
    std::unique_ptr<ResetStress> stress;
    for (int run = 0; run < runs; ++run) {
        if (stress && stress->EverCanceled()) {
            stress.reset();
            ExpectPoolEmpty();
        }
        if (!stress) {
            stress.reset(new ResetStress(withSlotWait, gridRestartable, figures));
        }
        stress->Run(seed + static_cast<std::uint64_t>(run));
    }
    stress.reset();
    ExpectPoolEmpty();
}

TEST(ResetImageProcessingStress, ResetsOfTheListBeforeAProcessingStep) {
    LogCapture log(true);
    Figures figures;
    RunTrees(false, false, runsPerTree, 0, figures);
    Report("list before processing", figures);
    EXPECT_EQ(0u, figures.offThread);
}

TEST(ResetImageProcessingStress, ResetsDuringSlotWaitsAndDelayedBegins) {
    LogCapture log(true);
    Figures figures;
    RunTrees(true, false, runsPerTree / 4, 1000, figures);
    RunTrees(true, true, runsPerTree / 4, 2000, figures);
    Report("delayed dummy and slot waits", figures);
    EXPECT_EQ(0u, figures.offThread);
    EXPECT_GT(figures.delayQueries, 0u);
}

}  // namespace
