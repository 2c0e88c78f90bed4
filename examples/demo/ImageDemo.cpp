// Image acquisition on a time grid of three passes of 300 ms slots. Each pass takes an
// x-ray frame, whose generator preparation runs 120 ms before the frame is due, then an
// offset (dark) frame. A simulated detector fills each frame; every preparation (on the
// x-ray step's worker thread) and every frame (on the run thread) is printed with its
// time from Begin. The grid announces each pass's due times when the pass begins.
#include <korvane-seq/korvane-seq.h>

#include "Demos.h"

#include <boost/make_shared.hpp>

#include <chrono>
#include <cstdio>
#include <thread>

namespace {

typedef boost::shared_ptr<ImageAcquisition<unsigned short> > ImagePtr;

const unsigned frameWidth = 256;
const unsigned frameHeight = 256;

long long MillisecondsAfter(const boost::xtime& from, const boost::xtime& to) {
    return ((static_cast<long long>(to.sec) - from.sec) * 1000000000LL + (to.nsec - from.nsec)) /
           1000000;
}

boost::xtime Now() {
    boost::xtime now;
    boost::xtime_get(&now, boost::TIME_UTC_);
    return now;
}

// A detector stand-in: a readout of 40 ms that writes a ramp, brighter under x-rays.
class SimulatedDetector {
public:
    explicit SimulatedDetector(const boost::xtime& begin) : begin(begin) {}

    SequenceImage::AcquireFunction Acquire(const char* kind, unsigned signal) {
        return [this, kind, signal](ImagePtr& frame) {
            const boost::xtime started = Now();
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
            unsigned long long sum = 0;
            for (unsigned y = 0; y < frame->height; ++y) {
                for (unsigned x = 0; x < frame->width; ++x) {
                    const unsigned value = 100 + (signal * (x + y)) / 16 + (frames % 7);
                    frame->pixels[y * frame->width + x] = static_cast<unsigned short>(value);
                    sum += value;
                }
            }
            ++frames;
            std::printf("  +%4lld ms  %-6s frame %u read out, mean %llu\n",
                        MillisecondsAfter(begin, started), kind, frames, sum / frame->pixelCount);
        };
    }

private:
    const boost::xtime& begin;
    unsigned frames = 0;
};

}  // namespace

void RunImageDemo() {
    std::printf(
        "\nImage acquisition on a grid of 3 passes of 300 ms slots: per pass an x-ray frame,\n"
        "the generator prepared 120 ms ahead, then an offset frame; %u x %u pixels\n",
        frameWidth, frameHeight);
    boost::xtime begin;
    SimulatedDetector detector(begin);

    auto xray = boost::make_shared<SequenceXRay>(
        1, frameWidth, frameHeight, detector.Acquire("x-ray", 40),
        [] { /* the generator would be armed here */ }, 120);
    xray->SetPreparationObserver([&begin](const boost::xtime& deadline,
                                          const boost::xtime& called) {
        std::printf("  +%4lld ms  generator prepared (deadline +%lld ms), on the worker thread\n",
                    MillisecondsAfter(begin, called), MillisecondsAfter(begin, deadline));
    });
    auto offset = boost::make_shared<SequenceOffset>(1, frameWidth, frameHeight,
                                                     detector.Acquire("offset", 0));

    auto grid = boost::make_shared<SequenceTimeGrid>(1, false, false);
    for (int pass = 0; pass < 3; ++pass) {
        grid->AddTimeGrid(300);
    }
    grid->AddSequence(xray);
    grid->AddSequence(offset);
    grid->SetSlotObserver([&begin](const boost::xtime& gridTime, const boost::xtime&) {
        std::printf("  +%4lld ms  slot due\n", MillisecondsAfter(begin, gridTime));
    });

    begin = Now();
    grid->Begin();
    const bool result = grid->RunAll();
    // Each pass begins the steps again, so they keep the images of the last pass.
    const ImagePtr last = xray->GetImage(0);
    std::printf("  RunAll returned %s after %u passes; each step keeps its last frame\n",
                result ? "true" : "false", grid->GetCurrent());
    std::printf("  x-ray GetImage(0): pixel 0 is %u; GetImage(1) is %s\n",
                last ? static_cast<unsigned>(last->pixels[0]) : 0u,
                xray->GetImage(1) ? "set" : "empty");
    for (ImagePoolBase* base : ImagePoolRegistry::Instance().GetPools()) {
        if (base->GetWidth() == frameWidth && base->GetHeight() == frameHeight &&
            base->GetPixelType() == typeid(unsigned short)) {
            auto* images = static_cast<ImagePool<unsigned short>*>(base);
            std::printf("  pool of %u x %u: %zu buffers, %zu lent to the two steps\n", frameWidth,
                        frameHeight, images->GetBuffers().size(), images->GetInUse().size());
        }
    }
}
