// SPDX-License-Identifier: MIT
// Shows the progress of a run: a bar redrawn in place when the output is a terminal, plain
// lines otherwise, or one JSON object per line for a program that drives the runner. The
// figures are the runner's own: leaf steps done (ended) of those planned over every round
// (null steps included), the wall-clock time, the remaining time of the runner's model,
// the step under way, and while the run is paused, how long it has been held.
//
// Threads: the control thread calls Update and Finish; Message may come from any thread
// (log lines); every operation takes the display's own lock around its writing.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include "Messages.h"

namespace korvane_run {

struct ProgressState {
    std::uint64_t done = 0;   // leaf RunOne calls that ended so far, every round
    std::uint64_t total = 0;  // leaf RunOne calls planned, every round
    unsigned round = 1;       // rounds of counted lists (1-based)
    unsigned rounds = 1;
    double elapsed = 0;      // milliseconds since the run started, wall clock
    double remaining = 0;    // milliseconds still to go by the runner's model
    std::string step;        // the place of the step under way, "" when none
    std::string stepKind;    // its kind
    std::string stepText;    // as shown: "steps[1] (tempo)"
    bool paused = false;     // a pause is in force
    double heldMs = 0;       // milliseconds the pause in force has lasted
    double pausedMs = 0;     // milliseconds of every pause so far
    std::string resumeHint;  // how the user ends the pause: "p or SIGUSR2 continues"
};

/// A pause or its end, as the JSON stream shows it.
struct PauseEvent {
    bool pause = true;   // false: the pause ended
    std::string by;      // "SIGUSR1", "SIGUSR2", "the p key"
    double elapsed = 0;  // milliseconds into the run
    double length = 0;   // of the pause that ended
    std::string step;    // the place of the step under way, "" when none
    std::string stepKind;
};

/// How the progress is shown.
enum class ProgressStyle { Bar, Lines, Json };

/// "0.4 s", "12.3 s", "2:05.0" below an hour, "1:02:05" from an hour on.
std::string FormatDuration(double milliseconds);
/// One line of plain progress.
std::string ProgressLine(const ProgressState& state);
/// The bar, fitted into `columns` characters (without a line end).
std::string ProgressBar(const ProgressState& state, unsigned columns);
/// One JSON object of the progress stream (without the line end).
std::string ProgressJson(const ProgressState& state);
/// {"event": "pause", "by": …, "elapsedMs": …, "step": …, "stepKind": …} or
/// {"event": "continue", "by": …, "elapsedMs": …, "pausedMs": …}.
std::string PauseJson(const PauseEvent& event);
/// Replaces control characters and bytes that are not UTF-8 by \xNN escapes, so text from a
/// description or a file name cannot drive the terminal or garble it.
std::string Printable(const std::string& text);
/// `text` made Printable, as a quoted JSON string.
std::string JsonString(const std::string& text);

class ProgressDisplay {
public:
    ProgressDisplay(std::FILE* out, ProgressStyle style);

    /// Shows the state: redraws the bar, or prints a line when the steps moved on (at most
    /// four a second) or five seconds passed. Control thread.
    void Update(const ProgressState& state);
    /// Prints a message above the bar (as MessageLine shows it). Any thread.
    void Message(MessageLevel level, const std::string& text);
    /// Shows a change of the run's state: `text` as an info message, or `json` as it
    /// stands in the JSON stream. Any thread.
    void Notice(const std::string& text, const std::string& json);
    /// The result event (JSON only), for a program that ends at once. Any thread.
    void Result(const ResultEvent& result);
    /// Ends the bar's line without a final state, before a stop or an exit at once. Control
    /// thread.
    void Close();
    /// Shows the final state and ends the bar's line. Control thread.
    void Finish(const ProgressState& state);

private:
    void ClearBar();  // with lock held

    std::FILE* out;
    const ProgressStyle style;
    std::mutex mutex;
    bool barShown = false;                             // guarded by mutex
    std::string lastBar;                               // guarded by mutex
    std::uint64_t lastSteps = ~std::uint64_t(0);       // guarded by mutex
    std::string lastStep;                              // guarded by mutex
    bool lastPaused = false;                           // guarded by mutex
    std::string lastLineText;                          // guarded by mutex
    std::chrono::steady_clock::time_point lastLine{};  // guarded by mutex
};

}  // namespace korvane_run
