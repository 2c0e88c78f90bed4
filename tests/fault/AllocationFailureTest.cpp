// Allocation failure: this program replaces the global operator new so that the k-th heap
// allocation made by the test thread throws std::bad_alloc, and walks k = 1, 2, ... through
// constructing image steps, growing the pool, acquiring frames and running a time grid
// until a pass meets no failure. Each failure must leave as an exception of the described
// kind (std::bad_alloc, or the acquisition error of an x-ray or offset step, which turns
// any failure of a frame into its own), never as a crash; afterwards no buffer is lent,
// none is held twice, and once every step is gone the pool is empty. Leaks are reported by
// LeakSanitizer in the address-sanitizer build.
#include <korvane-seq/korvane-seq.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <vector>

namespace {

// Allocations made while a countdown is armed on this thread count down; the one that
// reaches zero fails. Other threads (the x-ray workers) are never failed.
thread_local long countdown = 0;
thread_local bool armed = false;
std::atomic<unsigned long> failed(0);

void* Allocate(std::size_t size) {
    if (armed && --countdown == 0) {
        armed = false;
        ++failed;
        throw std::bad_alloc();
    }
    void* memory = std::malloc(size == 0 ? 1 : size);
    if (memory == nullptr) {
        throw std::bad_alloc();
    }
    return memory;
}

void* AllocateAligned(std::size_t size, std::align_val_t alignment) {
    if (armed && --countdown == 0) {
        armed = false;
        ++failed;
        throw std::bad_alloc();
    }
    const std::size_t align = static_cast<std::size_t>(alignment);
    void* memory = std::aligned_alloc(align, (size + align - 1) / align * align);
    if (memory == nullptr) {
        throw std::bad_alloc();
    }
    return memory;
}

}  // namespace

