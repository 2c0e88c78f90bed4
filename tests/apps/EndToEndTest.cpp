// SPDX-License-Identifier: MIT
// End-to-end runs of the korvane-seq-run program: the example descriptions run to
// completion at a small size, the maps match the simulated panel, faulty descriptions are
// refused before anything runs, Ctrl-C cancels, and the dry run reports the library's own
// estimates.
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <csignal>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <korvane-seq/korvane-seq.h>

#include "Describe.h"
#include "DescriptionFile.h"
#include "ImageFiles.h"
#include "RunHarness.h"

namespace korvane_run {
namespace {

using Json = nlohmann::json;

// ---------------------------------------------------------------------------------------
// Each example description runs to completion at a small size and writes every output.

struct ExampleCase {
    const char* file;
    std::vector<std::string> outputs;
};

class RunExample : public testing::TestWithParam<ExampleCase> {};

TEST_P(RunExample, RunsToCompletionAndWritesItsOutputs) {
    Scratch scratch;
    const std::string out = scratch.Path("out");
    const Outcome run = RunProgramTo(scratch, {Example(GetParam().file), "--out", out, "--width",
                                               "48", "--height", "40", "--seed", "5"});
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_NE(run.out.find("completed in "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("files written to " + out), std::string::npos) << run.out;
    EXPECT_NE(run.err.find("progress: "), std::string::npos) << run.err;  // plain lines
    for (const auto& name : GetParam().outputs) {
        EXPECT_TRUE(Exists(out + "/" + name)) << name;
    }
    const Json report = Json::parse(Read(out + "/report.json"));
    EXPECT_EQ(report["result"]["outcome"], "completed");
    EXPECT_EQ(report["result"]["exitCode"], 0);
    EXPECT_EQ(report["frame"]["width"], 48);
    EXPECT_EQ(report["frame"]["height"], 40);
    EXPECT_EQ(report["actual"]["nbSteps"], report["estimate"]["totalSteps"]);
    EXPECT_FALSE(report["runs"].empty());

    const std::string svg = Read(out + "/timeline.svg");
    EXPECT_EQ(svg.rfind("<?xml", 0), 0u);
    EXPECT_NE(svg.find("</svg>"), std::string::npos);
    for (const auto& name : GetParam().outputs) {
        if (name.size() > 4 && name.substr(name.size() - 4) == ".png") {
            EXPECT_EQ(Read(out + "/" + name).substr(0, 8), "\x89PNG\r\n\x1a\n") << name;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Examples, RunExample,
    testing::Values(ExampleCase{"offset-calibration.json",
                                {"offset-map.tiff", "offset-map.png", "defect-map.tiff",
                                 "defect-map.png", "timeline.svg", "report.json"}},
                    ExampleCase{"gain-calibration.json",
                                {"gain-map.tiff", "gain-map.png", "timeline.svg", "report.json"}},
                    ExampleCase{
                        "full-calibration.json",
                        {"offset-map.tiff", "offset-map.png", "gain-map.tiff", "gain-map.png",
                         "defect-map.tiff", "defect-map.png", "timeline.svg", "report.json"}}),
    [](const testing::TestParamInfo<ExampleCase>& info) {
        std::string name = info.param.file;
        name = name.substr(0, name.find('.'));
        name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
        return name;
    });

// ---------------------------------------------------------------------------------------
// The maps of the full calibration lie within tolerance of the simulated panel: offsets
// within 5 counts per pixel (1 rms), gains within 2 % rms and 8 % per pixel, every planted
// defect found and at most two other pixels flagged.

TEST(RunEndToEnd, FullCalibrationMapsMatchTheSimulatedPanel) {
    Scratch scratch;
    const std::string out = scratch.Path("out");
    const unsigned w = 80, h = 60;
    const std::uint64_t seed = 21;
    const Outcome run = RunProgramTo(
        scratch, {Example("full-calibration.json"), "--out", out, "--width", std::to_string(w),
                  "--height", std::to_string(h), "--seed", std::to_string(seed)});
    ASSERT_EQ(run.code, 0) << run.err;

    const Description description = LoadDescription(Example("full-calibration.json"));
    const PanelTruth truth = MakePanelTruth(description.panel, w, h, seed);
    const TiffImage offset = ReadTiff(out + "/offset-map.tiff");
    const TiffImage gain = ReadTiff(out + "/gain-map.tiff");
    const TiffImage defects = ReadTiff(out + "/defect-map.tiff");
    ASSERT_EQ(offset.bitsPerSample, 16u);
    ASSERT_FALSE(offset.floating);
    ASSERT_EQ(gain.bitsPerSample, 32u);
    ASSERT_TRUE(gain.floating);
    ASSERT_EQ(offset.pixels.size(), truth.offset.size());
    ASSERT_EQ(gain.pixels.size(), truth.gain.size());
    ASSERT_EQ(defects.pixels.size(), truth.defect.size());

    double truthGainMean = 0, gainMean = 0;
    for (std::size_t i = 0; i < truth.gain.size(); ++i) {
        truthGainMean += truth.gain[i];
        gainMean += gain.pixels[i];
    }
    truthGainMean /= double(truth.gain.size());
    EXPECT_NEAR(gainMean / double(truth.gain.size()), 1.0, 1e-4);  // normalised to mean 1

    double offsetSquares = 0, gainSquares = 0, offsetWorst = 0, gainWorst = 0;
    unsigned counted = 0, planted = 0, found = 0, falseOnes = 0;
    for (std::size_t i = 0; i < truth.offset.size(); ++i) {
        const int flags = static_cast<int>(defects.pixels[i]);
        if (truth.defect[i] != DefectNone) {
            ++planted;
            const int expected = truth.defect[i] == DefectDead ? 2 : 1;  // gain or offset outlier
            found += (flags & expected) ? 1 : 0;
            continue;
        }
        falseOnes += flags ? 1 : 0;
        const double offsetError = std::fabs(offset.pixels[i] - truth.offset[i]);
        const double gainError = std::fabs(gain.pixels[i] / (truth.gain[i] / truthGainMean) - 1);
        offsetWorst = std::max(offsetWorst, offsetError);
        gainWorst = std::max(gainWorst, gainError);
        offsetSquares += offsetError * offsetError;
        gainSquares += gainError * gainError;
        ++counted;
    }
    EXPECT_LT(offsetWorst, 5.0);
    EXPECT_LT(std::sqrt(offsetSquares / counted), 1.0);
    EXPECT_LT(gainWorst, 0.08);
    EXPECT_LT(std::sqrt(gainSquares / counted), 0.02);
    EXPECT_EQ(planted, description.panel.deadPixels + description.panel.hotPixels);
    EXPECT_EQ(found, planted);
    EXPECT_LE(falseOnes, 2u);

    // The report: the description as it ran, and the frames of each image step.
    const Json report = Json::parse(Read(out + "/report.json"));
    const Json& effective = report["description"]["effective"];
    EXPECT_EQ(effective["width"], w);  // the command line's size
    EXPECT_EQ(effective["seed"], seed);
    EXPECT_EQ(effective["panel"]["readoutTime"], description.panel.readoutTime);
    EXPECT_EQ(effective["panel"]["deadGain"], 0.05);  // a default
    EXPECT_EQ(effective["steps"][3]["steps"][0]["steps"][0]["prepareDelay"], 50);
    const Json& frames = report["frameStatistics"];
    ASSERT_EQ(frames.size(), 2u) << frames.dump();  // dummy frames are not kept
    const struct {
        const char* step;
        unsigned frames;
        double lowest, highest;  // counts, around the panel's level at the doses given
    } expected[] = {{"steps[1]", 16, 950, 1100}, {"steps[3].steps[0].steps[0]", 12, 1500, 6000}};
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const Json& step = frames[i];
        EXPECT_EQ(step["step"], expected[i].step);
        EXPECT_EQ(step["frames"], expected[i].frames);
        const double low = step["lowestFrameMean"], mean = step["meanOfFrameMeans"],
                     high = step["highestFrameMean"];
        EXPECT_LE(low, mean) << step.dump();
        EXPECT_LE(mean, high) << step.dump();
        EXPECT_GT(low, expected[i].lowest) << step.dump();
        EXPECT_LT(high, expected[i].highest) << step.dump();
    }
    // Three doses, so the x-ray frames spread widely; the dark frames hardly.
    EXPECT_GT(
        frames[1]["highestFrameMean"].get<double>() - frames[1]["lowestFrameMean"].get<double>(),
        1000.0);
    EXPECT_LT(
        frames[0]["highestFrameMean"].get<double>() - frames[0]["lowestFrameMean"].get<double>(),
        5.0);
}

// ---------------------------------------------------------------------------------------
// A faulty description is refused with its place and exit code 2, and nothing runs: no
// progress, no output folder.

struct Refusal {
    int line;
    const char* description;  // written to a file; "" when the arguments alone are faulty
    std::vector<std::string> extra;
    const char* message;
};

const Refusal refusals[] = {
    {__LINE__, R"({"steps": [{"kind": "offset"}, )", {}, "line 1, column 32: not valid JSON"},
    {__LINE__,
     R"({"steps": [{"kind": "null"}, {"kind": "null"},
        {"kind": "timeGrid", "intervals": [0], "steps": []}]})",
     {},
     "steps[2].intervals[0]: expected a positive integer (milliseconds)"},
    {__LINE__, R"({"steps": [{"kind": "scan"}]})", {}, "steps[0].kind: unknown step kind \"scan\""},
    {__LINE__, R"({"steps": [{"kind": "xray", "frames": 3}]})", {}, "steps[0].frames: unknown key"},
    {__LINE__,
     R"({"steps": [{"kind": "dose", "doses": [20, -1], "steps": []}]})",
     {},
     "steps[0].doses[1]: expected a positive number (µGy)"},
    {__LINE__,
     R"({"steps": [{"kind": "xray", "length": -3}]})",
     {},
     "steps[0].length: expected a non-negative integer"},
    {__LINE__,
     R"({"steps": [{"kind": "processingImage", "process": "offsetMap", "inputs": ["dark"]}]})",
     {},
     "steps[0].inputs[0]: no step has the id \"dark\""},
    {__LINE__,
     R"({"steps": [{"kind": "offset", "id": "a"}, {"kind": "offset", "id": "a"}]})",
     {},
     "steps[1].id: the id \"a\" is already used by steps[0]"},
    {__LINE__, R"({"width": 70000, "steps": []})", {}, "width: must be at most 65535 (pixels)"},
    {__LINE__,
     R"({"steps": [{"kind": "offset"}]})",
     {"--width", "65535", "--height", "65535"},
     "--width/--height: 65535 × 65535 pixels of 2 bytes do not fit in 32 bits"},
    {__LINE__,
     R"({"steps": [{"kind": "offset", "length": 300}]})",
     {"--width", "2048", "--height", "2048"},
     "description.json: steps: the image steps reserve 300 frames of 2048 × 2048 pixels "
     "(2400 MiB), more than 1024 MiB, at the size of --width/--height"},
    {__LINE__,
     R"({"steps": []})",
     {"--width", "abc"},
     "--width: expected a positive integer (pixels) up to 65535, got \"abc\""},
    {__LINE__,
     R"({"steps": []})",
     {"--height", "-5"},
     "--height: expected a positive integer (pixels) up to 65535, got \"-5\""},
    {__LINE__, R"({"steps": []})", {"--seed", "-1"}, "--seed: expected a non-negative integer"},
    // As in a description, so that the report's effective description runs again.
    {__LINE__,
     R"({"steps": []})",
     {"--seed", "9223372036854775808"},
     "--seed: expected a non-negative integer up to 9223372036854775807"},
    // A number beyond a double is refused with its place, not the parser's own text.
    {__LINE__,
     R"({"steps": [{"kind": "null", "length": 1e400}]})",
     {},
     "description.json:1:39: line 1, column 39: number out of range: 1e400"},
    {__LINE__, R"({"steps": []})", {"--frobnicate"}, "korvane-seq-run: The following argument"},
    // What would not run as written is refused before anything runs.
    {__LINE__,
     R"({"steps": [{"kind": "offset", "length": 4},
        {"kind": "delayedDummy", "maximumDelayTime": 5, "delay": 1},
        {"kind": "processingImage", "process": "offsetMap", "inputs": ["d"]},
        {"kind": "processing", "process": "defectMap"}, {"kind": "offset", "id": "d"}]})",
     {},
     ":2:9: steps[1]: declines (delay 1 is below maximumDelayTime 5), which ends the pass of "
     "steps: steps[2], steps[3], steps[4] would never run"},
    {__LINE__, R"({"steps": []})", {}, ":1:11: steps: empty: a list without steps"},
    {__LINE__,
     R"({"steps": [{"kind": "offset", "length": 0}]})",
     {},
     "steps[0].length: must be at least 1"},
    {__LINE__,
     R"({"steps": [{"kind": "timeGrid", "intervals": [10], "steps": []}]})",
     {},
     "steps[0].steps: empty"},
    {__LINE__,
     R"({"steps": [{"kind": "listAll", "lengths": [0, 2], "steps": [{"kind": "null"}]}]})",
     {},
     "steps[0].lengths[0]: must be at least 1"},
    {__LINE__,
     R"({"steps": [{"kind": "xray", "id": "x"},
        {"kind": "processingImage", "process": "gainPoint", "inputs": ["x"]},
        {"kind": "processing", "process": "gainMap"}]})",
     {},
     ":3:9: steps[2]: gainMap needs frames at two doses, or an offset map and one dose: the "
     "gainPoint steps before it gather frames at 10 µGy only"},
    {__LINE__,
     R"({"steps": [{"kind": "offset", "id": "d"},
        {"kind": "processingImage", "process": "gainPoint", "inputs": ["d"]}]})",
     {},
     "steps[1].inputs[0]: gainPoint needs x-ray frames"},
    {__LINE__,
     "{\"steps\": [{\"kind\": \"null\",\n  \"length\": 1, \"length\": 2}]}",
     {},
     ":2:16: steps[0].length: duplicate key"},
    {__LINE__,
     "{\"name\": \"\xff\", \"steps\": [{\"kind\": \"null\"}]}",
     {},
     "not valid JSON: syntax error while parsing value - invalid string: ill-formed UTF-8 byte; "
     "last read: '\"\\xFF'"},
    {__LINE__,
     R"({"steps": [{"kind": "tempo", "seconds": "x"}]})",
     {},
     ":1:41: steps[0].seconds: expected a non-negative integer (seconds)"},
};

