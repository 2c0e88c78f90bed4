// A host that runs a JSON description on a panel of its own.
#include <cstdio>
#include <string>
#include <thread>

#include <korvane-seq/describe.h>

using namespace korvane::describe;

// The facility's detector and generator would go here; this one fills frames with a level.
class FacilityPanel : public Panel {
public:
    void OffsetFrame(ImageAcquisition<unsigned short>& image, const FrameInfo&) override {
        Fill(image, 1000);
    }
    void XRayFrame(ImageAcquisition<unsigned short>& image, const FrameInfo& info) override {
        // The 20 and 40 doses of the description below give levels 2000 and 3000. The sum has to
        // stay within 65535, the top of an unsigned short pixel.
        Fill(image, static_cast<unsigned short>(1000 + 50 * info.dose));
    }
    void DummyFrame(const FrameInfo&) override {}
    void PrepareGenerator(unsigned, const boost::xtime&) override {}  // worker thread
    void RequestDose(unsigned, float, DoseDelivered delivered) override {
        // Runs before RequestDose returns, so the dose is reported as delivered within the request
        // itself.
        delivered();  // a generator that holds the dose at once
    }
    bool Process(const ProcessRequest& request, std::string&) override {
        std::printf("%s of %zu frames\n", ProcessName(request.process), request.frames.size());
        return true;
    }

private:
    static void Fill(ImageAcquisition<unsigned short>& image, unsigned short level) {
        // pixelCount is width x height, the exact length of the pixel array, so one flat loop
        // covers all rows.
        for (std::size_t i = 0; i < image.pixelCount; ++i) image.pixels[i] = level;
    }
};

int main() {
    const std::string text = R"({"width": 16, "height": 16, "steps": [
        {"kind": "offset", "id": "dark", "length": 4},
        {"kind": "processingImage", "process": "offsetMap", "inputs": ["dark"]},
        {"kind": "dose", "doses": [20, 40], "steps": [
          {"kind": "xray", "id": "bright", "length": 2},
          {"kind": "processingImage", "process": "gainPoint", "inputs": ["bright"]}]},
        {"kind": "processing", "process": "gainMap"}]})";
    try {
        // The JSON comes from the string above; the second argument is the name that error
        // messages show before the line and column.
        const Description description = Load(text, "calibration.json");
        FacilityPanel panel;
        // One plan serves the estimates, the run and the totals printed at the end, so the three
        // agree.
        const Plan plan(description, panel.Costs());
        Tree tree(description, panel);
        tree.SeedEstimates(plan);
        Ending ending;
        std::thread run([&] { ending = tree.Run(plan); });  // Cancel from here: tree.Root()
        // The run thread writes ending through a reference. Joining first makes that write
        // complete and visible before the lines below read it.
        run.join();
        std::printf("%s: %llu of %llu steps, nominal %llu ms\n", OutcomeName(ending.outcome),
                    static_cast<unsigned long long>(ending.runs),
                    static_cast<unsigned long long>(plan.TotalRuns()),
                    static_cast<unsigned long long>(plan.NominalTime()));
        // Exit codes: 0 for a completed run, 1 for another outcome, 2 for a description error.
        return ending.outcome == Outcome::Completed ? 0 : 1;
    } catch (const DescriptionError& error) {
        std::fprintf(stderr, "%s\n", error.what());  // calibration.json:3:18: steps[1]...
        return 2;
    }
}