void* operator new(std::size_t size) {
    return Allocate(size);
}
void* operator new[](std::size_t size) {
    return Allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return Allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return Allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new(std::size_t size, std::align_val_t alignment) {
    return AllocateAligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return AllocateAligned(size, alignment);
}
void operator delete(void* memory) noexcept {
    std::free(memory);
}
void operator delete[](void* memory) noexcept {
    std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
    std::free(memory);
}
void operator delete[](void* memory, std::size_t) noexcept {
    std::free(memory);
}
void operator delete(void* memory, std::align_val_t) noexcept {
    std::free(memory);
}
void operator delete[](void* memory, std::align_val_t) noexcept {
    std::free(memory);
}
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept {
    std::free(memory);
}
void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept {
    std::free(memory);
}

namespace {

typedef boost::shared_ptr<ImageAcquisition<unsigned short> > ImagePtr;
typedef boost::shared_ptr<SequenceBase> StepPtr;

// Arms the countdown for the scope; disarmed on the way out, also by an exception.
class FailingAllocation {
public:
    explicit FailingAllocation(long k) {
        countdown = k;
        armed = true;
    }
    ~FailingAllocation() { armed = false; }
    FailingAllocation(const FailingAllocation&) = delete;
    FailingAllocation& operator=(const FailingAllocation&) = delete;
};

// Suspends an armed countdown for the scope: for setting up what a scenario runs.
class Unarmed {
public:
    Unarmed() : was(armed) { armed = false; }
    ~Unarmed() { armed = was; }
    Unarmed(const Unarmed&) = delete;
    Unarmed& operator=(const Unarmed&) = delete;

private:
    const bool was;
};

ImagePool<unsigned short>* PoolOf(unsigned width, unsigned height) {
    for (ImagePoolBase* pool : ImagePoolRegistry::Instance().GetPools()) {
        if (pool->GetWidth() == width && pool->GetHeight() == height) {
            return static_cast<ImagePool<unsigned short>*>(pool);
        }
    }
    return nullptr;
}

// No buffer lent twice, none standing twice, and every lent one either in the pool or
// lent-dropped (then it is not among the buffers).
std::string PoolFault(ImagePool<unsigned short>* pool) {
    std::vector<ImageAcquisition<unsigned short>*> lent, all;
    for (const ImagePtr& buffer : pool->GetInUse()) {
        lent.push_back(buffer.get());
    }
    for (const ImagePtr& buffer : pool->GetBuffers()) {
        all.push_back(buffer.get());
    }
    std::sort(lent.begin(), lent.end());
    std::sort(all.begin(), all.end());
    if (std::adjacent_find(lent.begin(), lent.end()) != lent.end()) {
        return "a buffer lent twice";
    }
    if (std::adjacent_find(all.begin(), all.end()) != all.end()) {
        return "a buffer standing twice";
    }
    return "";
}

// What a scenario ended with under the countdown.
enum class End { Completed, BadAlloc, XRayError, OffsetError, Other };

struct Walk {
    unsigned steps = 0;  // values of k tried
    unsigned failures = 0;
    unsigned converted = 0;
};

// Runs `scenario` with k = 1, 2, ... until it completes without meeting the countdown. Each
// k works on images of a width not used before, so that every allocation a fresh pool
// makes (its creation, its lists growing) is met as well. `allowed` tells whether the
// acquisition errors may end it. After each k, once `settle` (run without the countdown)
// has given back the frames of steps that outlive the scenario, the pool lends nothing,
// and once those steps are gone too it holds nothing.
Walk WalkAllocations(const char* name, unsigned baseWidth, unsigned height,
                     const std::function<void(unsigned width)>& scenario, bool acquisitionErrors,
                     const std::function<void()>& settle = std::function<void()>()) {
    Walk walk;
    for (long k = 1;; ++k) {
        ++walk.steps;
        const unsigned width = baseWidth + static_cast<unsigned>(k);
        const unsigned long failedBefore = failed;
        End end = End::Completed;
        try {
            FailingAllocation failing(k);
            scenario(width);
        } catch (const std::bad_alloc&) {
            end = End::BadAlloc;
        } catch (const SequenceException& error) {
            end = error.GetError() == ErrorSequence::ERROR_XRAY_ACQUISITION     ? End::XRayError
                  : error.GetError() == ErrorSequence::ERROR_OFFSET_ACQUISITION ? End::OffsetError
                                                                                : End::Other;
        } catch (...) {
            end = End::Other;
        }
        const bool met = failed != failedBefore;
        if (end != End::Completed) {
            ++walk.failures;
        }
        if (end == End::XRayError || end == End::OffsetError) {
            ++walk.converted;
        }
        EXPECT_TRUE(end == End::Completed || end == End::BadAlloc ||
                    (acquisitionErrors && (end == End::XRayError || end == End::OffsetError)))
            << name << ", k = " << k << ": ended " << int(end);
        EXPECT_TRUE(met || end == End::Completed) << name << ", k = " << k;
        ImagePool<unsigned short>* pool = PoolOf(width, height);
        if (pool != nullptr) {
            EXPECT_EQ("", PoolFault(pool)) << name << ", k = " << k;
        }
        if (settle) {
            settle();
        }
        if (pool != nullptr) {
            EXPECT_EQ("", PoolFault(pool)) << name << ", k = " << k;
            EXPECT_TRUE(pool->GetInUse().empty()) << name << ", k = " << k;
            // A constructor that failed left its buffers behind; the next step of the size
            // trims them away when it is destroyed.
            { SequenceOffset sweep(1, width, height, SequenceImage::AcquireFunction()); }
            EXPECT_TRUE(pool->GetBuffers().empty()) << name << ", k = " << k;
            EXPECT_TRUE(pool->GetInUse().empty()) << name << ", k = " << k;
        }
        if (!met) {
            break;  // the whole scenario ran without reaching the k-th allocation
        }
    }
    std::printf(
        "allocation failure: %s: %u allocations failed in turn, %u ended the scenario "
        "(%u as acquisition errors)\n",
        name, walk.steps - 1, walk.failures, walk.converted);
    return walk;
}

void Acquire(ImagePtr& image) {
    image->pixels[0] = 1;
}

class AllocationFailure : public testing::Test {
protected:
    void SetUp() override {
        logger::manager().set_has_sink(true);
        logger::manager().set_output([](const std::string&) {});
    }
    void TearDown() override {
        logger::manager().set_output(boost::function<void(const std::string&)>());
        logger::manager().set_has_sink(false);
    }
};

TEST_F(AllocationFailure, ConstructingImageSteps) {
    const Walk walk = WalkAllocations(
        "constructing image steps", 100, 3,
        [](unsigned width) {
            boost::shared_ptr<SequenceXRay> xray(new SequenceXRay(
                3, width, 3, Acquire, [] {}, 2));
            boost::shared_ptr<SequenceOffset> offset(new SequenceOffset(2, width, 3, Acquire));
            boost::shared_ptr<SequenceProcessingImage> processing(new SequenceProcessingImage(
                1, [](SequenceProcessingImage::Images&) { return true; }));
            processing->AddSequenceImage(xray);
            processing->AddSequenceImage(offset);
        },
        false);
    EXPECT_GT(walk.failures, 10u);
}

TEST_F(AllocationFailure, GrowingThePool) {
    const Walk walk = WalkAllocations(
        "growing the pool", 300, 3,
        [](unsigned width) {
            SequenceOffset small(2, width, 3, Acquire);
            SequenceOffset large(6, width, 3, Acquire);
            SequenceXRay larger(8, width, 3, Acquire, boost::function<void()>(), 0);
        },
        false);
    EXPECT_GT(walk.failures, 10u);
}

TEST_F(AllocationFailure, AcquiringFrames) {
    // Two steps of one size, built without the countdown, run one after the other while
    // the first still holds its frames, so that the second's frames need new buffers.
    boost::shared_ptr<SequenceOffset> first;
    boost::shared_ptr<SequenceXRay> second;
    boost::shared_ptr<SequenceList> list;
    const Walk walk = WalkAllocations(
        "acquiring frames", 500, 3,
        [&](unsigned width) {
            {
                Unarmed setup;
                first.reset(new SequenceOffset(2, width, 3, Acquire));
                second.reset(new SequenceXRay(3, width, 3, Acquire, boost::function<void()>(), 0));
                list.reset(new SequenceList(1, false));
                list->AddSequence(first);
                list->AddSequence(second);
            }
            list->RunAll();
        },
        true,
        [&] {
            // Begin gives the frames back: nothing may stay lent after a failure.
            first->Begin();
            second->Begin();
            list.reset();
            first.reset();
            second.reset();
        });
    EXPECT_GT(walk.converted, 0u);
}

TEST_F(AllocationFailure, BeginningAnImageStep) {
    // Begin makes room for the run's images ahead, which allocates; that must never make
    // Begin fail, nor leave the step unbegun.
    for (long k = 1;; ++k) {
        SCOPED_TRACE("k = " + std::to_string(k));
        SequenceOffset step(3, 900, 3, Acquire);
        step.Cancel();
        const unsigned long failedBefore = failed;
        bool begun = false;
        try {
            FailingAllocation failing(k);
            begun = step.Begin();
        } catch (const std::bad_alloc&) {
            ADD_FAILURE() << "Begin failed with std::bad_alloc";
        }
        EXPECT_TRUE(begun);
        EXPECT_FALSE(step.IsStopped());
        EXPECT_EQ(0u, step.GetCurrent());
        if (failed == failedBefore) {
            break;
        }
    }
}

TEST_F(AllocationFailure, RunningATimeGrid) {
    const Walk walk = WalkAllocations(
        "running a time grid", 700, 3,
        [](unsigned width) {
            boost::shared_ptr<SequenceXRay> xray(new SequenceXRay(
                2, width, 3, Acquire, [] {}, 1));
            boost::shared_ptr<SequenceOffset> offset(new SequenceOffset(1, width, 3, Acquire));
            boost::shared_ptr<SequenceProcessingImage> processing(new SequenceProcessingImage(
                1, [](SequenceProcessingImage::Images& images) { return images.size() == 3; }));
            processing->AddSequenceImage(xray);
            processing->AddSequenceImage(offset);
            boost::shared_ptr<SequenceTimeGrid> grid(new SequenceTimeGrid(1, true, false));
            grid->AddTimeGrid(1);
            grid->AddTimeGrid(1);
            grid->AddSequence(xray);
            grid->AddSequence(offset);
            grid->AddSequence(processing);
            grid->Begin();
            grid->RunAll();
        },
        true);
    EXPECT_GT(walk.failures, 10u);
}

}  // namespace
