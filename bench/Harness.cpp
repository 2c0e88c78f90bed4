// SPDX-License-Identifier: MIT
// korvane-seq-bench: measures every figure of the library beside the machine's own floor,
// in one run, and prints them as one table (and as JSON with --json FILE).
//
//   korvane-seq-bench [--json FILE] [--quick]
//
// --quick takes fewer samples, for a first look; the figures of record use the defaults.
// The targets are the library's aims on an otherwise idle machine; a missed target does
// not make the program fail.
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/function.hpp>

#include <korvane-tools/logger.h>

#include "BenchSupport.h"
#include "DetectorFigures.h"
#include "MemoryFigures.h"
#include "MicroCases.h"
#include "PauseFigures.h"
#include "TimingFigures.h"

using namespace korvane_bench;

namespace {

// Takes the measurements one after another, then turns their samples into rows of a Report, prints
// the table with a count of the targets met, and writes JSON if a path was given. The measuring is
// finished before the first row is built; the Add functions summarise, compare with the floor and
// set targets. Micro-benchmark results travel by name: the collector keeps them under case name
// and argument, and the Add functions look them up later. A failed case or a missing result
// throws, which main turns into exit status 1.
struct Settings {
    std::string json;
    bool quick = false;
};

// Keeps the median of the repetitions of each micro-benchmark case, in nanoseconds.
class MedianCollector : public benchmark::BenchmarkReporter {
public:
    bool ReportContext(const Context&) override { return true; }
    // Called by the benchmark library during RunSpecifiedBenchmarks. An error in a case is thrown
    // instead of being skipped, so no table is printed with that figure absent.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.error_occurred) {
                throw std::runtime_error(run.benchmark_name() + ": " + run.error_message);
            }
            // The library also reports the mean and the spread as aggregates of the same case.
            // They share its function name and argument, so without this filter they would
            // overwrite the median under the same key.
            if (run.run_type != Run::RT_Aggregate || run.aggregate_name != "median") {
                continue;
            }
            // The time comes from the case's own counter, in seconds per item, and not from the
            // time per iteration: 2.5e-8 is stored as 25 ns. A case without the counter stores
            // nothing, which shows up later when Get throws.
            const auto counter = run.counters.find(perItemCounter);
            if (counter != run.counters.end()) {
                medians[run.run_name.function_name + "/" + run.run_name.args] =
                    counter->second.value * 1e9;
            }
        }
    }
    // Builds the same key as ReportRuns, for example the case name followed by "/3" for depth 3. A
    // case must therefore be registered with exactly one plain number as its argument, even where
    // the number has no meaning, as with the 0 that AddSlackFigure passes.
    double Get(const std::string& name, unsigned argument) const {
        const auto found = medians.find(name + "/" + std::to_string(argument));
        if (found == medians.end()) {
            throw std::runtime_error("no result for " + name);
        }
        return found->second;
    }

private:
    std::map<std::string, double> medians;
};

// Drives the benchmark library with a made-up command line, so the program's own arguments never
// reach it. The order matters: the cases must be registered and the flags read before the run
// starts.
MedianCollector RunMicroCases(bool quick) {
    RegisterMicroCases();
    // More than one repetition is needed in both modes, because the library computes no median
    // aggregate from a single one and the collector would stay empty.
    std::vector<std::string> arguments = {
        "korvane-seq-bench", quick ? "--benchmark_min_time=0.02" : "--benchmark_min_time=0.1",
        quick ? "--benchmark_repetitions=3" : "--benchmark_repetitions=7",
        "--benchmark_report_aggregates_only=true"};
    std::vector<char*> argv;
    argv.reserve(arguments.size());
    // The pointers refer to the strings' own buffers, so arguments must not be changed or go out
    // of scope while argv is in use. The loop takes references for the same reason: a copy's
    // buffer would be gone after each turn.
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    int argc = static_cast<int>(argv.size());
    benchmark::Initialize(&argc, argv.data());
    MedianCollector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::Shutdown();
    return collector;
}

std::string ExecutablePath() {
    char path[4096];
    const ssize_t size = readlink("/proc/self/exe", path, sizeof path - 1);
    if (size <= 0) {
        throw std::runtime_error("cannot find the program's own path");
    }
    // readlink writes no terminating zero, so the length it returned sets the end of the string.
    return std::string(path, static_cast<std::size_t>(size));
}

// Goes to standard error, which keeps the table on standard output free of progress lines when
// that is redirected.
void Progress(const std::string& text) {
    std::cerr << "korvane-seq-bench: " << text << std::endl;
}

