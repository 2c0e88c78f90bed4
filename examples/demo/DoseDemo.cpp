// A dose series: for each dose the panel is settled with a dummy frame, three x-ray frames
// are acquired, and a processing step averages them pixel by pixel.
#include <korvane-seq/korvane-seq.h>

#include "Demos.h"

#include <boost/make_shared.hpp>

#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

const unsigned width = 4;
const unsigned height = 4;

typedef boost::shared_ptr<ImageAcquisition<unsigned short> > Frame;

// The simulated panel: a flat field whose level follows the dose, with a small ramp per
// frame so that the mean is visible.
struct Panel {
    float dose = 0.0f;
    unsigned frame = 0;

    void Acquire(Frame& image) {
        for (std::uint32_t i = 0; i < image->pixelCount; ++i) {
            image->pixels[i] = static_cast<unsigned short>(dose * 1000 + frame * 10 + i);
        }
        ++frame;
    }
};

// Averages every frame it receives; repetitions without a frame are left out.
bool PrintMean(std::vector<Frame>& frames, SequenceDose& dose) {
    std::vector<double> sum(width * height, 0.0);
    unsigned count = 0;
    for (const Frame& frame : frames) {
        if (!frame) {
            continue;
        }
        for (std::uint32_t i = 0; i < frame->pixelCount; ++i) {
            sum[i] += frame->pixels[i];
        }
        ++count;
    }
    if (count == 0) {
        return false;
    }
    std::printf("  mean of %u frames at %g uGy, first row:", count, dose.GetCurrentDose());
    for (unsigned x = 0; x < width; ++x) {
        std::printf(" %.1f", sum[x] / count);
    }
    std::printf("\n");
    return true;
}

}  // namespace

void RunDoseDemo() {
    std::printf("\nA dose series: a dummy frame, three x-ray frames and their mean per dose\n");
    Panel panel;
    boost::shared_ptr<SequenceDose> dose;
    // The host sets the generator synchronously, so it resumes from inside the callback.
    dose = boost::make_shared<SequenceDose>(
        [&](float value) {
            std::printf("  generator set to %g uGy\n", value);
            panel.dose = value;
            dose->Resume();
        },
        false);
    dose->AddDose(1.0f);
    dose->AddDose(2.5f);

    auto xray = boost::make_shared<SequenceXRay>(
        3, width, height, [&](Frame& image) { panel.Acquire(image); }, boost::function<void()>(),
        0);
    auto mean = boost::make_shared<SequenceProcessingImage>(
        1, [&](std::vector<Frame>& frames) { return PrintMean(frames, *dose); });
    mean->AddSequenceImage(xray);
    dose->AddSequence(boost::make_shared<SequenceDummy>(1, [] { std::printf("  dummy frame\n"); }));
    dose->AddSequence(xray);
    dose->AddSequence(mean);

    const bool result = dose->RunAll();
    std::printf("  RunAll returned %s after %u doses\n", result ? "true" : "false",
                dose->GetCurrent());
}