class RunRefusal : public testing::TestWithParam<Refusal> {};

TEST_P(RunRefusal, IsRefusedWithCode2AndRunsNothing) {
    const Refusal& refusal = GetParam();
    SCOPED_TRACE("row at line " + std::to_string(refusal.line));
    Scratch scratch;
    const std::string file = scratch.Write("description.json", refusal.description);
    std::vector<std::string> args{file, "--out", scratch.Path("out")};
    args.insert(args.end(), refusal.extra.begin(), refusal.extra.end());
    const Outcome run = RunProgramTo(scratch, args);
    EXPECT_EQ(run.code, 2) << run.err;
    EXPECT_NE(run.err.find(refusal.message), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("progress"), std::string::npos);
    EXPECT_EQ(run.out, "");
    EXPECT_FALSE(Exists(scratch.Path("out")));
}

INSTANTIATE_TEST_SUITE_P(Table, RunRefusal, testing::ValuesIn(refusals),
                         [](const testing::TestParamInfo<Refusal>& info) {
                             return "Line" + std::to_string(info.param.line);
                         });

TEST(RunEndToEnd, MissingFileIsRefusedWithCode2) {
    Scratch scratch;
    const Outcome run = RunProgramTo(scratch, {scratch.Path("none.json")});
    EXPECT_EQ(run.code, 2);
    EXPECT_NE(run.err.find("none.json: cannot read the file"), std::string::npos) << run.err;
}

