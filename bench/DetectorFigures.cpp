// SPDX-License-Identifier: MIT
#include "DetectorFigures.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/shared_ptr.hpp>

#include <korvane-seq/ImagePool.h>
#include <korvane-seq/SequenceProcessingImage.h>
#include <korvane-seq/SequenceTimeGrid.h>
#include <korvane-seq/SequenceXRay.h>

#include "BenchSupport.h"
#include "LockedFreeList.h"
#include "TimerSlackGuard.h"

namespace korvane_bench {

namespace {

typedef boost::shared_ptr<ImageAcquisition<unsigned short> > ImagePtr;
typedef SequenceProcessingImage::Images Images;

constexpr unsigned frameSide = 256;
constexpr unsigned intervalMs = 2;
constexpr unsigned framesPerPass = 2;
constexpr unsigned passes = 100;
constexpr unsigned slotsPerRound = framesPerPass * passes;
constexpr unsigned prepareDelayMs = 1;
constexpr unsigned poolFrames = 10;  // frames of one image step's run, pool figure
constexpr unsigned poolRuns = 1000;  // step runs per thread and repetition

// Holds the threads of a round until all of them are ready, then lets them go at once.
class StartLine {
public:
    void Await() {
        std::unique_lock<std::mutex> lock(mutex);
        condition.wait(lock, [this] { return open; });
    }
    void Open() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            open = true;
        }
        condition.notify_all();
    }

private:
    std::mutex mutex;
    std::condition_variable condition;
    bool open = false;  // guarded by mutex
};

// Runs `body(i)` on `count` threads that start together, and joins them.
void RunTogether(unsigned count, const std::function<void(unsigned)>& body) {
    StartLine start;
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < count; ++i) {
        threads.emplace_back([&, i] {
            start.Await();
            body(i);
        });
    }
    start.Open();
    for (std::thread& thread : threads) {
        thread.join();
    }
}

// One detector's tree: a grid of `passes` intervals of 2 ms over an x-ray step of two
// frames, whose preparation comes 1 ms before it is due, and a processing step over it.
class DetectorTree {
public:
    DetectorTree()
        : xray(new SequenceXRay(
              framesPerPass, frameSide, frameSide, [](ImagePtr& image) { image->pixels[0] = 1; },
              [] {}, prepareDelayMs)),
          processing(
              new SequenceProcessingImage(1, [](Images& images) { return !images.empty(); })),
          grid(1, false, false) {
        processing->AddSequenceImage(xray);
        for (unsigned pass = 0; pass < passes; ++pass) {
            grid.AddTimeGrid(intervalMs);
        }
        grid.AddSequence(xray);
        grid.AddSequence(processing);
        slots.reserve(slotsPerRound);
        preparations.reserve(passes);
    }

    // Run thread of the round.
    void Run() {
        grid.SetSlotObserver([this](const boost::xtime& gridTime, const boost::xtime& start) {
            slots.push_back(MicrosecondsBetween(XTimeToNs(gridTime), XTimeToNs(start)));
        });
        xray->SetPreparationObserver(
            [this](const boost::xtime& deadline, const boost::xtime& call) {
                preparations.push_back(MicrosecondsBetween(XTimeToNs(deadline), XTimeToNs(call)));
            });
        if (!grid.Begin() || !grid.RunAll()) {
            throw std::runtime_error("a tree of the several-detectors figure did not run");
        }
        // The last preparation may come after the last slot on a busy machine: it is among
        // the latest of the round, so give it time to keep its sample. (One more than 1 ms
        // late meets the next pass's Prepare while pending, and the worker then makes one
        // call for both: such a round has a sample fewer.)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Waits for an observer call in progress: after it, the worker writes nothing more.
        xray->SetPreparationObserver(SequenceXRay::PreparationObserver());
    }

    // After the round's threads are joined: moves the round's samples out.
    void TakeSamples(std::vector<double>& slotsOut, std::vector<double>& preparationsOut) {
        slotsOut.insert(slotsOut.end(), slots.begin(), slots.end());
        preparationsOut.insert(preparationsOut.end(), preparations.begin(), preparations.end());
        slots.clear();
        preparations.clear();
    }

private:
    boost::shared_ptr<SequenceXRay> xray;
    boost::shared_ptr<SequenceProcessingImage> processing;
    SequenceTimeGrid grid;
    std::vector<double> slots;         // run thread, during a round
    std::vector<double> preparations;  // the x-ray step's worker, during a round
};

