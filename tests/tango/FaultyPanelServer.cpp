// SPDX-License-Identifier: MIT
// A server built around RunServer as a facility builds one, with a panel of its own: the
// simulated panel, except that the third dark frame of the process's first run fails, as
// a detector that drops off the bus would. The tests see the device go to FAULT with the
// library's text and code, and the next run work again.
#include <atomic>
#include <memory>
#include <stdexcept>

#include <korvane-seq/tango/Server.h>

namespace {

using namespace korvane::describe;  // NOLINT(google-build-using-namespace)

std::atomic<bool> failed{false};

class FaultyPanel : public Panel {
public:
    explicit FaultyPanel(const Description& description) : simulated(description) {}

    void OffsetFrame(ImageAcquisition<unsigned short>& image, const FrameInfo& info) override {
        if (info.index == 2 && !failed.exchange(true)) {
            throw std::runtime_error("the panel does not answer");
        }
        simulated.OffsetFrame(image, info);
    }
    void XRayFrame(ImageAcquisition<unsigned short>& image, const FrameInfo& info) override {
        simulated.XRayFrame(image, info);
    }
    void DummyFrame(const FrameInfo& info) override { simulated.DummyFrame(info); }
    void PrepareGenerator(unsigned step, const boost::xtime& frameDue) override {
        simulated.PrepareGenerator(step, frameDue);
    }
    void RequestDose(unsigned step, float dose, DoseDelivered delivered) override {
        simulated.RequestDose(step, dose, std::move(delivered));
    }
    bool Process(const ProcessRequest& request, std::string& why) override {
        return simulated.Process(request, why);
    }
    PanelCosts Costs() const override { return simulated.Costs(); }

    SimulatedPanel simulated;
};

}  // namespace

int main(int argc, char* argv[]) {
    return korvane::tango::RunServer(argc, argv, [](const korvane::tango::PanelSetup& setup) {
        auto panel = std::make_unique<FaultyPanel>(setup.description);
        korvane::tango::PanelInstance instance;
        instance.maps = &panel->simulated.Maps();
        instance.stop = [simulated = &panel->simulated] { simulated->Stop(); };
        instance.panel = std::move(panel);
        return instance;
    });
}
