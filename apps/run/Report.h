// SPDX-License-Identifier: MIT
// The outputs of a run: the calibration maps (TIFF with PNG previews), the timeline
// picture and report.json, written into the output folder under fixed names, and the
// comparison of the maps with the simulated panel.
//
// Threads: called after the run, on the thread that ran it; no shared state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "RunContext.h"

namespace korvane_run {

/// How a run ended and what the library said about it.
struct RunResult {
    std::string descriptionFile;
    std::string outcome = "not run";  // "completed", "stopped", "canceled", "failed"
    bool interrupted = false;         // Ctrl-C (or SIGTERM) arrived
    bool runAllResult = false;
    std::string errorText;  // what() of the exception that ended the run, "" when none
    int errorCode = 0;      // its SequenceException code, 0 when none or another exception
    int exitCode = 0;
    unsigned rounds = 1;
    // The library's estimates before the run, and its counts after it (of the root).
    unsigned totalSteps = 0;
    unsigned totalTime = 0;
    std::vector<std::pair<unsigned, unsigned> > roundEstimates;  // steps, milliseconds
    unsigned nbSteps = 0;
    unsigned elapsedTime = 0;
    unsigned spendTime = 0;
    unsigned totalTimeAfter = 0;

    // The runner's own figures.
    std::string commandLine;
    std::string startedAt;          // ISO 8601 UTC
    double estimatedTime = 0;       // milliseconds, the runner's model, every round
    std::uint64_t plannedRuns = 0;  // leaf RunOne calls planned, every round
    std::uint64_t runs = 0;         // leaf RunOne calls that ended (returned)
    std::uint64_t cutShort = 0;     // leaf RunOne calls that threw (a cancelled wait)
    std::uint64_t frames = 0;       // frames read out (x-ray, offset, dummy)
    std::uint64_t dosesDelivered = 0;
    double wallTime = 0;       // milliseconds from the start of the run to its end
    double pausedTime = 0;     // milliseconds of it held by pauses
    bool endedPaused = false;  // a pause was in force when the run ended
    /// Leaf steps that ran fewer times than planned: place, runs made, runs planned.
    struct Shortfall {
        std::string place;
        std::uint64_t ran = 0;
        std::uint64_t planned = 0;
        std::uint64_t cutShort = 0;  // runs that began and threw
        double cutShortAfter = -1;   // milliseconds the last of them ran, -1 when unknown
    };
    std::vector<Shortfall> shortfalls;
    /// How the description component saw the run end.
    Ending ending;
    std::string cancelText;                 // what the user was told about the cancel
    std::vector<std::string> writtenFiles;  // names, report.json included
    std::vector<std::string> failedFiles;   // "name: reason"
    std::vector<std::string> removedFiles;  // outputs of an earlier run removed
};

/// The maps measured against the simulated panel's truth.
struct TruthCheck {
    bool offset = false;
    double offsetMaxError = 0;  // counts, over pixels that are not planted defects
    double offsetRmsError = 0;
    bool gain = false;
    double gainMaxError = 0;  // relative, against the truth normalised to mean 1
    double gainRmsError = 0;
    bool defects = false;
    unsigned planted = 0;
    unsigned found = 0;      // planted defects flagged with the right bit
    unsigned falseOnes = 0;  // flagged pixels that are not planted defects
};
TruthCheck CheckAgainstTruth(const Calibration& calibration, const PanelTruth& truth);

class OutputFolder;

/// Writes the maps and the timeline into `folder`, each on its own: one that fails does
/// not stop the others. report.json is not among them (see WriteReport).
void WriteOutputs(OutputFolder& folder, const RunContext& context, const RunResult& result);

/// Writes report.json, which names every file that failed. False when it failed too.
bool WriteReport(OutputFolder& folder, const RunContext& context, const RunResult& result);

/// The text of report.json.
std::string ReportJson(const RunContext& context, const RunResult& result);

}  // namespace korvane_run
