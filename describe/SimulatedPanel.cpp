// SPDX-License-Identifier: MIT
#include <korvane-seq/describe/SimulatedPanel.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <stdexcept>

namespace korvane::describe {

namespace {

using Clock = std::chrono::steady_clock;

// Plays the part of a panel without hardware: frames come from a simulated detector, doses from a
// simulated generator with its own thread, and maps from a calibration that gathers state across
// Process calls. An x-ray frame is exposed with the dose the generator holds at that moment, so a
// requested dose counts only once it has been delivered. Costs estimates the computing time of
// this work by timing it on a separate probe detector, which leaves the panel's own noise and
// calibration untouched.
double MillisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The simulation's work in milliseconds per pixel, measured on a probe panel.
struct PixelCosts {
    double darkFrame = 0, xrayFrame = 0, frameSum = 0, gainFit = 0, defectSearch = 0;
};

PixelCosts MeasureCosts(PanelDescription panel, unsigned width, unsigned height,
                        std::uint64_t seed) {
    const std::uint64_t pixels = std::uint64_t(width) * height;
    // From 2^20 pixels on, the probe is 1024 by 1024, which bounds the measuring time. Smaller
    // panels keep their width and height, raised to at least 64: 512 by 256 stays as it is, 32 by
    // 32 becomes 64 by 64.
    const unsigned side = pixels >= (1u << 20) ? 1024u : std::max(64u, width);
    const unsigned rows =
        pixels >= (1u << 20) ? 1024u : std::max(64u, static_cast<unsigned>(pixels / side));
    // The detector sleeps for the readout time on each frame; left in, that wait would be counted
    // as work per pixel. The panel is a copy, so the caller's description is unchanged.
    panel.readoutTime = 0;
    SimulatedDetector detector(panel, side, rows, seed);
    const double probe = double(side) * rows;
    std::vector<std::uint16_t> a(std::size_t(side) * rows), b(a.size());
    PixelCosts costs;

    auto start = Clock::now();
    detector.DarkFrame(a.data());
    costs.darkFrame = MillisecondsSince(start) / probe;
    start = Clock::now();
    detector.XRayFrame(b.data(), 20);
    costs.xrayFrame = MillisecondsSince(start) / probe;

    Calibration calibration(side, rows);
    std::string why;
    start = Clock::now();
    calibration.SetOffsetFrames({a.data(), a.data()}, why);
    calibration.AddGainFrames(20, {b.data(), b.data()});
    // Two offset frames and two gain frames were handed over, hence four times the probe's pixels.
    costs.frameSum = MillisecondsSince(start) / (4 * probe);
    // Gives the fit a second dose. It lies between the timed spans and so adds to no cost.
    detector.XRayFrame(a.data(), 40);
    calibration.AddGainFrames(40, {a.data()});
    start = Clock::now();
    calibration.ComputeGainMap(why);
    costs.gainFit = MillisecondsSince(start) / (2 * probe);
    start = Clock::now();
    calibration.ComputeDefectMap(why);
    costs.defectSearch = MillisecondsSince(start) / probe;
    return costs;
}

}  // namespace

Panel::~Panel() = default;

SimulatedPanel::SimulatedPanel(const Description& description)
    : panelDescription(description.panel),
      width(description.width),
      height(description.height),
      seed(description.seed),
      detector(description.panel, description.width, description.height, description.seed),
      generator(description.generator),
      calibration(description.width, description.height) {}

SimulatedPanel::~SimulatedPanel() = default;

std::uint16_t* SimulatedPanel::Pixels(ImageAcquisition<unsigned short>& image) const {
    // The detector writes width times height values without knowing the buffer's length, so a
    // missing or wrongly sized buffer has to be refused here.
    if (!image.pixels || image.pixelCount != std::size_t(detector.Width()) * detector.Height()) {
        throw std::runtime_error("the buffer does not have the panel's size");
    }
    return image.pixels.get();
}

void SimulatedPanel::OffsetFrame(ImageAcquisition<unsigned short>& image, const FrameInfo&) {
    detector.DarkFrame(Pixels(image));
}

void SimulatedPanel::XRayFrame(ImageAcquisition<unsigned short>& image, const FrameInfo&) {
    // The generator delivers what it holds, which is what the tree was told it holds.
    detector.XRayFrame(Pixels(image), generator.Dose());
}

void SimulatedPanel::DummyFrame(const FrameInfo&) {
    // The frame is read and discarded, but it still takes the readout time and advances the
    // detector's noise.
    scratch.resize(std::size_t(detector.Width()) * detector.Height());
    detector.DarkFrame(scratch.data());
}

void SimulatedPanel::PrepareGenerator(unsigned, const boost::xtime&) {}

// Returns at once. The generator's thread calls delivered after the settle time with its mutex
// held, so the callback must not request a dose or stop the generator. A newer request replaces a
// waiting one, whose callback is then never called: with 100 ms to settle, requests at 0 and 40 ms
// give one delivery at about 140 ms.
void SimulatedPanel::RequestDose(unsigned, float dose, DoseDelivered delivered) {
    generator.RequestDose(dose, std::move(delivered));
}

bool SimulatedPanel::FramesOf(const std::vector<ReceivedFrame>& frames,
                              std::vector<const std::uint16_t*>& pixels, std::string& why) const {
    for (const ReceivedFrame& frame : frames) {
        if (frame.image->width != detector.Width() || frame.image->height != detector.Height()) {
            why = "a frame has another size than the panel";
            return false;
        }
        // Only pointers are gathered, so the frames must outlive their use.
        pixels.push_back(frame.image->pixels.get());
    }
    return true;
}

bool SimulatedPanel::Process(const ProcessRequest& request, std::string& why) {
    switch (request.process) {
        case Process::OffsetMap: {
            std::vector<const std::uint16_t*> pixels;
            return FramesOf(request.frames, pixels, why) &&
                   calibration.SetOffsetFrames(pixels, why);
        }
        case Process::GainPoint: {
            // Frames are grouped by the dose they were taken at.
            std::map<float, std::vector<ReceivedFrame>> byDose;
            for (const ReceivedFrame& frame : request.frames) {
                // Doses 20, 40 and 20 give two groups, two frames at 20 and one at 40. Only
                // exactly equal values share a group.
                byDose[frame.info.dose].push_back(frame);
            }
            if (byDose.empty()) {
                why = "gainPoint received no frame";
                return false;
            }
            for (const auto& group : byDose) {
                std::vector<const std::uint16_t*> pixels;
                if (!FramesOf(group.second, pixels, why)) {
                    return false;
                }
                // The map runs in ascending order, so a dose of 0 or below comes first and is
                // refused before any group reaches the calibration.
                if (group.first <= 0) {
                    why = "gainPoint received frames taken without dose";
                    return false;
                }
                calibration.AddGainFrames(group.first, pixels);
            }
            return true;
        }
        case Process::GainMap:
            // Works on what earlier OffsetMap and GainPoint requests left in the calibration; the
            // frames of this request are not used.
            return calibration.ComputeGainMap(why);
        case Process::DefectMap:
            return calibration.ComputeDefectMap(why);
        default:
            why = "unknown processing";
            return false;
    }
}

PanelCosts SimulatedPanel::Costs() const {
    std::lock_guard<std::mutex> lock(costsMutex);
    // Measured at the first call and then kept. Holding the lock throughout makes callers that
    // arrive meanwhile wait for that one measurement.
    if (!costs) {
        const PixelCosts perPixel = MeasureCosts(panelDescription, width, height, seed);
        const double pixels = double(width) * height;
        // Scales the probe's cost per pixel to the full panel; the readout time is not included.
        costs = PanelCosts{perPixel.darkFrame * pixels, perPixel.xrayFrame * pixels,
                           perPixel.frameSum * pixels, perPixel.gainFit * pixels,
                           perPixel.defectSearch * pixels};
    }
    return *costs;
}

void SimulatedPanel::Stop() {
    // Ends and joins the generator's thread; a dose still settling is not delivered, and a second
    // call finds nothing to join.
    generator.Stop();
}

}  // namespace korvane::describe