TEST(RunEndToEnd, VersionNamesTheProgramAndTheLibrary) {
    Scratch scratch;
    const Outcome run = RunProgramTo(scratch, {"--version"});
    EXPECT_EQ(run.code, 0) << run.err;
    const std::string version = KORVANE_SEQ_VERSION;
    EXPECT_EQ(run.out, "korvane-seq-run " + version + "\nkorvane-seq library " + version + "\n");
}

// ---------------------------------------------------------------------------------------
// Every step kind runs, with its arguments; counted lists with several counts run rounds.

TEST(RunEndToEnd, EveryStepKindRuns) {
    Scratch scratch;
    const std::string file = scratch.Write("description.json", R"({
      "name": "every kind", "generator": {"settleTime": 5},
      "steps": [
        {"kind": "null", "length": 2},
        {"kind": "list", "length": 2, "steps": [{"kind": "dummy", "id": "d"}]},
        {"kind": "listAll", "lengths": [1, 2], "steps": [{"kind": "tempo", "seconds": 0}]},
        {"kind": "timeGrid", "intervals": [20, 20], "immediateStart": true, "steps": [
          {"kind": "listForGrid", "length": 2, "steps": [
            {"kind": "offset", "id": "dark", "length": 1}]},
          {"kind": "processing", "process": "mark"}]},
        {"kind": "dose", "doses": [5, 10], "steps": [
          {"kind": "xray", "id": "bright", "length": 2}]},
        {"kind": "delayedTempo", "seconds": 2, "delay": 2},
        {"kind": "list", "steps": [
          {"kind": "delayedDummy", "id": "skipped", "maximumDelayTime": 500, "delay": 200},
          {"kind": "null"}]},
        {"kind": "delayedDummy", "id": "taken", "maximumDelayTime": 500, "delay": 800},
        {"kind": "processingImage", "process": "offsetMap", "inputs": ["dark"]},
        {"kind": "processingImage", "process": "gainPoint", "inputs": ["bright"]},
        {"kind": "processing", "process": "gainMap"}
      ]})");
    const std::string out = scratch.Path("out");
    const Outcome run =
        RunProgramTo(scratch, {file, "--out", out, "--width", "16", "--height", "16"});
    ASSERT_EQ(run.code, 0) << run.err;
    const Json report = Json::parse(Read(out + "/report.json"));
    EXPECT_EQ(report["estimate"]["rounds"], 2);
    std::map<std::string, int> runs;
    for (const auto& entry : report["runs"]) ++runs[entry["step"].get<std::string>()];
    EXPECT_EQ(runs["steps[0]"], 4);  // two rounds of two
    EXPECT_EQ(runs["steps[1].steps[0]"], 4);
    EXPECT_EQ(runs["steps[2].steps[0]"], 3);           // one repetition, then two
    EXPECT_EQ(runs["steps[3].steps[0].steps[0]"], 8);  // 2 intervals × 2 passes, two rounds
    EXPECT_EQ(runs["steps[3].steps[1]"], 4);
    EXPECT_EQ(runs["steps[4].steps[0]"], 8);  // 2 doses × 2 frames, two rounds
    EXPECT_EQ(runs["steps[5]"], 2);
    // Declined (its delay is below the maximum) and passed over as the list's first child;
    // as a later child it would end the list's pass instead.
    EXPECT_EQ(runs.count("steps[6].steps[0]"), 0u);
    EXPECT_EQ(runs["steps[6].steps[1]"], 2);
    EXPECT_EQ(runs["steps[7]"], 2);
    EXPECT_EQ(report["doses"].size(), 4u);
    EXPECT_EQ(report["marks"].size(), 4u);
    EXPECT_EQ(report["slots"].size(), 8u);
    EXPECT_TRUE(report["maps"].contains("offset"));
    EXPECT_TRUE(report["maps"].contains("gain"));
}

// A step that ends the run with false, and a map that cannot be computed, stop the run
// with exit code 1 and the reason.
struct Stop {
    int line;
    const char* description;
    const char* reason;
};

const Stop stops[] = {
    {__LINE__, R"({"steps": [{"kind": "null"}, {"kind": "processing", "process": "stop"},
        {"kind": "null"}]})",
     "the run stopped: a stop step ended the run"},
    {__LINE__, R"({"steps": [
        {"kind": "processingImage", "process": "gainPoint", "inputs": ["x"]},
        {"kind": "xray", "id": "x"}]})",
     "the run stopped: gainPoint received no frame"},
};

class RunStop : public testing::TestWithParam<Stop> {};

TEST_P(RunStop, EndsWithCode1AndTheReason) {
    const Stop& stop = GetParam();
    SCOPED_TRACE("row at line " + std::to_string(stop.line));
    Scratch scratch;
    const std::string file = scratch.Write("description.json", stop.description);
    const Outcome run = RunProgramTo(
        scratch, {file, "--out", scratch.Path("out"), "--width", "16", "--height", "16"});
    EXPECT_EQ(run.code, 1);
    EXPECT_NE(run.err.find(stop.reason), std::string::npos) << run.err;
    const Json report = Json::parse(Read(scratch.Path("out/report.json")));
    EXPECT_EQ(report["result"]["outcome"], "stopped");
    EXPECT_EQ(report["result"]["runAll"], false);
    EXPECT_FALSE(report["notRunInFull"].empty());
    EXPECT_NE(run.err.find("did not run in full"), std::string::npos) << run.err;
}

INSTANTIATE_TEST_SUITE_P(Table, RunStop, testing::ValuesIn(stops),
                         [](const testing::TestParamInfo<Stop>& info) {
                             return "Line" + std::to_string(info.param.line);
                         });

// ---------------------------------------------------------------------------------------
// Ctrl-C (or SIGTERM) cancels the run through Cancel: the program names the step under
// way, reports the caught error text and exits with 130, long before the run would have
// ended; a step that the cancel cut short did not run.

struct Interruption {
    int line;
    int signal;
    const char* description;
    const char* text;    // the library's error text
    const char* during;  // the step under way, as the cancel text names it
    const char* short_;  // the shortfall line of the step that the cancel cut short
};

