// SPDX-License-Identifier: MIT
// Shows the progress of a run: a bar redrawn in place when the output is a terminal, or
// plain lines otherwise, from the library's queries on the root (steps done of the total,
// the current repetition, the time spent and the estimated total).
//
// Threads: the control thread calls Update and Finish; Message may come from any thread
// (log lines); every operation takes the display's own lock around its writing.
#pragma once

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>

namespace korvane_run {

struct ProgressState {
    unsigned nbSteps = 0;      // GetNbSteps of the root
    unsigned totalSteps = 0;   // GetTotalLength of the root
    unsigned repetition = 0;   // GetCurrent of the root (0-based)
    unsigned repetitions = 1;  // GetLength of the root
    unsigned round = 1;        // rounds of counted lists (1-based)
    unsigned rounds = 1;
    double elapsed = 0;  // milliseconds since the run started, wall clock
    unsigned spent = 0;  // GetSpendTime of the root, milliseconds
    unsigned total = 0;  // GetTotalTime of the root, milliseconds
};

/// "0.4 s", "12.3 s", "2:05.0".
std::string FormatDuration(double milliseconds);
/// One line of plain progress.
std::string ProgressLine(const ProgressState& state);
/// The bar, fitted into `columns` characters (without a line end).
std::string ProgressBar(const ProgressState& state, unsigned columns);
/// Replaces control characters, so text from a description cannot drive the terminal.
std::string Printable(const std::string& text);

class ProgressDisplay {
public:
    /// Writes to `out`; draws a bar when `terminal`, else plain lines.
    ProgressDisplay(std::FILE* out, bool terminal);

    /// Shows the state: redraws the bar, or prints a line when the steps moved on (at most
    /// four a second) or five seconds passed. Control thread.
    void Update(const ProgressState& state);
    /// Prints a line of text above the bar. Any thread.
    void Message(const std::string& text);
    /// Shows the final state and ends the bar's line. Control thread.
    void Finish(const ProgressState& state);

private:
    void ClearBar();  // with lock held

    std::FILE* out;
    const bool terminal;
    std::mutex mutex;
    bool barShown = false;                             // guarded by mutex
    std::string lastBar;                               // guarded by mutex
    unsigned lastSteps = ~0u;                          // guarded by mutex
    std::chrono::steady_clock::time_point lastLine{};  // guarded by mutex
};

}  // namespace korvane_run
