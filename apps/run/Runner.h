// SPDX-License-Identifier: MIT
// The program korvane-seq-run without its command line: loads and checks a description,
// builds the tree, and either prints it (dry run) or runs it on a run thread while the
// calling thread, the control thread, shows progress and turns Ctrl-C into Cancel and
// SIGUSR1, SIGUSR2 and the pause key into Pause and Continue (see RunControl.h).
//
// Threads: RunProgram is called once, on the main thread, before any other thread of the
// process exists; it blocks SIGINT, SIGTERM, SIGUSR1 and SIGUSR2 in every thread and the
// control thread takes them from a signalfd.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace korvane_run {

/// Exit codes of the program.
enum ExitCode {
    ExitCompleted = 0,      // every planned step ran and every output was written
    ExitFailed = 1,         // the run failed, or a processing step stopped it
    ExitInvalid = 2,        // the description, the options or the output folder are not usable;
                            // nothing was exposed
    ExitIncomplete = 3,     // the run ended without an error, but planned steps never ran
    ExitOutputs = 4,        // the run completed, but an output could not be written
    ExitInterrupted = 130,  // Ctrl-C or SIGTERM
};

/// The exit codes as the help text and the documentation list them.
const char* ExitCodeHelp();

struct RunOptions {
    std::string description;
    std::string out;  // "" writes nothing
    bool dryRun = false;
    bool force = false;         // outputs of an earlier run in `out` may be replaced
    bool progressJson = false;  // progress as one JSON object per line on `err`
    bool startPaused = false;   // hold the run's first step until SIGUSR2 or the pause key
    std::string commandLine;    // as given, for the report
    // As given on the command line; checked by RunProgram.
    std::optional<std::string> width;
    std::optional<std::string> height;
    std::optional<std::string> seed;
};

/// The program's version, shown by --version and written to the report.
const char* ToolVersion();
/// The version of the korvane-seq library the program runs with, shown beside it.
const char* LibraryVersion();

/// Runs the program; `out` takes the results, `err` the progress and the errors (with
/// `progressJson`, only JSON lines, the last a result event).
int RunProgram(const RunOptions& options, std::FILE* out, std::FILE* err);

/// A decimal number of the command line from `min` to `max`, or nullopt when `text` is
/// anything else (a sign, spaces, other characters, too many digits).
std::optional<std::uint64_t> ParseCount(const std::string& text, std::uint64_t min,
                                        std::uint64_t max);

}  // namespace korvane_run