const Interruption interruptions[] = {
    // The time grid waits ten seconds for its first slot.
    {__LINE__, SIGINT, R"({"steps": [{"kind": "timeGrid", "intervals": [10000], "steps": [
        {"kind": "xray", "length": 2}]}]})",
     "sequence canceled", "during steps[0] (timeGrid), waiting for a slot, ",
     "steps[0].steps[0]: ran 0 of 2 times (never ran)"},
    // The dose list waits for the generator, which settles for ten seconds.
    {__LINE__, SIGINT,
     R"({"generator": {"settleTime": 10000}, "steps": [{"kind": "dose", "doses": [5],
        "steps": [{"kind": "xray"}]}]})",
     ".\\SequenceDose(106): sequence canceled", "during steps[0] (dose), waiting for the dose, ",
     "steps[0].steps[0]: ran 0 of 1 times (never ran)"},
    // A plain wait of an hour.
    {__LINE__, SIGINT, R"({"steps": [{"kind": "tempo", "seconds": 3600}]})",
     ".\\SequenceTempo(48): sequence canceled", "during steps[0] (tempo), ",
     "steps[0]: ran 0 of 1 times (cut short after "},
    {__LINE__, SIGTERM, R"({"steps": [{"kind": "null"}, {"kind": "tempo", "seconds": 3600}]})",
     ".\\SequenceTempo(48): sequence canceled", "during steps[1] (tempo), ",
     "steps[1]: ran 0 of 1 times (cut short after "},
};

class RunInterruption : public testing::TestWithParam<Interruption> {};

