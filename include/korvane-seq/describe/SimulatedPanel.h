// SPDX-License-Identifier: MIT
// The simulated panel and generator of a description behind the panel interface: frames
// from SimulatedDetector, doses from SimulatedGenerator, and the calibration outputs
// (offset, gain and defect maps) computed in a Calibration that the host reads after the
// run. Its costs are the simulation's own work, measured once on a probe panel of at most
// 2^20 pixels (a few tens of milliseconds) the first time they are asked for.
//
// Threads: as Panel. Truth, Maps and Costs may be called from any thread while no run is
// under way.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <korvane-seq/describe/Calibration.h>
#include <korvane-seq/describe/Description.h>
#include <korvane-seq/describe/Export.h>
#include <korvane-seq/describe/Panel.h>
#include <korvane-seq/describe/Simulation.h>

namespace korvane::describe {

class KORVANE_DESCRIBE_API SimulatedPanel : public Panel {
public:
    /// The panel, generator, frame size and seed of `description`.
    explicit SimulatedPanel(const Description& description);
    ~SimulatedPanel() override;
    SimulatedPanel(const SimulatedPanel&) = delete;
    SimulatedPanel& operator=(const SimulatedPanel&) = delete;

    void OffsetFrame(ImageAcquisition<unsigned short>& image, const FrameInfo& info) override;
    void XRayFrame(ImageAcquisition<unsigned short>& image, const FrameInfo& info) override;
    void DummyFrame(const FrameInfo& info) override;
    /// The simulated generator needs no preparation.
    void PrepareGenerator(unsigned step, const boost::xtime& frameDue) override;
    void RequestDose(unsigned step, float dose, DoseDelivered delivered) override;
    bool Process(const ProcessRequest& request, std::string& why) override;
    PanelCosts Costs() const override;

    /// Ends the generator's thread: no dose is delivered afterwards. After the run.
    void Stop();
    /// The panel as it really is: what the maps should find.
    const PanelTruth& Truth() const { return detector.Truth(); }
    /// The maps the processing steps computed.
    const Calibration& Maps() const { return calibration; }

private:
    std::uint16_t* Pixels(ImageAcquisition<unsigned short>& image) const;
    bool FramesOf(const std::vector<ReceivedFrame>& frames,
                  std::vector<const std::uint16_t*>& pixels, std::string& why) const;

    // What the costs are measured with: the panel, the frame size and the seed.
    const PanelDescription panelDescription;
    const unsigned width;
    const unsigned height;
    const std::uint64_t seed;
    SimulatedDetector detector;
    SimulatedGenerator generator;
    Calibration calibration;
    std::vector<std::uint16_t> scratch;  // a dummy frame, read out and dropped
    mutable std::mutex costsMutex;
    mutable std::optional<PanelCosts> costs;  // guarded by costsMutex
};

}  // namespace korvane::describe
