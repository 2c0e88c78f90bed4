// SPDX-License-Identifier: MIT
// A host of its own: each shipped example loaded and run on a panel that only records the
// calls it receives (not the simulated panel), and the calls checked against the
// description: their order, the doses frames are taken at, what processing receives, and
// how the run ended, a cancel during each kind of wait among them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <korvane-seq/describe.h>

namespace korvane::describe {
namespace {

std::string ReadExample(const std::string& name) {
    std::ifstream file(std::string(KORVANE_EXAMPLES_DIR) + "/" + name);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Records every call as a short text; frames get a level that tells them apart.
class RecordingPanel : public Panel {
public:
    void OffsetFrame(ImageAcquisition<unsigned short>& image, const FrameInfo& info) override {
        Fill(image, 100);
        Call("offset " + std::to_string(info.step) + "#" + std::to_string(info.index));
    }
    void XRayFrame(ImageAcquisition<unsigned short>& image, const FrameInfo& info) override {
        Fill(image, static_cast<unsigned short>(100 + info.dose));
        Call("xray at " + Number(info.dose));
    }
    void DummyFrame(const FrameInfo&) override { Call("dummy"); }
    void PrepareGenerator(unsigned, const boost::xtime&) override { ++preparations; }
    void RequestDose(unsigned, float dose, DoseDelivered delivered) override {
        Call("dose " + Number(dose));
        delivered();  // a generator that holds every dose at once
    }
    bool Process(const ProcessRequest& request, std::string&) override {
        std::string text = std::string(ProcessName(request.process));
        for (const ReceivedFrame& frame : request.frames) {
            // What the tree kept with the frame matches the pixels the panel wrote.
            const bool offset = frame.info.dose == 0;
            const unsigned short level =
                static_cast<unsigned short>(offset ? 100 : 100 + frame.info.dose);
            text += frame.image->pixels[0] == level ? " " + Number(frame.info.dose) : " ?";
        }
        Call(text);
        return true;
    }

    std::vector<std::string> Calls() const {
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }

    std::atomic<int> preparations{0};

private:
    static std::string Number(float value) { return std::to_string(static_cast<int>(value)); }
    static void Fill(ImageAcquisition<unsigned short>& image, unsigned short level) {
        std::fill(image.pixels.get(), image.pixels.get() + image.pixelCount, level);
    }
    void Call(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(text);
    }

    mutable std::mutex mutex;
    std::vector<std::string> calls;
};

std::vector<std::string> Repeat(const std::vector<std::string>& calls, int times) {
    std::vector<std::string> all;
    for (int i = 0; i < times; ++i) all.insert(all.end(), calls.begin(), calls.end());
    return all;
}

std::vector<std::string> Join(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// The offset part of the examples: two dummies, 16 dark frames of step 2, the offset map of
// all 16.
std::vector<std::string> OffsetCalls() {
    std::vector<std::string> calls{"dummy", "dummy"};
    std::string map = "offsetMap";
    for (int i = 0; i < 16; ++i) {
        calls.push_back("offset 2#" + std::to_string(i));
        map += " 0";
    }
    calls.push_back(map);
    return calls;
}

// Three doses, each a grid of four slots of one prepared x-ray frame and its gain point.
std::vector<std::string> GainCalls() {
    std::vector<std::string> calls;
    for (const std::string dose : {"20", "40", "80"}) {
        calls.push_back("dose " + dose);
        for (const std::string& call : Repeat({"xray at " + dose, "gainPoint " + dose}, 4)) {
            calls.push_back(call);
        }
    }
    calls.push_back("gainMap");
    return calls;
}

struct Example {
    const char* file;
    std::vector<std::string> calls;
    int preparations;
};

class HostRunsExample : public testing::TestWithParam<Example> {};

TEST_P(HostRunsExample, OnAPanelOfItsOwn) {
    const Example& example = GetParam();
    const Description description = Load(ReadExample(example.file), example.file);
    RecordingPanel panel;
    Ending ending;
    std::uint64_t planned = 0;
    {
        const Plan plan(description, panel.Costs());
        Tree tree(description, panel);
        tree.SeedEstimates(plan);
        planned = plan.TotalRuns();
        std::thread run([&] { ending = tree.Run(plan); });
        run.join();
    }  // the tree's x-ray workers are joined: every preparation has been made
    EXPECT_EQ(ending.outcome, Outcome::Completed) << ending.errorText;
    EXPECT_TRUE(ending.shortfalls.empty());
    EXPECT_EQ(ending.runs, planned);
    EXPECT_EQ(panel.Calls(), example.calls);
    EXPECT_EQ(panel.preparations.load(), example.preparations);
}

INSTANTIATE_TEST_SUITE_P(
    Examples, HostRunsExample,
    testing::Values(Example{"offset-calibration.json", Join({OffsetCalls(), {"defectMap"}}), 0},
                    Example{"gain-calibration.json", GainCalls(), 12},
                    Example{"full-calibration.json",
                            Join({OffsetCalls(), GainCalls(), {"defectMap"}}), 12}),
    [](const testing::TestParamInfo<Example>& info) {
        std::string name = info.param.file;
        name = name.substr(0, name.find('-'));
        return name;
    });

// A panel that cannot compute an output stops the run; the reason is the panel's.
TEST(HostPanel, ARefusedOutputStopsTheRunWithItsReason) {
    class Refusing : public RecordingPanel {
    public:
        bool Process(const ProcessRequest&, std::string& why) override {
            why = "no room for the map";
            return false;
        }
    };
    const Description description = Load(ReadExample("offset-calibration.json"), "offset");
    Refusing panel;
    const Plan plan(description);
    Tree tree(description, panel);
    const Ending ending = tree.Run(plan);
    EXPECT_EQ(ending.outcome, Outcome::Stopped);
    EXPECT_EQ(ending.processingFailure, "no room for the map");
    ASSERT_EQ(ending.shortfalls.size(), 1u);  // the defect map never ran
    EXPECT_EQ(ending.shortfalls[0].place, "steps[3]");
}

// A frame the panel cannot take fails the run with the library's error for the step.
TEST(HostPanel, AFailedFrameFailsTheRun) {
    class Failing : public RecordingPanel {
    public:
        void OffsetFrame(ImageAcquisition<unsigned short>&, const FrameInfo&) override {
            throw std::runtime_error("detector unplugged");
        }
    };
    const Description description = Load(ReadExample("offset-calibration.json"), "offset");
    Failing panel;
    const Plan plan(description);
    Tree tree(description, panel);
    const Ending ending = tree.Run(plan);
    EXPECT_EQ(ending.outcome, Outcome::Failed);
    EXPECT_EQ(ending.errorCode, 3);
    EXPECT_FALSE(ending.errorText.empty());
}

// A cancel from the host's control thread during each kind of wait: the recorder names the
// step under way (a composite while it waits of its own), and the ending tells what ran.
// A leaf that the cancel cut short did not run; a cancel that comes once the last planned
// run has begun, which then ends, leaves a completed run.
class HoldingPanel : public RecordingPanel {
public:
    // The one offset frame is read out once the test lets it.
    void OffsetFrame(ImageAcquisition<unsigned short>& image, const FrameInfo& info) override {
        std::unique_lock<std::mutex> lock(gate);
        released.wait(lock, [this] { return open; });
        lock.unlock();
        RecordingPanel::OffsetFrame(image, info);
    }
    // A generator that never delivers.
    void RequestDose(unsigned, float, DoseDelivered) override {}
    void Release() {
        std::lock_guard<std::mutex> lock(gate);
        open = true;
        released.notify_all();
    }

private:
    std::mutex gate;
    std::condition_variable released;
    bool open = false;
};

struct CancelCase {
    int line;
    const char* description;
    long step;  // the step under way when the cancel comes
    bool leaf;
    Outcome outcome;
    std::uint64_t cutShort;
    const char* shortPlace;  // the leaf that did not run in full; "" when none
};

const CancelCase cancelCases[] = {
    {__LINE__, R"({"steps": [{"kind": "null"}, {"kind": "tempo", "seconds": 3600}]})", 2, true,
     Outcome::Canceled, 1, "steps[1]"},
    {__LINE__, R"({"steps": [{"kind": "timeGrid", "intervals": [60000], "steps": [
        {"kind": "xray", "length": 2}]}]})",
     1, false, Outcome::Canceled, 0, "steps[0].steps[0]"},
    {__LINE__, R"({"steps": [{"kind": "dose", "doses": [5], "steps": [{"kind": "xray"}]}]})", 1,
     false, Outcome::Canceled, 0, "steps[0].steps[0]"},
    {__LINE__, R"({"steps": [{"kind": "null"}, {"kind": "offset"}]})", 2, true, Outcome::Completed,
     0, ""},
};