void AddDeadlineFigures(Report& report, const DeadlineSamples& samples) {
    const Summary floor = Summarise(samples.floor);
    const Summary floorLeast = Summarise(samples.floorLeast);
    const Summary grid = Summarise(samples.grid);
    // Against the machine's limit: a thread that sleeps with 1 ns of timer slack, as the
    // grid's slot wait does.
    const std::size_t slotP99 = report.AddSummary("1 slot lateness, SequenceTimeGrid 2 ms", "us",
                                                  grid, floorLeast, "clock_nanosleep, 1 ns slack");
    // AddSummary returns the index of the p99 row it added, and the median row stands just before
    // it. Both references are finished with before the next AddSummary, since adding rows may move
    // the existing ones.
    Row& slotMedian = report.Rows()[slotP99 - 1];
    slotMedian.target = "<= 2 x floor";
    slotMedian.met = grid.median <= 2 * floorLeast.median;
    Row& slot = report.Rows()[slotP99];
    slot.target = "<= 1.2 x floor";
    slot.met = grid.p99 <= 1.2 * floorLeast.p99;
    // The same slots against an ordinary thread's sleep, for comparison.
    report.AddSummary("1 slot lateness, against default slack", "us", grid, floor,
                      "clock_nanosleep, default slack");
    const struct {
        const char* figure;
        const std::vector<double>* samples;
    } figures[] = {
        {"2 preparation lateness, WaitingThread", &samples.waitingThread},
        {"2 preparation lateness, SequenceXRay", &samples.xray},
    };
    for (const auto& figure : figures) {
        const Summary library = Summarise(*figure.samples);
        // Unlike the slots above, these are held to the floor with default slack. With a floor p99
        // of 50 us, the library may reach 60 us.
        Row& p99 = report.Rows()[report.AddSummary(figure.figure, "us", library, floor,
                                                   "clock_nanosleep, default slack")];
        p99.target = "<= 1.2 x floor";
        p99.met = library.p99 <= 1.2 * floor.p99;
    }
}

// The several-detectors figures: one line per tree count, p99 beside the p99 of as many
// threads sleeping at once; the target holds up to 4 trees on a machine of 4 CPUs or more.
void AddDetectorFigures(Report& report, const std::vector<DetectorSamples>& detectors,
                        const std::vector<PoolContention>& pool) {
    const long cpus = UsableCpus();
    // Member pointers let one loop fill both figures: each entry names the sample vector and the
    // matching count per tree. Both are compared with the same floor samples of that tree count.
    const struct {
        const char* figure;
        std::vector<double> DetectorSamples::*samples;
        unsigned DetectorSamples::*perTree;
    } figures[] = {
        {"7 slot lateness, N time grids at once", &DetectorSamples::slots,
         &DetectorSamples::slotsPerTree},
        {"7 preparation lateness, N x-ray steps at once", &DetectorSamples::preparations,
         &DetectorSamples::preparationsPerTree},
    };
    for (const auto& figure : figures) {
        for (const DetectorSamples& samples : detectors) {
            // The p99 is taken over the samples of all trees together. A full run of 6 rounds asks
            // for 1200 slots per tree, so N=4 pools 4800 of them and roughly the 48 latest lie
            // above the figure.
            const Summary library = Summarise(samples.*figure.samples);
            const Summary floor = Summarise(samples.floor);
            Row row;
            row.figure = std::string(figure.figure) +
                         " (n=" + std::to_string(samples.*figure.perTree) + " per tree)";
            row.statistic = "N=" + std::to_string(samples.trees) + " p99";
            row.unit = "us";
            row.library = library.p99;
            row.floor = floor.p99;
            row.floorName = "N threads clock_nanosleep, 1 ns";
            // Rows outside this condition keep an empty target and are left out of the final
            // count; N=8 is such a row on every machine.
            if (samples.trees <= 4 && cpus >= 4) {
                row.target = "<= 1.2 x floor";
                row.met = library.p99 <= 1.2 * floor.p99;
            }
            report.Add(row);
        }
    }
    for (const PoolContention& figure : pool) {
        Row row;
        row.figure = "8 pool Acquire + Release, N threads at once";
        row.statistic = "N=" + std::to_string(figure.threads);
        row.unit = "ns";
        row.library = figure.library;
        row.floor = figure.floor;
        row.floorName = "shared locked free list";
        report.Add(row);
    }
}

