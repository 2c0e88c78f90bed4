// SPDX-License-Identifier: MIT
#include "MemoryFigures.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <boost/thread/condition.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include <korvane-seq/SequenceProcessingImage.h>
#include <korvane-seq/SequenceTimeGrid.h>
#include <korvane-seq/SequenceXRay.h>

#include "BenchSupport.h"
#include "CountingAllocator.h"

namespace korvane_bench {

namespace {

typedef boost::shared_ptr<ImageAcquisition<unsigned short> > ImagePtr;
typedef SequenceProcessingImage::Images Images;

constexpr unsigned framesPerPass = 10;
constexpr unsigned passes = 2;
constexpr unsigned frameSide = 48;

// The host's callbacks of the allocation figure; what they allocate is the host's.
void Acquire(ImagePtr& image) {
    CallbackScope scope;
    image->pixels[0] = 1;
}
void Prepare() {
    CallbackScope scope;
}
bool Process(Images& images) {
    CallbackScope scope;
    return !images.empty() && images.front();
}

// The floor: the same callbacks at the same slots from a hand-written loop that owns its
// buffers and its list of images.
std::uint64_t FloorAllocations() {
    std::vector<ImagePtr> buffers;
    for (unsigned i = 0; i < framesPerPass; ++i) {
        buffers.push_back(ImagePtr(new ImageAcquisition<unsigned short>(frameSide, frameSide)));
    }
    Images images;
    images.reserve(framesPerPass);
    StartCountingAllocations();
    std::int64_t slot = RealNowNs();
    for (unsigned pass = 0; pass < passes; ++pass) {
        images.clear();
        for (unsigned frame = 0; frame < framesPerPass; ++frame) {
            SleepUntilRealNs(slot);
            slot += 1000000;
            Acquire(buffers[frame]);
            images.push_back(buffers[frame]);
        }
        Process(images);
    }
    return StopCountingAllocations();
}

double ResidentKiB() {
    std::ifstream statm("/proc/self/statm");
    long size = 0;
    long resident = 0;
    statm >> size >> resident;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1024.0;
}

constexpr unsigned constructionFrames = 50;
constexpr unsigned constructionSide = 3072;

// What any step that holds 50 frames and a worker thread must do: allocate the frames
// (untouched) and start a thread that waits.
class FloorStep {
public:
    FloorStep(unsigned frames, std::size_t pixels) {
        buffers.reserve(frames);
        for (unsigned i = 0; i < frames; ++i) {
            buffers.emplace_back(new unsigned short[pixels]);
        }
        worker = boost::thread([this] {
            boost::mutex::scoped_lock lock(mutex);
            while (!closed) {
                condition.wait(lock);
            }
        });
    }
    ~FloorStep() {
        // A lock or join that fails would leave the worker inside a destroyed object: the
        // process ends then, as it would if the error left the destructor.
        try {
            {
                boost::mutex::scoped_lock lock(mutex);
                closed = true;
            }
            condition.notify_one();
            worker.join();
        } catch (...) {
            std::terminate();
        }
    }

private:
    std::vector<std::unique_ptr<unsigned short[]> > buffers;
    boost::mutex mutex;
    boost::condition condition;
    bool closed = false;  // guarded by mutex
    boost::thread worker;
};

}  // namespace

AllocationFigure MeasureAllocations() {
    AllocationFigure figure;
    figure.frames = framesPerPass * passes;
    boost::shared_ptr<SequenceXRay> xray(
        new SequenceXRay(framesPerPass, frameSide, frameSide, &Acquire, &Prepare, 1));
    boost::shared_ptr<SequenceProcessingImage> processing(new SequenceProcessingImage(1, &Process));
    processing->AddSequenceImage(xray);
    SequenceTimeGrid grid(1, true, false);
    for (unsigned pass = 0; pass < passes; ++pass) {
        grid.AddTimeGrid(1);
    }
    grid.AddSequence(xray);
    grid.AddSequence(processing);
    const auto run = [&] {
        StartCountingAllocations();
        const bool ran = grid.Begin() && grid.RunAll();
        const std::uint64_t counted = StopCountingAllocations();
        if (!ran) {
            throw std::runtime_error("the time grid of the allocation figure did not run");
        }
        return static_cast<double>(counted) / figure.frames;
    };
    figure.firstRun = run();
    figure.warmRun = run();
    figure.floorRun = static_cast<double>(FloorAllocations()) / figure.frames;
    return figure;
}

int RunConstructionChild(const std::string& which) {
    const bool library = which == "library";
    if (!library && which != "floor") {
        std::fprintf(stderr, "--construction takes library or floor\n");
        return 2;
    }
    // A first, small step of each kind: the process has started a thread and used the
    // library before, as a host has when it builds a tree.
    std::unique_ptr<SequenceXRay> warmStep;
    std::unique_ptr<FloorStep> warmFloor;
    if (library) {
        warmStep.reset(new SequenceXRay(1, 16, 16, SequenceImage::AcquireFunction(), &Prepare, 0));
    } else {
        warmFloor.reset(new FloorStep(1, std::size_t{16} * 16));
    }
    const double residentBefore = ResidentKiB();
    const std::int64_t start = MonoNowNs();
    std::unique_ptr<SequenceXRay> step;
    std::unique_ptr<FloorStep> floor;
    if (library) {
        step.reset(new SequenceXRay(constructionFrames, constructionSide, constructionSide,
                                    &Acquire, &Prepare, 300));
    } else {
        floor.reset(
            new FloorStep(constructionFrames, std::size_t(constructionSide) * constructionSide));
    }
    const std::int64_t end = MonoNowNs();
    // The worker thread starts after the constructor returns; its first pages count too.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const double residentAfter = ResidentKiB();
    std::printf("%.6f %.1f\n", static_cast<double>(end - start) / 1e6,
                residentAfter - residentBefore);
    return 0;
}

ConstructionSample MeasureConstruction(const std::string& program, bool library, unsigned runs) {
    std::vector<double> wall;
    std::vector<double> resident;
    const std::string which = library ? "library" : "floor";
    for (unsigned run = 0; run < runs; ++run) {
        int pipeEnds[2];
        if (pipe(pipeEnds) != 0) {
            throw std::runtime_error("pipe failed");
        }
        // Everything the child needs is made before fork: between fork and exec it only
        // calls async-signal-safe functions.
        const char* argv[] = {program.c_str(), "--construction", which.c_str(), nullptr};
        const pid_t child = fork();
        if (child < 0) {
            throw std::runtime_error("fork failed");
        }
        if (child == 0) {
            dup2(pipeEnds[1], STDOUT_FILENO);
            close(pipeEnds[0]);
            close(pipeEnds[1]);
            execv(program.c_str(), const_cast<char* const*>(argv));
            _exit(127);
        }
        close(pipeEnds[1]);
        std::string output;
        char chunk[256];
        for (ssize_t size; (size = read(pipeEnds[0], chunk, sizeof chunk)) > 0;) {
            output.append(chunk, static_cast<std::size_t>(size));
        }
        close(pipeEnds[0]);
        int status = 0;
        waitpid(child, &status, 0);
        double wallMs = 0;
        double residentKiB = 0;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
            std::sscanf(output.c_str(), "%lf %lf", &wallMs, &residentKiB) != 2) {
            throw std::runtime_error("the construction child failed: " + output);
        }
        wall.push_back(wallMs);
        resident.push_back(residentKiB);
    }
    ConstructionSample sample;
    sample.wallMs = Summarise(wall).median;
    sample.residentKiB = Summarise(resident).median;
    return sample;
}

}  // namespace korvane_bench