class HostCancel : public testing::TestWithParam<CancelCase> {};

TEST_P(HostCancel, NamesTheStepUnderWayAndCountsWhatRan) {
    const CancelCase& c = GetParam();
    SCOPED_TRACE("row at line " + std::to_string(c.line));
    const Description description = Load(c.description, "cancel");
    HoldingPanel panel;
    const Plan plan(description);
    Tree tree(description, panel);
    Ending ending;
    std::thread run([&] { ending = tree.Run(plan); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    Activity activity = tree.Records().CurrentActivity();
    while (activity.step != c.step && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        activity = tree.Records().CurrentActivity();
    }
    EXPECT_EQ(activity.step, c.step);
    EXPECT_EQ(activity.leaf, c.leaf);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    tree.Root().Cancel();
    panel.Release();
    run.join();
    EXPECT_LT(tree.Records().CurrentActivity().step, 0);  // nothing is under way after it
    EXPECT_EQ(ending.outcome, c.outcome) << ending.errorText;
    EXPECT_EQ(ending.cutShort, c.cutShort);
    if (*c.shortPlace == 0) {
        EXPECT_TRUE(ending.shortfalls.empty());
        EXPECT_EQ(ending.runs, plan.TotalRuns());
        return;
    }
    ASSERT_EQ(ending.shortfalls.size(), 1u);
    const Shortfall& shortfall = ending.shortfalls[0];
    EXPECT_EQ(shortfall.place, c.shortPlace);
    EXPECT_EQ(shortfall.ran, 0u);
    EXPECT_EQ(shortfall.cutShort, c.cutShort);
    if (c.cutShort) {
        EXPECT_GE(shortfall.cutShortAfter, 100);  // it waited at least as long as the test
    } else {
        EXPECT_EQ(shortfall.cutShortAfter, -1);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, HostCancel, testing::ValuesIn(cancelCases),
                         [](const testing::TestParamInfo<CancelCase>& info) {
                             return "Line" + std::to_string(info.param.line);
                         });

}  // namespace
}  // namespace korvane::describe