void FloorRound(unsigned threads, std::vector<double>& out) {
    std::vector<std::vector<double> > perThread(threads);
    for (std::vector<double>& samples : perThread) {
        samples.reserve(slotsPerRound);
    }
    RunTogether(threads, [&](unsigned i) {
        const korvane::detail::TimerSlackGuard leastSlack;
        const std::int64_t origin = RealNowNs();
        for (unsigned k = 1; k <= slotsPerRound; ++k) {
            const std::int64_t deadline = origin + std::int64_t(k) * intervalMs * 1000000;
            SleepUntilRealNs(deadline);
            perThread[i].push_back(MicrosecondsBetween(deadline, RealNowNs()));
        }
    });
    for (const std::vector<double>& samples : perThread) {
        out.insert(out.end(), samples.begin(), samples.end());
    }
}

void TreeRound(std::vector<std::unique_ptr<DetectorTree> >& trees, DetectorSamples& samples) {
    RunTogether(static_cast<unsigned>(trees.size()), [&](unsigned i) { trees[i]->Run(); });
    for (const std::unique_ptr<DetectorTree>& tree : trees) {
        tree->TakeSamples(samples.slots, samples.preparations);
    }
}

// Nanoseconds per pair seen by each thread, averaged over the threads.
double PairNs(unsigned threads, const std::function<void(unsigned, std::vector<ImagePtr>&)>& run) {
    std::vector<double> perThread(threads, 0);
    RunTogether(threads, [&](unsigned i) {
        std::vector<ImagePtr> images;
        images.reserve(poolFrames);
        const std::int64_t start = MonoNowNs();
        for (unsigned r = 0; r < poolRuns; ++r) {
            run(i, images);
        }
        perThread[i] = static_cast<double>(MonoNowNs() - start) / (poolRuns * poolFrames);
    });
    double sum = 0;
    for (const double ns : perThread) {
        sum += ns;
    }
    return sum / threads;
}

double LibraryPairNs(unsigned threads) {
    typedef boost::shared_ptr<ImagePoolClient<unsigned short> > ClientPtr;
    std::vector<ClientPtr> clients;
    for (unsigned i = 0; i < threads; ++i) {
        clients.push_back(
            ImagePoolRegistry::Instance().GetClient<unsigned short>(frameSide, frameSide));
        clients.back()->Reserve(poolFrames);
    }
    const double ns = PairNs(threads, [&](unsigned i, std::vector<ImagePtr>& images) {
        for (unsigned frame = 0; frame < poolFrames; ++frame) {
            images.push_back(clients[i]->Acquire());
        }
        clients[i]->GiveBack(images);
        images.clear();
    });
    for (const ClientPtr& client : clients) {
        client->Unreserve(poolFrames);
        client->Disconnect();
    }
    return ns;
}

double FloorPairNs(unsigned threads) {
    LockedFreeList pool(threads * poolFrames, frameSide, frameSide);
    return PairNs(threads, [&](unsigned, std::vector<ImagePtr>& images) {
        for (unsigned frame = 0; frame < poolFrames; ++frame) {
            images.push_back(pool.Acquire());
        }
        for (const ImagePtr& image : images) {
            pool.Release(image);
        }
        images.clear();
    });
}

}  // namespace

std::vector<DetectorSamples> MeasureDetectors(const std::vector<unsigned>& treeCounts,
                                              unsigned rounds) {
    std::vector<DetectorSamples> figures;
    for (const unsigned count : treeCounts) {
        DetectorSamples samples;
        samples.trees = count;
        samples.slotsPerTree = rounds * slotsPerRound;
        samples.preparationsPerTree = rounds * passes;
        samples.floor.reserve(std::size_t(rounds) * count * slotsPerRound);
        samples.slots.reserve(std::size_t(rounds) * count * slotsPerRound);
        samples.preparations.reserve(std::size_t(rounds) * count * passes);
        std::vector<std::unique_ptr<DetectorTree> > trees;
        for (unsigned i = 0; i < count; ++i) {
            trees.emplace_back(new DetectorTree());
        }
        for (unsigned round = 0; round < rounds; ++round) {
            FloorRound(count, samples.floor);
            TreeRound(trees, samples);
        }
        figures.push_back(std::move(samples));
    }
    return figures;
}

std::vector<PoolContention> MeasurePoolContention(const std::vector<unsigned>& threadCounts,
                                                  unsigned repetitions) {
    std::vector<PoolContention> figures;
    for (const unsigned threads : threadCounts) {
        std::vector<double> library;
        std::vector<double> floor;
        for (unsigned repetition = 0; repetition < repetitions; ++repetition) {
            library.push_back(LibraryPairNs(threads));
            floor.push_back(FloorPairNs(threads));
        }
        PoolContention figure;
        figure.threads = threads;
        figure.library = Summarise(library).median;
        figure.floor = Summarise(floor).median;
        figures.push_back(figure);
    }
    return figures;
}

}  // namespace korvane_bench