TEST_P(RunInterruption, CancelsAndExits130WithTheCancelText) {
    const Interruption& interruption = GetParam();
    SCOPED_TRACE("row at line " + std::to_string(interruption.line));
    Scratch scratch;
    const std::string file = scratch.Write("description.json", interruption.description);
    const std::string out = scratch.Path("out");
    const auto started = std::chrono::steady_clock::now();
    const pid_t pid = Start(scratch, {file, "--out", out, "--width", "16", "--height", "16"});
    // The first progress line shows that the control thread is watching.
    const auto deadline = started + std::chrono::seconds(20);
    while (Read(scratch.Path("stderr")).find("progress:") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // well inside the wait
    kill(pid, interruption.signal);
    const Outcome run = Finish(scratch, pid);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(9));
    EXPECT_EQ(run.code, 130) << run.err;
    const std::string signal = interruption.signal == SIGTERM ? "SIGTERM" : "Ctrl-C";
    const std::string cancel = "cancelled by " + signal + " " + interruption.during;
    EXPECT_NE(run.err.find("korvane-seq-run: " + cancel), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(" s into the run"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(interruption.short_), std::string::npos) << run.err;
    EXPECT_NE(run.out.find("canceled in "), std::string::npos) << run.out;
    const bool cutShort = std::string(interruption.short_).find("cut short") != std::string::npos;
    EXPECT_EQ(run.out.find(" steps (1 cut short), ") != std::string::npos, cutShort) << run.out;
    // The hint names the signal that came: Ctrl-C is not what stopped a SIGTERM.
    EXPECT_EQ(run.err.find("Ctrl-C again") == std::string::npos, interruption.signal == SIGTERM)
        << run.err;
    EXPECT_EQ(run.err.find("sequence canceled"), std::string::npos) << run.err;
    const Json report = Json::parse(Read(out + "/report.json"));
    EXPECT_NE(report["result"]["error"]["text"].get<std::string>().find(interruption.text),
              std::string::npos);
    EXPECT_EQ(report["result"]["outcome"], "canceled");
    EXPECT_EQ(report["result"]["interrupted"], true);
    EXPECT_EQ(report["result"]["error"]["code"], 5);
    EXPECT_EQ(report["result"]["exitCode"], 130);
    EXPECT_EQ(report["result"]["cancel"].get<std::string>().rfind(cancel, 0), 0u);
    EXPECT_FALSE(report["notRunInFull"].empty());
    EXPECT_GE(report["cancels"].size(), 1u);
    EXPECT_NE(Read(out + "/timeline.svg").find(">Cancel</text>"), std::string::npos);
}

// A Ctrl-C that comes while the last step runs (here a frame that takes 1.5 s to read
// out) cannot stop it: every planned step ran, so the run completed, and says so.
TEST(RunEndToEnd, CtrlCDuringTheLastStepEndsACompletedRun) {
    Scratch scratch;
    const std::string file = scratch.Write(
        "description.json", R"({"panel": {"readoutTime": 1500}, "steps": [{"kind": "offset"}]})");
    const std::string out = scratch.Path("out");
    const pid_t pid =
        Start(scratch, {file, "--out", out, "--width", "16", "--height", "16", "--progress=json"});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (Read(scratch.Path("stderr")).find("\"step\": \"steps[0]\"") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGINT);
    const Outcome run = Finish(scratch, pid);
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_NE(run.err.find("Ctrl-C during steps[0] (offset), "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("came after the last step began: every planned step ran"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.out.find("completed in "), std::string::npos) << run.out;
    const Json report = Json::parse(Read(out + "/report.json"));
    EXPECT_EQ(report["result"]["outcome"], "completed");
    EXPECT_EQ(report["result"]["interrupted"], true);
    EXPECT_EQ(report["result"]["exitCode"], 0);
    EXPECT_TRUE(report["notRunInFull"].empty());
}

// With --progress=json every line on standard error is one JSON object, whatever the
// program has to say, and the last is the result event: outcome, exit code, files written.

struct JsonStream {
    int line;
    const char* description;
    std::vector<std::string> prepare;  // shell commands run in the scratch folder first
    std::vector<std::string> args;     // after the description file; "OUT" is the folder
    int signal;                        // sent once the run is under way; 0: none
    int code;
    const char* outcome;
    const char* message;  // a message event's text holds this; "" when none is looked for
    std::vector<std::string> files;
};

const char* const nullStep = R"({"steps": [{"kind": "null"}]})";

const JsonStream jsonStreams[] = {
    {__LINE__,
     R"({"steps": [{"kind": "scan"}]})",
     {},
     {},
     0,
     2,
     "refused",
     "steps[0].kind: unknown step kind",
     {}},
    {__LINE__, nullStep, {}, {"--frobnicate"}, 0, 2, "refused", "--frobnicate", {}},
    {__LINE__, nullStep, {}, {"--width", "abc"}, 0, 2, "refused", "--width: expected", {}},
    {__LINE__,
     nullStep,
     {"mkdir out", "touch out/report.json"},
     {"--out", "OUT"},
     0,
     2,
     "refused",
     "holds outputs of an earlier run",
     {}},
    {__LINE__, nullStep, {}, {"--dry-run"}, 0, 0, "dry run", "", {}},
    {__LINE__, nullStep, {}, {}, 0, 0, "completed", "no --out given", {}},
    {__LINE__,
     nullStep,
     {},
     {"--out", "OUT"},
     0,
     0,
     "completed",
     "",
     {"timeline.svg", "report.json"}},
    {__LINE__,
     R"({"steps": [{"kind": "processing", "process": "stop"}, {"kind": "null"}]})",
     {},
     {"--out", "OUT"},
     0,
     1,
     "stopped",
     "steps[1]: ran 0 of 1 times (never ran)",
     {"timeline.svg", "report.json"}},
    {__LINE__,
     R"({"steps": [{"kind": "tempo", "seconds": 3600}]})",
     {},
     {"--out", "OUT"},
     SIGINT,
     130,
     "canceled",
     "cancelled by Ctrl-C during steps[0] (tempo)",
     {"timeline.svg", "report.json"}},
    {__LINE__,
     R"({"steps": [{"kind": "tempo", "seconds": 3600}]})",
     {},
     {},
     SIGTERM,
     130,
     "canceled",
     "steps[0]: ran 0 of 1 times (cut short after",
     {}},
};

class RunJsonStream : public testing::TestWithParam<JsonStream> {};

TEST_P(RunJsonStream, EveryLineIsJsonAndTheLastIsTheResult) {
    const JsonStream& row = GetParam();
    SCOPED_TRACE("row at line " + std::to_string(row.line));
    Scratch scratch;
    for (const auto& command : row.prepare) {
        ASSERT_EQ(std::system(("cd '" + scratch.dir + "' && " + command).c_str()), 0);
    }
    std::vector<std::string> args{scratch.Write("description.json", row.description)};
    for (const auto& arg : row.args) args.push_back(arg == "OUT" ? scratch.Path("out") : arg);
    args.push_back("--progress=json");
    const pid_t pid = Start(scratch, args);
    if (row.signal) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (Read(scratch.Path("stderr")).find("\"step\": \"steps[0]\"") == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        kill(pid, row.signal);
    }
    const Outcome run = Finish(scratch, pid);
    EXPECT_EQ(run.code, row.code) << run.err;
    std::vector<Json> events;
    std::istringstream lines(run.err);
    for (std::string line; std::getline(lines, line);) {
        try {
            events.push_back(Json::parse(line));
        } catch (const std::exception&) {
            ADD_FAILURE() << "not JSON: " << line;
        }
    }
    ASSERT_FALSE(events.empty());
    const Json& result = events.back();
    EXPECT_EQ(result["event"], "result") << result.dump();
    EXPECT_EQ(result["outcome"], row.outcome);
    EXPECT_EQ(result["exitCode"], row.code);
    EXPECT_EQ(result["files"], Json(row.files));
    EXPECT_EQ(result["folder"].is_null(), row.files.empty());
    bool found = *row.message == 0;
    for (std::size_t i = 0; i + 1 < events.size(); ++i) {
        EXPECT_NE(events[i]["event"], "result");
        if (events[i]["event"] == "message") {
            EXPECT_TRUE(events[i]["level"].is_string()) << events[i].dump();
            found = found ||
                    events[i]["text"].get<std::string>().find(row.message) != std::string::npos;
        }
    }
    EXPECT_TRUE(found) << "no message with \"" << row.message << "\" in:\n" << run.err;
}

INSTANTIATE_TEST_SUITE_P(Table, RunJsonStream, testing::ValuesIn(jsonStreams),
                         [](const testing::TestParamInfo<JsonStream>& info) {
                             return "Line" + std::to_string(info.param.line);
                         });

// A second Ctrl-C leaves at once, while a frame that cannot be cancelled still reads out;
// in JSON too, with the result event last.
TEST(RunEndToEnd, ASecondCtrlCLeavesAtOnce) {
    Scratch scratch;
    const std::string file = scratch.Write(
        "description.json", R"({"panel": {"readoutTime": 10000}, "steps": [{"kind": "offset"}]})");
    const auto started = std::chrono::steady_clock::now();
    const pid_t pid = Start(scratch, {file, "--width", "16", "--height", "16", "--progress=json"});
    auto waitFor = [&](const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (Read(scratch.Path("stderr")).find(text) == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    };
    waitFor("\"step\": \"steps[0]\"");
    kill(pid, SIGINT);
    waitFor("stopping (Ctrl-C again to leave at once)");
    kill(pid, SIGINT);
    const Outcome run = Finish(scratch, pid);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(9));
    EXPECT_EQ(run.code, 130) << run.err;
    std::istringstream lines(run.err);
    std::string line, last;
    while (std::getline(lines, line)) {
        EXPECT_TRUE(Json::accept(line)) << line;
        last = line;
    }
    EXPECT_NE(run.err.find("\"text\": \"interrupted again, leaving at once\""), std::string::npos)
        << run.err;
    EXPECT_EQ(last,
              "{\"event\": \"result\", \"outcome\": \"interrupted\", \"exitCode\": 130, "
              "\"folder\": null, \"files\": []}");
}

// The progress counts a step when it has ended, takes the time the step under way has
// run off the remaining time, and names that step: two waits of a second each.
TEST(RunEndToEnd, ProgressCountsEndedStepsAndNamesTheOneUnderWay) {
    Scratch scratch;
    const std::string file = scratch.Write(
        "description.json",
        R"({"steps": [{"kind": "tempo", "seconds": 1}, {"kind": "tempo", "seconds": 1}]})");
    const Outcome run =
        RunProgramTo(scratch, {file, "--out", scratch.Path("out"), "--progress=json"});
    ASSERT_EQ(run.code, 0) << run.err;
    unsigned events = 0;
    std::istringstream lines(run.err);
    for (std::string line; std::getline(lines, line);) {
        const Json event = Json::parse(line);
        if (event["event"] != "progress") continue;
        ++events;
        const double done = event["done"], elapsed = event["elapsedMs"],
                     remaining = event["remainingMs"];
        SCOPED_TRACE(line);
        EXPECT_LE(done * 1000, elapsed + 5);  // a wait of a second ends a second after it began
        EXPECT_LE(remaining, 2000 - 1000 * done);
        EXPECT_GE(remaining + elapsed, 1900);  // the wait under way is not over yet
        if (done < 2) {
            EXPECT_EQ(event["step"], "steps[" + std::to_string(int(done)) + "]");
            EXPECT_EQ(event["stepKind"], "tempo");
        } else {
            EXPECT_TRUE(event["step"].is_null());
            EXPECT_EQ(remaining, 0);
        }
    }
    EXPECT_GE(events, 3u);  // the start, after the first wait, the end
}

INSTANTIATE_TEST_SUITE_P(Table, RunInterruption, testing::ValuesIn(interruptions),
                         [](const testing::TestParamInfo<Interruption>& info) {
                             return "Line" + std::to_string(info.param.line);
                         });

// ---------------------------------------------------------------------------------------
// --dry-run prints the library's own estimates and runs nothing.

struct Estimate {
    unsigned steps = 0;  // the runner's model
    unsigned time = 0;
    unsigned librarySteps = 0;  // the library's figures on the seeded tree
    unsigned libraryTime = 0;
};

// The decimal number that follows `label` in `text`.
unsigned NumberAfter(const std::string& text, const std::string& label) {
    const std::size_t at = text.find(label);
    if (at == std::string::npos) {
        ADD_FAILURE() << "no \"" << label.substr(1) << "\" in:\n" << text;
        return 0;
    }
    return static_cast<unsigned>(std::stoul(text.substr(at + label.size())));
}

Estimate DryRun(const std::string& description) {
    Scratch scratch;
    const Outcome run =
        RunProgramTo(scratch, {description, "--dry-run", "--out", scratch.Path("out"), "--width",
                               "32", "--height", "32"});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_FALSE(Exists(scratch.Path("out")));
    EXPECT_EQ(run.err, "");
    Estimate estimate;
    estimate.steps = NumberAfter(run.out, "\ntotal steps: ");
    estimate.time = NumberAfter(run.out, "\nestimated total time: ");
    estimate.librarySteps = NumberAfter(run.out, "first round: GetTotalLength ");
    estimate.libraryTime = NumberAfter(run.out, " steps, GetTotalTime ");
    return estimate;
}

class RunDryRun : public testing::TestWithParam<const char*> {};

// The estimate table: the dry run's estimate is the real run's, and the real run takes
// it: never less than 90 % of it, and (on a loaded machine) not more than three times.
TEST_P(RunDryRun, MatchesTheEstimatesOfARealRun) {
    const Estimate dry = DryRun(Example(GetParam()));
    Scratch scratch;
    const Outcome run = RunProgramTo(scratch, {Example(GetParam()), "--out", scratch.Path("out"),
                                               "--width", "32", "--height", "32"});
    ASSERT_EQ(run.code, 0) << run.err;
    const Json report = Json::parse(Read(scratch.Path("out/report.json")));
    EXPECT_EQ(report["estimate"]["totalSteps"], dry.librarySteps);
    EXPECT_EQ(report["runner"]["plannedSteps"], dry.steps);
    EXPECT_EQ(report["runner"]["steps"], dry.steps);
    // Both runs measure the simulation's cost per pixel when they start, so their times
    // differ by what a loaded machine (or a sanitizer) does to that measurement.
    const double libraryTime = report["estimate"]["totalTime"].get<double>();
    EXPECT_NEAR(libraryTime, dry.libraryTime, 0.25 * dry.libraryTime + 5);
    const double estimated = report["runner"]["estimatedTime"].get<double>();
    EXPECT_NEAR(estimated, dry.time, 0.25 * dry.time + 5);
    const double real = report["runner"]["wallTime"].get<double>();
    EXPECT_GE(real, 0.9 * estimated) << "estimated " << estimated << " ms";
    EXPECT_LE(real, 3 * estimated + 200) << "estimated " << estimated << " ms";
}

INSTANTIATE_TEST_SUITE_P(Examples, RunDryRun,
                         testing::Values("offset-calibration.json", "gain-calibration.json",
                                         "full-calibration.json"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             std::string name = info.param;
                             name = name.substr(0, name.find('.'));
                             name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
                             return name;
                         });

// The full calibration built by hand with the library's classes gives the same estimates.
TEST(RunEndToEnd, DryRunMatchesTheSameTreeBuiltByHand) {
    const Estimate dry = DryRun(Example("full-calibration.json"));
    typedef boost::shared_ptr<ImageAcquisition<unsigned short> > Image;
    auto acquire = [](Image&) {};
    // Seeded as the runner seeds them: frames at the panel's 5 ms readout time.
    auto root = boost::make_shared<SequenceList>(1, false);
    auto dummy = boost::make_shared<SequenceDummy>(2, [] {});
    dummy->SetTimeStep(5);
    root->AddSequence(dummy);
    auto dark = boost::make_shared<SequenceOffset>(16, 32, 32, acquire);
    dark->SetTimeStep(5);
    root->AddSequence(dark);
    root->AddSequence(
        boost::make_shared<SequenceProcessingImage>(1, [](std::vector<Image>&) { return true; }));
    auto dose = boost::make_shared<SequenceDose>([](float) {}, false);
    for (float d : {20.0f, 40.0f, 80.0f}) dose->AddDose(d);
    auto grid = boost::make_shared<SequenceTimeGrid>(4, false, false);
    for (int i = 0; i < 4; ++i) grid->AddTimeGrid(120);
    auto bright = boost::make_shared<SequenceXRay>(
        1, 32, 32, acquire, [] {}, 50);
    bright->SetTimeStep(5);
    grid->AddSequence(bright);
    grid->AddSequence(
        boost::make_shared<SequenceProcessingImage>(1, [](std::vector<Image>&) { return true; }));
    dose->AddSequence(grid);
    root->AddSequence(dose);
    root->AddSequence(boost::make_shared<SequenceProcessing>(1, [] { return true; }));
    root->AddSequence(boost::make_shared<SequenceProcessing>(1, [] { return true; }));

    EXPECT_EQ(dry.librarySteps, root->GetTotalLength());
    EXPECT_EQ(dry.libraryTime, root->GetTotalTime());
    // And by the arithmetic: 2 + 16 + 1 + 3 doses × 4 passes × 2 + 1 + 1 steps; 18 frames of
    // 5 ms, plus 3 doses × 4 slots of 120 ms (the library does not count the settle time).
    EXPECT_EQ(dry.librarySteps, 45u);
    EXPECT_EQ(dry.libraryTime, 18u * 5 + 3 * 4 * 120);
    // The runner's model adds the generator's 40 ms settle time of each dose, and the
    // simulation's own work measured on this machine: never less, a little more (a lot more
    // under a sanitizer or on a loaded machine).
    EXPECT_EQ(dry.steps, 45u);
    EXPECT_GE(dry.time, 18 * 5 + 3 * (40 + 4 * 120));
    EXPECT_LT(dry.time, 18 * 5 + 3 * (40 + 4 * 120) + 200);
}

// ---------------------------------------------------------------------------------------
// On a terminal the progress is a bar redrawn in place.

TEST(RunEndToEnd, DrawsABarOnATerminal) {
    Scratch scratch;
    int terminal = -1;
    winsize size{};
    size.ws_row = 24;
    size.ws_col = 80;
    const pid_t pid = forkpty(&terminal, nullptr, nullptr, &size);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const int quiet = open("/dev/null", O_WRONLY);
        dup2(quiet, 1);  // stdout away; stderr stays on the terminal
        execl(KORVANE_SEQ_RUN, KORVANE_SEQ_RUN, Example("gain-calibration.json").c_str(), "--width",
              "16", "--height", "16", static_cast<char*>(nullptr));
        _exit(127);
    }
    std::string shown;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(terminal, buffer, sizeof buffer);
        if (n <= 0) break;  // EIO once the program has ended
        shown.append(buffer, static_cast<std::size_t>(n));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    close(terminal);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << shown;
    EXPECT_NE(shown.find("\r\033[K"), std::string::npos);
    // The final bar: full, and all steps done.
    const std::size_t bar = shown.find("100% [");
    ASSERT_NE(bar, std::string::npos) << shown;
    const std::size_t end = shown.find("] 25/25 steps  ", bar);
    ASSERT_NE(end, std::string::npos) << shown;
    EXPECT_EQ(shown.substr(bar + 6, end - bar - 6).find_first_not_of('#'), std::string::npos);
    EXPECT_EQ(shown.find("progress: "), std::string::npos);
}

}  // namespace
}  // namespace korvane_run