void AddCancelFigures(Report& report, const CancelSamples& samples) {
    const Summary floor = Summarise(samples.floor);
    const struct {
        const char* figure;
        const std::vector<double>* samples;
    } figures[] = {
        {"3 cancel latency, SequenceTempo", &samples.tempo},
        {"3 cancel latency, SequenceTimeGrid", &samples.grid},
        {"3 cancel latency, SequenceDose", &samples.dose},
    };
    for (const auto& figure : figures) {
        const Summary library = Summarise(*figure.samples);
        Row& p99 = report.Rows()[report.AddSummary(figure.figure, "us", library, floor,
                                                   "bare boost::condition")];
        // The allowance is a fixed amount and not a ratio: a floor p99 of 40 us gives a limit of
        // 140 us.
        p99.target = "<= floor + 100 us";
        p99.met = library.p99 <= floor.p99 + 100.0;
    }
}

// The two pause figures and the continue figure share the notification floor and its fixed
// allowance. The slot lateness after a pause has its own sleeping floor and is held to a ratio,
// the same one as the p99 of ordinary slots.
void AddPauseFigures(Report& report, const PauseSamples& samples) {
    const Summary floor = Summarise(samples.notifyFloor);
    const struct {
        const char* figure;
        const std::vector<double>* samples;
    } figures[] = {
        {"10 pause latency, SequenceTempo", &samples.pauseTempo},
        {"10 pause latency, SequenceTimeGrid", &samples.pauseGrid},
        {"10 continue latency, held leaf", &samples.continueLeaf},
    };
    for (const auto& figure : figures) {
        const Summary library = Summarise(*figure.samples);
        Row& p99 = report.Rows()[report.AddSummary(figure.figure, "us", library, floor,
                                                   "bare boost::condition")];
        p99.target = "<= floor + 100 us";
        p99.met = library.p99 <= floor.p99 + 100.0;
    }
    const Summary slot = Summarise(samples.slotAfterPause);
    const Summary slotFloor = Summarise(samples.slotFloor);
    Row& p99 = report.Rows()[report.AddSummary("10 slot lateness after a pause", "us", slot,
                                               slotFloor, "clock_nanosleep, 1 ns slack")];
    p99.target = "<= 1.2 x floor";
    p99.met = slot.p99 <= 1.2 * slotFloor.p99;
}

void AddMicroFigures(Report& report, const MedianCollector& micro) {
    for (const unsigned depth : dispatchDepths) {
        Row row;
        row.figure = "4 dispatch per leaf step";
        row.statistic = "depth " + std::to_string(depth);
        row.unit = "ns";
        row.library = micro.Get(dispatchLibrary, depth);
        row.floor = micro.Get(dispatchFloor, depth);
        row.floorName = "virtual-call chain";
        // Only depth 3 carries a target; the other depths show how the cost grows with nesting. A
        // floor of 4 ns allows the library 20 ns.
        if (depth == 3) {
            row.target = "<= 5 x floor";
            row.met = row.library <= 5 * row.floor;
        }
        report.Add(row);
    }
    for (const unsigned size : poolSizes) {
        Row row;
        row.figure = "5 pool Acquire + Release";
        row.statistic = "size " + std::to_string(size);
        row.unit = "ns";
        row.library = micro.Get(poolLibrary, size);
        row.floor = micro.Get(poolFloor, size);
        row.floorName = "locked free list";
        report.Add(row);
    }
}

void AddSlackFigure(Report& report, const MedianCollector& micro) {
    Row slack;
    slack.figure = "9 timer slack per step wait";
    slack.statistic = "lower+restore";
    slack.unit = "ns";
    slack.library = micro.Get(slackLibrary, 0);
    slack.floor = micro.Get(slackFloor, 0);
    slack.floorName = "one prctl call";
    report.Add(slack);
}

void AddMemoryFigures(Report& report, const AllocationFigure& allocations,
                      const ConstructionSample& library, const ConstructionSample& floor) {
    const std::string allocationFigure =
        "6 allocations per frame (" + std::to_string(allocations.frames) + " frames)";
    const struct {
        const char* statistic;
        double value;
        bool target;
    } runs[] = {{"first run", allocations.firstRun, false},
                {"warm run", allocations.warmRun, true}};
    // The first run is shown without a target, and only the warm run must reach 0. The comparison
    // is exact, so even a value of 0.01 misses. Both rows show the same floor, the hand loop.
    for (const auto& run : runs) {
        Row row;
        row.figure = allocationFigure;
        row.statistic = run.statistic;
        row.unit = "allocs";
        row.library = run.value;
        row.floor = allocations.floorRun;
        row.floorName = "hand loop";
        if (run.target) {
            row.target = "0";
            row.met = run.value == 0;
        }
        report.Add(row);
    }
    Row wall;
    wall.figure = "6 construct SequenceXRay 50 x 3072^2";
    wall.statistic = "wall time";
    wall.unit = "ms";
    wall.library = library.wallMs;
    wall.floor = floor.wallMs;
    wall.floorName = "50 new[] + a thread";
    wall.target = "< 5 ms";
    wall.met = library.wallMs < 5;
    report.Add(wall);
    // Copied from the finished wall-time row to keep its figure and floor names. Any field added
    // to the wall row later must be set again here if it differs for memory, or the old value is
    // carried over.
    Row resident = wall;
    resident.statistic = "RSS growth";
    resident.unit = "KiB";
    resident.library = library.residentKiB;
    resident.floor = floor.residentKiB;
    resident.target = "< 1024 KiB";
    resident.met = library.residentKiB < 1024;
    report.Add(resident);
}

