// SPDX-License-Identifier: MIT
#include <korvane-seq/describe/Simulation.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>

namespace korvane::describe {

namespace {

// Separate streams for the panel and for the frames, so the panel does not depend on how
// many frames were taken.
constexpr std::uint64_t panelStream = 0x9e3779b97f4a7c15ull;
constexpr std::uint64_t noiseStream = 0xc2b2ae3d27d4eb4full;

std::uint16_t ToCounts(double value) {
    if (!(value > 0)) {
        return 0;
    }
    if (value >= 65535) {
        return 65535;
    }
    return static_cast<std::uint16_t>(std::lround(value));
}

}  // namespace

PanelTruth MakePanelTruth(const PanelDescription& panel, unsigned width, unsigned height,
                          std::uint64_t seed) {
    PanelTruth truth;
    truth.width = width;
    truth.height = height;
    const std::size_t pixels = std::size_t(width) * height;
    truth.offset.resize(pixels);
    truth.gain.resize(pixels);
    truth.defect.assign(pixels, DefectNone);

    std::mt19937_64 random(seed ^ panelStream);
    std::normal_distribution<double> unit(0.0, 1.0);
    // Each readout column has a dark level of its own; the gain falls off from the centre
    // towards the corners.
    std::vector<double> column(width);
    for (auto& c : column) {
        c = panel.columnSpread * unit(random);
    }
    const double cx = (width - 1) / 2.0, cy = (height - 1) / 2.0;
    const double corner = std::max(cx * cx + cy * cy, 1.0);
    for (unsigned y = 0; y < height; ++y) {
        for (unsigned x = 0; x < width; ++x) {
            const std::size_t i = std::size_t(y) * width + x;
            const double r2 = ((x - cx) * (x - cx) + (y - cy) * (y - cy)) / corner;
            truth.offset[i] = static_cast<float>(std::clamp(
                panel.offset + column[x] + panel.offsetSpread * unit(random), 0.0, 60000.0));
            truth.gain[i] =
                static_cast<float>(panel.sensitivity * (1.0 - panel.vignetting * r2) *
                                   std::max(0.0, 1.0 + panel.gainSpread * unit(random)));
        }
    }
    // Defects at distinct pixels; the description keeps them below a tenth of the panel.
    std::uniform_int_distribution<std::size_t> where(0, pixels - 1);
    auto plant = [&](unsigned count, DefectFlag flag) {
        for (unsigned planted = 0; planted < count && planted < pixels;) {
            const std::size_t i = where(random);
            if (truth.defect[i] != DefectNone) {
                continue;
            }
            truth.defect[i] = flag;
            if (flag == DefectDead) {
                truth.gain[i] = static_cast<float>(panel.sensitivity * panel.deadGain);
            } else {
                truth.offset[i] =
                    static_cast<float>(std::min(truth.offset[i] + panel.hotOffset, 60000.0));
            }
            ++planted;
        }
    };
    plant(panel.deadPixels, DefectDead);
    plant(panel.hotPixels, DefectHot);
    return truth;
}

SimulatedDetector::SimulatedDetector(const PanelDescription& panel, unsigned width, unsigned height,
                                     std::uint64_t seed)
    : panel(panel), truth(MakePanelTruth(panel, width, height, seed)), noise(seed ^ noiseStream) {}

void SimulatedDetector::DarkFrame(std::uint16_t* pixels) {
    Frame(pixels, 0);
}

void SimulatedDetector::XRayFrame(std::uint16_t* pixels, float dose) {
    Frame(pixels, dose);
}

void SimulatedDetector::Frame(std::uint16_t* pixels, float dose) {
    if (panel.readoutTime) {
        std::this_thread::sleep_for(std::chrono::milliseconds(panel.readoutTime));
    }
    std::normal_distribution<double> unit(0.0, 1.0);
    const std::size_t count = truth.offset.size();
    for (std::size_t i = 0; i < count; ++i) {
        double value = truth.offset[i] + panel.readNoise * unit(noise);
        const double mean = double(truth.gain[i]) * dose;
        if (mean > 200) {
            // Photon noise; above 200 photons the normal approximation is exact enough.
            value += mean + std::sqrt(mean) * unit(noise);
        } else if (mean > 0) {
            value += std::poisson_distribution<int>(mean)(noise);
        }
        pixels[i] = ToCounts(value);
    }
}

SimulatedGenerator::SimulatedGenerator(const GeneratorDescription& generator)
    : settleTime(generator.settleTime), dose(generator.dose), thread([this] { Body(); }) {}

SimulatedGenerator::~SimulatedGenerator() {
    // A lock or join that fails would leave the thread inside a destroyed object: the
    // process ends then, as it would if the error left the destructor.
    try {
        Stop();
    } catch (...) {
        std::terminate();
    }
}

void SimulatedGenerator::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    wake.notify_all();
    if (thread.joinable()) {
        thread.join();
    }
}

void SimulatedGenerator::RequestDose(float dose, std::function<void()> delivered) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++requestId;
        this->delivered = std::move(delivered);
        requested = dose;
    }
    wake.notify_all();
}

void SimulatedGenerator::Body() {
    std::unique_lock<std::mutex> lock(mutex);
    unsigned long served = 0;
    while (!stopping) {
        if (requestId == served || !delivered) {
            wake.wait(lock);
            continue;
        }
        const unsigned long id = requestId;
        served = id;
        auto superseded = [&] { return stopping || requestId != id; };
        if (wake.wait_for(lock, std::chrono::milliseconds(settleTime), superseded)) {
            continue;
        }

        dose.store(requested);
        // Called with the mutex held: a newer request (which takes the mutex first) is
        // then never released by a Resume meant for this one.
        delivered();
    }
}

}  // namespace korvane::describe
