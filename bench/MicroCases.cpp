// SPDX-License-Identifier: MIT
#include "MicroCases.h"

#include <sys/prctl.h>

#include <vector>

#include <benchmark/benchmark.h>
#include <boost/shared_ptr.hpp>

#include <korvane-seq/ImagePool.h>
#include <korvane-seq/SequenceList.h>
#include <korvane-seq/SequenceNull.h>

#include "FloorChain.h"
#include "LockedFreeList.h"
#include "TimerSlackGuard.h"

namespace korvane_bench {

namespace {

// 4 leaves of 250 repetitions: 1000 leaf steps per run, with moves between children.
constexpr unsigned leafCount = 4;
constexpr unsigned leafLength = 250;

// Builds from the leaves outwards: the innermost list holds the leaves, and each further level
// wraps the list so far in a parent with that one child. Depth 3 gives two wrappers around the
// innermost list and depth 1 none, so a run has 4 x 250 = 1000 leaf steps whatever the depth.
boost::shared_ptr<SequenceList> BuildNullTree(unsigned depth) {
    boost::shared_ptr<SequenceList> innermost(new SequenceList(1, false));
    for (unsigned i = 0; i < leafCount; ++i) {
        innermost->AddSequence(boost::shared_ptr<SequenceBase>(new SequenceNull(leafLength)));
    }
    boost::shared_ptr<SequenceList> node = innermost;
    for (unsigned level = 1; level < depth; ++level) {
        boost::shared_ptr<SequenceList> list(new SequenceList(1, false));
        list->AddSequence(node);
        node = list;
    }
    return node;
}

// Seconds per leaf step or per buffer: a rate of items, inverted.
void PerItem(benchmark::State& state, double itemsPerIteration) {
    // kIsRate divides the item count by the measured seconds and kInvert turns that over: 500
    // iterations of 1000 items in 0.01 s are 500000 items, so the counter reads 2e-8 s, or 20 ns
    // per item.
    state.counters[perItemCounter] =
        benchmark::Counter(static_cast<double>(state.iterations()) * itemsPerIteration,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void DispatchLibrary(benchmark::State& state) {
    // Built before the timed loop, so the figure holds the walk and not the construction.
    const boost::shared_ptr<SequenceList> root =
        BuildNullTree(static_cast<unsigned>(state.range(0)));
    for (auto _ : state) {
        bool finished = root->RunAll();
        benchmark::DoNotOptimize(finished);
    }
    PerItem(state, leafCount * leafLength);
}

void DispatchFloor(benchmark::State& state) {
    // Takes the same depth, leaf count and leaf length as the library's tree, so both cases divide
    // by the same 1000 steps.
    const std::unique_ptr<FloorStep> root =
        BuildFloorChain(static_cast<unsigned>(state.range(0)), leafCount, leafLength);
    for (auto _ : state) {
        unsigned steps = RunFloorChain(*root);
        benchmark::DoNotOptimize(steps);
    }
    PerItem(state, leafCount * leafLength);
}

typedef ImageAcquisition<unsigned short> Image;
typedef boost::shared_ptr<Image> ImagePtr;

void PoolLibrary(benchmark::State& state) {
    const unsigned size = static_cast<unsigned>(state.range(0));
    // A size of its own per pool size: 1 x (size + 1) pixels.
    const boost::shared_ptr<ImagePoolClient<unsigned short> > client =
        ImagePoolRegistry::Instance().GetClient<unsigned short>(1, size + 1);
    client->Reserve(size);
    std::vector<ImagePtr> images;
    // Room for one full pass: clear keeps the capacity, so no push_back in the timed loop
    // reallocates.
    images.reserve(size);
    for (auto _ : state) {
        for (unsigned i = 0; i < size; ++i) {
            images.push_back(client->Acquire());
        }
        client->GiveBack(images);
        images.clear();
    }
    PerItem(state, size);
    client->Unreserve(size);
    client->Disconnect();
}

void PoolFloor(benchmark::State& state) {
    const unsigned size = static_cast<unsigned>(state.range(0));
    LockedFreeList pool(size, 1, size + 1);
    std::vector<ImagePtr> images;
    images.reserve(size);
    for (auto _ : state) {
        for (unsigned i = 0; i < size; ++i) {
            images.push_back(pool.Acquire());
        }
        // Release copies the pointer, so a buffer has two owners until the clear below leaves the
        // list as the only one. Each pass takes exactly the `size` buffers the list was made with
        // and returns them all, so Acquire never meets an empty list.
        for (const ImagePtr& image : images) {
            pool.Release(image);
        }
        images.clear();
    }
    PerItem(state, size);
}

// On the benchmark's thread, which keeps the kernel's default slack as a host's run thread
// does: one read, one lowering, one restore per guard.
void SlackLibrary(benchmark::State& state) {
    for (auto _ : state) {
        const korvane::detail::TimerSlackGuard leastSlack;
        // Keeps the compiler from moving memory accesses across this point, which lies between the
        // guard's constructor and its destructor at the end of the iteration.
        benchmark::ClobberMemory();
    }
    PerItem(state, 1);
}

void SlackFloor(benchmark::State& state) {
    for (auto _ : state) {
        int slack = prctl(PR_GET_TIMERSLACK, 0UL, 0UL, 0UL, 0UL);
        benchmark::DoNotOptimize(slack);
    }
    PerItem(state, 1);
}

}  // namespace

void RegisterMicroCases() {
    for (const unsigned depth : dispatchDepths) {
        benchmark::RegisterBenchmark(dispatchLibrary, DispatchLibrary)->Arg(depth);
        benchmark::RegisterBenchmark(dispatchFloor, DispatchFloor)->Arg(depth);
    }
    for (const unsigned size : poolSizes) {
        benchmark::RegisterBenchmark(poolLibrary, PoolLibrary)->Arg(size);
        benchmark::RegisterBenchmark(poolFloor, PoolFloor)->Arg(size);
    }
    // Neither slack case reads its argument; the 0 only ends the reported name, as in
    // Slack/OnePrctl/0.
    benchmark::RegisterBenchmark(slackLibrary, SlackLibrary)->Arg(0);
    benchmark::RegisterBenchmark(slackFloor, SlackFloor)->Arg(0);
}

}  // namespace korvane_bench