int Run(const Settings& settings) {
    // Error lines of the cancelled runs are not part of the output.
    logger::manager().set_output([](const std::string&) {});
    const std::string machine = DescribeMachine();
    Report report;

    Progress("dispatch and pool micro-benchmarks");
    const MedianCollector micro = RunMicroCases(settings.quick);

    Progress("deadlines: slots, worker calls and preparations beside clock_nanosleep");
    const DeadlineSamples deadlines =
        settings.quick ? MeasureDeadlines(2, 100) : MeasureDeadlines(4, 500);

    Progress("several detectors: N trees at once beside N sleeping threads, N = 1, 2, 4, 8");
    // The same counts serve as numbers of trees and as numbers of pool threads, so the rows of
    // figures 7 and 8 line up by N.
    const std::vector<unsigned> treeCounts = {1, 2, 4, 8};
    const std::vector<DetectorSamples> detectors =
        MeasureDetectors(treeCounts, settings.quick ? 2 : 6);
    const std::vector<PoolContention> pool =
        MeasurePoolContention(treeCounts, settings.quick ? 3 : 7);

    Progress("cancel latency beside a bare boost::condition");
    const CancelSamples cancels = MeasureCancel(settings.quick ? 50 : 400);

    Progress("pause and continue latency beside a bare boost::condition");
    const PauseSamples pauses = MeasurePause(settings.quick ? 50 : 300);

    Progress("heap allocations per frame");
    const AllocationFigure allocations = MeasureAllocations();

    Progress("construction of a 50-frame 3072 x 3072 x-ray step");
    const std::string program = ExecutablePath();
    const unsigned runs = settings.quick ? 3 : 7;
    const ConstructionSample libraryConstruction = MeasureConstruction(program, true, runs);
    const ConstructionSample floorConstruction = MeasureConstruction(program, false, runs);

    AddDeadlineFigures(report, deadlines);
    AddCancelFigures(report, cancels);
    AddPauseFigures(report, pauses);
    AddMicroFigures(report, micro);
    AddMemoryFigures(report, allocations, libraryConstruction, floorConstruction);
    AddDetectorFigures(report, detectors, pool);
    AddSlackFigure(report, micro);

    std::cout << "korvane-seq benchmarks on " << machine << "\n";
    report.PrintTable(std::cout);
    unsigned targets = 0;
    unsigned met = 0;
    // Only rows with a target are counted. The total depends on the machine: N=1, 2 and 4 add six
    // targets in the detector figures with at least 4 usable CPUs, and none with fewer.
    for (const Row& row : report.Rows()) {
        if (!row.target.empty()) {
            ++targets;
            met += row.met ? 1 : 0;
        }
    }
    std::cout << met << " of " << targets << " targets met\n";

    if (!settings.json.empty()) {
        std::ofstream json(settings.json);
        report.WriteJson(json, machine);
        // One test after writing also covers a file that could not be opened, because the stream
        // stays in its failed state. The table has already been printed by then.
        if (!json) {
            std::cerr << "korvane-seq-bench: cannot write " << settings.json << "\n";
            return 1;
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Settings settings;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        // Leaves before Run, so such a process prints no table and ignores any options read before
        // it.
        if (argument == "--construction" && i + 1 < argc) {
            return RunConstructionChild(argv[i + 1]);
        }
        // The next argument is taken as the path whatever it looks like: "--json --quick" writes
        // to a file named "--quick" and does a full run. As the last argument, --json has no path
        // and ends in the usage message with status 2.
        if (argument == "--json" && i + 1 < argc) {
            settings.json = argv[++i];
        } else if (argument == "--quick") {
            settings.quick = true;
        } else {
            std::cerr << "usage: korvane-seq-bench [--json FILE] [--quick]\n";
            return 2;
        }
    }
    try {
        return Run(settings);
    } catch (const std::exception& error) {
        std::cerr << "korvane-seq-bench: " << error.what() << "\n";
        return 1;
    }
}