namespace korvane_run {
namespace {

// ---------------------------------------------------------------------------------------
// The output folder is checked before anything is exposed: a folder that cannot be used
// ends the program with code 2 and its cause, and no frame is taken.

struct FolderCase {
    int line;
    const char* out;                   // relative to the scratch folder unless it starts with '/'
    std::vector<std::string> prepare;  // shell commands run in the scratch folder first
    std::vector<std::string> extra;
    int code;
    const char* message;
};

const FolderCase folderCases[] = {
    {__LINE__, "file", {"touch file"}, {}, 2, "is not a folder (a file of that name exists)"},
    {__LINE__, "/proc/self/korvane-out", {}, {}, 2, "cannot create the output folder"},
    {__LINE__, "/proc/self", {}, {}, 2, "cannot take files"},
    {__LINE__,
     "out",
     {"mkdir out", "touch out/report.json out/gain-map.png"},
     {},
     2,
     "holds outputs of an earlier run (gain-map.png, report.json); give --force"},
    // --force replaces only what an earlier run's report.json lists as written.
    {__LINE__,
     "out",
     {"mkdir out", "touch out/gain-map.png"},
     {"--force"},
     2,
     "holds gain-map.png but no report.json of the run that wrote them; --force replaces only"},
    {__LINE__,
     "out",
     {"mkdir out", "echo '{\"steps\": []}' > out/report.json"},
     {"--force"},
     2,
     "holds report.json and a report.json that does not say what was written (not a report of "
     "korvane-seq-run)"},
    {__LINE__,
     "out",
     {"mkdir out", "touch out/gain-map.png out/timeline.svg",
      "echo '{\"program\": \"korvane-seq-run\", \"schemaVersion\": 4, \"outputs\": "
      "{\"written\": [\"timeline.svg\", \"report.json\"]}}' > out/report.json"},
     {"--force"},
     2,
     "holds gain-map.png, which its report.json does not list as written by the earlier run"},
    // A report of schema version 3 names its maps; timeline.svg and report.json were
    // written unless it lists them as failed.
    {__LINE__,
     "out",
     {"mkdir out", "touch out/offset-map.tiff out/offset-map.png out/gain-map.png out/timeline.svg",
      "echo '{\"program\": \"korvane-seq-run\", \"schemaVersion\": 3, \"maps\": {\"offset\": "
      "{\"file\": \"offset-map.tiff\", \"preview\": \"offset-map.png\"}}, \"outputs\": "
      "{\"failed\": [\"timeline.svg: cannot write\"]}}' > out/report.json"},
     {"--force"},
     2,
     "holds gain-map.png, timeline.svg, which its report.json does not list"},
    {__LINE__,
     "out",
     {"mkdir out",
      "echo '{\"program\": \"korvane-seq-run\", \"schemaVersion\": 4}' > "
      "out/report.json"},
     {"--force"},
     2,
     "(it lists no outputs.written)"},
};

class RunOutputFolder : public testing::TestWithParam<FolderCase> {};

TEST_P(RunOutputFolder, IsRefusedBeforeAnyFrame) {
    const FolderCase& row = GetParam();
    SCOPED_TRACE("row at line " + std::to_string(row.line));
    Scratch scratch;
    for (const auto& command : row.prepare) {
        ASSERT_EQ(std::system(("cd '" + scratch.dir + "' && " + command).c_str()), 0);
    }
    const std::string out = row.out[0] == '/' ? row.out : scratch.Path(row.out);
    std::vector<std::string> args{Example("offset-calibration.json"), "--out", out};
    args.insert(args.end(), row.extra.begin(), row.extra.end());
    const Outcome run = RunProgramTo(scratch, args);
    EXPECT_EQ(run.code, row.code) << run.err;
    EXPECT_NE(run.err.find(row.message), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");  // no header: nothing was built or exposed
    EXPECT_EQ(run.err.find("progress"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Table, RunOutputFolder, testing::ValuesIn(folderCases),
                         [](const testing::TestParamInfo<FolderCase>& info) {
                             return "Line" + std::to_string(info.param.line);
                         });

// With --force, a folder of an earlier run is used: its stale maps are removed, and a file
// that cannot be written (here a folder stands in its place) does not stop the others;
// report.json names it and the exit code is 4.
TEST(RunEndToEnd, FailingMiddleFileStopsNoOtherAndStaleOutputsGo) {
    Scratch scratch;
    const std::string out = scratch.Path("out");
    const Outcome earlier = RunProgramTo(scratch, {Example("full-calibration.json"), "--out", out,
                                                   "--width", "16", "--height", "16"});
    ASSERT_EQ(earlier.code, 0) << earlier.err;
    ASSERT_EQ(
        std::system(
            ("rm '" + out + "/offset-map.png' && mkdir '" + out + "/offset-map.png'").c_str()),
        0);
    const Outcome run = RunProgramTo(scratch, {Example("offset-calibration.json"), "--out", out,
                                               "--force", "--width", "16", "--height", "16"});
    EXPECT_EQ(run.code, 4) << run.err;
    EXPECT_NE(run.err.find("not written: offset-map.png"), std::string::npos) << run.err;
    for (const char* name :
         {"offset-map.tiff", "defect-map.tiff", "defect-map.png", "timeline.svg", "report.json"}) {
        EXPECT_TRUE(Exists(out + "/" + name)) << name;
    }
    EXPECT_FALSE(Exists(out + "/gain-map.tiff"));  // of the earlier run, not written again
    const Json report = Json::parse(Read(out + "/report.json"));
    ASSERT_EQ(report["outputs"]["failed"].size(), 1u);
    EXPECT_EQ(report["outputs"]["failed"][0].get<std::string>().rfind("offset-map.png: ", 0), 0u);
    EXPECT_EQ(report["outputs"]["removedOfAnEarlierRun"],
              Json::array({"gain-map.tiff", "gain-map.png"}));
    EXPECT_EQ(report["outputs"]["written"],
              Json::array({"offset-map.tiff", "defect-map.tiff", "defect-map.png", "timeline.svg",
                           "report.json"}));
    EXPECT_EQ(report["schemaVersion"], 4);
    EXPECT_FALSE(report["startedAt"].get<std::string>().empty());
}

// A file that cannot be written is named with the system's cause, on the terminal and in
// report.json; when report.json itself cannot be written, the terminal says so. Here the
// files may not grow beyond 6000 bytes: the offset map (8 KiB) and the report fail.
TEST(RunEndToEnd, WriteFailuresNameTheirCause) {
    Scratch scratch;
    const std::string out = scratch.Path("out");
    const std::string err = scratch.Path("stderr");
    const pid_t pid = fork();
    if (pid == 0) {
        const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(e, 2);
        const int quiet = open("/dev/null", O_WRONLY);
        dup2(quiet, 1);
        signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails instead of ending the program
        const rlimit limit{6000, 6000};
        setrlimit(RLIMIT_FSIZE, &limit);
        execl(KORVANE_SEQ_RUN, KORVANE_SEQ_RUN, Example("offset-calibration.json").c_str(), "--out",
              out.c_str(), "--width", "64", "--height", "64", static_cast<char*>(nullptr));
        _exit(127);
    }
    const Outcome run = Finish(scratch, pid);
    EXPECT_EQ(run.code, 4) << run.err;
    for (const char* name : {"offset-map.tiff", "report.json"}) {
        EXPECT_NE(run.err.find(std::string("korvane-seq-run: not written: ") + name + ": "),
                  std::string::npos)
            << run.err;
        EXPECT_FALSE(Exists(out + "/" + name)) << name;
    }
    EXPECT_NE(run.err.find("cannot write the TIFF file: File too large"), std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("cannot write the file: File too large"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("without report.json nothing records this run"), std::string::npos)
        << run.err;
    EXPECT_TRUE(Exists(out + "/defect-map.tiff"));
}

// --force never replaces the description being run, even when an earlier run's report
// lists a file of that name.
TEST(RunEndToEnd, ForceNeverReplacesTheDescription) {
    Scratch scratch;
    const std::string out = scratch.Path("out");
    const Outcome earlier = RunProgramTo(scratch, {Example("offset-calibration.json"), "--out", out,
                                                   "--width", "16", "--height", "16"});
    ASSERT_EQ(earlier.code, 0) << earlier.err;
    const std::string description = Read(Example("offset-calibration.json"));
    const std::string file = out + "/timeline.svg";
    std::ofstream(file, std::ios::binary) << description;
    const Outcome run = RunProgramTo(scratch, {file, "--out", out, "--force"});
    EXPECT_EQ(run.code, 2) << run.err;
    EXPECT_NE(run.err.find("the description " + file +
                           " is the output folder's timeline.svg, which this run would replace"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(Read(file), description);
}

// The folder is locked for a run: a second run into it is refused before it exposes
// anything, while the first goes on; once the first has ended, the folder is free again
// and --force replaces what the first run wrote (as scripts/demo does each time).
TEST(RunEndToEnd, ASecondRunIntoABusyFolderIsRefused) {
    Scratch first, second;
    const std::string out = first.Path("out");
    const std::string file =
        first.Write("wait.json", R"({"steps": [{"kind": "tempo", "seconds": 3600}]})");
    const pid_t pid = Start(first, {file, "--out", out});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (Read(first.Path("stderr")).find("progress:") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (const char* force : {"", "--force"}) {
        std::vector<std::string> args{Example("offset-calibration.json"), "--out", out};
        if (*force) args.push_back(force);
        const Outcome refused = RunProgramTo(second, args);
        EXPECT_EQ(refused.code, 2) << refused.err;
        EXPECT_NE(refused.err.find("the output folder " + out +
                                   " is in use by another run of korvane-seq-run (process " +
                                   std::to_string(pid) + ")"),
                  std::string::npos)
            << refused.err;
        EXPECT_EQ(refused.out, "");
    }
    kill(pid, SIGINT);
    EXPECT_EQ(Finish(first, pid).code, 130);
    for (int again = 0; again < 2; ++again) {
        const Outcome run = RunProgramTo(second, {Example("offset-calibration.json"), "--out", out,
                                                  "--force", "--width", "16", "--height", "16"});
        EXPECT_EQ(run.code, 0) << run.err;
    }
}

// ---------------------------------------------------------------------------------------
// What is given as the description: "-" reads standard input; folders, FIFOs, devices and
// files over the limit are refused before they are read.

TEST(RunEndToEnd, DescriptionInputsAreCheckedBeforeReading) {
    Scratch scratch;
    ASSERT_EQ(mkfifo(scratch.Path("fifo").c_str(), 0644), 0);
    ASSERT_EQ(truncate(scratch.Write("big.json", "").c_str(), 17 << 20), 0);
    const struct {
        std::string file;
        const char* message;
    } rows[] = {
        {scratch.dir, "is a folder, not a description file"},
        {scratch.Path("fifo"), "is a FIFO, not a description file"},
        {"/dev/null", "is a device, not a description file"},
        {scratch.Path("big.json"), "larger than 16 MiB"},
    };
    for (const auto& row : rows) {
        const auto started = std::chrono::steady_clock::now();
        const Outcome run = RunProgramTo(scratch, {row.file, "--dry-run"});
        EXPECT_EQ(run.code, 2) << row.file;
        EXPECT_NE(run.err.find(row.message), std::string::npos) << run.err;
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    }
}

TEST(RunEndToEnd, DashReadsStandardInputAndCtrlCEndsTheRead) {
    Scratch scratch;
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const std::string out = scratch.Path("stdout"), err = scratch.Path("stderr");
    auto start = [&](int input, const char* progress = "--progress=auto") {
        const pid_t pid = fork();
        if (pid == 0) {
            dup2(input, 0);
            const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(o, 1);
            dup2(e, 2);
            execl(KORVANE_SEQ_RUN, KORVANE_SEQ_RUN, "-", "--dry-run", progress,
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        return pid;
    };
    // Nothing comes on the pipe: Ctrl-C ends the waiting read with 130, in words or in JSON.
    const pid_t waiting = start(pipeFds[0]);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kill(waiting, SIGINT);
    const Outcome interrupted = Finish(scratch, waiting, std::chrono::seconds(10));
    EXPECT_EQ(interrupted.code, 130);
    EXPECT_NE(interrupted.err.find("interrupted while reading the description"), std::string::npos)
        << interrupted.err;
    const pid_t waitingJson = start(pipeFds[0], "--progress=json");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kill(waitingJson, SIGINT);
    const Outcome json = Finish(scratch, waitingJson, std::chrono::seconds(10));
    EXPECT_EQ(json.code, 130);
    EXPECT_EQ(json.err,
              "{\"event\": \"message\", \"level\": \"error\", \"text\": \"interrupted while "
              "reading the description\"}\n{\"event\": \"result\", \"outcome\": \"interrupted\", "
              "\"exitCode\": 130, \"folder\": null, \"files\": []}\n");
    close(pipeFds[0]);
    close(pipeFds[1]);

    const std::string file = scratch.Write("in.json", R"({"steps": [{"kind": "null"}]})");
    const int input = open(file.c_str(), O_RDONLY);
    const Outcome read = Finish(scratch, start(input));
    close(input);
    EXPECT_EQ(read.code, 0) << read.err;
    EXPECT_NE(read.out.find("total steps: 1"), std::string::npos) << read.out;
}

// Texts no description holds are refused with their place: what follows a NUL byte is
// not ignored, and 100,000 nested brackets are refused at the first one too deep, before
// anything walks them.
TEST(RunEndToEnd, HostileTextsAreRefusedWithTheirPlace) {
    Scratch scratch;
    const struct {
        std::string text;
        const char* message;
    } texts[] = {
        {std::string("{\"steps\": [{\"kind\": \"null\"}]}\n") + '\0' + "garbage",
         "hostile.json:2:1: line 2, column 1: a NUL byte (a description is text)"},
        {std::string(100000, '[') + std::string(100000, ']'),
         "hostile.json:1:65: line 1, column 65: nested deeper than 64 levels of arrays and "
         "objects"},
    };
    for (const auto& hostile : texts) {
        const Outcome run =
            RunProgramTo(scratch, {scratch.Write("hostile.json", hostile.text), "--dry-run"});
        EXPECT_EQ(run.code, 2) << run.err;
        EXPECT_NE(run.err.find(hostile.message), std::string::npos) << run.err;
        EXPECT_EQ(run.out, "");
    }
}

// A list whose first step declines (a delayed dummy) would run one pass and end at its
// second: the description is refused, with the place, before anything runs, so that an
// accepted description never ends with steps that did not run.
TEST(RunEndToEnd, AListThatWouldEndEarlyIsRefusedBeforeItRuns) {
    Scratch scratch;
    const std::string file = scratch.Write("description.json", R"({"steps": [
        {"kind": "list", "length": 3, "steps": [
          {"kind": "delayedDummy", "maximumDelayTime": 5, "delay": 1}, {"kind": "null"}]},
        {"kind": "null"}]})");
    const std::string out = scratch.Path("out");
    const Outcome run = RunProgramTo(scratch, {file, "--out", out});
    EXPECT_EQ(run.code, 2) << run.err;
    EXPECT_NE(run.err.find("description.json:3:11: steps[0].steps[0]: declines"), std::string::npos)
        << run.err;
    struct stat info {};
    EXPECT_NE(stat((out + "/report.json").c_str(), &info), 0);
}

}  // namespace
}  // namespace korvane_run
